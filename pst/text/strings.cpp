/*
 * Chooses the code pages for an item's 8-bit strings and turns its string properties into UTF-8.
 * itemPages() gathers what the item names, chainFor() adds the store's page and windows-1252, and
 * StringDecoder keeps that chain for the strings it decodes. subjectText() expects text already
 * decoded, since it measures its prefix in UTF-8 bytes.
 */
#include "pst/text/strings.h"

#include "pst/message.h"
#include "pst/text/codepage.h"

#include <algorithm>

namespace pst::text {
namespace {

// Zero, negative and over-32-bit values count as absent, so the cast below cannot wrap.
std::optional<uint32_t> positive(std::optional<int64_t> v) {
    if (!v || *v <= 0 || *v > 0xFFFFFFFF)
        return std::nullopt;
    return uint32_t(*v);
}

// Candidates the item itself names, best first.
std::vector<uint32_t> itemPages(const PropertyBag& item) {
    std::vector<uint32_t> out;
    auto add = [&](std::optional<uint32_t> cp) {
        if (cp && isTextCodePage(*cp) && std::find(out.begin(), out.end(), *cp) == out.end())
            out.push_back(*cp);
    };
    // 0 means "the folder's", which the store's code page stands for.
    add(positive(item.integer(tag::MessageCodepage)));
    // The Internet code page is often UTF-8 while the 8-bit strings are in the ANSI page; only
    // the script it names is evidence.
    if (auto cp = positive(item.integer(tag::InternetCodepage)))
        add(ansiCodePageOf(*cp));
    for (uint16_t id : {tag::MessageLocaleId, tag::LocaleId})
        if (auto lcid = positive(item.integer(id)))
            add(ansiCodePageOfLocale(*lcid));
    return out;
}

} // namespace

std::vector<uint32_t> chainFor(const PropertyBag& item, std::optional<uint32_t> storeCodePage) {
    std::vector<uint32_t> chain = itemPages(item);
    // A page the item already named keeps its earlier place, so 1252 comes last unless the item or
    // the store named it.
    for (std::optional<uint32_t> cp : {storeCodePage, std::optional<uint32_t>(1252)})
        if (cp && isTextCodePage(*cp) && std::find(chain.begin(), chain.end(), *cp) == chain.end())
            chain.push_back(*cp);
    return chain;
}

std::optional<uint32_t> itemCodePage(const PropertyBag& item) {
    auto pages = itemPages(item);
    if (pages.empty())
        return std::nullopt;
    return pages.front();
}

std::string subjectText(std::string s) {
    if (s.size() < 2 || s[0] != '\x01')
        return s;
    const auto lead = static_cast<unsigned char>(s[1]);
    // The length character is UTF-8 by now and may take several bytes: U+0001 U+0004 "RE: Hi"
    // loses two bytes, but a lead byte of 0xC2 makes it three.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    s.erase(0, std::min(s.size(), 1 + length));
    return s;
}

std::string StringDecoder::operator()(const PropValue& v) const {
    std::string s;
    if (v.type == PT_UNICODE) {
        s = utf16leToUtf8(v.data);
    } else if (v.type == PT_STRING8) {
        std::string_view raw(reinterpret_cast<const char*>(v.data.data()), v.data.size());
        // Trimmed before decoding, so that the padding takes no part in the choice of page.
        while (!raw.empty() && raw.back() == '\0')
            raw.remove_suffix(1);
        return bytes(raw);
    }
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::string StringDecoder::bytes(std::string_view raw) const {
    return decodeChain(raw, chain_);
}

} // namespace pst::text
