#include "eml/charset.h"

#include "pst/props.h"

#include <algorithm>
#include <cstring>

namespace eml::charset {

std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        auto cont = [&](size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto at = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0 && cont(1)) {
            cp = (uint32_t(c & 0x1F) << 6) | at(1);
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
            uint32_t v = (uint32_t(c & 0x0F) << 12) | (at(1) << 6) | at(2);
            if (v >= 0x800 && (v < 0xD800 || v >= 0xE000)) {
                cp = v;
                len = 3;
            }
        } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
            uint32_t v = (uint32_t(c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
            if (v >= 0x10000 && v <= 0x10FFFF) {
                cp = v;
                len = 4;
            }
        }
        out.push_back({cp, i, len});
        i += len;
    }
    return out;
}

bool isUtf8(std::string_view s) {
    // Accepts exactly what codePoints decodes without a replacement, without building the list:
    // every body passes through here, and the list took 24 bytes per input byte.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) {
            i += 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
            const uint32_t v =
                (uint32_t(c & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (v < 0x800 || (v >= 0xD800 && v < 0xE000))
                return false;
            i += 3;
        } else if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
                               (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (v < 0x10000 || v > 0x10FFFF)
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    if (isUtf8(s))
        return std::string(s);
    std::string out;
    for (const auto& c : codePoints(s))
        appendUtf8(out, c.cp);
    return out;
}

void appendUtf8(std::string& out, uint32_t u) {
    pst::appendUtf8(out, u);
}

} // namespace eml::charset
