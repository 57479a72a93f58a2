// Delivery, non-delivery, read and not-read reports as the standard reports they were (RFC 3462
// multipart/report; RFC 3464 delivery-status; RFC 3798 disposition-notification): the machine
// part is stated from the report's own properties and its recipient table, never guessed from
// its text, and the original message follows where the report keeps it.
#include "eml/compose.h"

#include <algorithm>
#include <cctype>

namespace eml::detail {
namespace {

// Report properties (MS-OXOMSG); the store keeps them as tagged values.
constexpr uint16_t kDeliverTime = 0x0010;
// Looked up on the recipient row first and then on the message itself, see deliveryStatus().
constexpr uint16_t kReportTime = 0x0032;
constexpr uint16_t kOriginalSubject = 0x0049;
constexpr uint16_t kOriginalSubmitTime = 0x004E;
constexpr uint16_t kOriginalSenderName = 0x005A;
constexpr uint16_t kOriginalSenderAddrType = 0x0066;
constexpr uint16_t kOriginalSenderEmail = 0x0067;
constexpr uint16_t kReportDisposition = 0x0080;
constexpr uint16_t kReportDispositionMode = 0x0081;
constexpr uint16_t kNdrReasonCode = 0x0C04;
constexpr uint16_t kSupplementaryInfo = 0x0C1B;
constexpr uint16_t kNdrStatusCode = 0x0C20;
constexpr uint16_t kRemoteMta = 0x0C21;
constexpr uint16_t kOriginalMessageId = 0x1046;
constexpr uint16_t kReportingMta = 0x6820;

// What a supplementary-info value says, in the form MS-OXCMAIL gives it:
// "<" [remote-mta] SP "#" status [SP diagnostic] ">".
struct Supplementary {
    // parseSupplementary() returns a value only if this passes isStatus(), so statusOf() hands it
    // out without testing it again.
    std::string status;
    // Empty when nothing follows the status.
    std::string diagnostic;
};

// The code must fill the whole of `s`: "5.1.10" passes, while "5.1" is too short and "5.1.1 "
// fails on its trailing space.
bool isStatus(std::string_view s) {
    // status-code = class "." subject "." detail; class 2, 4 or 5, the others 1 to 3 digits.
    if (s.size() < 5 || (s[0] != '2' && s[0] != '4' && s[0] != '5') || s[1] != '.')
        return false;
    size_t i = 2;
    for (int field = 0; field < 2; ++field) {
        size_t digits = 0;
        // A fourth digit is still consumed so that the check below can refuse the field: in
        // "5.1234.1" the count reaches 4.
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 4) {
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3)
            return false;
        // A dot has to follow the subject only; what follows the detail is settled by the final
        // comparison with the size.
        if (field == 0) {
            if (i >= s.size() || s[i] != '.')
                return false;
            ++i;
        }
    }
    return i == s.size();
}

// "<mta #5.1.1 550 No such user>" gives status "5.1.1" and diagnostic "550 No such user". The "#"
// counts only at the very start or after a space, and a value whose status is malformed gives
// nothing at all, not even its diagnostic.
std::optional<Supplementary> parseSupplementary(std::string_view v) {
    const size_t hash = v.find(" #");
    const size_t start = v.starts_with("#") ? 0 : hash == std::string_view::npos ? v.npos : hash + 1;
    if (start == v.npos)
        return std::nullopt;
    std::string_view rest = v.substr(start + 1);
    // Taken off before the split: in "<mta #5.1.1>" the bracket would otherwise stick to the
    // status, and isStatus() would refuse "5.1.1>".
    if (rest.ends_with(">"))
        rest.remove_suffix(1);
    // Without a space this is npos, and substr(0, npos) below takes the whole rest as the status.
    const size_t sp = rest.find(' ');
    Supplementary s{std::string(rest.substr(0, sp)), ""};
    if (!isStatus(s.status))
        return std::nullopt;
    if (sp != rest.npos)
        s.diagnostic = std::string(rest.substr(sp + 1));
    return s;
}

// Report fields go through the same HeaderField and addHeader() as message headers, but their
// lines end up in the body of the part rather than in its headers.
void field(std::string& out, std::string_view name, std::string_view value, const Context& ctx) {
    HeaderField f(name);
    f.text(value);
    std::vector<std::string> lines;
    addHeader(lines, f, ctx);
    for (auto& l : lines)
        out += l;
}

// An MTA name as RFC 3464 wants it, "type; name"; a bare name is a DNS name.
std::string mtaName(std::string_view stored) {
    return stored.find(';') != std::string_view::npos ? std::string(stored) : "dns; " + std::string(stored);
}

// Three sources in order: the row's numeric code, the status found in its supplementary info, then
// a general code for the kind of report. A stored 511 becomes "5.1.1".
std::string statusOf(const pst::PropertyBag& row, const std::optional<Supplementary>& sup, ReportKind kind) {
    // Stored as class * 100 + subject * 10 + detail.
    if (auto code = row.integer(kNdrStatusCode); code && *code >= 200 && *code <= 599) {
        // 3 lies inside the range tested above but is no status class, so a stored 311 falls
        // through to the next source.
        const int64_t k = *code / 100;
        if (k == 2 || k == 4 || k == 5)
            return std::to_string(k) + "." + std::to_string(*code / 10 % 10) + "." +
                   std::to_string(*code % 10);
    }
    if (sup)
        return sup->status;
    // Only the two delivery kinds reach this function, so anything but NonDelivery is a successful
    // delivery.
    return kind == ReportKind::NonDelivery ? "5.0.0" : "2.0.0";
}

Part fieldsPart(std::string_view type, std::string content) {
    Part part;
    part.headers.push_back("Content-Type: " + std::string(type) + "\r\n");
    part.headers.push_back("Content-Transfer-Encoding: 7bit\r\n");
    // The closure takes ownership of the text, since the part is written after the function that
    // built the text has returned.
    part.body = [content = std::move(content)](Out& out) { return out.put(content); };
    return part;
}

// One block of fields about the report, then one block per recipient that has an address. The
// result is empty if no recipient has one, because a delivery-status needs at least one recipient
// block.
std::optional<Part> deliveryStatus(const Item& item, ReportKind kind, const Context& ctx) {
    const auto& props = item.message().props;
    std::string out;
    // Reporting-MTA is required; a report that does not name its MTA gets the reserved name
    // that cannot be mistaken for a real host.
    field(out, "Reporting-MTA", mtaName(item.str(kReportingMta).value_or("unresolved.invalid")), ctx);
    size_t recipients = 0;
    for (const auto& row : item.message().recipients) {
        const Mailbox m = item.recipientMailbox(row);
        if (m.address.empty())
            continue;
        ++recipients;
        // The blank line ends the previous block; without it this recipient's fields would run
        // into those before them.
        out += "\r\n";
        const auto info = item.str(row, kSupplementaryInfo);
        const auto sup = info ? parseSupplementary(*info) : std::nullopt;
        field(out, "Final-Recipient", "rfc822; " + m.address, ctx);
        field(out, "Action", kind == ReportKind::NonDelivery ? "failed" : "delivered", ctx);
        field(out, "Status", statusOf(row, sup, kind), ctx);
        if (auto mta = item.str(row, kRemoteMta); mta && !mta->empty())
            field(out, "Remote-MTA", mtaName(*mta), ctx);
        // Only text of three or more characters that begins with a digit, as an SMTP reply such as
        // "550 No such user" does, is labelled smtp. Other text is still kept, because
        // X-Supplementary-Info below carries the whole value.
        if (sup && sup->diagnostic.size() >= 3 &&
            std::isdigit(static_cast<unsigned char>(sup->diagnostic[0])))
            field(out, "Diagnostic-Code", "smtp; " + sup->diagnostic, ctx);
        // The row's own report time is preferred, then its delivery time if this is a delivery
        // report, then the report time of the whole message. A time that formatDate() cannot
        // express leaves the field out.
        auto when = row.fileTime(kReportTime);
        if (!when && kind == ReportKind::Delivery)
            when = row.fileTime(kDeliverTime);
        if (!when)
            when = props.fileTime(kReportTime);
        if (when)
            if (auto d = formatDate(*when))
                field(out, "Last-Attempt-Date", *d, ctx);
        if (auto code = row.integer(kNdrReasonCode); code && kind == ReportKind::NonDelivery)
            field(out, "X-Reason-Code", std::to_string(*code), ctx);
        if (info && !info->empty())
            field(out, "X-Supplementary-Info", *info, ctx);
        // The name is written only where it adds something to the address in Final-Recipient.
        if (!m.name.empty() && m.name != m.address)
            field(out, "X-Display-Name", m.name, ctx);
    }
    if (recipients == 0)
        return std::nullopt;
    return fieldsPart("message/delivery-status", std::move(out));
}

// disposition-mode = ("manual-action" / "automatic-action") "/"
//                    ("MDN-sent-manually" / "MDN-sent-automatically")
bool isDispositionMode(std::string_view m) {
    // Only the comparison is in lower case; the caller writes the mode with the case it was stored
    // in.
    const std::string l = toLower(m);
    return l == "manual-action/mdn-sent-manually" || l == "manual-action/mdn-sent-automatically" ||
           l == "automatic-action/mdn-sent-manually" || l == "automatic-action/mdn-sent-automatically";
}

std::optional<Part> dispositionNotification(const Item& item, ReportKind kind, const Context& ctx) {
    // The reader is the report's sender; without an address there is no Final-Recipient.
    const auto reader = item.fromMailbox();
    if (!reader || reader->address.empty())
        return std::nullopt;
    std::string out;
    field(out, "Final-Recipient", "rfc822; " + reader->address, ctx);
    if (auto id = item.str(kOriginalMessageId)) {
        std::string v = *id;
        // A bare id such as abc becomes <abc>. The test below then drops an empty value, "<>", an
        // id without its closing bracket and one containing a space.
        if (!v.empty() && v.front() != '<')
            v = "<" + v + ">";
        if (v.size() > 2 && v.back() == '>' && v.find(' ') == v.npos)
            field(out, "Original-Message-ID", v, ctx);
    }
    // Disposition needs both a mode and a type, so a missing or unknown mode is replaced by a
    // fixed one and the type by one that fits the kind of report.
    std::string mode = item.str(kReportDispositionMode).value_or("");
    if (!isDispositionMode(mode))
        mode = "manual-action/MDN-sent-manually";
    std::string type = toLower(item.str(kReportDisposition).value_or(""));
    static const char* const types[] = {"displayed", "deleted", "dispatched",
                                        "processed", "denied",  "failed"};
    // The stored type is used only if it is one of the listed words; otherwise a read report says
    // "displayed" and a not-read report "deleted".
    if (std::find(std::begin(types), std::end(types), type) == std::end(types))
        type = kind == ReportKind::Read ? "displayed" : "deleted";
    field(out, "Disposition", mode + "; " + type, ctx);
    return fieldsPart("message/disposition-notification", std::move(out));
}

} // namespace

ReportKind reportKind(std::string_view messageClass) {
    const std::string c = toLower(messageClass);
    if (!c.starts_with("report."))
        return ReportKind::None;
    // The prefix guarantees a dot, so rfind() cannot fail here: "REPORT.IPM.Note.NDR" leaves
    // "ndr".
    const std::string last = c.substr(c.rfind('.') + 1);
    if (last == "ndr")
        return ReportKind::NonDelivery;
    if (last == "dr")
        return ReportKind::Delivery;
    if (last == "ipnrn")
        return ReportKind::Read;
    if (last == "ipnnrn")
        return ReportKind::NotRead;
    return ReportKind::None;
}

std::optional<Part> reportStatusPart(const Item& item, ReportKind kind, const Context& ctx) {
    switch (kind) {
    case ReportKind::None:
        return std::nullopt;
    case ReportKind::Delivery:
    case ReportKind::NonDelivery:
        return deliveryStatus(item, kind, ctx);
    case ReportKind::Read:
    case ReportKind::NotRead:
        return dispositionNotification(item, kind, ctx);
    }
    return std::nullopt;
}

// Rebuilds a header block for the original message from what the report recorded about it. A
// subject or a message id is required; a date or sender alone does not make a part.
std::optional<Part> originalHeadersPart(const Item& item, const Context& ctx) {
    const auto& props = item.message().props;
    const auto subject = item.str(kOriginalSubject);
    const auto id = item.str(kOriginalMessageId);
    if (!subject && !id)
        return std::nullopt;
    std::vector<std::string> lines;
    if (auto t = props.fileTime(kOriginalSubmitTime))
        if (auto d = formatDate(*t)) {
            HeaderField f("Date");
            f.atom(*d, true);
            addHeader(lines, f, ctx);
        }
    // A missing address type counts as SMTP. With another type the stored address is not an
    // Internet address, so From is left out altogether, name included.
    const auto type = toLower(item.str(kOriginalSenderAddrType).value_or("smtp"));
    if (auto address =
            type == "smtp" ? cleanAddress(item.str(kOriginalSenderEmail).value_or("")) : std::nullopt) {
        HeaderField f("From");
        // A name that merely repeats the address is not written as a phrase before it.
        if (auto name = item.str(kOriginalSenderName); name && !name->empty() && *name != *address)
            f.phrase(*name);
        f.atom("<" + *address + ">");
        addHeader(lines, f, ctx);
    }
    if (subject) {
        HeaderField f("Subject");
        f.text(*subject);
        addHeader(lines, f, ctx);
    }
    // The empty test has to come first, since front() below needs at least one character.
    if (id && !id->empty() && id->find(' ') == std::string::npos) {
        HeaderField f("Message-ID");
        f.atom(id->front() == '<' ? *id : "<" + *id + ">");
        addHeader(lines, f, ctx);
    }
    std::string content;
    for (auto& l : lines)
        content += l;
    return fieldsPart("text/rfc822-headers", std::move(content));
}

// The readable text of the report. The read kinds return from inside the switch because their
// sentence names the reader; the delivery kinds go on to list the recipients.
std::string reportSummary(const Item& item, ReportKind kind) {
    std::string text;
    const auto subject = item.str(kOriginalSubject);
    // Brings its own leading space, so the sentences below stay correctly spaced when there is no
    // subject.
    const std::string about = subject ? " \"" + *subject + "\"" : "";
    switch (kind) {
    case ReportKind::NonDelivery:
        text = "Your message" + about + " could not be delivered to these recipients:\r\n";
        break;
    case ReportKind::Delivery:
        text = "Your message" + about + " was delivered to these recipients:\r\n";
        break;
    case ReportKind::Read:
    case ReportKind::NotRead: {
        const auto reader = item.fromMailbox();
        const std::string who =
            reader ? (reader->name.empty() ? reader->address : reader->name) : "The recipient";
        return who + (kind == ReportKind::Read ? " has read your message" : " deleted your message unread") +
               about + ".\r\n";
    }
    case ReportKind::None:
        return "";
    }
    // Rows without an address are listed here too, unlike in deliveryStatus(), as a name alone
    // still tells the reader who was meant.
    for (const auto& row : item.message().recipients) {
        const Mailbox m = item.recipientMailbox(row);
        // Gives "Name <address>" when both are known, otherwise whichever of the two exists.
        text +=
            "  " + (m.name.empty() ? m.address : m.name + (m.address.empty() ? "" : " <" + m.address + ">"));
        if (auto info = item.str(row, kSupplementaryInfo); info && !info->empty())
            text += ": " + *info;
        text += "\r\n";
    }
    return text;
}

} // namespace eml::detail
