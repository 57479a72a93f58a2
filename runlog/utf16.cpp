/*
 * Decodes UTF-8 in one forward pass. Each round derives from the lead byte how many bytes must
 * follow and which second byte is allowed, gathers the payload bits, and appends one unit, a
 * surrogate pair or U+FFFD. The index moves at least one byte per round, so the loop ends on any
 * input.
 */
#include "runlog/utf16.h"

#include <cstdint>

namespace runlog {

std::u16string Utf8ToUtf16(std::string_view utf8) {
    constexpr char16_t kReplacement = 0xFFFD;
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, one of four gives
    // two.
    out.reserve(utf8.size());
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(utf8[i]); };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const uint8_t lead = byte(i);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte, which is what rules out overlong
        // forms, surrogates and values past U+10FFFF (Unicode table 3-7).
        int trail = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead: for 0xE2, trail is 2, the mask 0x0F and the result
        // 0x02.
        char32_t cp = lead & (0x3F >> trail);
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < trail; ++k, ++j) {
            if (j >= utf8.size() || byte(j) < low || byte(j) > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (byte(j) & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        i = j; // past the sequence, or past its longest valid prefix
        if (!complete) {
            out.push_back(kReplacement);
        } else if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

} // namespace runlog
