#pragma once
// Little-endian stores into byte buffers that the writer lays out field by field.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace pstwrite {

// A field that would run past its buffer is a fault in the writer's layout: it stops the writer
// rather than overwrite whatever follows the buffer (or, for an empty one, write through null).
inline void putLe(std::span<uint8_t> b, size_t at, uint64_t v, size_t n) {
    if (at > b.size() || n > b.size() - at)
        throw std::out_of_range("pstwrite: a field runs past the end of its buffer");
    for (size_t i = 0; i < n; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
    putLe(b, at, v, 2);
}
inline void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
    putLe(b, at, v, 4);
}
inline void put64(std::span<uint8_t> b, size_t at, uint64_t v) {
    putLe(b, at, v, 8);
}
// A BID or IB: 8 bytes in Unicode files, 4 in ANSI ones.
inline void putId(std::span<uint8_t> b, size_t at, uint64_t v, bool unicode) {
    if (unicode)
        put64(b, at, v);
    else
        put32(b, at, static_cast<uint32_t>(v));
}

inline void append16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void append32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void appendBytes(std::vector<uint8_t>& b, std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
}

inline uint64_t alignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

} // namespace pstwrite
