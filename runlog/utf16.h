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

// Length of the well-formed UTF-8 sequence at utf8[i] (no overlong form, no surrogate, nothing
// above U+10FFFF), 0 when the bytes there are not one. For callers that keep bad bytes in a form
// of their own (escaped in JSON, replaced in a file name) instead of as U+FFFD.
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view utf8, std::size_t i);

} // namespace runlog
