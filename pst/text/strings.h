#pragma once
// The text of an item's string properties: UTF-16 strings as they are, 8-bit strings through the
// best code pages known for the item, in this order: its PidTagMessageCodepage, its
// PidTagInternetCodepage when that names a script, the code page of its locale, the store's code
// page, windows-1252 (see codepage.h for how a chain decodes). Recipients, attachments and
// named properties have no code page of their own and take their item's.
#include "pst/props.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pst::text {

// The code pages to try for an item's 8-bit strings, best first, ending in windows-1252.
std::vector<uint32_t> chainFor(const PropertyBag& item, std::optional<uint32_t> storeCodePage);
// The one code page an item names for its 8-bit strings (the head of its chain without the
// store's), or none.
std::optional<uint32_t> itemCodePage(const PropertyBag& item);

// PR_SUBJECT's text: stores may begin it with U+0001 and one character giving the length of the
// prefix ("RE: "); that pair is bookkeeping, not text.
std::string subjectText(std::string decoded);

class StringDecoder {
public:
    explicit StringDecoder(std::vector<uint32_t> chain) : chain_(std::move(chain)) {}
    StringDecoder(const PropertyBag& item, std::optional<uint32_t> storeCodePage)
        : chain_(chainFor(item, storeCodePage)) {}

    const std::vector<uint32_t>& chain() const { return chain_; }
    // A PT_UNICODE or PT_STRING8 value as UTF-8 without its trailing NULs; "" for other types.
    std::string operator()(const PropValue& v) const;
    // 8-bit bytes as UTF-8.
    std::string bytes(std::string_view raw) const;

private:
    std::vector<uint32_t> chain_;
};

} // namespace pst::text
