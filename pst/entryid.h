#pragma once
// Entry ids that name a person ([MS-OXCDATA] 2.2.5): the address-book form, whose X500
// distinguished name is the only address an Exchange sender may leave in a store, and the
// one-off form, which carries a name and an address itself; and the flat entry lists that hold
// several of them. Reads untrusted bytes: every field is checked against the span, and a DN that
// is not printable ASCII is refused rather than passed on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pst {

// The X500 DN of an address-book entry id ("/o=.../cn=..."), or nothing for any other id.
std::optional<std::string> addressBookDn(std::span<const uint8_t> entryId);

// The three strings of a one-off entry id: display name, address type, address, each a view of
// the id's own bytes without its terminator. UTF-16LE when `unicode`, else 8-bit text in the
// item's code page; the caller decodes them.
struct OneOffFields {
    bool unicode = false;
    std::array<std::span<const uint8_t>, 3> fields;
};
std::optional<OneOffFields> oneOffFields(std::span<const uint8_t> entryId);

// The entries of a FlatEntryList (count, size, then each entry's size and bytes padded to four),
// as views of `list`; stops at the first entry that does not fit, and after `maxEntries`.
std::vector<std::span<const uint8_t>> flatEntryList(std::span<const uint8_t> list, size_t maxEntries = 1000);

} // namespace pst
