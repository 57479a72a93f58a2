#pragma once
// Entry ids that name a person ([MS-OXCDATA] 2.2.5): the address-book form, whose X500
// distinguished name is the only address an Exchange sender may leave in a store. Reads
// untrusted bytes: every field is checked against the span, and a name that is not printable
// ASCII is refused rather than passed on.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pst {

// The X500 DN of an address-book entry id ("/o=.../cn=..."), or nothing for any other id.
std::optional<std::string> addressBookDn(std::span<const uint8_t> entryId);

} // namespace pst
