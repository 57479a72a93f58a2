#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace runlog {

// UTF-8 to UTF-16 code units; characters beyond the BMP become surrogate pairs. Each maximal
// ill-formed subsequence (Unicode 15, section 3.9: a stray continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD
// and decoding goes on with the next byte, so bad input never costs the rest of a line.
// Written here rather than over iconv: glibc's iconv stops at the first bad byte (EILSEQ) with
// no replacement, and an iconv_t may not be shared between the threads that write the log, so
// the loop around it would have to be this decoder all the same.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view utf8);

} // namespace runlog
