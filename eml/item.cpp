/*
 * Turns the properties of one stored message into UTF-8 strings and mailboxes. Text goes through
 * text(), which picks the decoding by property type; str(), strings() and namedStr() add lookup
 * and type checks on top. The mailbox methods try their sources in a fixed order, which decides
 * the address that wins: cleanAddress judges what is usable as SMTP, and what is left is wrapped
 * by imcea so that it is not lost. classify stands apart and works on the message class alone.
 */
#include "eml/item.h"

#include "eml/mime.h"
#include "pst/entryid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>

namespace eml::detail {
namespace {

// Strips spaces and tabs only. Line breaks stay, and cleanAddress then rejects a string that holds
// one.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace

// strings_ is set up once, from the message's own properties and the store's code page, and also
// decodes the 8-bit strings of recipient rows passed to str().
Item::Item(const pst::Message& message, const Options& options)
    : msg_(message), strings_(message.props, options.storeCodePage) {}

// Decodes by the value's type; a type that is neither text nor binary gives an empty string.
// Trailing NULs are dropped, from the raw bytes before 8-bit decoding and from the UTF-8 after a
// UTF-16 conversion, while NULs in the middle stay.
std::string Item::text(const pst::PropValue& v) const {
    std::string s;
    if (v.type == pst::PT_UNICODE) {
        s = pst::utf16leToUtf8(v.data);
    } else if (v.type == pst::PT_STRING8 || v.type == pst::PT_BINARY) {
        std::string_view raw(reinterpret_cast<const char*>(v.data.data()), v.data.size());
        while (!raw.empty() && raw.back() == '\0')
            raw.remove_suffix(1);
        return strings_.bytes(raw);
    }
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::optional<std::string> Item::str(const pst::PropertyBag& bag, uint16_t id) const {
    const pst::PropValue* v = bag.find(id);
    // Binary is refused here although text() could decode it. A present but empty string gives "",
    // not nullopt, so callers can tell it from an absent one.
    if (!v || (v->type != pst::PT_UNICODE && v->type != pst::PT_STRING8))
        return std::nullopt;
    std::string s = text(*v);
    // Only the subject gets this extra step; a caller that runs text() on the property itself
    // would miss it.
    return id == pst::tag::Subject ? pst::text::subjectText(std::move(s)) : s;
}

// Accepts single and multi-valued strings alike: a single one becomes a list of one. A null
// pointer or a type other than text gives an empty list, so a lookup result can be passed in
// unchecked.
std::vector<std::string> Item::strings(const pst::PropValue* v) const {
    std::vector<std::string> out;
    if (!v)
        return out;
    const uint16_t base = uint16_t(v->type & ~pst::MV_FLAG);
    if (base != pst::PT_UNICODE && base != pst::PT_STRING8)
        return out;
    if (!pst::isMultiValued(v->type)) {
        out.push_back(text(*v));
        return out;
    }
    // Each element is wrapped as a single value of the base type, so text() decodes it like any
    // other string.
    for (const auto& e : v->values)
        out.push_back(text(pst::PropValue{base, e, {}}));
    return out;
}

const pst::PropValue* Item::named(const pst::Guid& set, uint32_t lid) const {
    return msg_.props.findNamed(pst::NamedProp{set, lid});
}
const pst::PropValue* Item::named(const pst::Guid& set, std::u16string_view name) const {
    return msg_.props.findNamed(pst::NamedProp{set, std::u16string(name)});
}
std::optional<std::string> Item::namedStr(const pst::Guid& set, uint32_t lid) const {
    const pst::PropValue* v = named(set, lid);
    if (!v || (v->type != pst::PT_UNICODE && v->type != pst::PT_STRING8))
        return std::nullopt;
    return text(*v);
}
// The optional keeps an absent property apart from a stored 0; the bool and time getters below do
// the same for their types.
std::optional<int64_t> Item::namedInt(const pst::Guid& set, uint32_t lid) const {
    const pst::PropValue* v = named(set, lid);
    return v ? v->asInteger() : std::nullopt;
}
std::optional<bool> Item::namedBool(const pst::Guid& set, uint32_t lid) const {
    const pst::PropValue* v = named(set, lid);
    return v ? v->asBool() : std::nullopt;
}
std::optional<uint64_t> Item::namedTime(const pst::Guid& set, uint32_t lid) const {
    const pst::PropValue* v = named(set, lid);
    return v ? v->asFileTime() : std::nullopt;
}

std::vector<std::string> Item::categories() const {
    const pst::PropValue* v = named(pst::PS_PUBLIC_STRINGS, u"Keywords");
    // The numeric id is tried only when the named property is absent, not when it is there but
    // empty.
    if (!v)
        v = named(pst::PS_PUBLIC_STRINGS, pst::lid::Keywords);
    auto list = strings(v);
    // Trimming serves the test alone: blank entries go, and the others keep the spaces they were
    // stored with.
    std::erase_if(list, [](const std::string& s) { return trimmed(s).empty(); });
    return list;
}

// Returns the bare address, or nullopt for anything that is not a plain ASCII local@domain. The
// smtp: prefix is looked for once, before the wrappers come off, so one inside angle brackets
// stays and fails on its colon.
std::optional<std::string> cleanAddress(std::string_view raw) {
    std::string s = trimmed(raw);
    if (s.size() >= 5 && equalsIgnoreCase(s.substr(0, 5), "smtp:"))
        s = trimmed(s.substr(5));
    // Wrappers may be nested, such as quotes around angle brackets, so pairs are peeled until none
    // is left. The size test keeps a lone quote from counting as both ends.
    while (s.size() >= 2 &&
           ((s.front() == '\'' && s.back() == '\'') || (s.front() == '"' && s.back() == '"') ||
            (s.front() == '<' && s.back() == '>'))) {
        s = trimmed(s.substr(1, s.size() - 2));
    }
    // Splits at the last @ and refuses an empty part on either side; the front() and back() calls
    // further down need both parts to hold something.
    const size_t at = s.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= s.size() || s.size() > 320)
        return std::nullopt;
    // Spaces, control characters, non-ASCII bytes and address-list punctuation are refused
    // anywhere, which also rules out quoted local parts and bracketed domain literals.
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\' ||
            c == '(' || c == ')' || c == '[' || c == ']' || c == ':') {
            return std::nullopt;
        }
    }
    // A second @ ends up in local, since the split was at the last one, and is refused there. The
    // domain needs an inner dot, so a bare host name does not pass.
    std::string_view local = std::string_view(s).substr(0, at), domain = std::string_view(s).substr(at + 1);
    if (local.find('@') != std::string_view::npos || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos || domain.find('.') == std::string_view::npos ||
        domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    return s;
}

// Packs a non-SMTP address into the local part of an SMTP one. Slashes become _, and other special
// bytes + and two hex digits: type EX with /o=Org/cn=Jo Doe gives IMCEAEX-_o=Org_cn=Jo+20Doe
// before the @. A real underscore becomes +5F, so it cannot be confused with a slash.
std::string imcea(std::string_view type, std::string_view address) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "IMCEA";
    for (char c : type)
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += c;
    out += '-';
    for (char ch : address) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '=') {
            out += char(c);
        } else if (c == '/') {
            out += '_';
        } else {
            out += '+';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // .invalid is a reserved top-level domain, so the made-up address can never belong to a real
    // host.
    out += "@unresolved.invalid";
    return out;
}

// Gives nullopt only if the entry id does not parse as a one-off. An SMTP address that
// cleanAddress refuses leaves the address empty with the name kept, so callers have to test the
// address too.
std::optional<Mailbox> Item::oneOff(std::span<const uint8_t> e) const {
    const auto parsed = pst::oneOffFields(e);
    if (!parsed)
        return std::nullopt;
    std::vector<std::string> fields;
    for (const auto f : parsed->fields) {
        if (parsed->unicode)
            fields.push_back(pst::utf16leToUtf8(f));
        else
            fields.push_back(strings_.bytes(std::string_view(reinterpret_cast<const char*>(f.data()), f.size())));
    }
    // The fields are used by position: name, address type, address.
    Mailbox m{fields[0], ""};
    if (equalsIgnoreCase(fields[1], "SMTP")) {
        if (auto a = cleanAddress(fields[2]))
            m.address = *a;
    } else if (!fields[2].empty()) {
        m.address = imcea(fields[1], fields[2]);
    }
    return m;
}

namespace {
// The property ids that describe one person in one role, so that groupMailbox can run the same
// search for each role.
struct Group {
    uint16_t name, entryId, addrType, email, smtp;
};
constexpr Group kSentRepresenting{pst::tag::SentRepresentingName, pst::tag::SentRepresentingEntryId,
                                  pst::tag::SentRepresentingAddrType, pst::tag::SentRepresentingEmailAddress,
                                  pst::tag::SentRepresentingSmtpAddress};
constexpr Group kSender{pst::tag::SenderName, pst::tag::SenderEntryId, pst::tag::SenderAddrType,
                        pst::tag::SenderEmailAddress, pst::tag::SenderSmtpAddress};
constexpr Group kReceivedBy{pst::tag::ReceivedByName, pst::tag::ReceivedByEntryId, 0x0075, 0x0076, 0x5D07};
} // namespace

// An address the store holds in no usable form but Exchange's: the address field of a non-SMTP
// type, else a one-off entry id's address of any type, else the DN of an address-book entry id,
// kept encapsulated so it is not lost.
static std::string encapsulated(const Item& item, std::string_view type, std::string_view email,
                                const pst::ValueBytes* entryId) {
    // A missing type is taken as EX. An SMTP address that failed cleanAddress also ends here: type
    // SMTP with "bob" gives a local part of IMCEASMTP-bob.
    if (!email.empty())
        return imcea(type.empty() ? "EX" : type, email);
    if (!entryId)
        return {};
    if (auto o = item.oneOff(*entryId); o && !o->address.empty())
        return o->address;
    if (auto dn = pst::addressBookDn(*entryId))
        return imcea("EX", *dn);
    return {};
}

// A one-off entry id's SMTP address (its other types are left to the encapsulated form).
static std::optional<Mailbox> oneOffSmtp(const Item& item, const pst::ValueBytes* entryId) {
    if (!entryId)
        return std::nullopt;
    auto o = item.oneOff(*entryId);
    // oneOff() does not report the address type, so the prefix written by imcea is what tells the
    // two kinds apart; the two must change together.
    if (!o || o->address.empty() || o->address.starts_with("IMCEA"))
        return std::nullopt;
    return o;
}

// The first source that yields a usable address wins: the SMTP property, the address field if its
// type is SMTP or empty, a one-off entry id, a display name that is itself an address, then the
// encapsulated form. A name without any address is still returned; nullopt means neither was
// found.
static std::optional<Mailbox> groupMailbox(const Item& item, const Group& g) {
    const auto& p = item.message().props;
    Mailbox m;
    m.name = item.str(g.name).value_or("");
    const std::string type = item.str(g.addrType).value_or("");
    const std::string email = item.str(g.email).value_or("");
    const pst::ValueBytes* eid = p.binary(g.entryId);
    if (auto a = cleanAddress(item.str(g.smtp).value_or(""))) {
        m.address = *a;
    } else if ((type.empty() || equalsIgnoreCase(type, "SMTP")) && cleanAddress(email)) {
        m.address = *cleanAddress(email);
    } else if (auto o = oneOffSmtp(item, eid)) {
        m.address = o->address;
    } else if (auto n = cleanAddress(m.name)) {
        m.address = *n;
    } else {
        m.address = encapsulated(item, type, email, eid);
    }
    if (m.name.empty() && m.address.empty())
        return std::nullopt;
    return m;
}

std::optional<Mailbox> Item::fromMailbox() const {
    auto representing = groupMailbox(*this, kSentRepresenting);
    if (representing && !representing->address.empty())
        return representing;
    // The representing person's name alone, with the sender's address for the same person:
    // the address is the store's, so it is not dropped for an empty group.
    auto sender = groupMailbox(*this, kSender);
    // The sender's address is borrowed only if the representing group has no name or the same one,
    // ignoring case. With two different names the representing name is returned without an
    // address, so one person's name never gets another's address.
    if (sender && !sender->address.empty() &&
        (!representing || representing->name.empty() || equalsIgnoreCase(representing->name, sender->name))) {
        return sender;
    }
    // When no representing group exists, what is left here is a sender with a name but no address,
    // or nothing.
    return representing ? representing : sender;
}

// Reads the sender group alone, so the result can differ from fromMailbox() when someone sent on
// behalf of another.
std::optional<Mailbox> Item::senderMailbox() const {
    return groupMailbox(*this, kSender);
}

std::optional<Mailbox> Item::receivedByMailbox() const {
    return groupMailbox(*this, kReceivedBy);
}

// Follows the order of groupMailbox, with the proxy addresses tried before the entry ids. There is
// no nullopt: a row with nothing usable gives a mailbox with both parts empty.
Mailbox Item::recipientMailbox(const pst::PropertyBag& row) const {
    Mailbox m;
    // The first name the row has; the later ones are decoded only when the earlier are missing.
    for (uint16_t id : {pst::tag::DisplayName, pst::tag::RecipientDisplayName, pst::tag::TransmittableDisplayName}) {
        if (auto n = str(row, id)) {
            m.name = std::move(*n);
            break;
        }
    }
    const std::string type = str(row, pst::tag::AddrType).value_or("");
    const std::string email = str(row, pst::tag::EmailAddress).value_or("");
    if (auto a = cleanAddress(str(row, pst::tag::SmtpAddress).value_or(""))) {
        m.address = std::move(*a);
        return m;
    }
    if (type.empty() || equalsIgnoreCase(type, "SMTP")) {
        if (auto a = cleanAddress(email)) {
            m.address = std::move(*a);
            return m;
        }
    }
    if (const pst::PropValue* proxies = row.find(pst::tag::ProxyAddresses)) {
        // Exchange marks the primary proxy with an upper-case SMTP: prefix, so it beats other
        // spellings wherever it stands in the list. An entry that cleanAddress refuses leaves its
        // slot empty for a later one.
        std::optional<std::string> primary, any;
        for (const auto& p : strings(proxies)) {
            if (p.starts_with("SMTP:") && !primary)
                primary = cleanAddress(p.substr(5));
            if (equalsIgnoreCase(p.substr(0, std::min<size_t>(5, p.size())), "smtp:") && !any)
                any = cleanAddress(p.substr(5));
        }
        if (primary || any) {
            m.address = primary ? *primary : *any;
            return m;
        }
    }
    for (uint16_t id : {pst::tag::EntryId, pst::tag::RecipientEntryId}) {
        if (auto o = oneOffSmtp(*this, row.binary(id))) {
            m.address = o->address;
            // The one-off's name only fills a gap; a name from the row itself is kept.
            if (m.name.empty())
                m.name = o->name;
            return m;
        }
    }
    // Checks all three names, not just the one chosen above, since a later one may hold the
    // address.
    for (uint16_t id : {pst::tag::DisplayName, pst::tag::RecipientDisplayName, pst::tag::TransmittableDisplayName}) {
        if (auto n = cleanAddress(str(row, id).value_or(""))) {
            m.address = *n;
            return m;
        }
    }
    m.address = encapsulated(*this, type, email, row.binary(pst::tag::EntryId));
    // Reached with an empty address only when email was empty, so the second try passes no type or
    // address and depends on the other entry id alone.
    if (m.address.empty())
        m.address = encapsulated(*this, "", "", row.binary(pst::tag::RecipientEntryId));
    return m;
}

ItemKind classify(std::string_view messageClass) {
    const std::string c = toLower(messageClass);
    // Matches the class itself or a subclass after a dot: ipm.contact.custom counts as
    // ipm.contact, ipm.contacts does not.
    auto is = [&](std::string_view prefix) {
        return c == prefix || (c.size() > prefix.size() && c.starts_with(prefix) && c[prefix.size()] == '.');
    };
    if (is("ipm.contact"))
        return ItemKind::Contact;
    if (is("ipm.distlist"))
        return ItemKind::DistList;
    if (is("ipm.appointment") || is("ipm.ole.class"))
        return ItemKind::Appointment;
    // Must come before the ipm.schedule.meeting test, which would match this class as a subclass
    // and make it a Meeting.
    if (is("ipm.schedule.meeting.notification"))
        return ItemKind::Mail;
    if (is("ipm.schedule.meeting"))
        return ItemKind::Meeting;
    if (is("ipm.task"))
        return ItemKind::Task;
    if (is("ipm.stickynote"))
        return ItemKind::Note;
    if (is("ipm.activity"))
        return ItemKind::Journal;
    // Unknown and empty classes are treated as mail.
    return ItemKind::Mail;
}

} // namespace eml::detail
