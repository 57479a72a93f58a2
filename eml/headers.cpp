// The top-level header block: composed from the item's properties (sender, recipients, subject,
// date, ids, threading, importance, categories, list fields), or the original transport headers
// kept, with what the properties add. Message-IDs that the item lacks derive from its identity.
#include "eml/compose.h"
#include "pst/bytes.h"
#include "pst/entryid.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <tuple>

namespace eml::detail {
namespace {

std::string generatedMessageId(const std::string& identity) {
    std::string seed = "message-id/v1";
    seed += '\0';
    seed += identity;
    return "<" + sha256Hex(seed).substr(0, 32) + "@generated.invalid>";
}

// A msg-id token: "<...>" with no spaces or controls; a bare local@domain gains its brackets.
std::optional<std::string> cleanMessageId(std::string_view raw) {
    std::string s(raw);
    size_t open = s.find('<');
    if (open != std::string::npos) {
        size_t close = s.find('>', open);
        if (close == std::string::npos)
            return std::nullopt;
        s = s.substr(open, close - open + 1);
    } else {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        while (!s.empty() && s.front() == ' ')
            s.erase(0, 1);
        s = "<" + s + ">";
    }
    if (s.size() < 5 || s.size() > 250 || s.find('@') == std::string::npos)
        return std::nullopt;
    for (char c : s.substr(1, s.size() - 2)) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>')
            return std::nullopt;
    }
    return s;
}

std::vector<std::string> messageIds(std::string_view raw) {
    std::vector<std::string> ids;
    size_t pos = 0;
    while ((pos = raw.find('<', pos)) != std::string_view::npos) {
        size_t close = raw.find('>', pos);
        if (close == std::string_view::npos)
            break;
        if (auto id = cleanMessageId(raw.substr(pos, close - pos + 1)))
            ids.push_back(*id);
        pos = close + 1;
    }
    if (ids.empty())
        if (auto id = cleanMessageId(raw))
            ids.push_back(*id);
    return ids;
}

void addMailbox(HeaderField& f, const Mailbox& m, bool first) {
    if (!first)
        f.atom(",", false);
    if (m.address.empty()) {
        // A name without an address: an empty group keeps it without inventing one.
        f.phrase(m.name.empty() ? std::string("unknown") : m.name);
        f.atom(":", false);
        f.atom(";");
        return;
    }
    if (!m.name.empty() && !equalsIgnoreCase(m.name, m.address)) {
        f.phrase(m.name);
        f.atom("<" + m.address + ">");
    } else {
        f.atom(m.address);
    }
}

HeaderField mailboxField(std::string_view name, const std::vector<Mailbox>& list) {
    HeaderField f(name);
    for (size_t i = 0; i < list.size(); ++i)
        addMailbox(f, list[i], i == 0);
    return f;
}

std::vector<std::string> splitNames(std::string_view s) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t e = s.find(';', pos);
        std::string_view n = s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        while (!n.empty() && n.front() == ' ')
            n.remove_prefix(1);
        while (!n.empty() && n.back() == ' ')
            n.remove_suffix(1);
        if (!n.empty())
            names.emplace_back(n);
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
    return names;
}

struct Recipients {
    std::vector<Mailbox> to, cc, bcc;
};

// The lists asked for (to, cc, bcc): a row of another list is not decoded at all.
Recipients collectRecipients(const Item& item, std::array<bool, 3> wanted = {true, true, true}) {
    Recipients r;
    for (const auto& row : item.message().recipients) {
        const int64_t type = row.integer(pst::tag::RecipientType).value_or(1);
        if (type & 0x10000000)
            continue; // MAPI_P1: a resend copy of another row
        if ((type & 3) == 0 || !wanted[size_t(type & 3) - 1])
            continue;
        Mailbox m = item.recipientMailbox(row);
        if (m.name.empty() && m.address.empty())
            continue;
        switch (type & 3) {
        case 1:
            r.to.push_back(std::move(m));
            break;
        case 2:
            r.cc.push_back(std::move(m));
            break;
        case 3:
            r.bcc.push_back(std::move(m));
            break;
        default:
            break;
        }
    }
    // A damaged recipient table: keep the display names as empty groups.
    auto fromDisplay = [&](std::vector<Mailbox>& list, uint16_t id) {
        if (!list.empty())
            return;
        for (auto& n : splitNames(item.str(id).value_or("")))
            list.push_back({n, ""});
    };
    if (wanted[0])
        fromDisplay(r.to, pst::tag::DisplayTo);
    if (wanted[1])
        fromDisplay(r.cc, pst::tag::DisplayCc);
    if (wanted[2])
        fromDisplay(r.bcc, pst::tag::DisplayBcc);
    return r;
}

std::vector<Mailbox> replyTo(const Item& item) {
    std::vector<Mailbox> out;
    const pst::ValueBytes* list = item.message().props.binary(pst::tag::ReplyRecipientEntries);
    auto names = splitNames(item.str(pst::tag::ReplyRecipientNames).value_or(""));
    if (!list)
        return out;
    const auto entries = pst::flatEntryList(*list);
    for (size_t i = 0; i < entries.size(); ++i) {
        const pst::Bytes entry(entries[i].begin(), entries[i].end());
        const std::string name = i < names.size() ? names[i] : "";
        if (auto m = item.oneOff(entry)) {
            out.push_back(*m);
        } else if (auto a = detail::cleanAddress(name)) {
            out.push_back({name, *a});
        } else if (auto dn = pst::addressBookDn(entry)) {
            out.push_back({name, detail::imcea("EX", *dn)});
        } else if (!name.empty()) {
            out.push_back({name, ""});
        }
    }
    return out;
}

std::optional<std::string> subjectOf(const Item& item) {
    if (auto s = item.str(pst::tag::Subject))
        return s;
    auto prefix = item.str(pst::tag::SubjectPrefix), normalized = item.str(pst::tag::NormalizedSubject);
    if (!prefix && !normalized)
        return std::nullopt;
    return prefix.value_or("") + normalized.value_or("");
}

std::string languageTag(int64_t lcid) {
    static const std::pair<int64_t, const char*> tags[] = {
        {0x0409, "en-US"}, {0x0809, "en-GB"}, {0x0407, "de-DE"}, {0x040C, "fr-FR"}, {0x0410, "it-IT"},
        {0x0C0A, "es-ES"}, {0x0413, "nl-NL"}, {0x0416, "pt-BR"}, {0x0816, "pt-PT"}, {0x0419, "ru-RU"},
        {0x0415, "pl-PL"}, {0x0405, "cs-CZ"}, {0x040E, "hu-HU"}, {0x041F, "tr-TR"}, {0x0408, "el-GR"},
        {0x040D, "he-IL"}, {0x0401, "ar-SA"}, {0x041E, "th-TH"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"},
        {0x0804, "zh-CN"}, {0x0404, "zh-TW"}, {0x0406, "da-DK"}, {0x041D, "sv-SE"}, {0x0414, "nb-NO"},
        {0x040B, "fi-FI"}, {0x0422, "uk-UA"}};
    for (const auto& [id, tag] : tags)
        if (id == lcid)
            return tag;
    return "";
}

bool sameBytes(const pst::ValueBytes* a, const pst::ValueBytes* b) {
    return a && b && !a->empty() && *a == *b;
}

// Which composed fields a caller keeps, by lower-case name (the first field of an entry that
// holds two): fields no caller keeps are not composed at all.
using Wanted = std::function<bool(std::string_view lowerName)>;

bool everyField(std::string_view) {
    return true;
}

std::vector<std::string> composedHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                         std::optional<uint64_t> date, const Wanted& wanted = everyField) {
    std::vector<std::string> h;
    const auto& p = item.message().props;
    const bool mail = kind == ItemKind::Mail || kind == ItemKind::Meeting;
    const bool fromWanted = wanted("from") || wanted("sender") || wanted("disposition-notification-to");
    const auto from = fromWanted ? item.fromMailbox() : std::nullopt;
    if (!wanted("from") && !wanted("sender")) {
        // Neither field is composed; the mailbox may still serve the notification field below.
    } else if (from) {
        addHeader(h, mailboxField("From", {*from}), ctx);
        auto sender = item.senderMailbox();
        bool same =
            !sender || sameBytes(p.binary(pst::tag::SenderSearchKey), p.binary(pst::tag::SentRepresentingSearchKey)) ||
            sameBytes(p.binary(pst::tag::SenderEntryId), p.binary(pst::tag::SentRepresentingEntryId)) ||
            equalsIgnoreCase(sender->address, from->address);
        if (!same)
            addHeader(h, mailboxField("Sender", {*sender}), ctx);
    } else if (mail) {
        h.push_back("From: undisclosed-sender: ;\r\n");
    }
    if (auto r = wanted("reply-to") ? replyTo(item) : std::vector<Mailbox>{}; !r.empty())
        addHeader(h, mailboxField("Reply-To", r), ctx);
    const std::array<bool, 3> lists = {wanted("to"), wanted("cc"), wanted("bcc")};
    Recipients rc;
    const ReportKind report = reportKind(item.str(pst::tag::MessageClass).value_or(""));
    const auto receiver = report == ReportKind::Delivery || report == ReportKind::NonDelivery
                              ? item.receivedByMailbox()
                              : std::nullopt;
    if (receiver && !receiver->address.empty()) {
        // A delivery report's recipient table lists the people it reports on, who are in its
        // delivery-status part; the report itself went to the one who received it.
        if (lists[0])
            rc.to.push_back(*receiver);
    } else if (lists[0] || lists[1] || lists[2]) {
        rc = collectRecipients(item, lists);
    }
    if (!rc.to.empty())
        addHeader(h, mailboxField("To", rc.to), ctx);
    if (!rc.cc.empty())
        addHeader(h, mailboxField("Cc", rc.cc), ctx);
    if (!rc.bcc.empty())
        addHeader(h, mailboxField("Bcc", rc.bcc), ctx);
    auto subject = wanted("subject") ? subjectOf(item) : std::nullopt;
    if (!subject && wanted("subject") && kind == ItemKind::Note) {
        // A note's title is its first line; the client keeps it as the subject, but not always.
        const std::string body = item.str(pst::tag::Body).value_or("");
        for (size_t pos = 0; pos < body.size() && !subject;) {
            size_t end = body.find_first_of("\r\n", pos);
            if (end == std::string::npos)
                end = body.size();
            const size_t first = body.find_first_not_of(" \t", pos);
            if (first < end)
                subject = body.substr(first, body.find_last_not_of(" \t", end - 1) + 1 - first);
            pos = end + 1;
        }
    }
    if (auto s = subject) {
        HeaderField f("Subject");
        f.text(*s);
        addHeader(h, f, ctx);
    }
    if (date && wanted("date"))
        h.push_back("Date: " + *formatDate(*date) + "\r\n");
    if (wanted("message-id")) {
        std::optional<std::string> id;
        if (auto stored = item.str(pst::tag::InternetMessageId))
            id = cleanMessageId(*stored);
        // Hashed only when the item has no usable id of its own.
        h.push_back("Message-ID: " + (id ? *id : generatedMessageId(ctx.identity)) + "\r\n");
    }
    for (auto [name, lower, tagId] : {std::tuple{"In-Reply-To", "in-reply-to", pst::tag::InReplyToId},
                                      std::tuple{"References", "references", pst::tag::InternetReferences}}) {
        if (!wanted(lower))
            continue;
        auto ids = messageIds(item.str(tagId).value_or(""));
        if (ids.empty())
            continue;
        HeaderField f(name);
        for (auto& i : ids)
            f.atom(i);
        addHeader(h, f, ctx);
    }
    if (auto topic = wanted("thread-topic") ? item.str(pst::tag::ConversationTopic) : std::nullopt) {
        HeaderField f("Thread-Topic");
        f.text(*topic);
        addHeader(h, f, ctx);
    }
    if (const pst::ValueBytes* index = p.binary(pst::tag::ConversationIndex);
        index && !index->empty() && wanted("thread-index")) {
        HeaderField f("Thread-Index");
        f.atom(base64(std::string_view(reinterpret_cast<const char*>(index->data()), index->size())));
        addHeader(h, f, ctx);
    }
    if (auto imp = p.integer(pst::tag::Importance); imp && (*imp == 0 || *imp == 2)) {
        h.push_back(*imp == 0 ? "Importance: low\r\nX-Priority: 5\r\n"
                              : "Importance: high\r\nX-Priority: 1\r\n");
    }
    if (auto prio = p.integer(pst::tag::Priority); prio && (*prio == -1 || *prio == 1)) {
        h.push_back(*prio == 1 ? "Priority: urgent\r\n" : "Priority: non-urgent\r\n");
    }
    if (auto sens = p.integer(pst::tag::Sensitivity); sens && *sens >= 1 && *sens <= 3) {
        static const char* names[] = {"", "Personal", "Private", "Company-Confidential"};
        h.push_back(std::string("Sensitivity: ") + names[*sens] + "\r\n");
    }
    if (auto cats = wanted("keywords") ? item.categories() : std::vector<std::string>{}; !cats.empty()) {
        HeaderField f("Keywords");
        for (size_t i = 0; i < cats.size(); ++i) {
            if (i > 0)
                f.atom(",", false);
            f.phrase(cats[i]);
        }
        addHeader(h, f, ctx);
    }
    if (auto lcid = p.integer(pst::tag::MessageLocaleId)) {
        if (auto tagText = languageTag(*lcid); !tagText.empty())
            h.push_back("Content-Language: " + tagText + "\r\n");
    }
    if (p.boolean(pst::tag::ReadReceiptRequested).value_or(false) && from && !from->address.empty()) {
        addHeader(h, mailboxField("Disposition-Notification-To", {*from}), ctx);
    }
    for (auto [name, listId] :
         {std::pair{"List-Help", pst::tag::ListHelp}, std::pair{"List-Subscribe", pst::tag::ListSubscribe},
          std::pair{"List-Unsubscribe", pst::tag::ListUnsubscribe}}) {
        if (auto v = item.str(listId); v && !v->empty() && wanted(toLower(name))) {
            HeaderField f(name);
            f.text(*v);
            addHeader(h, f, ctx);
        }
    }
    if (auto t = p.fileTime(pst::tag::ExpiryTime))
        if (auto s = formatDate(*t))
            h.push_back("Expires: " + *s + "\r\n");
    if (mail && (p.integer(pst::tag::MessageFlags).value_or(0) & 0x8))
        h.push_back("X-Unsent: 1\r\n");
    return h;
}

// Fields named in PS_INTERNET_HEADERS that the header block does not have yet.
void addInternetHeaders(const Item& item, const Context& ctx, std::vector<std::string>& h) {
    std::set<std::string> present;
    for (const auto& line : h)
        present.insert(toLower(fieldName(line)));
    for (const auto& [name, value] : item.message().props.named()) {
        if (name.guid != pst::PS_INTERNET_HEADERS)
            continue;
        const auto* s = std::get_if<std::u16string>(&name.key);
        if (!s || (value.type != pst::PT_UNICODE && value.type != pst::PT_STRING8))
            continue;
        std::string field;
        for (char16_t c : *s)
            field += c < 0x80 ? char(c) : '\x01';
        const std::string lower = toLower(field);
        if (!isToken(field) || field.find('.') != std::string::npos || present.contains(lower) ||
            isMimeStructureField(lower) || lower.starts_with("content-") ||
            (ctx.topLevel && (lower.starts_with("x-ms-exchange-organization-") ||
                              lower.starts_with("x-ms-exchange-forest-")))) {
            continue;
        }
        HeaderField f(field);
        f.text(item.text(value));
        addHeader(h, f, ctx);
        present.insert(lower);
    }
}

std::optional<std::vector<std::string>> faithfulHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                                        std::optional<uint64_t> date) {
    auto raw = item.str(pst::tag::TransportMessageHeaders);
    if (!raw)
        return std::nullopt;
    auto fields = parseTransportHeaders(*raw);
    if (!fields)
        return std::nullopt;
    // First what the block keeps as it is, so that only the fields it lacks, and the address
    // fields it cannot keep, are composed from the properties.
    struct Judged {
        std::string lower;
        bool mimeStructure = false; // left to the writer's own structure fields
        bool validAddresses = true;
        std::optional<std::string> kept;
    };
    std::vector<Judged> judged;
    judged.reserve(fields->size());
    std::set<std::string, std::less<>> present, addressesNeeded;
    for (const auto& f : *fields) {
        Judged j;
        j.lower = toLower(f.name);
        j.mimeStructure = isMimeStructureField(j.lower);
        if (!j.mimeStructure) {
            present.insert(j.lower);
            j.validAddresses = !isAddressField(j.lower) || isValidAddressList(unfoldedValue(f));
            j.kept = keptField(f);
            if (isAddressField(j.lower) && (!j.validAddresses || !j.kept))
                addressesNeeded.insert(j.lower);
        }
        judged.push_back(std::move(j));
    }
    const auto composed = composedHeaders(item, kind, ctx, date, [&](std::string_view lowerName) {
        return !present.contains(lowerName) || addressesNeeded.contains(lowerName);
    });
    auto composedField = [&](std::string_view lowerName) -> std::optional<std::string> {
        for (const auto& line : composed)
            if (equalsIgnoreCase(fieldName(line), lowerName))
                return line;
        return std::nullopt;
    };
    std::vector<std::string> h;
    const auto subject = subjectOf(item);
    for (size_t i = 0; i < fields->size(); ++i) {
        const RawField& f = (*fields)[i];
        Judged& j = judged[i];
        const std::string& lower = j.lower;
        if (j.mimeStructure)
            continue;
        if (lower == "subject" && subject) {
            std::string original = unfoldedValue(f);
            std::string mine = unfoldedValue({"Subject", "Subject: " + headerSafe(*subject)});
            if (original.find("=?") == std::string::npos && original != mine) {
                HeaderField s("Subject");
                s.text(*subject);
                addHeader(h, s, ctx);
                if (auto kept = keptField({"X-Original-Subject", "X-Original-Subject:" + f.text.substr(8)})) {
                    h.push_back(*kept);
                }
                continue;
            }
        }
        if (j.kept && j.validAddresses) {
            h.push_back(std::move(*j.kept));
            continue;
        }
        if (!j.validAddresses) {
            // The original stays, as text, under a name no reader parses as addresses.
            HeaderField original("X-Original-" + f.name);
            original.text(unfoldedValue(f));
            addHeader(h, original, ctx);
            if (auto c = composedField(lower))
                h.push_back(*c);
            continue;
        }
        // Raw 8-bit, control characters or an overlong line: addresses come from the
        // properties, other fields are re-encoded from their text.
        if (isAddressField(lower)) {
            if (auto c = composedField(lower))
                h.push_back(*c);
            continue;
        }
        HeaderField re(f.name);
        re.text(unfoldedValue(f));
        addHeader(h, re, ctx);
    }
    // Whatever the properties say that the kept block lacks (a Bcc, categories, or a From
    // and Subject missing from a truncated block) is added after it; nothing is replaced.
    for (const auto& line : composed) {
        const std::string name = toLower(fieldName(line));
        if (!present.contains(name) && name != "x-unsent")
            h.push_back(line);
    }
    return h;
}

} // namespace

// The item's key K: search key, entry id, node id, else a digest of every tagged property.
std::string itemIdentity(const pst::Message& m) {
    if (const pst::ValueBytes* k = m.props.binary(pst::tag::SearchKey); k && !k->empty())
        return pst::asString(*k);
    if (const pst::ValueBytes* k = m.props.binary(pst::tag::EntryId); k && !k->empty()) {
        return pst::asString(*k);
    }
    if (m.nid != 0)
        return "nid:" + std::to_string(m.nid);
    std::string all;
    for (const auto& [id, v] : m.props.tagged()) {
        all += std::to_string(id) + ":" + std::to_string(v.type) + ":";
        all.append(v.data.begin(), v.data.end());
        for (const auto& e : v.values)
            all.append(e.begin(), e.end());
        all += '\0';
    }
    return "props:" + sha256Hex(all);
}

std::optional<uint64_t> dateOf(const Item& item, ItemKind kind) {
    const auto& p = item.message().props;
    const bool mail = kind == ItemKind::Mail || kind == ItemKind::Meeting;
    const std::array<uint16_t, 4> mailOrder = {pst::tag::ClientSubmitTime, pst::tag::MessageDeliveryTime,
                                               pst::tag::CreationTime, pst::tag::LastModificationTime};
    const std::array<uint16_t, 4> itemOrder = {pst::tag::ClientSubmitTime, pst::tag::LastModificationTime,
                                               pst::tag::CreationTime, pst::tag::MessageDeliveryTime};
    for (uint16_t id : mail ? mailOrder : itemOrder) {
        if (auto t = p.fileTime(id); t && formatDate(*t))
            return t;
    }
    return std::nullopt;
}

std::vector<std::string> messageHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                        std::optional<uint64_t> date) {
    if (auto faithful = faithfulHeaders(item, kind, ctx, date))
        return std::move(*faithful);
    std::vector<std::string> h = composedHeaders(item, kind, ctx, date);
    addInternetHeaders(item, ctx, h);
    return h;
}

} // namespace eml::detail
