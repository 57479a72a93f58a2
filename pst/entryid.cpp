#include "pst/entryid.h"

#include <algorithm>
#include <array>

namespace pst {
namespace {

// Flags (4), provider uid (16), version (4), type (4), then the NUL-terminated DN.
constexpr size_t kDnOffset = 28;
constexpr size_t kMaxDn = 1024;
constexpr std::array<uint8_t, 16> kAddressBookProvider = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                                          0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};

} // namespace

std::optional<std::string> addressBookDn(std::span<const uint8_t> e) {
    if (e.size() <= kDnOffset || !std::equal(kAddressBookProvider.begin(), kAddressBookProvider.end(), e.begin() + 4))
        return std::nullopt;
    std::string dn;
    for (size_t i = kDnOffset; i < e.size(); ++i) {
        if (e[i] == 0)
            return dn.empty() ? std::nullopt : std::optional(dn);
        if (e[i] < 0x20 || e[i] > 0x7E || dn.size() >= kMaxDn)
            return std::nullopt;
        dn += char(e[i]);
    }
    return std::nullopt; // no terminator: cut short
}

} // namespace pst
