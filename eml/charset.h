#pragma once
// UTF-8 as the writer needs it: checks, repair and splitting into code points.
#include "pst/text/codepage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eml::charset {

// 8-bit text is decoded by the reader's decoder, the one the whole product uses; these are its
// names here.
using pst::text::allAscii;
using pst::text::appendDecodedChain;
using pst::text::codePageForLabel;
using pst::text::decodeChain;
using pst::text::isTextCodePage;
using pst::text::keepsAscii;

// True when the bytes are well-formed UTF-8.
bool isUtf8(std::string_view bytes);
// Replaces ill-formed UTF-8 sequences by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Splits UTF-8 into code points (ill-formed bytes become U+FFFD) with the byte offset of each.
struct CodePoint {
    uint32_t cp;
    size_t offset;
    size_t length;
};
std::vector<CodePoint> codePoints(std::string_view utf8);
void appendUtf8(std::string& out, uint32_t cp);

} // namespace eml::charset
