#include "eml/charset.h"

#include "pst/props.h"
#include "pst/text/utf8.h"

#include <algorithm>
#include <cstring>

namespace eml::charset {

std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t len = pst::text::utf8SequenceLength(s, i);
        if (len == 0) {
            out.push_back({0xFFFD, i, 1});
            ++i;
        } else {
            out.push_back({uint32_t(pst::text::utf8CodePoint(s, i, len)), i, len});
            i += len;
        }
    }
    return out;
}

bool isUtf8(std::string_view s) {
    // Without building the code-point list: every body passes through here, and the list took
    // 24 bytes per input byte. Runs of ASCII go eight bytes at a time.
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const size_t len = pst::text::utf8SequenceLength(s, i);
        if (len == 0)
            return false;
        i += len;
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
