// Non-mail items as text a person can read (the card) plus the standard object a program can
// import: vCard 4.0 (RFC 6350) for contacts and list members, iCalendar (RFC 5545) for
// appointments, meetings, tasks and journal entries. Values are copied, never interpreted
// beyond the documented enumerations and the recurrence pattern, so nothing is invented.
// Over 700 lines because every kind's rendering shares the card and vCard/iCalendar builders at the
// top; each kind's function reads on its own.
#include "eml/charset.h"
#include "eml/item.h"
#include "eml/mime.h"
#include "eml/recurrence.h"
#include "pst/filetime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace eml::detail {
namespace {

using pst::PSETID_Address;
using pst::PSETID_Appointment;
using pst::PSETID_Common;
using pst::PSETID_Log;
using pst::PSETID_Meeting;
using pst::PSETID_Note;
using pst::PSETID_Task;

class Card {
public:
    void add(std::string_view label, std::optional<std::string> value) {
        if (!value)
            return;
        std::string v = headerSafe(*value);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        if (v.empty())
            return;
        text_ += std::string(label) + ": " + v + "\r\n";
    }
    void add(std::string_view label, const std::vector<std::string>& values) {
        std::string joined;
        for (const auto& v : values) {
            if (v.empty())
                continue;
            if (!joined.empty())
                joined += "; ";
            joined += v;
        }
        if (!joined.empty())
            add(label, joined);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::optional<std::string> cardDate(std::optional<uint64_t> ft) {
    if (!ft)
        return std::nullopt;
    if (auto d = formatDate(*ft))
        return d;
    return formatIsoDate(*ft);
}

std::optional<std::string> yesNo(std::optional<bool> b) {
    if (!b)
        return std::nullopt;
    return std::string(*b ? "yes" : "no");
}

std::optional<std::string> number(std::optional<int64_t> v) {
    if (!v)
        return std::nullopt;
    return std::to_string(*v);
}

template <size_t N>
std::optional<std::string> enumName(std::optional<int64_t> v, const char* const (&names)[N]) {
    if (!v)
        return std::nullopt;
    if (*v >= 0 && size_t(*v) < N)
        return std::string(names[*v]);
    return std::to_string(*v);
}

// Content lines of vCard and iCalendar: escaped values, folded at 75 octets on character
// boundaries.
class ContentLines {
public:
    void line(std::string_view nameAndParams, std::string_view rawValue) {
        std::string l(nameAndParams);
        l += ':';
        l += rawValue;
        fold(l);
    }
    void text(std::string_view nameAndParams, std::optional<std::string> value) {
        if (!value || value->empty())
            return;
        line(nameAndParams, escape(*value));
    }
    static std::string escape(std::string_view v) {
        std::string out;
        std::string safe = charset::sanitizeUtf8(v);
        for (size_t i = 0; i < safe.size(); ++i) {
            char c = safe[i];
            if (c == '\\' || c == ';' || c == ',') {
                out += '\\';
                out += c;
            } else if (c == '\r') {
                if (i + 1 < safe.size() && safe[i + 1] == '\n')
                    ++i;
                out += "\\n";
            } else if (c == '\n') {
                out += "\\n";
            } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                out += ' ';
            } else {
                out += c;
            }
        }
        return out;
    }
    const std::string& str() const { return out_; }

private:
    void fold(std::string_view l) {
        size_t col = 0;
        for (const auto& cp : charset::codePoints(l)) {
            if (col + cp.length > 75) {
                out_ += "\r\n ";
                col = 1;
            }
            out_.append(l.substr(cp.offset, cp.length));
            col += cp.length;
        }
        out_ += "\r\n";
    }
    std::string out_;
};

// A parameter value may not hold a DQUOTE or a line break at all (RFC 5545 3.1, RFC 6350 3.3).
std::string quotedParam(std::string_view v) {
    std::string out = headerSafe(v);
    std::replace(out.begin(), out.end(), '"', '\'');
    return "\"" + out + "\"";
}

std::string joinEscaped(const std::vector<std::string>& values, char sep) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += sep;
        out += ContentLines::escape(values[i]);
    }
    return out;
}

// ----- contacts -----

// A UID that stays the same across runs: a UUID (RFC 9562 version 8, the bits of a SHA-256)
// made from the item's key and what the card stands for within the item.
std::string stableUid(std::string_view identity, std::string_view within) {
    std::string hex = sha256Hex(std::string("vcard-uid/v1") + '\0' + std::string(identity) + '\0' +
                                std::string(within))
                          .substr(0, 32);
    hex[12] = '8';
    hex[16] = "89ab"[std::string_view("0123456789abcdef").find(hex[16]) & 3];
    return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

struct Phone {
    uint16_t id;
    const char* label;
    const char* type; // vCard 4.0 TYPE, empty for none
};
constexpr Phone kPhones[] = {
    {pst::tag::BusinessTelephoneNumber, "Business phone", "work,voice"},
    {pst::tag::Business2TelephoneNumber, "Business phone 2", "work,voice"},
    {pst::tag::HomeTelephoneNumber, "Home phone", "home,voice"},
    {pst::tag::Home2TelephoneNumber, "Home phone 2", "home,voice"},
    {pst::tag::MobileTelephoneNumber, "Mobile phone", "cell"},
    {pst::tag::BusinessFaxNumber, "Business fax", "work,fax"},
    {pst::tag::HomeFaxNumber, "Home fax", "home,fax"},
    {pst::tag::PrimaryFaxNumber, "Primary fax", "fax"},
    {pst::tag::PagerTelephoneNumber, "Pager", "pager"},
    {pst::tag::PrimaryTelephoneNumber, "Primary phone", "voice\";PREF=\"1"},
    {pst::tag::CompanyMainTelephoneNumber, "Company main phone", "work"},
    {pst::tag::AssistantTelephoneNumber, "Assistant phone", "x-assistant"},
    {pst::tag::CallbackTelephoneNumber, "Callback", "x-callback"},
    {pst::tag::CarTelephoneNumber, "Car phone", "x-car"},
    {pst::tag::OtherTelephoneNumber, "Other phone", "voice"},
    {pst::tag::IsdnNumber, "ISDN", "x-isdn"},
    {pst::tag::RadioTelephoneNumber, "Radio phone", "x-radio"},
    {pst::tag::TelexNumber, "Telex", "x-telex"},
    {pst::tag::TtyTddPhoneNumber, "TTY/TDD phone", "textphone"},
};

struct Postal {
    const char* label;
    const char* type;
    uint16_t street, city, state, postal, country, pobox;
    uint32_t formattedLid;
};
constexpr Postal kPostal[] = {
    {"Home address", "home", pst::tag::HomeAddressStreet,
     pst::tag::HomeAddressCity,
     pst::tag::HomeAddressStateOrProvince,
     pst::tag::HomeAddressPostalCode,
     pst::tag::HomeAddressCountry,
     pst::tag::HomeAddressPostOfficeBox,
     pst::lid::HomeAddress},
    {"Business address", "work", pst::tag::BusinessAddressStreet,
     pst::tag::BusinessAddressCity,
     pst::tag::BusinessAddressStateOrProvince,
     pst::tag::BusinessAddressPostalCode,
     pst::tag::BusinessAddressCountry,
     pst::tag::BusinessAddressPostOfficeBox,
     pst::lid::WorkAddress},
    {"Other address", "", pst::tag::OtherAddressStreet,
     pst::tag::OtherAddressCity,
     pst::tag::OtherAddressStateOrProvince,
     pst::tag::OtherAddressPostalCode,
     pst::tag::OtherAddressCountry,
     pst::tag::OtherAddressPostOfficeBox,
     pst::lid::OtherAddress},
};

std::string baseName(std::string name, std::string_view fallback) {
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    return out.empty() ? std::string(fallback) : out;
}

Rendering renderContact(const Item& item, std::string_view identity) {
    const auto& p = item.message().props;
    Rendering r;
    Card card;
    ContentLines v;
    v.line("BEGIN", "VCARD");
    v.line("VERSION", "4.0");
    const std::string fullName =
        item.str(pst::tag::DisplayName).value_or(item.str(pst::tag::Subject).value_or(""));
    card.add("Full name", fullName);
    v.line("UID", stableUid(identity, "contact"));
    auto s = [&](uint16_t id) { return item.str(id); };
    std::vector<std::string> n = {s(pst::tag::Surname).value_or(""), s(pst::tag::GivenName).value_or(""), s(pst::tag::MiddleName).value_or(""),
                                  s(pst::tag::DisplayNamePrefix).value_or(""), s(pst::tag::Generation).value_or("")};
    // N with empty components where the item has no parts: vCard 3 readers ask for it.
    v.line("N", joinEscaped(n, ';'));
    // FN is required: a contact without a name goes by its name's parts, its company or its address.
    std::string cardName = fullName;
    for (const auto& part : {s(pst::tag::GivenName), s(pst::tag::MiddleName), s(pst::tag::Surname)}) {
        if (fullName.empty() && part && !part->empty())
            cardName += (cardName.empty() ? "" : " ") + *part;
    }
    if (cardName.empty())
        cardName = s(pst::tag::CompanyName).value_or("");
    card.add("Title", s(pst::tag::DisplayNamePrefix));
    card.add("First name", s(pst::tag::GivenName));
    card.add("Middle name", s(pst::tag::MiddleName));
    card.add("Last name", s(pst::tag::Surname));
    card.add("Suffix", s(pst::tag::Generation));
    card.add("Nickname", s(pst::tag::Nickname));
    v.text("NICKNAME", s(pst::tag::Nickname));
    card.add("Initials", s(pst::tag::Initials));
    card.add("File as", item.namedStr(PSETID_Address, pst::lid::FileUnder));
    card.add("Company", s(pst::tag::CompanyName));
    card.add("Department", s(pst::tag::DepartmentName));
    if (s(pst::tag::CompanyName) || s(pst::tag::DepartmentName))
        v.line("ORG", joinEscaped({s(pst::tag::CompanyName).value_or(""), s(pst::tag::DepartmentName).value_or("")}, ';'));
    card.add("Job title", s(pst::tag::Title));
    v.text("TITLE", s(pst::tag::Title));
    card.add("Office", s(pst::tag::OfficeLocation));
    card.add("Profession", s(pst::tag::Profession));
    v.text("ROLE", s(pst::tag::Profession));
    card.add("Manager", s(pst::tag::ManagerName));
    card.add("Assistant", s(pst::tag::Assistant));
    card.add("Spouse", s(pst::tag::SpouseName));
    card.add("Children", item.strings(p.find(pst::tag::ChildrensNames)));

    for (int slot = 0; slot < 3; ++slot) {
        const uint32_t base = pst::lid::Email1DisplayName + uint32_t(slot) * 0x10;
        auto display = item.namedStr(PSETID_Address, base);
        auto type = item.namedStr(PSETID_Address, base + 2).value_or("");
        auto address = item.namedStr(PSETID_Address, base + 3).value_or("");
        auto original = item.namedStr(PSETID_Address, base + 4).value_or("");
        std::optional<std::string> smtp;
        if (toLower(type) == "smtp" || type.empty())
            smtp = cleanAddress(address);
        if (!smtp) {
            if (const pst::PropValue* eid = item.named(PSETID_Address, base + 5);
                eid && eid->type == pst::PT_BINARY) {
                if (auto o = item.oneOff(eid->data); o && !o->address.ends_with(".invalid"))
                    smtp = o->address;
            }
        }
        if (!smtp)
            smtp = cleanAddress(original);
        const std::string label = "E-mail" + (slot == 0 ? std::string() : " " + std::to_string(slot + 1));
        if (smtp) {
            if (cardName.empty())
                cardName = *smtp;
            card.add(label, display && *display != *smtp ? *display + " <" + *smtp + ">" : *smtp);
            v.line("EMAIL" + std::string(slot == 0 ? ";PREF=1" : ""), ContentLines::escape(*smtp));
        } else if (!address.empty()) {
            card.add(label, (display ? *display + " " : "") + "(" + type + ": " + address + ")");
        }
    }
    for (const auto& ph : kPhones) {
        auto value = s(ph.id);
        if (!value || value->empty())
            continue;
        card.add(ph.label, value);
        std::string params = "TEL;VALUE=text";
        if (*ph.type)
            params += ";TYPE=\"" + std::string(ph.type) + "\"";
        v.line(params, ContentLines::escape(*value));
    }
    for (uint32_t lid : {pst::lid::Fax1EmailAddress, pst::lid::Fax2EmailAddress, pst::lid::Fax3EmailAddress})
        card.add("Fax address", item.namedStr(PSETID_Address, lid));
    const auto mailing = item.namedInt(PSETID_Address, pst::lid::PostalAddressId).value_or(0);
    for (size_t k = 0; k < std::size(kPostal); ++k) {
        const Postal& a = kPostal[k];
        std::vector<std::string> parts = {s(a.pobox).value_or(""),  "",
                                          s(a.street).value_or(""), s(a.city).value_or(""),
                                          s(a.state).value_or(""),  s(a.postal).value_or(""),
                                          s(a.country).value_or("")};
        if (k == 1) { // clients keep the business address in named properties
            const uint32_t lids[] = {pst::lid::WorkAddressPostOfficeBox, 0,
                                     pst::lid::WorkAddressStreet,     pst::lid::WorkAddressCity,
                                     pst::lid::WorkAddressState,      pst::lid::WorkAddressPostalCode,
                                     pst::lid::WorkAddressCountry};
            for (size_t f = 0; f < parts.size(); ++f)
                if (parts[f].empty() && lids[f])
                    parts[f] = item.namedStr(PSETID_Address, lids[f]).value_or("");
        }
        auto formatted = item.namedStr(PSETID_Address, a.formattedLid);
        const bool any =
            std::any_of(parts.begin(), parts.end(), [](const std::string& x) { return !x.empty(); });
        if (!any && !formatted)
            continue;
        std::string text = formatted.value_or("");
        if (text.empty()) {
            for (const auto& part : parts) {
                if (part.empty())
                    continue;
                if (!text.empty())
                    text += ", ";
                text += part;
            }
        }
        card.add(a.label, text);
        std::string params = "ADR";
        if (*a.type)
            params += ";TYPE=" + std::string(a.type);
        if (mailing == int64_t(k) + 1)
            params += ";PREF=1";
        if (formatted)
            params += ";LABEL=" + quotedParam(*formatted);
        v.line(params, any ? joinEscaped(parts, ';') : ";;;;;;");
    }
    card.add("Birthday", s(pst::tag::Birthday) ? s(pst::tag::Birthday) : formatIsoDate(p.fileTime(pst::tag::Birthday).value_or(0)));
    if (auto b = p.fileTime(pst::tag::Birthday))
        if (auto d = formatIsoDate(*b))
            v.line("BDAY;VALUE=date", *d);
    if (auto a = p.fileTime(pst::tag::WeddingAnniversary)) {
        card.add("Anniversary", formatIsoDate(*a));
        if (auto d = formatIsoDate(*a))
            v.line("ANNIVERSARY;VALUE=date", *d);
    }
    static const char* const genders[] = {"unspecified", "female", "male"};
    card.add("Gender", enumName(p.integer(pst::tag::Gender), genders));
    if (auto g = p.integer(pst::tag::Gender); g == 1 || g == 2)
        v.line("GENDER", *g == 1 ? "F" : "M");
    card.add("Personal web page", s(pst::tag::PersonalHomePage));
    card.add("Business web page", s(pst::tag::BusinessHomePage));
    v.text("URL;TYPE=home", s(pst::tag::PersonalHomePage));
    v.text("URL;TYPE=work", s(pst::tag::BusinessHomePage));
    card.add("Web page", item.namedStr(PSETID_Address, pst::lid::Html));
    card.add("IM address", item.namedStr(PSETID_Address, pst::lid::InstantMessagingAddress));
    v.text("IMPP", item.namedStr(PSETID_Address, pst::lid::InstantMessagingAddress));
    card.add("Hobbies", s(pst::tag::Hobbies));
    card.add("Language", s(pst::tag::Language));
    card.add("Location", s(pst::tag::Location));
    card.add("Account", s(pst::tag::Account));
    card.add("Customer ID", s(pst::tag::CustomerId));
    card.add("Government ID", s(pst::tag::GovernmentIdNumber));
    card.add("Organizational ID", s(pst::tag::OrganizationalIdNumber));
    card.add("Referred by", s(pst::tag::ReferredByName));
    card.add("FTP site", s(pst::tag::FtpSite));
    auto cats = item.categories();
    card.add("Categories", cats);
    if (!cats.empty())
        v.line("CATEGORIES", joinEscaped(cats, ','));
    v.text("NOTE", item.str(pst::tag::Body));
    v.line("FN", ContentLines::escape(cardName));
    v.line("END", "VCARD");
    r.cardText = card.text();
    r.attachments.push_back({"text/vcard", "", baseName(fullName, "contact") + ".vcf", v.str()});
    return r;
}

// A list is a group card (RFC 6350 KIND:group) whose MEMBER values are the member cards that
// follow it, by their UID; a member no card can be made for is only named in the card text.
Rendering renderDistList(const Item& item, std::string_view identity) {
    Rendering r;
    Card card;
    const std::string name =
        item.namedStr(PSETID_Address, pst::lid::DistributionListName)
            .value_or(item.str(pst::tag::DisplayName).value_or(item.str(pst::tag::Subject).value_or("")));
    card.add("List name", name);
    const pst::PropValue* oneOffs = item.named(PSETID_Address, pst::lid::DistributionListOneOffMembers);
    const pst::PropValue* members = item.named(PSETID_Address, pst::lid::DistributionListMembers);
    const size_t count = std::max(oneOffs ? oneOffs->values.size() : 0, members ? members->values.size() : 0);
    ContentLines group;
    group.line("BEGIN", "VCARD");
    group.line("VERSION", "4.0");
    group.line("UID", stableUid(identity, "list"));
    group.line("KIND", "group");
    group.line("FN", ContentLines::escape(name));
    group.line("N", joinEscaped({name, "", "", "", ""}, ';'));
    ContentLines v;
    std::string memberLines;
    for (size_t i = 0; i < count; ++i) {
        std::optional<Mailbox> m;
        if (oneOffs && i < oneOffs->values.size())
            m = item.oneOff(oneOffs->values[i]);
        if (!m && members && i < members->values.size())
            m = item.oneOff(members->values[i]);
        if (!m) {
            memberLines += "  (member " + std::to_string(i + 1) +
                           ": an address-book entry this file cannot resolve)\r\n";
            continue;
        }
        memberLines +=
            "  " + headerSafe(m->name) + (m->address.empty() ? "" : " <" + m->address + ">") + "\r\n";
        const std::string uid = stableUid(identity, "member " + std::to_string(i + 1) + "\n" + m->address);
        group.line("MEMBER", uid);
        v.line("BEGIN", "VCARD");
        v.line("VERSION", "4.0");
        v.line("UID", uid);
        v.line("FN", ContentLines::escape(m->name.empty() ? m->address : m->name));
        v.line("N", ";;;;");
        if (!m->address.empty())
            v.line("EMAIL", ContentLines::escape(m->address));
        v.line("END", "VCARD");
    }
    group.line("END", "VCARD");
    if (item.named(PSETID_Address, pst::lid::DistributionListStream)) {
        memberLines += "  (further members are kept in a member stream this writer does not decode)\r\n";
    }
    std::string text = card.text();
    if (!memberLines.empty())
        text += "Members:\r\n" + memberLines;
    r.cardText = text;
    r.attachments.push_back({"text/vcard", "", baseName(name, "list") + ".vcf", group.str() + v.str()});
    return r;
}

// ----- calendar -----

std::string utcOrDate(uint64_t ft, bool allDay, std::optional<int64_t> biasMinutes, const char* name,
                      ContentLines& v) {
    if (!allDay) {
        if (auto s = formatUtcBasic(ft))
            v.line(name, *s);
        return "";
    }
    // An all-day event starts at local midnight; the zone's standard bias brings it back to
    // that midnight (DST is within the rounding).
    auto unix = unixTime(ft);
    if (!unix)
        return "";
    const int64_t local = *unix - biasMinutes.value_or(0) * 60;
    const int64_t day = int64_t(std::floor((double(local) + 43200.0) / 86400.0));
    const uint64_t midnight = pst::unixSecondsToFileTime(day * 86400);
    if (auto d = formatUtcBasic(midnight))
        v.line(std::string(name) + ";VALUE=DATE", d->substr(0, 8));
    return "";
}

std::optional<int64_t> zoneBias(const Item& item) {
    const pst::PropValue* tz = item.named(PSETID_Appointment, pst::lid::TimeZoneStruct);
    if (!tz || tz->type != pst::PT_BINARY || tz->data.size() < 4)
        return std::nullopt;
    int32_t bias = int32_t(uint32_t(tz->data[0]) | uint32_t(tz->data[1]) << 8 | uint32_t(tz->data[2]) << 16 |
                           uint32_t(tz->data[3]) << 24);
    if (bias < -24 * 60 || bias > 24 * 60)
        return std::nullopt;
    return bias;
}

std::string methodFor(std::string_view lowerClass) {
    if (lowerClass.starts_with("ipm.schedule.meeting.request"))
        return "REQUEST";
    if (lowerClass.starts_with("ipm.schedule.meeting.canceled"))
        return "CANCEL";
    if (lowerClass.starts_with("ipm.schedule.meeting.resp"))
        return "REPLY";
    return "PUBLISH";
}

std::string partstatFor(std::string_view lowerClass) {
    if (lowerClass.starts_with("ipm.schedule.meeting.resp.pos"))
        return "ACCEPTED";
    if (lowerClass.starts_with("ipm.schedule.meeting.resp.tent"))
        return "TENTATIVE";
    if (lowerClass.starts_with("ipm.schedule.meeting.resp.neg"))
        return "DECLINED";
    if (lowerClass.starts_with("ipm.schedule.meeting.request"))
        return "NEEDS-ACTION";
    return "";
}

void emit(ContentLines& v, const std::vector<CalendarLine>& lines) {
    for (const auto& l : lines) {
        if (l.isText)
            v.text(l.name, l.value);
        else
            v.line(l.name, l.value);
    }
}

void beginCalendar(ContentLines& v, std::string_view method, std::string_view component,
                   const std::vector<CalendarLine>& timezone = {}) {
    v.line("BEGIN", "VCALENDAR");
    v.line("PRODID", "-//Velkora//Tarnwick//EN");
    v.line("VERSION", "2.0");
    v.line("METHOD", method);
    emit(v, timezone);
    v.line("BEGIN", component);
}

std::string calendarUid(const Item& item, std::string_view identity) {
    std::string uid;
    const pst::PropValue* goid = item.named(PSETID_Meeting, pst::lid::GlobalObjectId);
    if (!goid)
        goid = item.named(PSETID_Meeting, pst::lid::CleanGlobalObjectId);
    if (goid && goid->type == pst::PT_BINARY && !goid->data.empty()) {
        static const char* hex = "0123456789ABCDEF";
        for (uint8_t b : goid->data) {
            uid += hex[b >> 4];
            uid += hex[b & 15];
        }
    } else {
        uid = sha256Hex(std::string("uid/v1") + '\0' + std::string(identity)).substr(0, 32) +
              "@generated.invalid";
    }
    return uid;
}

void uidLines(const Item& item, ContentLines& v, std::string_view identity, std::optional<uint64_t> date) {
    v.line("UID", calendarUid(item, identity));
    if (date)
        if (auto s = formatUtcBasic(*date))
            v.line("DTSTAMP", *s);
}

void commonCalendarLines(const Item& item, ContentLines& v, std::string_view identity,
                         std::optional<uint64_t> date) {
    uidLines(item, v, identity, date);
    v.text("SUMMARY", item.str(pst::tag::Subject));
    auto cats = item.categories();
    if (!cats.empty())
        v.line("CATEGORIES", joinEscaped(cats, ','));
    const auto sens = item.message().props.integer(pst::tag::Sensitivity).value_or(0);
    if (sens == 1 || sens == 2 || item.namedBool(PSETID_Common, pst::lid::Private).value_or(false))
        v.line("CLASS", "PRIVATE");
    v.text("DESCRIPTION", item.str(pst::tag::Body));
}

void recurrenceBlob(const pst::PropValue* blob, ContentLines& v) {
    if (!blob || blob->type != pst::PT_BINARY || blob->data.empty())
        return;
    v.line("X-MAPI-RECUR",
           base64(std::string_view(reinterpret_cast<const char*>(blob->data.data()), blob->data.size())));
}

// The item's recurrence as iCalendar, or the reason it has none: the raw blob is then kept.
struct Recurrence {
    const pst::PropValue* blob = nullptr;
    std::optional<RecurrenceLines> lines;
};

Recurrence decodeRecurrence(const Item& item, const pst::PropValue* blob, bool recurring, bool allDay, bool task,
                            std::vector<std::string>& warnings, std::vector<std::string>& unrendered) {
    Recurrence r;
    if (!blob || blob->type != pst::PT_BINARY || blob->data.empty())
        return r;
    r.blob = blob;
    if (!recurring)
        return r; // a stale pattern of an item no longer recurring: kept, not applied
    auto pattern = pst::parseRecurrence(blob->data);
    if (!pattern) {
        warnings.push_back("recurrence kept undecoded: " + pattern.error().describe());
        return r;
    }
    auto lines = composeRecurrence(item, *pattern, task ? std::nullopt : appointmentZone(item), allDay, task);
    if (!lines) {
        // The pattern read whole; it is one iCalendar cannot state (another calendar, say).
        unrendered.push_back("its recurrence could not be expanded and is kept as stored: " + lines.error());
        return r;
    }
    r.lines = std::move(*lines);
    return r;
}

// A modified occurrence replaces the series' one: its own times, its subject and location where
// the exception has them and the series' otherwise.
void overrideEvents(const Item& item, const std::vector<std::vector<CalendarLine>>& overrides,
                    const std::optional<std::string>& location, std::string_view identity,
                    std::optional<uint64_t> date, ContentLines& v) {
    for (const auto& o : overrides) {
        v.line("BEGIN", "VEVENT");
        auto has = [&](std::string_view name) {
            return std::any_of(o.begin(), o.end(), [&](const CalendarLine& l) { return l.name == name; });
        };
        uidLines(item, v, identity, date);
        v.text("SUMMARY", has("SUMMARY") ? std::nullopt : item.str(pst::tag::Subject));
        emit(v, o);
        if (!has("LOCATION"))
            v.text("LOCATION", location);
        v.line("END", "VEVENT");
    }
}

// PSETID_Appointment: a counter-proposal and the times it proposes.
constexpr uint32_t kAppointmentProposedStartWhole = 0x8250;
constexpr uint32_t kAppointmentProposedEndWhole = 0x8251;
constexpr uint32_t kAppointmentCounterProposal = 0x8257;

Rendering renderAppointment(const Item& item, ItemKind kind, std::optional<uint64_t> date,
                            std::string_view identity) {
    Rendering r;
    Card card;
    const std::string lowerClass = toLower(item.str(pst::tag::MessageClass).value_or(""));
    const auto start = item.namedTime(PSETID_Appointment, pst::lid::AppointmentStartWhole);
    const auto end = item.namedTime(PSETID_Appointment, pst::lid::AppointmentEndWhole);
    const bool allDay = item.namedBool(PSETID_Appointment, pst::lid::AppointmentSubType).value_or(false);
    auto location = item.namedStr(PSETID_Appointment, pst::lid::Location);
    if (!location)
        location = item.namedStr(PSETID_Meeting, pst::lid::Where);
    static const char* const busy[] = {"free", "tentative", "busy", "out of office", "working elsewhere"};
    static const char* const busyCdo[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "WORKINGELSEWHERE"};
    static const char* const responses[] = {"none",     "organized", "tentative",
                                            "accepted", "declined",  "not responded"};
    const auto busyStatus = item.namedInt(PSETID_Appointment, pst::lid::BusyStatus);
    if (kind != ItemKind::Meeting) {
        card.add("Subject", item.str(pst::tag::Subject));
        card.add("Start", cardDate(start));
        card.add("End", cardDate(end));
        card.add("All-day event", yesNo(item.namedBool(PSETID_Appointment, pst::lid::AppointmentSubType)));
        card.add("Location", location);
        card.add("Show as", enumName(busyStatus, busy));
        card.add("Duration (minutes)", number(item.namedInt(PSETID_Appointment, pst::lid::AppointmentDuration)));
        card.add("Recurring", yesNo(item.namedBool(PSETID_Appointment, pst::lid::Recurring)));
        card.add("Recurrence", item.namedStr(PSETID_Appointment, pst::lid::RecurrencePattern));
        card.add("Time zone", item.namedStr(PSETID_Appointment, pst::lid::TimeZoneDescription));
        card.add("Organizer", item.fromMailbox() ? std::optional(item.fromMailbox()->name) : std::nullopt);
        card.add("Required attendees", item.namedStr(PSETID_Appointment, pst::lid::ToAttendeesString));
        card.add("Optional attendees", item.namedStr(PSETID_Appointment, pst::lid::CcAttendeesString));
        card.add("Response", enumName(item.namedInt(PSETID_Appointment, pst::lid::ResponseStatus), responses));
        card.add("Reminder set", yesNo(item.namedBool(PSETID_Common, pst::lid::ReminderSet)));
        card.add("Reminder (minutes before)", number(item.namedInt(PSETID_Common, pst::lid::ReminderDelta)));
        card.add("Meeting workspace", item.namedStr(PSETID_Appointment, pst::lid::MeetingWorkspaceUrl));
        card.add("Categories", item.categories());
        r.cardText = card.text();
    }

    ContentLines v;
    // A tentative answer that proposes another time is a counter-proposal (RFC 5546 COUNTER).
    const bool counter = lowerClass.starts_with("ipm.schedule.meeting.resp") &&
                         item.namedBool(PSETID_Appointment, kAppointmentCounterProposal).value_or(false);
    const std::string method = counter ? "COUNTER" : methodFor(lowerClass);
    const bool reply = method == "REPLY" || method == "COUNTER";
    const Recurrence recurrence =
        decodeRecurrence(item, item.named(PSETID_Appointment, pst::lid::AppointmentRecur),
                         item.namedBool(PSETID_Appointment, pst::lid::Recurring).value_or(true), allDay, false, r.warnings,
                         r.unrendered);
    beginCalendar(v, method, "VEVENT", recurrence.lines ? recurrence.lines->timezone : std::vector<CalendarLine>{});
    commonCalendarLines(item, v, identity, date);
    const auto proposedStart = item.namedTime(PSETID_Appointment, kAppointmentProposedStartWhole);
    const auto proposedEnd = item.namedTime(PSETID_Appointment, kAppointmentProposedEndWhole);
    if (counter && proposedStart) {
        // The times proposed, not the meeting's own: they are what the organizer is asked to take.
        utcOrDate(*proposedStart, allDay, zoneBias(item), "DTSTART", v);
        if (proposedEnd)
            utcOrDate(*proposedEnd, allDay, zoneBias(item), "DTEND", v);
    } else if (recurrence.lines) {
        emit(v, recurrence.lines->series);
    } else {
        if (start)
            utcOrDate(*start, allDay, zoneBias(item), "DTSTART", v);
        if (end)
            utcOrDate(*end, allDay, zoneBias(item), "DTEND", v);
    }
    if (method == "CANCEL")
        v.line("STATUS", "CANCELLED");
    v.text("LOCATION", location);
    if (auto seq = item.namedInt(PSETID_Appointment, pst::lid::AppointmentSequence))
        v.line("SEQUENCE", std::to_string(*seq));
    if (busyStatus && *busyStatus >= 0 && *busyStatus < 5) {
        v.line("TRANSP", *busyStatus == 0 ? "TRANSPARENT" : "OPAQUE");
        v.line("X-MICROSOFT-CDO-BUSYSTATUS", busyCdo[*busyStatus]);
    }
    const std::string partstat = partstatFor(lowerClass);
    auto person = [&](std::string params, const Mailbox& m) {
        if (!m.name.empty())
            params += ";CN=" + quotedParam(m.name);
        v.line(params, "mailto:" + m.address);
    };
    if (reply) {
        // An answer goes from one attendee, its sender, to the organizer, its recipient: the
        // roles are the other way round from a request's (RFC 5546 REPLY and COUNTER).
        for (const auto& row : item.message().recipients) {
            if (Mailbox m = item.recipientMailbox(row); !m.address.empty()) {
                person("ORGANIZER", m);
                break;
            }
        }
        if (auto from = item.fromMailbox(); from && !from->address.empty())
            person("ATTENDEE" + (partstat.empty() ? "" : ";PARTSTAT=" + partstat), *from);
    } else if (auto from = item.fromMailbox(); from && !from->address.empty()) {
        person("ORGANIZER", *from);
    }
    if (!reply) {
        for (const auto& row : item.message().recipients) {
            Mailbox m = item.recipientMailbox(row);
            if (m.address.empty())
                continue;
            const int64_t type = row.integer(pst::tag::RecipientType).value_or(1) & 3;
            std::string params = "ATTENDEE";
            if (!m.name.empty())
                params += ";CN=" + quotedParam(m.name);
            params += type == 3   ? ";CUTYPE=RESOURCE"
                      : type == 2 ? ";ROLE=OPT-PARTICIPANT"
                                  : ";ROLE=REQ-PARTICIPANT";
            if (!partstat.empty())
                params += ";PARTSTAT=" + partstat;
            v.line(params, "mailto:" + m.address);
        }
    }
    if (!recurrence.lines)
        recurrenceBlob(recurrence.blob, v);
    // An answer or a cancellation carries no alarm of its own (RFC 5546).
    if (method != "REPLY" && method != "CANCEL" &&
        item.namedBool(PSETID_Common, pst::lid::ReminderSet).value_or(false)) {
        v.line("BEGIN", "VALARM");
        v.line("ACTION", "DISPLAY");
        v.line("DESCRIPTION", "Reminder");
        v.line("TRIGGER",
               "-PT" +
                   std::to_string(std::max<int64_t>(0, item.namedInt(PSETID_Common, pst::lid::ReminderDelta).value_or(15))) +
                   "M");
        v.line("END", "VALARM");
    }
    v.line("END", "VEVENT");
    if (recurrence.lines)
        overrideEvents(item, recurrence.lines->overrides, location, identity, date, v);
    v.line("END", "VCALENDAR");
    r.calendar = ExtraPart{"text/calendar", method, "", v.str()};
    return r;
}

Rendering renderTask(const Item& item, std::optional<uint64_t> date, std::string_view identity) {
    Rendering r;
    Card card;
    static const char* const statuses[] = {"not started", "in progress", "complete",
                                           "waiting on someone else", "deferred"};
    static const char* const statusIcal[] = {"NEEDS-ACTION", "IN-PROCESS", "COMPLETED", "NEEDS-ACTION",
                                             "NEEDS-ACTION"};
    static const char* const modes[] = {"not assigned", "embedded in a request", "accepted", "rejected"};
    const auto status = item.namedInt(PSETID_Task, pst::lid::TaskStatus);
    const pst::PropValue* percentValue = item.named(PSETID_Task, pst::lid::PercentComplete);
    const double percent = percentValue ? percentValue->asDouble().value_or(-1.0) : -1.0;
    const auto startDate = item.namedTime(PSETID_Task, pst::lid::TaskStartDate);
    const auto due = item.namedTime(PSETID_Task, pst::lid::TaskDueDate);
    const auto completed = item.namedTime(PSETID_Task, pst::lid::TaskDateCompleted);
    card.add("Subject", item.str(pst::tag::Subject));
    card.add("Status", enumName(status, statuses));
    if (percent >= 0)
        card.add("Percent complete", std::to_string(int(std::lround(percent * 100))) + "%");
    card.add("Start date", startDate ? formatIsoDate(*startDate) : std::nullopt);
    card.add("Due date", due ? formatIsoDate(*due) : std::nullopt);
    card.add("Date completed", cardDate(completed));
    card.add("Complete", yesNo(item.namedBool(PSETID_Task, pst::lid::TaskComplete)));
    card.add("Actual work (minutes)", number(item.namedInt(PSETID_Task, pst::lid::TaskActualEffort)));
    card.add("Estimated work (minutes)", number(item.namedInt(PSETID_Task, pst::lid::TaskEstimatedEffort)));
    card.add("Owner", item.namedStr(PSETID_Task, pst::lid::TaskOwner));
    card.add("Assigner", item.namedStr(PSETID_Task, pst::lid::TaskAssigner));
    card.add("Recurring", yesNo(item.namedBool(PSETID_Task, pst::lid::TaskFRecurring)));
    card.add("Assignment", enumName(item.namedInt(PSETID_Common, pst::lid::TaskMode), modes));
    card.add("Billing information", item.namedStr(PSETID_Common, pst::lid::Billing));
    card.add("Mileage", item.namedStr(PSETID_Common, pst::lid::Mileage));
    card.add("Companies", item.strings(item.named(PSETID_Common, pst::lid::Companies)));
    card.add("Reminder set", yesNo(item.namedBool(PSETID_Common, pst::lid::ReminderSet)));
    card.add("Reminder time", cardDate(item.namedTime(PSETID_Common, pst::lid::ReminderTime)));
    card.add("Categories", item.categories());
    r.cardText = card.text();

    ContentLines v;
    beginCalendar(v, "PUBLISH", "VTODO");
    commonCalendarLines(item, v, identity, date);
    // Task dates are the user's calendar dates stored at midnight: the date part as it is.
    if (startDate)
        if (auto s = formatUtcBasic(*startDate))
            v.line("DTSTART;VALUE=DATE", s->substr(0, 8));
    if (due)
        if (auto s = formatUtcBasic(*due))
            v.line("DUE;VALUE=DATE", s->substr(0, 8));
    if (completed)
        if (auto s = formatUtcBasic(*completed))
            v.line("COMPLETED", *s);
    if (status && *status >= 0 && *status < 5) {
        v.line("STATUS", statusIcal[*status]);
        v.line("X-MAPI-TASK-STATUS", ContentLines::escape(statuses[*status]));
    }
    if (percent >= 0)
        v.line("PERCENT-COMPLETE", std::to_string(std::clamp(int(std::lround(percent * 100)), 0, 100)));
    if (auto t = item.namedTime(PSETID_Task, pst::lid::TaskLastUpdate))
        if (auto s = formatUtcBasic(*t))
            v.line("LAST-MODIFIED", *s);
    const Recurrence recurrence = decodeRecurrence(item, item.named(PSETID_Task, pst::lid::TaskRecurrence),
                                                   item.namedBool(PSETID_Task, pst::lid::TaskFRecurring).value_or(true), true,
                                                   true, r.warnings, r.unrendered);
    if (recurrence.lines)
        emit(v, recurrence.lines->series);
    else
        recurrenceBlob(recurrence.blob, v);
    v.line("END", "VTODO");
    v.line("END", "VCALENDAR");
    r.calendar = ExtraPart{"text/calendar", "PUBLISH", "", v.str()};
    return r;
}

Rendering renderNote(const Item& item) {
    Rendering r;
    Card card;
    static const char* const colours[] = {"blue", "green", "pink", "yellow", "white"};
    card.add("Colour", enumName(item.namedInt(PSETID_Note, pst::lid::NoteColor), colours));
    auto w = item.namedInt(PSETID_Note, pst::lid::NoteWidth), h = item.namedInt(PSETID_Note, pst::lid::NoteHeight);
    if (w && h)
        card.add("Size", std::to_string(*w) + " x " + std::to_string(*h) + " pixels");
    auto x = item.namedInt(PSETID_Note, pst::lid::NoteX), y = item.namedInt(PSETID_Note, pst::lid::NoteY);
    if (x && y)
        card.add("Position", std::to_string(*x) + ", " + std::to_string(*y));
    card.add("Categories", item.categories());
    r.cardText = card.text();
    r.cardAfterBody = true;
    return r;
}

Rendering renderJournal(const Item& item, std::optional<uint64_t> date, std::string_view identity) {
    Rendering r;
    Card card;
    const auto start = item.namedTime(PSETID_Log, pst::lid::LogStart);
    card.add("Subject", item.str(pst::tag::Subject));
    card.add("Entry type", item.namedStr(PSETID_Log, pst::lid::LogType));
    card.add("Entry type description", item.namedStr(PSETID_Log, pst::lid::LogTypeDesc));
    card.add("Start", cardDate(start));
    card.add("End", cardDate(item.namedTime(PSETID_Log, pst::lid::LogEnd)));
    card.add("Duration (minutes)", number(item.namedInt(PSETID_Log, pst::lid::LogDuration)));
    card.add("Document printed", yesNo(item.namedBool(PSETID_Log, pst::lid::LogDocumentPrinted)));
    card.add("Document saved", yesNo(item.namedBool(PSETID_Log, pst::lid::LogDocumentSaved)));
    card.add("Document routed", yesNo(item.namedBool(PSETID_Log, pst::lid::LogDocumentRouted)));
    card.add("Document posted", yesNo(item.namedBool(PSETID_Log, pst::lid::LogDocumentPosted)));
    card.add("Contacts", item.strings(item.named(PSETID_Common, pst::lid::Contacts)));
    card.add("Companies", item.strings(item.named(PSETID_Common, pst::lid::Companies)));
    card.add("Categories", item.categories());
    r.cardText = card.text();
    ContentLines v;
    beginCalendar(v, "PUBLISH", "VJOURNAL");
    commonCalendarLines(item, v, identity, date);
    if (start)
        if (auto s = formatUtcBasic(*start))
            v.line("DTSTART", *s);
    v.text("X-MAPI-LOG-TYPE", item.namedStr(PSETID_Log, pst::lid::LogType));
    v.line("END", "VJOURNAL");
    v.line("END", "VCALENDAR");
    r.calendar = ExtraPart{"text/calendar", "PUBLISH", "", v.str()};
    return r;
}

} // namespace

Rendering renderItem(const Item& item, ItemKind kind, std::optional<uint64_t> date,
                     std::string_view identity) {
    switch (kind) {
    case ItemKind::Mail:
        return {};
    case ItemKind::Meeting:
    case ItemKind::Appointment:
        return renderAppointment(item, kind, date, identity);
    case ItemKind::Contact:
        return renderContact(item, identity);
    case ItemKind::DistList:
        return renderDistList(item, identity);
    case ItemKind::Task:
        return renderTask(item, date, identity);
    case ItemKind::Note:
        return renderNote(item);
    case ItemKind::Journal:
        return renderJournal(item, date, identity);
    }
    return {};
}

} // namespace eml::detail
