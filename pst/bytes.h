#pragma once
// Byte helpers every layer shares: bytes as text, the hex form ids and offsets take in messages,
// and the value of a hex digit. Fields are read with the cursor (cursor.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace pst {

// The bytes as text, copied whole: a string made from a byte vector's iterators is filled one
// byte at a time, which a stored body of a few hundred kilobytes made a measurable part of a run.
inline std::string asString(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// "0x1a2b": how messages and warnings name a node, block or offset.
inline std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// 0 to 15 for a hex digit of either case, -1 for anything else.
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace pst
