// The sample stores' contents (demo mailbox, benchmark store, realistic profile), over 700 lines
// because most of it is data: people, subjects, bodies and attachments written out item by item.
#include "pstwrite/samples.h"

#include "pst/filetime.h"
#include "pst/rtf/lzfu.h"
#include "pstwrite/bytes.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace pstwrite {

using pst::Bytes;
using pst::Message;
using pst::PropValue;
namespace tag = pst::tag;

// Takes the fields as UTC and goes through Unix seconds. The month has to be 1 to 12; hour, minute
// and second are simply added up, so a minute of 60 would roll into the next hour.
uint64_t fileTime(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                      std::chrono::day(unsigned(day))};
    const int64_t unix = d.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
    return pst::unixSecondsToFileTime(unix);
}

namespace {

// These four helpers join a property id with its value type. The type in the tag has to match the
// PropValue factory used beside it: str with unicode, i32 with i32, sys with systime, bin with
// binary.
constexpr uint32_t str(uint16_t id) {
    return pst::makeTag(id, pst::PT_UNICODE);
}
constexpr uint32_t i32(uint16_t id) {
    return pst::makeTag(id, pst::PT_LONG);
}
constexpr uint32_t sys(uint16_t id) {
    return pst::makeTag(id, pst::PT_SYSTIME);
}
constexpr uint32_t bin(uint16_t id) {
    return pst::makeTag(id, pst::PT_BINARY);
}

// Bits of the MessageFlags property. mail() sets the read, unsent and from-me bits; the functions
// that add attachments read the value back and OR in kHasAttach, so they have to run after mail().
constexpr int32_t kRead = 0x01, kUnsent = 0x08, kHasAttach = 0x10, kFromMe = 0x20;

// Copies the bytes unchanged and without a terminator, so UTF-8 text stays UTF-8, which fits the
// code page 65001 that mail() declares.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Holds bare pointers and owns nothing, so the texts have to outlive the Person. For the constants
// below they are literals; the benchmark's staff and the crowd's members point into strings that
// their functions keep alive for as long as the Person is read.
struct Person {
    const char* name;
    const char* address;
};

constexpr Person kMe{"Mara Lindqvist", "mara.lindqvist@example.org"};
constexpr Person kPeople[] = {
    {"Jonas Weber", "jonas.weber@example.com"}, {"Ελένη Παπαδοπούλου", "eleni@example.gr"},
    {"山田 太郎", "taro.yamada@example.jp"},    {"Priya Raman", "priya.raman@example.net"},
    {"Olu Adeyemi", "olu@example.ng"},          {"Chloé Moreau", "chloe.moreau@example.fr"},
    {"Build Robot", "noreply@ci.example.com"},  {"Sam O'Neill", "sam.oneill@example.ie"},
};

// Builds one row of the recipient table; `type` is 1 for To and 2 for Cc. The address goes in
// twice, because for the address type SMTP the general address and the SMTP address are the same.
pst::PropertyBag recipient(const Person& p, int type) {
    pst::PropertyBag r;
    r.set(i32(tag::RecipientType), PropValue::i32(type));
    r.set(str(tag::DisplayName), PropValue::unicode(p.name));
    r.set(str(tag::AddrType), PropValue::unicode("SMTP"));
    r.set(str(tag::EmailAddress), PropValue::unicode(p.address));
    r.set(str(tag::SmtpAddress), PropValue::unicode(p.address));
    r.set(i32(tag::ObjectType), PropValue::i32(6)); // MAPI_MAILUSER
    r.set(i32(tag::DisplayType), PropValue::i32(0)); // DT_MAILUSER
    return r;
}

// What a test mail varies; mail() turns it into properties. Left alone, it describes a read mail
// of normal importance that Mara sent to herself and received. The demo store fills it with
// designated initializers, which must follow the declaration order, so moving a field here breaks
// those calls.
struct MailSpec {
    std::string subject = {};
    Person from = kMe;
    std::vector<Person> to = {kMe};
    std::vector<Person> cc = {};
    std::string text = {}; // empty: no plain body
    std::string html = {}; // empty: no HTML body
    uint64_t when = 0;     // 0: no date at all
    bool received = true;  // delivery time and transport headers
    bool draft = false;
    bool read = true;
    int importance = 1;
    std::string messageId = {};
};

// Gives the form of the display fields, "Jonas Weber; Priya Raman"; no people give an empty
// string.
std::string joinNames(const std::vector<Person>& people) {
    std::string s;
    for (const Person& p : people)
        s += (s.empty() ? "" : "; ") + std::string(p.name);
    return s;
}

// Formats a time as mail headers write it, always in UTC: fileTime(2024, 4, 8, 10, 45, 0) becomes
// "Mon, 8 Apr 2024 10:45:00 +0000". Fractions of a second are lost.
std::string rfcDate(uint64_t ft) {
    using namespace std::chrono;
    const int64_t unix = pst::fileTimeToUnixSeconds(ft);
    const sys_seconds t{seconds(unix)};
    // floor rounds towards the past, so a time before 1970 also gets the right day and a time of
    // day that is not negative.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    static const char* wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // c_encoding() counts from Sunday as 0, which is the order of wd; months count from 1, hence
    // the subtraction.
    std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d +0000", wd[weekday(day).c_encoding()],
                  unsigned(ymd.day()), mon[unsigned(ymd.month()) - 1], int(ymd.year()),
                  int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

// Builds a message without attachments from the spec. Empty texts and a zero date mostly leave
// their properties out instead of storing empty values, so a reader meets items where they are
// missing. attach() and embed() are applied to the result, as they extend the flags set here.
Message mail(const MailSpec& s) {
    Message m;
    auto& p = m.props;
    p.set(str(tag::MessageClass), PropValue::unicode("IPM.Note"));
    if (!s.subject.empty()) {
        p.set(str(tag::Subject), PropValue::unicode(s.subject));
        p.set(str(tag::NormalizedSubject), PropValue::unicode(s.subject));
        p.set(str(tag::ConversationTopic), PropValue::unicode(s.subject));
    }
    p.set(str(tag::SenderName), PropValue::unicode(s.from.name));
    p.set(str(tag::SenderEmailAddress), PropValue::unicode(s.from.address));
    p.set(str(tag::SenderAddrType), PropValue::unicode("SMTP"));
    p.set(str(tag::SenderSmtpAddress), PropValue::unicode(s.from.address));
    p.set(str(tag::SentRepresentingName), PropValue::unicode(s.from.name));
    p.set(str(tag::SentRepresentingEmailAddress), PropValue::unicode(s.from.address));
    p.set(str(tag::SentRepresentingAddrType), PropValue::unicode("SMTP"));
    p.set(str(tag::DisplayTo), PropValue::unicode(joinNames(s.to)));
    if (!s.cc.empty())
        p.set(str(tag::DisplayCc), PropValue::unicode(joinNames(s.cc)));
    p.set(i32(tag::Importance), PropValue::i32(s.importance));
    p.set(i32(tag::Priority), PropValue::i32(0));
    p.set(i32(tag::Sensitivity), PropValue::i32(0));
    p.set(i32(tag::InternetCodepage), PropValue::i32(65001));
    // A received, unread mail gets 0, a read one from Mara 0x01 | 0x20 = 0x21, and a read draft
    // that was not received 0x01 | 0x08 | 0x20 = 0x29.
    int32_t flags = (s.read ? kRead : 0) | (s.draft ? kUnsent : 0) | (s.received ? 0 : kFromMe);
    p.set(i32(tag::MessageFlags), PropValue::i32(flags));
    // One moment gives up to four times. Delivery lies 12 seconds after submission, and the
    // Received header below uses 10 seconds, so the three stay in a believable order. A draft has
    // no submit time, an item not received no delivery time.
    if (s.when != 0) {
        p.set(sys(tag::CreationTime), PropValue::systime(s.when));
        p.set(sys(tag::LastModificationTime), PropValue::systime(s.when));
        if (!s.draft)
            p.set(sys(tag::ClientSubmitTime), PropValue::systime(s.when));
        if (s.received)
            p.set(sys(tag::MessageDeliveryTime), PropValue::systime(s.when + 12ULL * pst::kFileTimeTicksPerSecond));
    }
    if (!s.text.empty())
        p.set(str(tag::Body), PropValue::unicode(s.text));
    // NativeBody names the form the mail was written in: 3 for HTML, 1 for plain text. HTML wins
    // when both exist. With neither, the property stays unset and the caller sets it, as the
    // rich-text mail does with 2.
    if (!s.html.empty()) {
        p.set(bin(tag::Html), PropValue::binary(bytesOf(s.html)));
        p.set(i32(tag::NativeBody), PropValue::i32(3));
    } else if (!s.text.empty()) {
        p.set(i32(tag::NativeBody), PropValue::i32(1));
    }
    if (!s.messageId.empty() && !s.draft)
        p.set(str(tag::InternetMessageId), PropValue::unicode(s.messageId));
    // Transport headers exist just for mail that came in through a server. Without a date the
    // Received line falls back to a fixed one and the Date line is left out; subject and message
    // id likewise appear only when given.
    if (s.received && !s.draft) {
        std::string h =
            "Received: from mx.example.net (mx.example.net [192.0.2.25])\r\n"
            "\tby mail.example.org with ESMTPS id 4F2A1; " +
            (s.when ? rfcDate(s.when + 10ULL * pst::kFileTimeTicksPerSecond) : std::string("Mon, 1 Jan 2001 00:00:00 +0000")) +
            "\r\nFrom: " + s.from.name + " <" + s.from.address + ">\r\nTo: " + kMe.name + " <" + kMe.address +
            ">\r\n";
        if (!s.subject.empty())
            h += "Subject: " + s.subject + "\r\n";
        if (s.when)
            h += "Date: " + rfcDate(s.when) + "\r\n";
        if (!s.messageId.empty())
            h += "Message-ID: " + s.messageId + "\r\n";
        h += "MIME-Version: 1.0\r\n";
        p.set(str(tag::TransportMessageHeaders), PropValue::unicode(h));
    }
    // The recipient table follows DisplayTo and DisplayCc: the same people in the same order, To
    // before Cc.
    for (const Person& t : s.to)
        m.recipients.push_back(recipient(t, 1));
    for (const Person& c : s.cc)
        m.recipients.push_back(recipient(c, 2));
    return m;
}

// Adds a file attachment, stored by value (method 1), to a message made by mail(). A content id
// makes it an inline image: it is hidden from the attachment list and belongs to the HTML that
// names the id.
void attach(Message& m, std::string name, std::string mime, Bytes data, std::string contentId = {}) {
    pst::Attachment a;
    a.props.set(i32(tag::AttachMethod), PropValue::i32(1));
    a.props.set(str(tag::AttachLongFilename), PropValue::unicode(name));
    a.props.set(str(tag::AttachFilename), PropValue::unicode(name));
    a.props.set(str(tag::DisplayName), PropValue::unicode(name));
    // The extension runs from the last dot and includes it: "invoice-2024-117.pdf" gives ".pdf". A
    // name without a dot gets no extension property.
    auto dot = name.rfind('.');
    if (dot != std::string::npos)
        a.props.set(str(tag::AttachExtension), PropValue::unicode(name.substr(dot)));
    a.props.set(str(tag::AttachMimeTag), PropValue::unicode(mime));
    // The size property also allows for the attachment's own properties, here a flat 300 bytes:
    // 23456 bytes of data give 23756. The exact length is in dataSize.
    a.props.set(i32(tag::AttachSize), PropValue::i32(int32_t(data.size() + 300)));
    a.props.set(i32(tag::RenderingPosition), PropValue::i32(-1));
    if (!contentId.empty()) {
        a.props.set(str(tag::AttachContentId), PropValue::unicode(contentId));
        a.props.set(i32(tag::AttachFlags), PropValue::i32(0x4));
        a.props.set(pst::makeTag(tag::AttachmentHidden, pst::PT_BOOLEAN), PropValue::boolean(true));
    }
    // Has to come before the next statement, which moves the bytes into the lambda and leaves
    // `data` without them.
    a.dataSize = data.size();
    // The lambda owns the bytes, since the message outlives this call. They are constant inside
    // it, so opening the attachment again gives the same content.
    a.openData = [data = std::move(data)]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return pst::memoryStream(data);
    };
    m.attachments.push_back(std::move(a));
    // Keeps the bits already there; a message without flags counts as 0.
    auto flags = m.props.integer(tag::MessageFlags).value_or(0);
    m.props.set(i32(tag::MessageFlags), PropValue::i32(int32_t(flags | kHasAttach)));
    m.props.set(pst::makeTag(tag::HasAttachments, pst::PT_BOOLEAN), PropValue::boolean(true));
}

// Adds a whole message as an attachment (method 5). It has no byte data: openEmbedded hands out
// the message instead, and the size property is a nominal value.
void embed(Message& m, const Message& inner, std::string name) {
    pst::Attachment a;
    a.props.set(i32(tag::AttachMethod), PropValue::i32(5));
    a.props.set(str(tag::DisplayName), PropValue::unicode(name));
    a.props.set(i32(tag::AttachSize), PropValue::i32(4096));
    a.props.set(i32(tag::RenderingPosition), PropValue::i32(-1));
    // Captures a copy, so `inner` must be complete, its own attachments included, before this
    // call; later changes to it do not show.
    a.openEmbedded = [inner]() -> pst::Result<Message> { return inner; };
    m.attachments.push_back(std::move(a));
    auto flags = m.props.integer(tag::MessageFlags).value_or(0);
    m.props.set(i32(tag::MessageFlags), PropValue::i32(int32_t(flags | kHasAttach)));
    m.props.set(pst::makeTag(tag::HasAttachments, pst::PT_BOOLEAN), PropValue::boolean(true));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone while the CRC
// covers type and data, which is why those two are joined first. `type` must have four characters.
void appendChunk(Bytes& png, const char* type, const Bytes& data) {
    Bytes chunk(type, type + 4);
    appendBytes(chunk, data);
    const uint32_t len = static_cast<uint32_t>(data.size());
    // PNG numbers are big-endian, so the highest byte goes first: 13 becomes 00 00 00 0D.
    for (int i = 3; i >= 0; --i)
        png.push_back(uint8_t(len >> (8 * i)));
    appendBytes(png, chunk);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size())));
    for (int i = 3; i >= 0; --i)
        png.push_back(uint8_t(crc >> (8 * i)));
}

// A small real PNG (a two-tone badge), so a converted mail shows an actual image inline.
Bytes badgePng() {
    const uint32_t w = 32, h = 32;
    // The picture before compression: each row is a filter byte and three bytes per pixel, so 32
    // rows of 97 bytes make 3104.
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0); // filter: none
        for (uint32_t x = 0; x < w; ++x) {
            // Inside a circle around (16, 16) with a radius of about 14: (16, 2) gives 196 and is
            // green, (16, 1) gives 225 and is light grey. Left of the centre the unsigned
            // difference wraps, but its square modulo 2^32 is still right: x = 0 gives 256.
            bool ring = (x - 16) * (x - 16) + (y - 16) * (y - 16) < 200;
            raw.push_back(ring ? 0x2E : 0xF4);
            raw.push_back(ring ? 0x7D : 0xF4);
            raw.push_back(ring ? 0x32 : 0xF4);
        }
    }
    // compressBound gives the worst case to allocate. compress2 then stores the real length in
    // `size`, so the buffer is cut down after the call, not before.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    z.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Width and height are four bytes each with just the lowest filled, so both must stay below
    // 256. Then come 8 bits per channel and colour type 2, which is RGB and matches the three
    // bytes pushed per pixel.
    Bytes ihdr = {0, 0, 0, uint8_t(w), 0, 0, 0, uint8_t(h), 8, 2, 0, 0, 0};
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", z);
    appendChunk(png, "IEND", {});
    return png;
}

// Deterministic filler standing in for document bytes.
Bytes filler(size_t n, uint32_t seed, std::string_view head = {}) {
    // The head comes first, so the data starts with the signature of its file type. It counts
    // towards n, and a head longer than n would be cut by the resize at the end.
    Bytes b(head.begin(), head.end());
    // A xorshift generator never leaves the state zero; the + 1 keeps seed 0 away from it. The
    // same seed and length give the same bytes on each call.
    uint32_t x = seed * 2654435761u + 1;
    while (b.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b.push_back(uint8_t(x));
    }
    b.resize(n);
    return b;
}

// Inserts the body as it stands, so the caller has to escape markup characters. The charset
// declared here holds because the page is stored through bytesOf(), byte for byte.
std::string htmlPage(const std::string& body) {
    return "<html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>";
}

// A named property known by a number within a property set, in contrast to one known by a string,
// such as Keywords further down.
pst::NamedProp lid(const pst::Guid& g, uint32_t id) {
    return {g, id};
}

} // namespace

// Fills the demo mailbox folder by folder and writes it at the end. The items depend on neither
// clock nor chance: dates are constants or follow the loop counters, and filler() is seeded, so
// each run hands the builder the same content. Many values are tied to positions in `topics` and
// kPeople, so reordering either changes who wrote what and which mail has which attachment.
pst::Result<void> writeDemoStore(const std::filesystem::path& path, Options options) {
    StoreBuilder b("Mara Lindqvist", options);
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    const uint32_t sent = b.addFolder(b.root(), "Sent Items");
    const uint32_t drafts = b.addFolder(b.root(), "Drafts");
    const uint32_t archive = b.addFolder(b.root(), "Archive");
    // A subfolder needs the id returned for its parent, so Archive has to be added before it.
    const uint32_t y2014 = b.addFolder(archive, "2014");
    const uint32_t contacts = b.addFolder(b.root(), "Contacts", "IPF.Contact");
    const uint32_t calendar = b.addFolder(b.root(), "Calendar", "IPF.Appointment");

    // Inbox: 24 mails.
    static const char* topics[] = {"Quarterly numbers",       "Lunch on Friday?",   "Release 2.3 checklist",
                                   "Re: Travel plans",        "Invoice 2024-117",   "Your build passed",
                                   "Notes from the workshop", "Office move",        "Re: Re: budget",
                                   "Welcome aboard",          "Server maintenance", "Photos from the trip"};
    int n = 0;
    for (const char* t : topics) {
        // There are more topics than people, so the senders start over: mail 8 comes from the
        // first person again.
        const Person& from = kPeople[size_t(n) % std::size(kPeople)];
        MailSpec s;
        s.subject = t;
        s.from = from;
        s.to = {kMe};
        // Mails 0, 3, 6 and 9 get a Cc three places further on in the list, so it is never the
        // sender.
        if (n % 3 == 0)
            s.cc = {kPeople[size_t(n + 3) % std::size(kPeople)]};
        s.text = std::string("Hello Mara,\r\n\r\n") + t + " - details below.\r\n\r\nLine " +
                 std::to_string(n) + " of a plain text body.\r\n\r\nBest,\r\n" + from.name + "\r\n";
        // Odd mails have a plain and an HTML body with the same text, even ones plain text alone.
        if (n % 2 == 1)
            s.html = htmlPage("<p>Hello Mara,</p><p><b>" + std::string(t) +
                              "</b> - details below.</p><p>Best,<br>" + from.name + "</p>");
        // One mail a day, with hour and minute kept in range by the remainders: n = 11 gives 12
        // March, 10:55.
        s.when = fileTime(2024, 3, 1 + n, 8 + n % 9, 5 * n % 60);
        // Mails 0, 4 and 8 stay unread. Number 4 is also the one of high importance; it is the
        // invoice, hence its PDF below.
        s.read = n % 4 != 0;
        s.importance = n == 4 ? 2 : 1;
        s.messageId = "<inbox." + std::to_string(n) + "@example.com>";
        Message m = mail(s);
        if (n == 4)
            attach(m, "invoice-2024-117.pdf", "application/pdf", filler(23456, 4, "%PDF-1.4\n"));
        if (n == 6)
            attach(m, "workshop notes.txt", "text/plain",
                   bytesOf("Workshop notes\r\n- agenda\r\n- decisions\r\n- owners\r\n"));
        b.addMessage(inbox, m);
        ++n;
    }
    {
        // These mails cover texts outside Latin script. `to` is not given, so they go to Mara by
        // default.
        b.addMessage(inbox, mail({.subject = "Καλημέρα από την Αθήνα",
                                  .from = kPeople[1],
                                  .text = "Γεια σου Μάρα,\r\nΤα λέμε σύντομα!\r\n",
                                  .when = fileTime(2024, 4, 2, 9, 15),
                                  .read = false,
                                  .messageId = "<greek.1@example.gr>"}));
        Message jm = mail({.subject = "会議の議事録 (4月)",
                           .from = kPeople[2],
                           .cc = {kPeople[0]},
                           .text = "山田です。\r\n議事録を添付します。\r\n",
                           .html = htmlPage("<p>山田です。</p><p>議事録を添付します。</p>"),
                           .when = fileTime(2024, 4, 3, 1, 30),
                           .messageId = "<jp.1@example.jp>"});
        // Attachments go onto the message before it is passed to addMessage(), along with the flag
        // and the HasAttachments property that attach() sets.
        attach(jm, "議事録.txt", "text/plain", bytesOf("議事録\r\n1. 予算\r\n2. 日程\r\n"));
        b.addMessage(inbox, jm);
        // Emoji lie outside the basic plane and take a surrogate pair in UTF-16, so this tests the
        // conversion both ways. The HTML body writes its emoji as a numeric reference instead.
        b.addMessage(inbox, mail({.subject = "Party time 🎉 on Saturday",
                                  .from = kPeople[5],
                                  .to = {kMe, kPeople[0], kPeople[3]},
                                  .text = "Bring snacks 🍕!\r\n",
                                  .html = htmlPage("<p>Bring snacks &#x1F355;!</p>"),
                                  .when = fileTime(2024, 4, 5, 17, 0),
                                  .read = false,
                                  .messageId = "<party@example.fr>"}));
        // An HTML body that shows an attached image through its Content-ID.
        Message im = mail({.subject = "Our new logo",
                           .from = kPeople[3],
                           .text = "Our new logo is attached.\r\n",
                           .html = htmlPage("<p>Here is the new logo:</p>"
                                            "<p><img src=\"cid:logo.png@01DA0001\" alt=\"logo\"></p>"),
                           .when = fileTime(2024, 4, 8, 10, 45),
                           .messageId = "<logo@example.net>"});
        // The content id has to equal the text after "cid:" in the HTML above, or the image is not
        // found.
        attach(im, "logo.png", "image/png", badgePng(), "logo.png@01DA0001");
        attach(im, "brand-guide.pdf", "application/pdf", filler(70000, 9, "%PDF-1.5\n"));
        b.addMessage(inbox, im);
        // A forwarded mail carried as an embedded message, itself with an attachment.
        Message inner = mail({.subject = "Contract draft v3",
                              .from = kPeople[7],
                              .to = {kPeople[0]},
                              .text = "Draft attached for review.\r\n",
                              .when = fileTime(2024, 2, 20, 14, 0),
                              .messageId = "<contract.v3@example.ie>"});
        // The attachment is added to the inner mail before embed() copies it into the forwarding
        // one.
        attach(inner, "contract-v3.docx",
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
               filler(15000, 11, "PK\x03\x04"));
        Message fw = mail({.subject = "FW: Contract draft v3",
                           .from = kPeople[0],
                           .text = "See the forwarded mail below.\r\n",
                           .when = fileTime(2024, 4, 9, 8, 0),
                           .messageId = "<fw.contract@example.com>"});
        embed(fw, inner, "Contract draft v3");
        b.addMessage(inbox, fw);
        // Without a subject, mail() leaves out all three subject properties and the Subject
        // header.
        b.addMessage(inbox, mail({.from = kPeople[4],
                                  .text = "(sent without a subject)\r\n",
                                  .when = fileTime(2024, 4, 10, 12, 0),
                                  .messageId = "<nosubject@example.ng>"}));
        // No submit, delivery, creation or modification time at all.
        b.addMessage(inbox, mail({.subject = "A message without any date",
                                  .from = kPeople[6],
                                  .text = "This item carries no time stamps.\r\n",
                                  .messageId = "<nodate@ci.example.com>"}));
        // A rich-text mail: the body exists only as compressed RTF.
        Message rm = mail({.subject = "Rich text only",
                           .from = kPeople[7],
                           .when = fileTime(2024, 4, 11, 16, 20),
                           .messageId = "<rtf@example.ie>"});
        // The spec had no text and no HTML, so mail() stored neither a body nor NativeBody; both
        // are supplied here, with 2 standing for RTF.
        rm.props.set(bin(tag::RtfCompressed),
                     PropValue::binary(
                         compressedRtf("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}"
                                       "\\f0\\fs20 Hello Mara,\\par This body is {\\b rich text}.\\par}")));
        rm.props.set(i32(tag::NativeBody), PropValue::i32(2));
        b.addMessage(inbox, rm);
    }

    // Sent Items: 12 mails from me.
    for (int k = 0; k < 12; ++k) {
        // Reply k goes to the sender of inbox mail k, and its date below is the day after that
        // mail's.
        const Person& to = kPeople[size_t(k) % std::size(kPeople)];
        MailSpec s;
        // Topic 3 already starts with "Re: ", so the reply there takes the subject of the Greek
        // mail instead.
        s.subject = k == 3 ? "Re: Καλημέρα από την Αθήνα" : "Re: " + std::string(topics[size_t(k)]);
        s.from = kMe;
        s.to = {to};
        s.text = "Thanks, noted.\r\n\r\nMara\r\n";
        if (k % 2 == 0)
            s.html = htmlPage("<p>Thanks, noted.</p><p>Mara</p>");
        s.when = fileTime(2024, 3, 2 + k, 11, 10 + k);
        // Not received means no delivery time and no transport headers, and the from-me flag is
        // set.
        s.received = false;
        s.messageId = "<sent." + std::to_string(k) + "@example.org>";
        Message m = mail(s);
        if (k == 5)
            attach(m, "budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                   filler(41000, 5, "PK\x03\x04"));
        b.addMessage(sent, m);
    }

    // Drafts: unsent, never delivered.
    for (int k = 0; k < 3; ++k) {
        MailSpec s;
        // The third draft has no subject, no recipients and no text, so a reader also meets an
        // item that is almost empty.
        s.subject = k == 0 ? "Draft: holiday request" : k == 1 ? "Ideas for the offsite" : "";
        s.to = k == 2 ? std::vector<Person>{} : std::vector<Person>{kPeople[size_t(k)]};
        s.text = k == 2 ? "" : "Unfinished text...\r\n";
        s.when = fileTime(2024, 4, 12, 9, k);
        s.received = false;
        s.draft = true;
        b.addMessage(drafts, mail(s));
    }

    // Archive and Archive\2014.
    for (int k = 0; k < 2; ++k)
        b.addMessage(archive, mail({.subject = "Archived note " + std::to_string(k + 1),
                                    .from = kPeople[size_t(k)],
                                    .text = "Old but kept.\r\n",
                                    .when = fileTime(2019, 6, 1 + k, 10, 0),
                                    .messageId = "<arch." + std::to_string(k) + "@example.com>"}));
    for (int k = 0; k < 10; ++k) {
        // Month and day both move with k, from 10 January to 19 October, so ten items stay within
        // valid dates. Odd parts also have an HTML body.
        Message m = mail({.subject = "2014 report, part " + std::to_string(k + 1),
                          .from = kPeople[size_t(k + 2) % std::size(kPeople)],
                          .text = "Figures for 2014, part " + std::to_string(k + 1) + ".\r\n",
                          .html = k % 2 ? htmlPage("<p>Figures for 2014.</p>") : std::string(),
                          .when = fileTime(2014, 1 + k, 10 + k, 9, 30),
                          .messageId = "<y2014." + std::to_string(k) + "@example.com>"});
        if (k == 9)
            attach(m, "figures-2014.csv", "text/csv", bytesOf("month;revenue\r\n1;100\r\n2;120\r\n"));
        b.addMessage(y2014, m);
    }

    // Contacts.
    const std::pair<Person, const char*> people[] = {
        {kPeople[0], "Weber Consulting"}, {kPeople[1], "Acropolis Labs"},    {kPeople[2], "Yamada Trading"},
        {kPeople[3], "Raman & Co"},       {kPeople[4], "Adeyemi Logistics"}, {kPeople[5], "Atelier Moreau"}};
    for (const auto& [p, company] : people) {
        Message c;
        std::string name = p.name;
        // The name is split at its first space: "Jonas Weber" gives "Jonas" and "Weber". A name
        // without one would go whole into both properties, because npos + 1 is 0.
        auto space = name.find(' ');
        c.props.set(str(tag::MessageClass), PropValue::unicode("IPM.Contact"));
        c.props.set(str(tag::Subject), PropValue::unicode(name));
        c.props.set(str(tag::DisplayName), PropValue::unicode(name));
        c.props.set(str(tag::GivenName), PropValue::unicode(name.substr(0, space)));
        c.props.set(str(tag::Surname), PropValue::unicode(name.substr(space + 1)));
        c.props.set(str(tag::CompanyName), PropValue::unicode(company));
        c.props.set(str(tag::BusinessTelephoneNumber), PropValue::unicode("+49 30 1234567"));
        c.props.set(i32(tag::MessageFlags), PropValue::i32(kRead));
        c.props.set(sys(tag::CreationTime), PropValue::systime(fileTime(2023, 11, 5, 10, 0)));
        c.props.set(sys(tag::LastModificationTime), PropValue::systime(fileTime(2023, 11, 5, 10, 0)));
        // A contact's e-mail address has no fixed tag; it lives in named properties of the address
        // set, with address, display name and type belonging together.
        c.props.setNamed(lid(pst::PSETID_Address, pst::lid::Email1EmailAddress),
                         PropValue::unicode(p.address)); // Email1EmailAddress
        c.props.setNamed(lid(pst::PSETID_Address, pst::lid::Email1DisplayName), PropValue::unicode(name + " (" + p.address + ")"));
        c.props.setNamed(lid(pst::PSETID_Address, pst::lid::Email1AddressType), PropValue::unicode("SMTP"));
        c.props.setNamed(lid(pst::PSETID_Address, pst::lid::FileUnder), PropValue::unicode(name));
        b.addMessage(contacts, c);
    }

    // Calendar.
    static const char* meetings[] = {"Team stand-up", "Dentist", "Quarterly review", "Flight to Athens",
                                     "Board dinner"};
    for (int k = 0; k < 5; ++k) {
        Message a;
        // One appointment a day from Monday 6 to Friday 10 May 2024, each starting an hour later
        // than the one before and lasting one hour.
        uint64_t start = fileTime(2024, 5, 6 + k, 9 + k, 0);
        uint64_t end = start + 3600ULL * pst::kFileTimeTicksPerSecond;
        a.props.set(str(tag::MessageClass), PropValue::unicode("IPM.Appointment"));
        a.props.set(str(tag::Subject), PropValue::unicode(meetings[k]));
        a.props.set(str(tag::Body), PropValue::unicode(std::string("Agenda: ") + meetings[k] + "\r\n"));
        a.props.set(str(tag::SenderName), PropValue::unicode(kMe.name));
        a.props.set(i32(tag::MessageFlags), PropValue::i32(kRead));
        a.props.set(sys(tag::CreationTime), PropValue::systime(fileTime(2024, 4, 20, 8, k)));
        a.props.set(sys(tag::LastModificationTime), PropValue::systime(fileTime(2024, 4, 20, 8, k)));
        a.props.setNamed(lid(pst::PSETID_Appointment, pst::lid::AppointmentStartWhole),
                         PropValue::systime(start)); // AppointmentStartWhole
        a.props.setNamed(lid(pst::PSETID_Appointment, pst::lid::AppointmentEndWhole),
                         PropValue::systime(end)); // AppointmentEndWhole
        a.props.setNamed(lid(pst::PSETID_Appointment, pst::lid::Location),
                         PropValue::unicode(k == 3 ? "ATH T2" : "Room 4.12"));
        a.props.setNamed(lid(pst::PSETID_Appointment, pst::lid::BusyStatus), PropValue::i32(2)); // busy
        a.props.setNamed(lid(pst::PSETID_Common, pst::lid::ReminderDelta), PropValue::i32(15));
        // The categories: a property named by a string, holding several values. Each value is
        // passed as UTF-16LE bytes, since multi() takes raw bytes here and not text.
        a.props.setNamed(
            pst::NamedProp{pst::PS_PUBLIC_STRINGS, u"Keywords"},
            PropValue::multi(pst::PT_UNICODE, {pst::utf8ToUtf16le("work"), pst::utf8ToUtf16le("2024")}));
        b.addMessage(calendar, a);
    }
    return b.write(path);
}

// ---------------------------------------------------------------------------------------------

namespace {

// A small random generator whose sequence depends on the seed alone, so the benchmark store can be
// built again with the same content.
class Xorshift {
public:
    // Spreads small seeds over all 64 bits. The added constant gives seed 0 a state other than
    // zero; from zero the generator would return nothing but zeros.
    explicit Xorshift(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // The top 53 bits divided by 2^53: at least 0 and always below 1, without rounding, as a
    // double holds 53 bits.
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // `n` must not be zero. The remainder favours small results slightly, which does not matter
    // for the small ranges used here.
    size_t below(size_t n) { return size_t(next() % n); }

private:
    uint64_t s_;
};

// Attachment bytes made on demand, so a 5 MB attachment never sits in memory at once.
class NoiseStream final : public pst::ByteStream {
public:
    NoiseStream(uint64_t size, uint64_t seed) : size_(size), rng_(seed) {}
    // Fills as much of `out` as is left and returns that count, so a read at the end returns 0.
    pst::Result<size_t> read(std::span<uint8_t> out) override {
        size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - pos_));
        size_t i = 0;
        // Eight bytes per random value, then one value for each byte left over. The content
        // therefore depends on how the reads are cut: a read of 12 bytes uses five values, so two
        // streams with the same seed agree when they are read in the same steps.
        for (; i + 8 <= n; i += 8) {
            uint64_t v = rng_.next();
            std::memcpy(out.data() + i, &v, 8);
        }
        for (; i < n; ++i)
            out[i] = uint8_t(rng_.next());
        pos_ += n;
        return n;
    }
    uint64_t size() const override { return size_; }

private:
    uint64_t size_, pos_ = 0;
    Xorshift rng_;
};

// All words start with a lowercase ASCII letter; sentence() and the staff names rely on it when
// they compute the capital.
constexpr const char* kWords[] = {
    "project", "budget",   "meeting", "review",   "release", "customer", "schedule", "report",   "quarter",
    "design",  "test",     "server",  "network",  "invoice", "contract", "travel",   "team",     "update",
    "please",  "attached", "thanks",  "tomorrow", "agenda",  "numbers",  "draft",    "approval", "office",
};

// Joins random words with spaces, capitalises the first and ends with a full stop. It takes one
// random value per word.
std::string sentence(Xorshift& r, size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
        std::string w = kWords[r.below(std::size(kWords))];
        if (i == 0)
            w[0] = char(w[0] - 'a' + 'A');
        s += (i ? " " : "") + w;
    }
    return s + ".";
}


// Words as an RTF writer escapes them: 8-bit characters as \'hh, others as \uN? (one fallback).
std::string rtfEscaped(std::string_view text) {
    // Puts a backslash before the three characters that have a meaning in RTF and passes
    // everything else through: "a{b" becomes "a\{b".
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '{' || c == '}')
            out += '\\';
        out += c;
    }
    return out;
}

// A paragraph of a realistic body: sentences with now and then a name written in 8-bit and
// Unicode escapes, so the interpreter meets what real RTF holds.
std::string rtfParagraph(Xorshift& r, std::string& plain) {
    // Appends the same words to `plain` that it returns as RTF, so the plain body matches the rich
    // one.
    std::string p = sentence(r, 12) + " " + sentence(r, 15) + " " + sentence(r, 9);
    plain += p;
    std::string out = rtfEscaped(p);
    if (r.below(3) == 0) {
        out += " Caf\\'e9 cr\\'e8me \\u8364?5";
        // The same text in UTF-8. The literal is split before the 5 because a hex escape takes in
        // every hex digit that follows and would swallow it.
        plain += " Caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC" "5";
    }
    return out;
}

// Outlook's RTF for an HTML mail ([MS-OXRTFEX]): the HTML, head and style sheet included, in
// \*\htmltag groups, beside the RTF rendering of the text that the \htmlrtf switches hide.
std::string encapsulatedHtml(Xorshift& r, size_t paras, std::string& plain) {
    // Braces of the style sheet are escaped, as they would otherwise open RTF groups. The last two
    // lines each open a group, for body and div, between \htmlrtf and \htmlrtf0; the closing text
    // after the loop has to end both.
    std::string s =
        "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\fbidis \\deff0{\\fonttbl\r\n"
        "{\\f0\\fswiss\\fcharset0 Arial;}\r\n{\\f1\\fmodern Courier New;}\r\n{\\f2\\fnil\\fcharset2 Symbol;}\r\n"
        "{\\f3\\fmodern\\fcharset0 Courier New;}\r\n{\\f4\\fswiss\\fcharset0 Calibri;}}\r\n"
        "{\\colortbl\\red0\\green0\\blue0;\\red5\\green99\\blue193;\\red149\\green79\\blue114;}\r\n"
        "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24 \r\n"
        "{\\*\\htmltag19 <html xmlns:v=\"urn:schemas-microsoft-com:vml\" "
        "xmlns:o=\"urn:schemas-microsoft-com:office:office\">}\r\n"
        "{\\*\\htmltag34 <head>}\r\n"
        "{\\*\\htmltag161 <meta http-equiv=\"Content-Type\" content=\"text/html; charset=us-ascii\">}\r\n"
        "{\\*\\htmltag241 <style>}\r\n{\\*\\htmltag241 <!--\\par /* Font Definitions */\\par @font-face\\par "
        "\\tab \\{font-family:\"Cambria Math\";\\par \\tab panose-1:2 4 5 3 5 4 6 3 2 4;\\}\\par @font-face\\par "
        "\\tab \\{font-family:Calibri;\\par \\tab panose-1:2 15 5 2 2 2 4 3 2 4;\\}\\par /* Style Definitions */\\par "
        "p.MsoNormal, li.MsoNormal, div.MsoNormal\\par \\tab \\{margin:0cm;\\par \\tab font-size:11.0pt;\\par "
        "\\tab font-family:\"Calibri\",sans-serif;\\}\\par a:link, span.MsoHyperlink\\par \\tab "
        "\\{mso-style-priority:99;\\par \\tab color:#0563C1;\\par \\tab text-decoration:underline;\\}\\par "
        "span.EmailStyle17\\par \\tab \\{mso-style-type:personal-compose;\\par \\tab "
        "font-family:\"Calibri\",sans-serif;\\par \\tab color:windowtext;\\}\\par .MsoChpDefault\\par \\tab "
        "\\{mso-style-type:export-only;\\par \\tab font-family:\"Calibri\",sans-serif;\\}\\par @page "
        "WordSection1\\par \\tab \\{size:612.0pt 792.0pt;\\par \\tab margin:70.85pt 70.85pt 2.0cm 70.85pt;\\}\\par "
        "div.WordSection1\\par \\tab \\{page:WordSection1;\\}\\par -->}\r\n"
        "{\\*\\htmltag241 </style>}\r\n{\\*\\htmltag41 </head>}\r\n"
        "{\\*\\htmltag50 <body lang=EN-US link=\"#0563C1\" vlink=\"#954F72\">}\\htmlrtf {\\htmlrtf0 \r\n"
        "{\\*\\htmltag96 <div class=WordSection1>}\\htmlrtf {\\htmlrtf0 \r\n";
    // Each paragraph stands here twice over: its tags in \htmltag groups, and an RTF group with a
    // \par that \htmlrtf hides from a reader that extracts the HTML.
    for (size_t i = 0; i < paras; ++i) {
        if (i)
            plain += "\r\n\r\n";
        s += "{\\*\\htmltag64}{\\*\\htmltag84 <p class=MsoNormal>}\\htmlrtf {\\htmlrtf0 ";
        // One paragraph in four starts with a bold word, as a <b> tag for the HTML and as \b for
        // the RTF.
        if (r.below(4) == 0) {
            const std::string w = kWords[r.below(std::size(kWords))];
            plain += w + " ";
            s += "{\\*\\htmltag84 <b>}\\htmlrtf {\\b \\htmlrtf0 " + w + "\\htmlrtf }\\htmlrtf0 {\\*\\htmltag92 </b>} ";
        }
        s += rtfParagraph(r, plain);
        s += "{\\*\\htmltag84 <o:p>}{\\*\\htmltag92 </o:p>}\\htmlrtf\\par}\\htmlrtf0 \r\n{\\*\\htmltag72 </p>}\r\n"
             "{\\*\\htmltag0 \\par }\r\n";
    }
    // Closes the div and body groups opened in the header, then the document itself with the last
    // brace.
    s += "{\\*\\htmltag104 </div>}\\htmlrtf }\\htmlrtf0 \r\n{\\*\\htmltag58 </body>}\\htmlrtf }\\htmlrtf0 \r\n"
         "{\\*\\htmltag27 </html>}}";
    return s;
}

// Outlook's RTF for a plain text mail.
std::string rtfFromText(Xorshift& r, size_t paras, std::string& plain) {
    std::string s = "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\fbidis \\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset0 "
                    "Arial;}\r\n{\\f1\\fmodern Courier New;}\r\n{\\f2\\fnil\\fcharset2 Symbol;}\r\n"
                    "{\\f3\\fmodern\\fcharset0 Courier New;}}\r\n{\\colortbl\\red0\\green0\\blue0;\\red0\\green0"
                    "\\blue255;}\r\n\\uc1\\pard\\plain\\deftab360 \\f0\\fs20 ";
    for (size_t i = 0; i < paras; ++i) {
        // The separator goes between paragraphs, not before the first. Two \par in the RTF stand
        // for the blank line in the plain text.
        if (i) {
            plain += "\r\n\r\n";
            s += "\\par\r\n\\par\r\n";
        }
        s += rtfParagraph(r, plain);
    }
    return s + "\\par\r\n}";
}

// Rich text as an RTF editor writes it: formatting runs, no encapsulated content.
std::string nativeRtf(Xorshift& r, size_t paras, std::string& plain) {
    std::string s = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fswiss\\fprq2"
                    "\\fcharset0 Calibri;}{\\f1\\fnil\\fcharset0 Segoe UI;}}\r\n{\\colortbl ;\\red31\\green73"
                    "\\blue125;\\red0\\green0\\blue255;}\r\n{\\*\\generator Riched20 16.0.4266}\\viewkind4\\uc1 \r\n";
    // A paragraph ends with a single \par here, so the plain text separates paragraphs by one line
    // break.
    for (size_t i = 0; i < paras; ++i) {
        if (i)
            plain += "\r\n";
        s += "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 ";
        if (r.below(3) == 0) {
            const std::string w = kWords[r.below(std::size(kWords))];
            plain += w + " ";
            // Of the two spaces after \cf0 the first ends the control word and the second is text,
            // which matches the space added to `plain`.
            s += "{\\b\\cf1 " + w + "}\\cf0  ";
        }
        s += rtfParagraph(r, plain) + "\\par\r\n";
    }
    return s + "}\r\n";
}

// 1 to a few hundred: most mails go to one person or a handful, some to a team, a few to a list.
size_t recipientCount(Xorshift& r) {
    // Out of 100 mails about 60 go to one person, 25 to 2 to 5, 12 to 6 to 45 and 3 to 50 to 299.
    // The maximum stays below the 300 staff members of the benchmark, so a list drawn from them
    // holds nobody twice.
    const size_t u = r.below(100);
    if (u < 60)
        return 1;
    if (u < 85)
        return 2 + r.below(4);
    if (u < 97)
        return 6 + r.below(40);
    return 50 + r.below(250);
}

// An ANSI store holds 8-bit strings in the store's code page (windows-1252 here); what it
// cannot hold becomes '?', as Outlook stores it.
std::string toWindows1252(std::string_view utf8) {
    std::string out;
    // Going through UTF-16 gives one unit per character, or two for a surrogate pair, with the low
    // byte first.
    const Bytes u16 = pst::utf8ToUtf16le(utf8);
    for (size_t i = 0; i + 1 < u16.size(); i += 2) {
        const unsigned c = unsigned(u16[i]) | unsigned(u16[i + 1]) << 8;
        // From 0xA0 to 0xFF the code page agrees with Unicode; 0x80 to 0x9F do not and are not
        // copied. So "é" stays 0xE9, the euro sign becomes 0x80 and "Ω" becomes '?'. An emoji
        // gives one '?', as its first surrogate adds nothing.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
            out += char(c);
        else if (c == 0x20AC)
            out += '\x80';
        else if (c < 0xD800 || c > 0xDBFF) // one '?' per character, not per surrogate
            out += '?';
    }
    return out;
}

void toAnsi(pst::PropertyBag& bag) {
    // The strings are gathered first and stored in a second loop, so the bag is not changed while
    // it is being walked.
    std::vector<std::pair<uint16_t, std::string>> strings;
    for (const auto& [id, v] : bag.tagged())
        if (v.type == pst::PT_UNICODE)
            strings.emplace_back(id, *bag.string(id));
    for (auto& [id, text] : strings)
        bag.set(pst::makeTag(id, pst::PT_STRING8), PropValue::string8(toWindows1252(text)));
    // The declared code page has to follow the converted strings. Bags without one, such as those
    // of recipients and attachments, do not get it.
    if (bag.find(tag::InternetCodepage))
        bag.set(i32(tag::InternetCodepage), PropValue::i32(1252));
}

// Named properties Outlook sets on every mail it stores; a store Outlook wrote always has
// entries in its name-to-id map.
void outlookNamedProps(Message& m) {
    // The same four properties go on each mail, so they add a fixed few names however many
    // messages there are.
    auto lid = [](uint32_t id) { return pst::NamedProp{pst::PSETID_Common, id}; };
    m.props.setNamed(lid(pst::lid::CurrentVersion), PropValue::i32(0x0010F21E));
    m.props.setNamed(lid(pst::lid::CurrentVersionName), PropValue::unicode("16.0"));
    m.props.setNamed(lid(pst::lid::Private), PropValue::boolean(false));
    m.props.setNamed(lid(pst::lid::ReminderSet), PropValue::boolean(false));
}

// Gives a mail its bodies, for a spec that had no text and no HTML. Two draws decide: `mix` picks
// which forms exist, and `kind` picks what sort of RTF is written.
void realisticBody(Xorshift& r, Message& m) {
    const size_t paras = 2 + r.below(8);
    const size_t mix = r.below(100);
    // The sample stores: 58% plain and RTF, 18% RTF alone, 10% plain and HTML, 10% plain alone,
    // 4% HTML alone.
    const bool rtf = mix < 76;
    // Read with the lines around it: 30 is RTF with plain text, 60 RTF alone, 80 plain and HTML,
    // 90 plain alone, 97 HTML alone.
    const bool plainToo = mix < 58 || (mix >= 76 && mix < 96);
    const bool html = mix >= 76 && (mix < 86 || mix >= 96);
    std::string plain, body;
    if (rtf) {
        // Of the RTF bodies 32% wrap an HTML mail, 24% come from plain text and 44% are true rich
        // text; NativeBody below repeats the split as 3, 1 and 2. The generators fill `plain` as
        // they go.
        const size_t kind = r.below(100);
        body = kind < 32 ? encapsulatedHtml(r, paras, plain)
               : kind < 56 ? rtfFromText(r, paras, plain)
                           : nativeRtf(r, paras, plain);
        m.props.set(bin(tag::RtfCompressed), PropValue::binary(rtf::compress(bytesOf(body))));
        m.props.set(pst::makeTag(tag::RtfInSync, pst::PT_BOOLEAN), PropValue::boolean(true));
        m.props.set(i32(tag::NativeBody), PropValue::i32(kind < 32 ? 3 : kind < 56 ? 1 : 2));
        if (plainToo)
            m.props.set(str(tag::Body), PropValue::unicode(plain));
        // An RTF mail gets no HTML property, even when its RTF wraps HTML: a reader has to extract
        // it.
        return;
    }
    // The first paragraph is opened here. Each round closes one and opens the next, so the final
    // "</p>" closes an empty one.
    std::string h = "<p>";
    for (size_t i = 0; i < paras; ++i) {
        std::string p = sentence(r, 12) + " " + sentence(r, 15) + " " + sentence(r, 9);
        plain += p + "\r\n\r\n";
        h += p + "</p><p>";
    }
    if (plainToo)
        m.props.set(str(tag::Body), PropValue::unicode(plain));
    if (html)
        m.props.set(bin(tag::Html), PropValue::binary(bytesOf(htmlPage(h + "</p>"))));
    m.props.set(i32(tag::NativeBody), PropValue::i32(html ? 3 : 1));
}

void addNoiseAttachment(Xorshift& r, Message& m, size_t i, BenchSummary& sum) {
    // 10 KB to 5 MB, skewed towards small files (mean about 200 KB) as in real mailboxes.
    const double u = r.unit();
    // The exponent u^5 stays near 0 for most u: 0 gives 10,000 bytes, 0.5 about 12,100, and values
    // close to 1 approach 5,000,000. The result therefore fits the 32-bit size property.
    const auto size = static_cast<uint64_t>(10000.0 * std::pow(500.0, u * u * u * u * u));
    // Drawn now, so that size and seed settle the content whenever the attachment is opened.
    const uint64_t seed = r.next();
    pst::Attachment a;
    const std::string name = "file-" + std::to_string(i) + ".bin";
    a.props.set(i32(tag::AttachMethod), PropValue::i32(1));
    a.props.set(str(tag::AttachLongFilename), PropValue::unicode(name));
    a.props.set(str(tag::AttachFilename), PropValue::unicode(name));
    a.props.set(str(tag::AttachMimeTag), PropValue::unicode("application/octet-stream"));
    a.props.set(i32(tag::AttachSize), PropValue::i32(int32_t(size)));
    a.dataSize = size;
    // Holds two numbers and no data. Each opening makes a new stream that starts from the
    // beginning.
    a.openData = [size, seed]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return std::make_unique<NoiseStream>(size, seed);
    };
    m.attachments.push_back(std::move(a));
    // The totals go back to the caller through the summary, and pstgen prints them.
    ++sum.attachments;
    sum.attachmentBytes += size;
    m.props.set(i32(tag::MessageFlags),
                PropValue::i32(int32_t(m.props.integer(tag::MessageFlags).value_or(0) | kHasAttach)));
}

} // namespace

// Builds a store of the wanted size from a fixed seed. All choices come from one generator, so the
// same arguments give the same mails, and one draw more or less anywhere changes everything after
// it. Basic mails get their bodies through mail(); realistic ones get them from realisticBody()
// and have long recipient lists as well.
pst::Result<BenchSummary> writeBenchStore(const std::filesystem::path& path, size_t messages, Options options,
                                          const std::function<void(size_t)>& progress, BenchProfile profile) {
    const bool realistic = profile == BenchProfile::Realistic;
    // The long recipient lists are a company's staff: names and addresses that outlive the loop.
    std::vector<std::string> staffText;
    std::vector<Person> staff;
    if (realistic) {
        constexpr size_t kStaff = 300;
        staffText.reserve(2 * kStaff);
        for (size_t i = 0; i < kStaff; ++i) {
            const std::string first = kWords[i % std::size(kWords)], last = kWords[(i * 7 + 3) % std::size(kWords)];
            staffText.push_back(char(first[0] - 'a' + 'A') + first.substr(1) + " " + char(last[0] - 'a' + 'A') +
                                last.substr(1) + " " + std::to_string(i));
            staffText.push_back(first + "." + last + std::to_string(i) + "@staff.example.com");
        }
        // The pointers are taken once staffText is complete, because a vector that grows may move
        // its strings. From here on it must not change.
        for (size_t i = 0; i < kStaff; ++i)
            staff.push_back({staffText[2 * i].c_str(), staffText[2 * i + 1].c_str()});
    }
    // The spool file goes beside the target unless told otherwise; a bare file name has no parent,
    // so "." is used. This has to happen before the builder receives the options.
    if (options.spoolDirectory.empty())
        options.spoolDirectory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    StoreBuilder b("Benchmark", options);
    BenchSummary sum;
    std::vector<uint32_t> folders;
    // Adds a folder and also records it in `folders`, the list from which the messages pick their
    // place.
    auto folder = [&](uint32_t parent, const std::string& name) {
        uint32_t nid = b.addFolder(parent, name);
        folders.push_back(nid);
        return nid;
    };
    const uint32_t inbox = folder(b.root(), "Inbox");
    for (const char* sub :
         {"Projects", "Customers", "Suppliers", "Newsletters", "Team", "Finance", "HR", "Travel"})
        folder(inbox, sub);
    folder(b.root(), "Sent Items");
    folder(b.root(), "Drafts");
    const uint32_t archive = folder(b.root(), "Archive");
    // Fifteen years, of which 2010, 2013, 2016, 2019 and 2022 have four quarters each. With the 12
    // folders above that makes 12 + 15 + 20 = 47; the root is not counted.
    for (int year = 2010; year <= 2024; ++year) {
        uint32_t y = folder(archive, std::to_string(year));
        if (year % 3 == 0)
            for (const char* q : {"Q1", "Q2", "Q3", "Q4"})
                folder(y, q);
    }
    sum.folders = folders.size();

    size_t done = 0;
    // The last step for each mail. For an ANSI store the strings of the message, its recipients
    // and its attachments are converted in place first, since each has a property bag of its own.
    auto add = [&](uint32_t f, Message& m) {
        if (options.format == pst::Format::Ansi) {
            toAnsi(m.props);
            for (auto& rcpt : m.recipients)
                toAnsi(rcpt);
            for (auto& a : m.attachments)
                toAnsi(a.props);
        }
        b.addMessage(f, m);
        ++sum.messages;
        // Without a callback `done` is not counted; with one, 20,000 messages lead to 20 calls.
        if (progress && ++done % 1000 == 0)
            progress(done);
    };
    Xorshift r(20240601);
    for (size_t i = 0; i < messages; ++i) {
        const uint32_t f = folders[r.below(folders.size())];
        const Person& from = kPeople[r.below(std::size(kPeople))];
        MailSpec s;
        s.subject = sentence(r, 3 + r.below(6));
        s.from = from;
        s.to = {kMe};
        if (realistic) {
            // Mara is already in `to` and counts as the first, so the loop adds n - 1 staff
            // members from a random start, wrapping at the end of the list. Every third goes to
            // Cc: for n = 5, k = 2 does and 1, 3 and 4 go to To.
            const size_t n = recipientCount(r);
            const size_t first = r.below(staff.size());
            for (size_t k = 1; k < n; ++k)
                (k % 3 == 2 ? s.cc : s.to).push_back(staff[(first + k) % staff.size()]);
            // A random second within 15 times 365 days from 2010, in ticks of 100 ns. Leap days
            // are not counted, so the latest date is 27 December 2024. The year folder a mail lies
            // in has no bearing on it.
            s.when = fileTime(2010, 1, 1, 0, 0) + r.next() % (15ULL * 365 * 86400) * 10000000ULL;
            s.read = r.below(5) != 0;
            s.messageId = "<bench." + std::to_string(i) + "@example.com>";
            Message m = mail(s);
            realisticBody(r, m);
            outlookNamedProps(m);
            if (r.below(5) == 0)
                addNoiseAttachment(r, m, i, sum);
            add(f, m);
            continue;
        }
        // From here on the basic profile: 3 to 8 paragraphs, stored as plain text and as HTML with
        // the same sentences.
        if (r.below(3) == 0)
            s.cc = {kPeople[r.below(std::size(kPeople))]};
        std::string html = "<p>";
        for (size_t para = 0, paras = 3 + r.below(6); para < paras; ++para) {
            std::string p =
                sentence(r, 12) + " " + sentence(r, 15) + " " + sentence(r, 9) + " " + sentence(r, 14);
            s.text += p + "\r\n\r\n";
            html += p + "</p><p>";
        }
        s.html = htmlPage(html + "</p>");
        s.when = fileTime(2010, 1, 1, 0, 0) + r.next() % (15ULL * 365 * 86400) * 10000000ULL;
        s.read = r.below(5) != 0;
        s.messageId = "<bench." + std::to_string(i) + "@example.com>";
        Message m = mail(s);
        outlookNamedProps(m);
        // About one mail in five gets an attachment, in both profiles.
        if (r.below(5) == 0)
            addNoiseAttachment(r, m, i, sum);
        add(f, m);
    }
    // The summary is returned only when the store was written; otherwise the caller gets the
    // error.
    auto w = b.write(path);
    if (!w)
        return std::unexpected(w.error());
    return sum;
}

// Writes a few mails with very long recipient tables. Each message is built whole in memory, table
// included, and released before the next one starts.
pst::Result<void> writeCrowdStore(const std::filesystem::path& path, size_t items, size_t recipients,
                                  Options options) {
    StoreBuilder b("Crowd", options);
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    for (size_t i = 0; i < items; ++i) {
        MailSpec s;
        s.subject = "To everyone " + std::to_string(i + 1);
        s.from = kPeople[i % std::size(kPeople)];
        // Clears the default, which would put Mara on the list; the recipients are added after
        // mail() instead, so DisplayTo stays empty.
        s.to = {};
        s.text = "One line for a crowd.\r\n";
        // The remainder keeps the day between 1 and 28, however many items are asked for.
        s.when = fileTime(2024, 3, 1 + int(i % 28), 9, 0);
        s.messageId = "<crowd." + std::to_string(i) + "@example.com>";
        s.received = false; // To and Cc come from the recipient table alone
        Message m = mail(s);
        m.recipients.reserve(recipients);
        for (size_t k = 0; k < recipients; ++k) {
            const std::string name = "Member " + std::to_string(k + 1);
            const std::string address = "member" + std::to_string(k + 1) + "@example.com";
            // The Person points into the two strings above, which live for this round only, so it
            // is used up at once and not kept. Every fourth recipient is a Cc: of 100,000 that is
            // 25,000.
            m.recipients.push_back(recipient(Person{name.c_str(), address.c_str()}, k % 4 == 3 ? 2 : 1));
        }
        b.addMessage(inbox, m);
    }
    return b.write(path);
}

} // namespace pstwrite
