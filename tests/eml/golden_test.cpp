// Representative items written to .eml and compared byte for byte with the files in golden/;
// each golden file has an expectation beside it that check_eml.py verifies independently of
// this writer. TARNWICK_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
#include "eml/mime.h"
#include "eml/writer.h"
#include "items.h"
#include "pst/rtf/lzfu.h"
#include "pstwrite/recurrence.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace emltest;
namespace fs = std::filesystem;

constexpr int64_t kMay2014 = 1398939753; // Thu, 01 May 2014 10:22:33 UTC

std::string sha(std::string_view s) {
    return eml::sha256Hex(s);
}

// The 8-byte PNG signature plus 300 filler bytes gives the size of 308 written in the
// html-inline-attachment expectation. The filler steps by 7, which shares no factor with 256, so
// its first 256 bytes take every byte value once, NUL, CR and LF included. An encoder that mangles
// binary data would change the hash.
std::string pngBytes() {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 300; ++i)
        png += char(i * 7 + 3);
    return png;
}
// The 9-byte header line plus 2000 bytes counting 0 to 250 over and over gives the size of 2009 in
// the expectation. If either length changes, that number has to change too; the hash follows by
// itself because cases() calls this function again.
std::string pdfBytes() {
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 2000; ++i)
        pdf += char(i % 251);
    return pdf;
}

pst::Message plainMail() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Note");
    sender(p, "Alice Example", "alice@example.com");
    str(p, pst::tag::Subject, "Quarterly report");
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014));
    str(p, pst::tag::InternetMessageId, "<q3-report@example.com>");
    i32(p, pst::tag::Importance, 2);
    // The body holds a line with a lone dot and one very long line, two things that mail software
    // tends to alter in transit. The expectation spells out the whole text, with LF where the
    // property has CRLF, so an added wrap or a doubled dot shows up.
    str(p, pst::tag::Body,
        "Hi Bob,\r\n\r\nFrom the numbers below the quarter looks good.\n.\nThis line is long enough that a "
        "mail "
        "reader would wrap it, and it must arrive exactly as written, without a single "
        "change.\r\n\r\nAlice\r\n");
    // Keywords is a property named by a string rather than a number, and it has several values.
    // The second value contains a comma, which also separates keywords in the header, so the
    // expected header quotes it: Work, "Finance, Q3".
    p.setNamed(pst::NamedProp{pst::PS_PUBLIC_STRINGS, std::u16string(u"Keywords")},
               pst::PropValue::multi(pst::PT_UNICODE,
                                     {pst::utf8ToUtf16le("Work"), pst::utf8ToUtf16le("Finance, Q3")}));
    m.recipients.push_back(recipient("Bob Builder", "bob@example.com", 1));
    // Type 2 puts this recipient in Cc, while type 1 above means To. The display name contains a
    // comma, so it needs quoting in the header or it would read as two addresses.
    m.recipients.push_back(recipient("Smith, John", "john.smith@example.org", 2));
    return m;
}

pst::Message htmlMail() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Note");
    sender(p, "Jürgen Müller", "j.mueller@example.com");
    str(p, pst::tag::Subject, "Überweisung für März – Rechnung 2014");
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014 + 3600));
    // The HTML below is stored as bytes in this code page: \xe9 is é, and \x93 and \x94 are curly
    // quotes. The expectation wants the decoded characters and charset=utf-8, so the writer has to
    // convert the text and also replace the charset that the meta tag declares.
    i32(p, pst::tag::InternetCodepage, 1252);
    bin(p, pst::tag::Html,
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>"
        "<body><p>Caf\xe9 \x93ok\x94</p><img src=\"cid:image001.png@01D0A1B2.C3D4E5F0\"></body></html>");
    str(p, pst::tag::Body, "Café “ok”\r\n");
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    auto img = fileAttachment("image001.png", pngBytes(), "image/png");
    // This id must equal the one after cid: in the HTML above, since that is how a mail reader
    // finds the picture for the img tag. The expectation lists this attachment as inline and the
    // PDF, which has no content id, as a normal attachment.
    str(img.props, pst::tag::AttachContentId, "image001.png@01D0A1B2.C3D4E5F0");
    flag(img.props, pst::tag::AttachmentHidden, true);
    m.attachments.push_back(img);
    // No MIME type is given here, yet the expectation asks for application/pdf, so the type has to
    // come from something other than the MIME tag. The name mixes accented letters with a dash
    // outside Latin-1, which forces an encoded file name parameter. cases() repeats this name and
    // must be changed along with it.
    m.attachments.push_back(fileAttachment("Préstamo año 2014 — résumé final versión.pdf", pdfBytes()));
    return m;
}

// Builds a forwarded mail whose single attachment is itself a message with its own sender,
// recipient and file. The expectation lists the inner message under "embedded" and leaves the
// outer "attachments" empty, so it must be written as a nested message and not as an ordinary
// file.
pst::Message embeddedMail() {
    pst::Message inner;
    str(inner.props, pst::tag::MessageClass, "IPM.Note");
    sender(inner.props, "Carol", "carol@example.net");
    str(inner.props, pst::tag::Subject, "Original message");
    time(inner.props, pst::tag::ClientSubmitTime, ft(kMay2014 - 86400));
    str(inner.props, pst::tag::Body, "The original text.\r\n");
    inner.recipients.push_back(recipient("Alice Example", "alice@example.com"));
    inner.attachments.push_back(fileAttachment("notes.txt", "line one\r\nline two\r\n", "text/plain"));

    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    sender(m.props, "Alice Example", "alice@example.com");
    str(m.props, pst::tag::Subject, "FW: Original message");
    time(m.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    bin(m.props, 0x300B, std::string("\x01\x02\x03\x04search-key", 14));
    str(m.props, pst::tag::Body, "See the attached message.\r\n");
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    pst::Attachment a;
    str(a.props, pst::tag::DisplayName, "Original message");
    i32(a.props, pst::tag::AttachMethod, 5);
    // The lambda keeps its own copy of the inner message, so it stays valid after this function
    // returns and after the attachment is copied. Each call hands out another copy, which matters
    // because the test writes every message twice.
    a.openEmbedded = [inner]() -> pst::Result<pst::Message> { return inner; };
    m.attachments.push_back(a);
    return m;
}

constexpr std::string_view kEncapsulatedHtml =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl\r\n"
    "{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fmodern\\fcharset204 Courier New;}}\r\n"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head>}{\\*\\htmltag161 <meta "
    "charset=\"windows-1252\">}{\\*\\htmltag41 "
    "</head>}\r\n"
    "{\\*\\htmltag50 <body>}\\htmlrtf {\\f0\\fs20 \\htmlrtf0\r\n"
    "{\\*\\htmltag64}{\\*\\htmltag84 <p title=\"Caf\\'e9\">}Caf\\'e9 "
    "\\'93ok\\'94\\htmlrtf\\par\\htmlrtf0{\\*\\htmltag244 "
    "&nbsp;}\\htmlrtf \\~\\htmlrtf0\r\n"
    "{\\*\\htmltag84 </p>}{\\*\\htmltag84 <p>}\\f1 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2\\f0  "
    "\\u8364?{\\*\\htmltag84 "
    "</p>}\\htmlrtf }\\htmlrtf0\r\n"
    "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";

// Packs RTF text into the compressed form that the RtfCompressed property holds. The result is
// binary and may contain NUL bytes, so the string is built from iterators and not from a C string.
std::string compressed(std::string_view rtfText) {
    auto c = rtf::compress({reinterpret_cast<const uint8_t*>(rtfText.data()), rtfText.size()});
    return std::string(c.begin(), c.end());
}

// The message has neither a Body nor an Html property, so both the HTML and the plain text that
// the expectation asks for have to be recovered from the RTF.
pst::Message rtfHtmlMail() {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    sender(m.props, "Alice Example", "alice@example.com");
    str(m.props, pst::tag::Subject, "RTF only");
    time(m.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    bin(m.props, pst::tag::RtfCompressed, compressed(kEncapsulatedHtml));
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    return m;
}

// Word writes each list item's number or bullet twice: as <li> in the encapsulated HTML and as
// the plain RTF rendering beside it ({\pntext}, {\listtext}), outside any \htmlrtf.
constexpr std::string_view kEncapsulatedList =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fnil\\fcharset2 "
    "Symbol;}}\r\n"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0\r\n"
    "{\\*\\htmltag64 <p>}Do this:{\\*\\htmltag72 </p>}\r\n"
    "{\\*\\htmltag64 <ul>}{\\pn\\pnlvlblt\\pnf1\\pnindent360{\\pntxtb\\'b7}}\r\n"
    "{\\*\\htmltag80 <li>}{\\pntext *\\tab}Extend the add-ins{\\*\\htmltag88 </li>}\r\n"
    "{\\*\\htmltag80 <li>}{\\listtext\\f1 \\'b7\\tab}Read the tips{\\*\\htmltag88 </li>}\r\n"
    "{\\*\\htmltag80 <li>}\\htmlrtf {\\pntext\\f1 \\'b7\\tab}\\htmlrtf0 Get the updates{\\*\\htmltag88 "
    "</li>}\r\n"
    "{\\*\\htmltag72 </ul>}\\htmlrtf }\\htmlrtf0\r\n"
    "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";

// The three list items carry their marker in three ways: a literal * in \pntext, a Symbol font
// bullet in \listtext, and a \pntext inside \htmlrtf. The HTML already has the li tags, so a
// marker that leaks through would appear twice. The expectation therefore rejects the star and
// both code points that \'b7 could turn into, U+00B7 and U+F0B7.
pst::Message rtfListMail() {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    sender(m.props, "Alice Example", "alice@example.com");
    str(m.props, pst::tag::Subject, "RTF list");
    time(m.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    bin(m.props, pst::tag::RtfCompressed, compressed(kEncapsulatedList));
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    return m;
}

// This RTF has no \fromhtml, so there is no HTML to unwrap. The expectation wants plain text, with
// \par as a line end and \tab as a tab, plus the RTF itself attached as message-body.rtf so that
// the formatting is kept.
pst::Message rtfNativeMail() {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    sender(m.props, "Alice Example", "alice@example.com");
    str(m.props, pst::tag::Subject, "Rich text");
    time(m.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    bin(m.props, pst::tag::RtfCompressed,
        compressed("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss "
                   "Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
                   "\\pard\\f0\\fs20 Hello \\b bold\\b0  world\\par Second line\\tab end\\par}"));
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    return m;
}

pst::Message ansiCyrillicMail() {
    pst::Message m;
    auto& p = m.props;
    str8(p, pst::tag::MessageClass, "IPM.Note");
    // The 8-bit strings in this item carry no encoding of their own; this code page is what tells
    // the writer to read them as windows-1251. For example \xd1 is С here but would be Ñ in
    // windows-1252.
    i32(p, pst::tag::MessageCodepage, 1251);
    // "Счёт-фактура № 17 за поставку оборудования" in windows-1251
    str8(p, pst::tag::Subject,
         "\xd1\xf7\xb8\xf2-\xf4\xe0\xea\xf2\xf3\xf0\xe0 \xb9 17 \xe7\xe0 \xef\xee\xf1\xf2\xe0\xe2\xea\xf3 "
         "\xee\xe1\xee\xf0\xf3\xe4\xee\xe2\xe0\xed\xe8\xff");
    str8(p, pst::tag::SentRepresentingName, "\xc8\xe2\xe0\xed \xcf\xe5\xf2\xf0\xee\xe2"); // Иван Петров
    str8(p, pst::tag::SentRepresentingAddrType, "SMTP");
    str8(p, pst::tag::SentRepresentingEmailAddress, "ivan@example.ru");
    str8(p, pst::tag::Body, "\xc4\xee\xe1\xf0\xfb\xe9 \xe4\xe5\xed\xfc!\r\n"); // Добрый день!
    // No ClientSubmitTime is set in this item, so the delivery time is the one date it offers.
    time(p, pst::tag::MessageDeliveryTime, ft(kMay2014));
    // The recipient is built by hand because recipient() stores Unicode strings, and this case
    // needs the 8-bit kind in the recipient table as well.
    pst::PropertyBag r;
    str8(r, pst::tag::DisplayName, "\xce\xeb\xfc\xe3\xe0"); // Ольга
    str8(r, pst::tag::AddrType, "SMTP");
    str8(r, pst::tag::EmailAddress, "olga@example.ru");
    i32(r, pst::tag::RecipientType, 1);
    m.recipients.push_back(r);
    return m;
}

pst::Message transportMail() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Note");
    // Stored internet headers, with what makes them awkward to reuse: a first line that is not a
    // header field, and fields folded with a tab or a space. List-Id, X-Custom and the Message-ID
    // exist nowhere else in the item, so they must be taken from here. The Content-Type describes
    // the original multipart body, while the expected text comes from the Body property, so its
    // old boundary cannot be carried over.
    str(p, pst::tag::TransportMessageHeaders,
        "Microsoft Mail Internet Headers Version 2.0\r\n"
        "Received: from mx.example.com (mx.example.com [192.0.2.1])\r\n"
        "\tby mail.example.org with ESMTP id 12345\r\n"
        "\tfor <bob@example.org>; Thu, 1 May 2014 12:22:33 +0200\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel;\r\n"
        " bh=abc=; b=def\r\n"
        "From: \"Alice Example\" <alice@example.com>\r\n"
        "To: bob@example.org\r\n"
        "Subject: Lists and things\r\n"
        "Date: Thu, 1 May 2014 12:22:33 +0200\r\n"
        "Message-ID: <lists@example.com>\r\n"
        "List-Id: Things <things.lists.example.com>\r\n"
        "X-Custom: kept as it was\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"old\"\r\n"
        "\r\n");
    sender(p, "Alice Example", "alice@example.com");
    str(p, pst::tag::Subject, "Lists and things");
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014));
    str(p, pst::tag::Body, "Body from the properties.\r\n");
    m.recipients.push_back(recipient("Bob", "bob@example.org", 1));
    // Type 3 is Bcc. The stored headers do not mention this recipient, yet the expectation lists
    // the address under bcc, so the writer must combine the recipient table with the headers.
    m.recipients.push_back(recipient("Archive", "archive@example.org", 3));
    return m;
}

pst::Message contactItem() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Contact");
    str(p, pst::tag::Subject, "Dr. Jane Q. Doe");
    str(p, pst::tag::DisplayName, "Jane Doe");
    str(p, 0x3A06, "Jane");
    str(p, 0x3A11, "Doe");
    str(p, 0x3A44, "Q.");
    str(p, 0x3A45, "Dr.");
    // The semicolon separates the parts of ORG in a vCard, so the expectation wants it escaped:
    // ORG:Example\; Inc.;
    str(p, 0x3A16, "Example; Inc.");
    str(p, 0x3A17, "Engineer");
    str(p, 0x3A08, "+1 555 0100");
    str(p, 0x3A1C, "+1 555 0199");
    str(p, 0x3A29, "1 Main Street");
    str(p, 0x3A27, "Springfield");
    str(p, 0x3A26, "USA");
    // A date before 1970 gives a negative Unix time: 3653 days times 86400 seconds is 315619200.
    // ft() adds its offset before scaling, so the result is still a positive FILETIME.
    time(p, 0x3A42, ft(-315619200)); // 1960-01-01
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    namedStr(p, pst::PSETID_Address, 0x8080, "Jane Doe (jane@example.com)");
    namedStr(p, pst::PSETID_Address, 0x8082, "SMTP");
    namedStr(p, pst::PSETID_Address, 0x8083, "jane@example.com");
    str(p, pst::tag::Body, "Met at the conference.\r\n");
    return m;
}

// One set of properties serves two cases, and the message class alone makes the difference. As
// IPM.Appointment the text must include lines such as the location and "Show as: busy"; as a
// meeting request the text must be exactly the agenda, and the sender and recipients are checked
// too.
pst::Message appointmentItem(std::string_view cls) {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, cls);
    sender(p, "Alice Example", "alice@example.com");
    str(p, pst::tag::Subject, "Planning, round 2");
    str(p, pst::tag::Body, "Agenda:\r\n1. Budget\r\n2. Staffing\r\n");
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014));
    named(p, pst::PSETID_Appointment, 0x820D, pst::PropValue::systime(ft(kMay2014 + 86400)));
    // The end lies 5400 seconds after the start, so the meeting runs for 90 minutes, from 10:22:33
    // to 11:52:33 UTC on 2 May 2014.
    named(p, pst::PSETID_Appointment, 0x820E, pst::PropValue::systime(ft(kMay2014 + 86400 + 5400)));
    namedStr(p, pst::PSETID_Appointment, 0x8208, "Room 4; Building B");
    named(p, pst::PSETID_Appointment, 0x8205, pst::PropValue::i32(2));
    named(p, pst::PSETID_Common, 0x8503, pst::PropValue::boolean(true));
    named(p, pst::PSETID_Common, 0x8501, pst::PropValue::i32(15));
    named(p, pst::PSETID_Meeting, 0x0003,
          pst::PropValue::binary(std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00}));
    m.recipients.push_back(recipient("Bob", "bob@example.com", 1));
    m.recipients.push_back(recipient("Carol", "carol@example.net", 2));
    return m;
}

// Recurring series as Outlook stores them; the expectations list the occurrences the pattern
// describes, worked out by hand, which check_eml.py compares with the expanded iCalendar rule.
pst::Message recurringItem(const pst::RecurrencePattern& p, std::string_view subject, bool allDay,
                           std::optional<pst::TimeZoneDefinition> zone) {
    pst::Message m;
    auto& props = m.props;
    str(props, pst::tag::MessageClass, "IPM.Appointment");
    sender(props, "Alice Example", "alice@example.com");
    str(props, pst::tag::Subject, subject);
    time(props, pst::tag::ClientSubmitTime, ft(kMay2014));
    named(props, pst::PSETID_Appointment, 0x8223, pst::PropValue::boolean(true));
    named(props, pst::PSETID_Appointment, 0x8215, pst::PropValue::boolean(allDay));
    // The pattern is stored as one binary value in its on-disk layout, so the writer has to parse
    // it back instead of receiving the struct.
    named(props, pst::PSETID_Appointment, 0x8216, pst::PropValue::binary(pstwrite::recurrenceBlob(p)));
    namedStr(props, pst::PSETID_Appointment, 0x8208, "Room 4");
    // A series without a zone gets no zone property at all. Its times then have no fixed relation
    // to UTC, and the expected occurrences are plain local times.
    if (zone)
        named(props, pst::PSETID_Appointment, 0x8260, pst::PropValue::binary(pstwrite::timeZoneDefinition(*zone)));
    return m;
}

// Fills the fields that the three series share; the caller sets the days, the range and the times.
// Frequency and pattern type are separate choices: the yearly series combines Yearly with
// PatternMonth and a period of 12 months.
pst::RecurrencePattern recurrence(uint16_t frequency, uint16_t type, uint32_t period) {
    pst::RecurrencePattern p;
    p.recurFrequency = frequency;
    p.patternType = type;
    p.period = period;
    p.appointment = true;
    return p;
}

// Mondays and Wednesdays at 10:00 Pacific time until 25 August 2021 (UNTIL in UTC across the
// zone's daylight time); the first Wednesday deleted, the second Monday moved to Tuesday 14:00.
pst::Message recurringWeekly() {
    using namespace pst::recur;
    using pstwrite::recurMinutes;
    auto p = recurrence(Weekly, PatternWeek, 1);
    // Bit 0 is Sunday, so 0x02 is Monday and 0x08 is Wednesday.
    p.dayMask = 0x02 | 0x08;
    p.endType = EndByDate;
    // The count covers the series as planned, before exceptions: 9, 11, 16, 18, 23 and 25 August.
    // Deleting the 11th leaves the five occurrences in the expectation, one of them moved.
    p.occurrenceCount = 6;
    p.startDate = recurMinutes(2021, 8, 9);
    p.endDate = recurMinutes(2021, 8, 25);
    // Times of day are minutes after midnight: 600 is 10:00 and 630 is 10:30.
    p.startTimeOffset = 600;
    p.endTimeOffset = 630;
    // A moved occurrence is listed as deleted on its original day and again among the modified
    // ones. The 11th appears here alone, so it is gone; the 16th appears in both lists, so it has
    // an entry in exceptions that says where it went.
    p.deletedInstanceDates = {recurMinutes(2021, 8, 11), recurMinutes(2021, 8, 16)};
    p.modifiedInstanceDates = {recurMinutes(2021, 8, 16)};
    pst::RecurrenceException e;
    // The original start ties the exception to the occurrence it replaces, so it must be the 16th
    // at the regular 10:00. The new start and end follow separately.
    e.originalStartDate = recurMinutes(2021, 8, 16, 10, 0);
    e.startDateTime = recurMinutes(2021, 8, 17, 14, 0);
    e.endDateTime = recurMinutes(2021, 8, 17, 14, 30);
    // The flags say which fields differ from the series. Subject and location are flagged, and
    // both are filled in twice, in the 8-bit and the Unicode form.
    e.overrideFlags = AroSubject | AroLocation;
    e.subject8 = "Stand-up (Tuesday)";
    e.subject = "Stand-up (Tuesday)";
    e.location8 = "Room 9";
    e.location = "Room 9";
    p.exceptions.push_back(e);
    pst::TimeZoneRule pacific;
    pacific.flags = 0x0002;
    // Bias is the number of minutes to add to local time to get UTC. In August 480 - 60 = 420
    // applies, so the last start, 10:00 on 25 August, is 17:00 UTC.
    pacific.bias = 480;
    pacific.daylightBias = -60;
    // With year 0 the date is a yearly rule: month, weekday (0 is Sunday), which such weekday of
    // the month, then the hour. This one is the first Sunday in November at 02:00, and the next is
    // the second Sunday in March at 02:00.
    pacific.standardDate = {0, 11, 0, 1, 2, 0, 0, 0};
    pacific.daylightDate = {0, 3, 0, 2, 2, 0, 0, 0};
    return recurringItem(p, "Stand-up", false, pst::TimeZoneDefinition{"Pacific Standard Time", {pacific}});
}

// The last Friday of each month at 09:30, no zone stored, until the last Friday of 2021.
pst::Message recurringMonthlyNth() {
    using namespace pst::recur;
    using pstwrite::recurMinutes;
    auto p = recurrence(Monthly, PatternMonthNth, 1);
    p.dayMask = 0x20;
    // With PatternMonthNth, 5 means the last such weekday and not literally the fifth. 27 August
    // 2021 is the fourth Friday of its month and also the last, and it must be included; 31
    // December is a true fifth Friday. The mask 0x20 above is bit 5, Friday.
    p.nth = 5;
    p.endType = EndByDate;
    p.occurrenceCount = 5;
    p.startDate = recurMinutes(2021, 8, 27);
    p.endDate = recurMinutes(2021, 12, 31);
    p.startTimeOffset = 570;
    p.endTimeOffset = 630;
    return recurringItem(p, "Month review", false, std::nullopt);
}

// A whole-day yearly event on 29 February that never ends: on the 28th in other years.
pst::Message recurringYearlyAllDay() {
    using namespace pst::recur;
    using pstwrite::recurMinutes;
    // The yearly rule is stored as a monthly pattern that repeats every 12 months. The month
    // itself comes from the start date, as dayOfMonth holds just the day.
    auto p = recurrence(Yearly, PatternMonth, 12);
    p.dayOfMonth = 29;
    p.endType = EndNever;
    // Since the end type is EndNever, this count does not limit the series. The expectation sets
    // never_ends and lists the first six dates: 29 February in 2024 and 2028, the 28th in the
    // years between and in 2029.
    p.occurrenceCount = 10;
    p.startDate = recurMinutes(2024, 2, 29);
    p.endDate = 0x5AE980DF;
    p.startTimeOffset = 0;
    // 1440 minutes is 24 hours, so the event fills the day from midnight to midnight.
    p.endTimeOffset = 1440;
    return recurringItem(p, "Leap day", true, std::nullopt);
}

pst::Message taskItem() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Task");
    str(p, pst::tag::Subject, "File the report");
    str(p, pst::tag::Body, "Before Friday.\r\n");
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    named(p, pst::PSETID_Task, 0x8101, pst::PropValue::i32(1));
    // Progress is stored as a fraction, so 0.25 must come out as 25%. The status value 1 above
    // must read "in progress".
    named(p, pst::PSETID_Task, 0x8102, pst::PropValue::dbl(0.25));
    // Midnight UTC on 9 May is 02:00 in the zone that the fixture sets, so the due date is the 9th
    // in either reading.
    named(p, pst::PSETID_Task, 0x8105, pst::PropValue::systime(ft(1399593600))); // 2014-05-09
    return m;
}

pst::Message noteItem() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.StickyNote");
    str(p, pst::tag::Subject, "Call the plumber");
    str(p, pst::tag::Body, "Call the plumber\r\nabout the leak\r\n");
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    named(p, pst::PSETID_Note, 0x8B00, pst::PropValue::i32(3));
    return m;
}

// Builds the binary entry that describes a distribution list member without an address book: four
// zero bytes, a 16-byte provider id, four bytes of version and flags, then name, address type and
// address. Each string is UTF-16LE and ends in two zero bytes. For "Bob" the name takes 6 + 2
// bytes, starting at offset 24.
std::string oneOff(std::string_view name, std::string_view address) {
    std::string e(4, '\0');
    // The explicit length is needed because the id contains a zero byte, where a plain C string
    // would stop. The same goes for the next append, which begins with zeros.
    e += std::string("\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02", 16);
    e += std::string("\x00\x00\x00\x80", 4); // version 0, flags: Unicode
    for (std::string_view s : {name, std::string_view("SMTP"), address}) {
        auto u = pst::utf8ToUtf16le(s);
        e.append(u.begin(), u.end());
        e.append(2, '\0');
    }
    return e;
}

pst::Message distListItem() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.DistList");
    str(p, pst::tag::Subject, "Team");
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    namedStr(p, pst::PSETID_Address, 0x8053, "Team");
    std::vector<pst::Bytes> members;
    for (auto [n, a] : {std::pair{"Bob Builder", "bob@example.com"}, std::pair{"Zoë", "zoe@example.com"}}) {
        std::string e = oneOff(n, a);
        members.emplace_back(e.begin(), e.end());
    }
    // The members form one multi-valued binary property with an entry per person. The second name
    // has a non-ASCII letter, which checks that the names are decoded from UTF-16 on the way to
    // the text and the vCard.
    named(p, pst::PSETID_Address, 0x8054, pst::PropValue::multi(pst::PT_BINARY, members));
    return m;
}

pst::Message journalItem() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Activity");
    str(p, pst::tag::Subject, "Call with Bob");
    str(p, pst::tag::Body, "Discussed the budget.\r\n");
    time(p, pst::tag::LastModificationTime, ft(kMay2014));
    namedStr(p, pst::PSETID_Log, 0x8700, "Phone call");
    named(p, pst::PSETID_Log, 0x8706, pst::PropValue::systime(ft(kMay2014 - 3600)));
    named(p, pst::PSETID_Log, 0x8707, pst::PropValue::i32(30));
    return m;
}

// Starts from plainMail(), which has no attachments, and adds four kinds that are not ordinary
// files: a path on a server, a web link, an OLE object and an attachment without data. They must
// come out as five parts, because the OLE object yields both a picture and its storage.
pst::Message referencesAndOle() {
    auto m = plainMail();
    // Without a stored Message-ID, whatever the writer uses instead must be the same on both
    // writes, or the comparison of the two outputs fails.
    m.props.erase(pst::tag::InternetMessageId);
    str(m.props, pst::tag::Subject, "Links, objects and nothing");
    pst::Attachment byRef;
    i32(byRef.props, pst::tag::AttachMethod, 2);
    str(byRef.props, pst::tag::AttachLongPathname, "\\\\server\\share\\Budget 2014.xlsx");
    str(byRef.props, pst::tag::AttachLongFilename, "Budget 2014.xlsx");
    m.attachments.push_back(byRef);
    pst::Attachment web;
    i32(web.props, pst::tag::AttachMethod, 7);
    // The name field holds a whole URL. The expected file name is its last segment, plan.pdf, and
    // the expected type is application/pdf.
    str(web.props, pst::tag::AttachLongFilename, "https://example.com/files/plan.pdf");
    m.attachments.push_back(web);
    auto ole = fileAttachment("", "\xD0\xCF\x11\xE0 ole storage");
    // Replaces the method 1 that fileAttachment() set. The data becomes Bitmap Image.ole with 4 +
    // 12 = 16 bytes, and the rendering below becomes Bitmap Image.wmf with 4 + 4 = 8 bytes, both
    // named after the display name.
    i32(ole.props, pst::tag::AttachMethod, 6);
    str(ole.props, pst::tag::DisplayName, "Bitmap Image");
    bin(ole.props, pst::tag::AttachRendering, "\xD7\xCD\xC6\x9A wmf");
    m.attachments.push_back(ole);
    pst::Attachment empty;
    i32(empty.props, pst::tag::AttachMethod, 0);
    // With an extension but no name, the expected file is attachment-4.txt. The 4 is the
    // attachment's place in the message, not among the written parts, where it comes fifth.
    str(empty.props, pst::tag::AttachExtension, ".txt");
    m.attachments.push_back(empty);
    return m;
}

// Attachment names around the length where a parameter is cut into RFC 2231 sections.
const char* const kLongAscii79 =
    "Minutes of the steering committee meeting held on 1 May 2014 (final draft).docx";
// The double quotes inside the name need escaping in a quoted parameter, and in JSON as well. That
// is why cases() spells this name out by hand while it inserts the other two from their constants;
// a change here must be repeated there.
const char* const kLongAscii99 =
    "Quarterly financial statements, notes and auditor's report for fiscal year 2014 - \"signed\" copy.pdf";
// Percent-encoding turns each non-ASCII byte into three characters, so one 3-byte character such
// as 年 grows to nine. The name therefore needs several sections, although it has fewer characters
// than the ASCII names above.
const char* const kLongUnicode = "年次報告書 2014 年度 — 取締役会承認済み最終版 (署名入り) 添付資料一式.pdf";

pst::Message namesMail() {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, "IPM.Note");
    sender(p, "Alice Example", "alice@example.com");
    str(p, pst::tag::Subject, "Long attachment names");
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014));
    str(p, pst::tag::Body, "Three files.\r\n");
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    // The MIME tag says application/msword although the name ends in .docx. The expectation keeps
    // the tag, so a stored type takes precedence over one guessed from the extension.
    m.attachments.push_back(fileAttachment(kLongAscii79, "minutes", "application/msword"));
    m.attachments.push_back(fileAttachment(kLongAscii99, "statements", "application/pdf"));
    m.attachments.push_back(fileAttachment(kLongUnicode, "report", "application/pdf"));
    return m;
}

// One test case. The name is also the stem of the golden file and of the expectation file, so it
// must be unique, even after its hyphens become underscores in the test name. The message is built
// when the test runs, not when the list is made.
struct Case {
    const char* name;
    std::function<pst::Message()> build;
    std::string expect; // JSON for check_eml.py
};

// Test listings show the case by name, not as bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Pairs each builder with the JSON that check_eml.py applies to its golden file. Hashes and some
// names are spliced in from the same functions and constants that the builders use, so they stay
// in step. The JSON sits in raw strings, which end at the first closing parenthesis followed by a
// double quote, so that pair must not occur inside the text. Dates are written with +0200 and
// depend on the zone set in Golden::SetUp.
std::vector<Case> cases() {
    const std::string pdfName = "Préstamo año 2014 — résumé final versión.pdf";
    return {
        {"plain", plainMail,
         R"({"subject": "Quarterly report", "from": ["alice@example.com"], "to": ["bob@example.com"],
  "cc": ["john.smith@example.org"], "headers": {"Keywords": "Work, \"Finance, Q3\"", "Importance": "high",
  "Message-ID": "<q3-report@example.com>", "Date": "Thu, 01 May 2014 12:22:33 +0200"},
  "text": "Hi Bob,\n\nFrom the numbers below the quarter looks good.\n.\nThis line is long enough that a mail reader would wrap it, and it must arrive exactly as written, without a single change.\n\nAlice\n",
  "attachments": []})"},
        {"html-inline-attachment", htmlMail,
         R"({"subject": "Überweisung für März – Rechnung 2014", "from": ["j.mueller@example.com"],
  "text": "Café “ok”\n", "html_contains": ["<p>Café “ok”</p>", "charset=utf-8", "cid:image001.png@01D0A1B2.C3D4E5F0"],
  "attachments": [
    {"filename": "image001.png", "content_type": "image/png", "disposition": "inline", "size": 308, "sha256": ")" +
             sha(pngBytes()) + R"("},
    {"filename": ")" +
             pdfName +
             R"(", "content_type": "application/pdf", "disposition": "attachment", "size": 2009, "sha256": ")" +
             sha(pdfBytes()) + R"("}]})"},
        {"embedded-message", embeddedMail,
         R"({"subject": "FW: Original message", "text": "See the attached message.\n", "attachments": [],
  "embedded": [{"subject": "Original message", "from": ["carol@example.net"], "to": ["alice@example.com"],
    "text": "The original text.\n",
    "attachments": [{"filename": "notes.txt", "content_type": "text/plain", "sha256": ")" +
             sha("line one\r\nline two\r\n") + R"("}]}]})"},
        {"rtf-encapsulated-html", rtfHtmlMail,
         R"({"subject": "RTF only", "html_contains": ["<p title=\"Café\">Café “ok”&nbsp;</p><p>Привет €</p>", "<meta charset=\"utf-8\">"],
  "text_contains": ["Café “ok”", "Привет €"], "attachments": []})"},
        {"rtf-html-list", rtfListMail,
         R"({"subject": "RTF list", "html_contains": ["<ul><li>Extend the add-ins</li><li>Read the tips</li><li>Get the updates</li></ul>"],
  "html_lacks": ["*", "\u00b7", "\uf0b7"]})"},
        {"rtf-native", rtfNativeMail,
         R"({"subject": "Rich text", "text": "Hello bold world\nSecond line\tend\n",
  "attachments": [{"filename": "message-body.rtf", "content_type": "application/rtf", "contains": "\\b bold\\b0"}]})"},
        {"ansi-cp1251", ansiCyrillicMail,
         R"({"subject": "Счёт-фактура № 17 за поставку оборудования", "from": ["ivan@example.ru"],
  "to": ["olga@example.ru"], "text": "Добрый день!\n", "headers": {"From": "Иван Петров <ivan@example.ru>", "To": "Ольга <olga@example.ru>"}})"},
        {"transport-headers", transportMail,
         R"({"subject": "Lists and things", "from": ["alice@example.com"], "to": ["bob@example.org"], "bcc": ["archive@example.org"],
  "headers": {"List-Id": "Things <things.lists.example.com>", "X-Custom": "kept as it was", "Date": "Thu, 01 May 2014 12:22:33 +0200",
  "Message-ID": "<lists@example.com>"}, "text": "Body from the properties.\n"})"},
        {"contact", contactItem,
         R"({"subject": "Dr. Jane Q. Doe", "text_contains": ["Full name: Jane Doe", "E-mail: Jane Doe (jane@example.com) <jane@example.com>",
  "Mobile phone: +1 555 0199", "Birthday: 1960-01-01", "Met at the conference."],
  "headers": {"X-MAPI-Message-Class": "IPM.Contact"},
  "attachments": [{"filename": "Jane Doe.vcf", "content_type": "text/vcard", "contains": "ORG:Example\\; Inc.;"}]})"},
        {"appointment", [] { return appointmentItem("IPM.Appointment"); },
         R"({"subject": "Planning, round 2", "text_contains": ["Location: Room 4; Building B", "Show as: busy", "Agenda:"],
  "attachments": []})"},
        {"meeting-request", [] { return appointmentItem("IPM.Schedule.Meeting.Request"); },
         R"({"subject": "Planning, round 2", "from": ["alice@example.com"], "to": ["bob@example.com"], "cc": ["carol@example.net"],
  "text": "Agenda:\n1. Budget\n2. Staffing\n", "attachments": []})"},
        {"recurring-weekly", recurringWeekly,
         R"({"subject": "Stand-up", "occurrences": ["20210809T100000", "20210817T140000", "20210818T100000",
  "20210823T100000", "20210825T100000"]})"},
        {"recurring-monthly-nth", recurringMonthlyNth,
         R"({"subject": "Month review", "occurrences": ["20210827T093000", "20210924T093000", "20211029T093000",
  "20211126T093000", "20211231T093000"]})"},
        {"recurring-yearly-all-day", recurringYearlyAllDay,
         R"({"subject": "Leap day", "never_ends": true, "occurrences": ["20240229", "20250228", "20260228", "20270228",
  "20280229", "20290228"]})"},
        {"task", taskItem,
         R"({"subject": "File the report", "text_contains": ["Status: in progress", "Percent complete: 25%", "Due date: 2014-05-09", "Before Friday."]})"},
        {"note", noteItem,
         R"({"subject": "Call the plumber", "text_contains": ["about the leak", "Colour: yellow"]})"},
        {"distribution-list", distListItem,
         R"({"subject": "Team", "text_contains": ["Bob Builder <bob@example.com>", "Zoë <zoe@example.com>"],
  "attachments": [{"filename": "Team.vcf", "content_type": "text/vcard", "contains": "EMAIL:zoe@example.com"}]})"},
        {"references-and-ole", referencesAndOle,
         R"({"subject": "Links, objects and nothing", "attachments": [
    {"filename": "Budget 2014.xlsx", "content_type": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"filename": "plan.pdf", "content_type": "application/pdf"},
    {"filename": "Bitmap Image.wmf", "content_type": "image/wmf", "size": 8},
    {"filename": "Bitmap Image.ole", "content_type": "application/octet-stream", "size": 16},
    {"filename": "attachment-4.txt", "content_type": "text/plain", "size": 0}]})"},
        {"attachment-names", namesMail,
         R"({"subject": "Long attachment names", "attachments": [
    {"filename": ")" +
             std::string(kLongAscii79) +
             R"(", "content_type": "application/msword"},
    {"filename": "Quarterly financial statements, notes and auditor's report for fiscal year 2014 - \"signed\" copy.pdf", "content_type": "application/pdf"},
    {"filename": ")" +
             std::string(kLongUnicode) + R"(", "content_type": "application/pdf"}]})"},
        {"journal", journalItem,
         R"({"subject": "Call with Bob", "text_contains": ["Entry type: Phone call", "Duration (minutes): 30"]})"},
    };
}

// Reads in binary mode so that CRLF line ends survive the comparison. A missing file yields an
// empty string, so a new case without its golden file fails as a mismatch and not with an
// exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The test reads the file back right afterwards, so a failed write shows
// up there as a difference.
void writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

class Golden : public ::testing::TestWithParam<Case> {
protected:
    // Pins the local zone, because the writer puts local time into Date headers and the golden
    // files would otherwise depend on the machine. The POSIX sign is reversed: CET-1 is one hour
    // ahead of UTC. Summer time runs from the last Sunday in March to the last Sunday in October,
    // so 10:22:33 UTC on 1 May becomes 12:22:33 +0200.
    void SetUp() override { setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }
};

// Writes the same message object twice and compares the results first. This catches output that
// varies between runs, such as random boundaries, and data sources that can be read just once. A
// golden file would be of no use for such output.
TEST_P(Golden, MatchesFileAndIsDeterministic) {
    const Case& c = GetParam();
    const pst::Message m = c.build();
    eml::StringSink first, second;
    ASSERT_TRUE(eml::writeMessage(m, first));
    ASSERT_TRUE(eml::writeMessage(m, second));
    EXPECT_EQ(first.text(), second.text());

    const fs::path dir = fs::path(TARNWICK_SOURCE_DIR) / "tests/eml/golden";
    const fs::path eml = dir / (std::string(c.name) + ".eml");
    const fs::path json = dir / (std::string(c.name) + ".expect.json");
    const char* update = std::getenv("TARNWICK_UPDATE_GOLDEN");
    // Rewriting happens before the comparison below, so an update run compares the fresh files
    // with what was just written. Only the exact value 1 triggers it; an empty variable or another
    // value leaves the files alone.
    if (update && std::string(update) == "1") {
        fs::create_directories(dir);
        writeFile(eml, first.text());
        writeFile(json, c.expect + "\n");
    }
    EXPECT_EQ(readFile(eml), first.text()) << "golden file " << eml;
    // This checks that the stored JSON is the same as the text in cases(), not that the mail
    // fulfils it. Editing an expectation therefore also needs an update run, so that check_eml.py
    // sees the new text.
    EXPECT_EQ(readFile(json), c.expect + "\n") << "expectation " << json;
}

INSTANTIATE_TEST_SUITE_P(Items, Golden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             std::string n = p.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so rtf-native is listed as rtf_native. The files
                             // on disk keep the hyphen.
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
