#pragma once
// Code pages to Unicode. 8-bit strings of an item are decoded with iconv along a chain of
// candidate code pages; the first that decodes the bytes cleanly wins, and the last resort maps
// every byte to a character, so no character the source had becomes a "?".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eml::charset {

// The iconv name to decode a Windows code page with (a superset where Windows' own table is
// one: CP932 for Shift-JIS, CP936 for GB2312, ...); empty for unknown and placeholder pages
// (0, 1, 3, 42).
std::optional<std::string> iconvName(uint32_t codePage);
// Whether a code page is a usable 8-bit/multibyte text code page (not UTF-16, not a placeholder).
bool isTextCodePage(uint32_t codePage);
// A code page for a MIME or HTML charset label ("windows-1251", "utf-8", "shift_jis", ...).
std::optional<uint32_t> codePageForLabel(std::string_view label);

// Decodes bytes with one iconv charset to UTF-8; empty when a byte sequence is invalid.
std::optional<std::string> decode(std::string_view bytes, const std::string& iconvCharset);
// Tries each code page in turn; falls back to windows-1252 with its five unassigned bytes
// kept as the C1 characters of the same value (what Windows itself does).
std::string decodeChain(std::string_view bytes, std::span<const uint32_t> codePages);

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
