/*
 * Picks names and addresses out of raw entry id bytes. The two id parsers first match the 16-byte
 * provider uid at offset 4 and give nothing for another provider, so a caller can try one after
 * the other on the same id. The list splitter yields the entries they can be fed. The DN comes
 * back as a copy, while the other results point into the caller's bytes and must not outlive them.
 */
#include "pst/entryid.h"

#include "pst/bytes.h"
#include "pst/cursor.h"

#include <algorithm>
#include <array>

namespace pst {
namespace {

// Flags (4), provider uid (16), version (4), type (4), then the NUL-terminated DN.
constexpr size_t kDnOffset = 28;
constexpr size_t kMaxDn = 1024;
constexpr std::array<uint8_t, 16> kAddressBookProvider = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                                          0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};
constexpr std::array<uint8_t, 16> kOneOffProvider = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                     0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// Flags (4), provider uid (16), version (2), flags (2), then the strings.
constexpr size_t kOneOffStrings = 24;
constexpr unsigned kOneOffUnicode = 0x8000;

} // namespace

std::optional<std::string> addressBookDn(std::span<const uint8_t> e) {
    if (e.size() <= kDnOffset || !std::equal(kAddressBookProvider.begin(), kAddressBookProvider.end(), e.begin() + 4))
        return std::nullopt;
    std::string dn;
    for (size_t i = kDnOffset; i < e.size(); ++i) {
        if (e[i] == 0)
            return dn.empty() ? std::nullopt : std::optional(dn);
        // The length is tested before the append, so 1024 characters followed by a NUL pass and a
        // 1025th refuses the id.
        if (e[i] < 0x20 || e[i] > 0x7E || dn.size() >= kMaxDn)
            return std::nullopt;
        dn += char(e[i]);
    }
    return std::nullopt; // no terminator: cut short
}

std::optional<OneOffFields> oneOffFields(std::span<const uint8_t> e) {
    if (e.size() < kOneOffStrings + 2 || !std::equal(kOneOffProvider.begin(), kOneOffProvider.end(), e.begin() + 4))
        return std::nullopt;
    const unsigned flags = Cursor(e, 22).u16();
    OneOffFields out;
    out.unicode = (flags & kOneOffUnicode) != 0;
    size_t pos = kOneOffStrings;
    size_t found = 0;
    for (; found < 3 && pos < e.size(); ++found) {
        size_t end = pos;
        if (out.unicode) {
            // Steps by whole code units, so in 41 00 00 01 the two middle zeros, which belong to
            // different units, don't end the string.
            while (end + 1 < e.size() && (e[end] != 0 || e[end + 1] != 0))
                end += 2;
            out.fields[found] = e.subspan(pos, end - pos);
            pos = end + 2;
        } else {
            while (end < e.size() && e[end] != 0)
                ++end;
            out.fields[found] = e.subspan(pos, end - pos);
            pos = end + 1;
        }
    }
    // A last string without a terminator still counts, but running out of bytes before the third
    // refuses the id.
    if (found < 3)
        return std::nullopt;
    return out;
}

std::vector<std::span<const uint8_t>> flatEntryList(std::span<const uint8_t> b, size_t maxEntries) {
    std::vector<std::span<const uint8_t>> out;
    Cursor c(b);
    const uint32_t count = c.u32();
    c.skip(4); // the entries' byte count, which the entries themselves settle
    // A failed read ends the list: what came before it is kept.
    for (uint32_t i = 0; i < count && i < maxEntries; ++i) {
        const uint32_t cb = c.u32();
        auto entry = c.bytes(cb);
        if (!c.ok())
            break;
        out.push_back(entry);
        // A size of 5 skips 3 bytes and 8 skips none. If the final padding is missing, the entry
        // is already kept and only the next read fails.
        c.skip((4 - cb % 4) % 4); // entries start on four-byte boundaries
    }
    return out;
}

} // namespace pst
