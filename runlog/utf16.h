#pragma once
#include <string>
#include <string_view>

namespace runlog {

// UTF-8 to UTF-16 code units; characters beyond the BMP become surrogate pairs. Each maximal
// ill-formed subsequence (Unicode 15, section 3.9: a stray continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD
// and decoding goes on with the next byte, so bad input never costs the rest of a line.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view utf8);

} // namespace runlog
