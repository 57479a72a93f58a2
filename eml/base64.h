#pragma once
// Base64 (RFC 2045 alphabet) of whole output lines: 57 input bytes become 76 characters and a
// CRLF. Attachments are nearly all of a mailbox's bytes, so this is the writer's hottest loop; it
// has vector versions for x86-64 chosen once at run time, and a portable one they must match
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace eml::b64 {

inline constexpr size_t kLineBytes = 57;
inline constexpr size_t kLineChars = 76;

// Writes `lines` lines of kLineChars characters, each followed by CRLF, from lines * kLineBytes
// bytes; returns the end of what it wrote.
using LinesFn = char* (*)(const uint8_t* in, size_t lines, char* out);

// Four characters for each of `groups` 3-byte groups, no line breaks.
char* encodeGroups(const uint8_t* in, size_t groups, char* out);

// The version Base64Encoder uses: the fastest this CPU runs, unless a test chose another.
LinesFn lineEncoder();

struct LineImpl {
    std::string_view name;
    LinesFn fn;
};
// Every version this CPU can run, the portable one first.
std::span<const LineImpl> lineImpls();
// Makes Base64Encoder use `fn` (from lineImpls()) so tests reach every version through it;
// nullptr restores the run-time choice. Not for use while other threads encode.
void setLineEncoder(LinesFn fn);

} // namespace eml::b64
