/*
 * Fills property bags with typed values, so that a test can describe a mail item in a few lines
 * without a PST file. The small setters pair a property id with its type and the matching value,
 * and the builders for senders, recipients and file attachments are made from them. Strings go in
 * as UTF-8 and are stored as Unicode, except through the 8-bit setter, which takes raw bytes in
 * the item's code page.
 */
#pragma once
// Builders for messages held in memory, as the reader would hand them to the writer.
#include "pst/message.h"

#include <string>
#include <string_view>

namespace emltest {

inline void str(pst::PropertyBag& bag, uint16_t id, std::string_view utf8) {
    bag.set(pst::makeTag(id, pst::PT_UNICODE), pst::PropValue::unicode(utf8));
}
inline void str8(pst::PropertyBag& bag, uint16_t id, std::string_view bytes) {
    bag.set(pst::makeTag(id, pst::PT_STRING8), pst::PropValue::string8(bytes));
}
inline void i32(pst::PropertyBag& bag, uint16_t id, int32_t v) {
    bag.set(pst::makeTag(id, pst::PT_LONG), pst::PropValue::i32(v));
}
inline void flag(pst::PropertyBag& bag, uint16_t id, bool v) {
    bag.set(pst::makeTag(id, pst::PT_BOOLEAN), pst::PropValue::boolean(v));
}
inline void bin(pst::PropertyBag& bag, uint16_t id, std::string_view bytes) {
    bag.set(pst::makeTag(id, pst::PT_BINARY),
            pst::PropValue::binary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}
inline void time(pst::PropertyBag& bag, uint16_t id, uint64_t fileTime) {
    bag.set(pst::makeTag(id, pst::PT_SYSTIME), pst::PropValue::systime(fileTime));
}
inline void named(pst::PropertyBag& bag, const pst::Guid& set, uint32_t lid, pst::PropValue v) {
    bag.setNamed(pst::NamedProp{set, lid}, std::move(v));
}
inline void namedStr(pst::PropertyBag& bag, const pst::Guid& set, uint32_t lid, std::string_view utf8) {
    named(bag, set, lid, pst::PropValue::unicode(utf8));
}

// FILETIME of a Unix time.
constexpr uint64_t ft(int64_t unix) {
    // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970, so ft(0)
    // is 116444736000000000. Earlier dates work back to 1601; below that the unsigned result would
    // wrap.
    return uint64_t(unix + 11644473600ll) * 10000000ull;
}

// The type is 1 for To, 2 for Cc and 3 for Bcc.
inline pst::PropertyBag recipient(std::string_view name, std::string_view smtp, int type = 1) {
    pst::PropertyBag r;
    str(r, pst::tag::DisplayName, name);
    str(r, pst::tag::AddrType, "SMTP");
    str(r, pst::tag::EmailAddress, smtp);
    i32(r, pst::tag::RecipientType, type);
    return r;
}

inline pst::Attachment fileAttachment(std::string_view name, std::string bytes, std::string_view mime = {}) {
    pst::Attachment a;
    str(a.props, pst::tag::AttachLongFilename, name);
    i32(a.props, pst::tag::AttachMethod, 1);
    // Without a MIME type the tag is left out instead of being stored empty, so the writer has to
    // find a type by other means.
    if (!mime.empty())
        str(a.props, pst::tag::AttachMimeTag, mime);
    a.dataSize = bytes.size();
    // The lambda owns a copy of the bytes and opens a new stream on each call, so the same
    // attachment can be written more than once.
    a.openData = [bytes]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return pst::memoryStream(pst::Bytes(bytes.begin(), bytes.end()));
    };
    return a;
}

inline void sender(pst::PropertyBag& p, std::string_view name, std::string_view smtp) {
    str(p, pst::tag::SentRepresentingName, name);
    str(p, pst::tag::SentRepresentingAddrType, "SMTP");
    str(p, pst::tag::SentRepresentingEmailAddress, smtp);
    str(p, pst::tag::SenderName, name);
    str(p, pst::tag::SenderAddrType, "SMTP");
    str(p, pst::tag::SenderEmailAddress, smtp);
}

} // namespace emltest
