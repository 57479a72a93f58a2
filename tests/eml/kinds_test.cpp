// Item kinds with a form of their own, the whole way: written into a store by the project's PST
// writer, read back, converted, and then judged by programs that are not this writer: Python's
// email package and GMime (check_eml.py with an expectation per file), python3-icalendar and khal
// for meeting messages, openssl for S/MIME. A tool that is not installed skips its checks.
#include "eml/writer.h"
#include "items.h"
#include "pst/store.h"
#include "pstwrite/builder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using namespace emltest;
namespace fs = std::filesystem;

// Every stored time in these tests is an offset from this second. In the zone some tests set, CEST
// at UTC+2, it reads 12:22:33 +0200, which is the form the expected Date headers use.
constexpr int64_t kMay2014 = 1398939753; // Thu, 01 May 2014 10:22:33 UTC

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// A scratch folder of the test's own, removed afterwards.
class Scratch {
public:
    // The process id in the folder name keeps test programs that run at the same time apart, and a
    // folder left by an aborted run under the same id is emptied first. The path ends up between
    // single quotes in shell commands, so the name must contain no single quote.
    explicit Scratch(std::string_view name) {
        dir_ = fs::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Being a local object's destructor, this also runs when ASSERT or GTEST_SKIP leaves the test
    // early.
    ~Scratch() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// The message as the store gives it back after the project's writer has stored it.
pst::Message throughStore(const pst::Message& m, const fs::path& dir) {
    // The file name is fixed, so each call with the same folder writes its store to the same path.
    // Callers therefore use one message at a time and keep only what this function returns.
    const fs::path file = dir / "item.pst";
    {
        // The inner block ends the builder's life before the file is opened for reading.
        pstwrite::StoreBuilder b("Kinds");
        const uint32_t folder = b.addFolder(b.root(), "Inbox");
        b.addMessage(folder, m);
        EXPECT_TRUE(b.write(file));
    }
    auto store = pst::Store::open(file);
    EXPECT_TRUE(store) << store.error().describe();
    auto root = (*store)->rootFolder();
    auto folders = (*store)->subfolders(root->nid);
    // The builder added just one folder and one message, so the first subfolder is the Inbox and
    // its only item is the message that went in.
    auto items = (*store)->contents(folders->front().nid);
    EXPECT_EQ(items->size(), 1u);
    auto back = (*store)->message(items->front());
    EXPECT_TRUE(back) << back.error().describe();
    // The message keeps reading its attachments from the store, which must stay open.
    static std::vector<std::unique_ptr<pst::Store>> open;
    // Moving the unique_ptr leaves the store object itself where it is, so references to it hold
    // even when the vector grows. The vector is static and keeps the stores open until the program
    // ends.
    open.push_back(std::move(*store));
    return *back;
}

// Converts in memory. A failed conversion is recorded as a test failure but does not stop the
// test, and the text collected so far is still returned so that later messages can show it.
std::string convert(const pst::Message& m) {
    eml::StringSink sink;
    EXPECT_TRUE(eml::writeMessage(m, sink));
    return sink.text();
}

// Asks the shell whether it can find the program, without starting it. The shell's exit status is
// 0 only if the name was found.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The result is the raw status from std::system, not a plain exit code, so callers compare it with
// 0 and nothing else.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// check_eml.py over a folder of NAME.eml files with NAME.expect.json beside them.
void checkFolder(const fs::path& dir) {
    // One Python run judges the whole folder, so all .eml and .expect.json files have to be
    // written before this is called. The case names traced in the callers' loops no longer apply
    // here.
    const std::string cmd = std::string("python3 ") + TARNWICK_SOURCE_DIR +
                            "/tests/eml/check_eml.py --quiet '" + dir.string() + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
}

// The name is the stem of both files written for the case, so it must be unique within a test or a
// later case would overwrite an earlier one. The expectation is JSON text that goes to disk
// unchanged.
struct Case {
    const char* name;
    pst::Message message;
    std::string expect;
};

// ----- reports -----

pst::PropertyBag failedRecipient(std::string_view name, std::string_view address, std::string_view info) {
    // Starts from an ordinary recipient and adds the failure details. The time is one minute after
    // the base, 10:23:33 UTC, which the expectation for Bob shows as a Last-Attempt-Date of
    // 12:23:33 +0200.
    auto r = recipient(name, address, 1);
    str(r, 0x0C1B, info);
    i32(r, 0x0C04, 0); // transfer failed
    i32(r, 0x0C05, 0);
    time(r, 0x0032, ft(kMay2014 + 60));
    return r;
}

// Holds what the failure report and the delivery report have in common. It adds neither recipients
// nor a body, since the tests vary exactly those.
pst::Message report(std::string_view cls) {
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, cls);
    sender(p, "Mail Delivery System", "postmaster@example.org");
    str(p, pst::tag::Subject, "Undeliverable: Budget");
    time(p, pst::tag::MessageDeliveryTime, ft(kMay2014 + 120));
    str(p, 0x0049, "Budget");                 // original subject
    time(p, 0x004E, ft(kMay2014));            // original submit time
    str(p, 0x1046, "<budget-1@example.com>"); // original message id
    str(p, 0x6820, "mx.example.org");         // reporting MTA
    return m;
}

std::vector<Case> reportCases() {
    std::vector<Case> cases;
    auto ndr = report("REPORT.IPM.Note.NDR");
    str(ndr.props, pst::tag::Body, "Delivery has failed to these recipients.\r\n");
    str(ndr.props, pst::tag::ReceivedByName, "Alice");
    str(ndr.props, 0x0075, "SMTP");
    str(ndr.props, 0x0076, "alice@example.com");
    // Bob's status has to be taken out of the text: the part after the # gives Status 5.1.1, and
    // the rest, 550 5.1.1 User unknown, becomes the Diagnostic-Code.
    ndr.recipients.push_back(
        failedRecipient("Bob", "bob@example.org", "<mx.example.org #5.1.1 550 5.1.1 User unknown>"));
    // Carol covers the other path. Her text holds no code, so the status comes from the number
    // 422, written as 4.2.2, and the text itself is expected under X-Supplementary-Info instead of
    // Diagnostic-Code.
    auto carol = failedRecipient("Carol", "carol@example.net", "mailbox full");
    i32(carol, 0x0C20, 422);
    str(carol, 0x0C21, "mx.example.net");
    ndr.recipients.push_back(carol);
    // No original message is attached here, so the last part is expected to be
    // text/rfc822-headers, built from the original's subject, time and id kept on the report.
    cases.push_back({"ndr", ndr, R"({"subject": "Undeliverable: Budget", "to": ["alice@example.com"],
  "content_type": {"type": "multipart/report", "report-type": "delivery-status"},
  "text": "Delivery has failed to these recipients.\n",
  "report": {"type": "message/delivery-status", "fields": {"Reporting-MTA": "dns; mx.example.org"},
    "recipients": [
      {"Final-Recipient": "rfc822; bob@example.org", "Action": "failed", "Status": "5.1.1",
       "Diagnostic-Code": "smtp; 550 5.1.1 User unknown", "Last-Attempt-Date": "Thu, 01 May 2014 12:23:33 +0200"},
      {"Final-Recipient": "rfc822; carol@example.net", "Action": "failed", "Status": "4.2.2",
       "Remote-MTA": "dns; mx.example.net", "X-Supplementary-Info": "mailbox full"}]},
  "original": "text/rfc822-headers"})"});

    // A delivery report with no body of its own and the original message kept beside it.
    auto dr = report("REPORT.IPM.Note.DR");
    // Replaces the subject that report() set; the expectation would fail if the old one remained.
    str(dr.props, pst::tag::Subject, "Delivered: Budget");
    // This recipient carries no failure properties, and the message class alone has to lead to the
    // action delivered with status 2.0.0. No received-by address is stored either, so Bob is also
    // the expected To.
    dr.recipients.push_back(recipient("Bob", "bob@example.org", 1));
    pst::Message original;
    str(original.props, pst::tag::MessageClass, "IPM.Note");
    sender(original.props, "Alice", "alice@example.com");
    str(original.props, pst::tag::Subject, "Budget");
    str(original.props, pst::tag::Body, "The numbers.\r\n");
    time(original.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    original.recipients.push_back(recipient("Bob", "bob@example.org", 1));
    pst::Attachment att;
    // Method 5 marks the attachment as an embedded message, whose content comes from openEmbedded
    // rather than from stored bytes.
    i32(att.props, pst::tag::AttachMethod, 5);
    str(att.props, pst::tag::DisplayName, "Budget");
    // The lambda holds its own copy of the original and returns a fresh copy on each call, so the
    // case stays usable after this function has returned and the message can be opened more than
    // once.
    att.openEmbedded = [original]() -> pst::Result<pst::Message> { return original; };
    dr.attachments.push_back(att);
    // With no body stored, the readable text has to be composed by the converter, which is why
    // only fragments of it are checked.
    cases.push_back({"dr", dr, R"({"subject": "Delivered: Budget", "to": ["bob@example.org"],
  "content_type": {"type": "multipart/report", "report-type": "delivery-status"},
  "text_contains": ["was delivered to these recipients", "Bob <bob@example.org>"],
  "report": {"type": "message/delivery-status", "recipients": [
      {"Final-Recipient": "rfc822; bob@example.org", "Action": "delivered", "Status": "2.0.0"}]},
  "original": "message/rfc822"})"});

    // The two receipts differ only in message class. Both even have the subject Read: Budget, so
    // the disposition, displayed or deleted, can come from nothing but the class.
    for (auto [cls, name, disposition] : {std::tuple{"REPORT.IPM.Note.IPNRN", "read", "displayed"},
                                          std::tuple{"REPORT.IPM.Note.IPNNRN", "not-read", "deleted"}}) {
        pst::Message r;
        str(r.props, pst::tag::MessageClass, cls);
        // The sender of a receipt is the person who read or deleted the mail, so the expected
        // Final-Recipient is Bob, while the recipient table names Alice, to whom the receipt goes.
        sender(r.props, "Bob", "bob@example.org");
        str(r.props, pst::tag::Subject, std::string("Read: Budget"));
        time(r.props, pst::tag::ClientSubmitTime, ft(kMay2014 + 3600));
        str(r.props, 0x0049, "Budget");
        // Stored without angle brackets, unlike the id in report(). The expected
        // Original-Message-ID has them, so the converter must add them where they are absent.
        str(r.props, 0x1046, "budget-1@example.com");
        r.recipients.push_back(recipient("Alice", "alice@example.com", 1));
        cases.push_back({name, r,
                         std::string(R"({"subject": "Read: Budget", "from": ["bob@example.org"],
  "content_type": {"type": "multipart/report", "report-type": "disposition-notification"},
  "report": {"type": "message/disposition-notification", "fields": {"Final-Recipient": "rfc822; bob@example.org",
    "Original-Message-ID": "<budget-1@example.com>", "Disposition": "manual-action/MDN-sent-manually; )") +
                             disposition + R"("}}})"});
    }
    return cases;
}

TEST(EmlKinds, ReportsAreMultipartReports) {
    Scratch s("kinds-reports");
    // The expected dates are written with +0200, so the zone has to be fixed instead of taken from
    // the machine. The rule is spelled out in full and needs no zone database; 1 May falls in its
    // summer time. The setting stays in force for tests that run later in the same process.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    for (auto& c : reportCases()) {
        SCOPED_TRACE(c.name);
        const std::string eml = convert(throughStore(c.message, s.dir()));
        // The search covers the whole file, an attached original included, so a single base64 part
        // anywhere fails the case.
        EXPECT_EQ(eml.find("Content-Transfer-Encoding: base64"), std::string::npos) << eml;
        writeFile(s.dir() / (std::string(c.name) + ".eml"), eml);
        writeFile(s.dir() / (std::string(c.name) + ".expect.json"), c.expect);
    }
    checkFolder(s.dir());
}

// A report whose recipient table lost every address has no per-recipient fields to state: it
// stays an ordinary message rather than an invalid report.
TEST(EmlKinds, ReportWithoutRecipientsStaysMail) {
    auto ndr = report("REPORT.IPM.Note.NDR");
    str(ndr.props, pst::tag::Body, "Delivery has failed.\r\n");
    // Converted straight from memory: the outcome depends only on the empty recipient list, so
    // neither a store nor an outside program is needed.
    const std::string eml = convert(ndr);
    EXPECT_EQ(eml.find("multipart/report"), std::string::npos) << eml;
    EXPECT_NE(eml.find("Delivery has failed."), std::string::npos) << eml;
}

// ----- meeting messages -----

const std::vector<uint8_t> kGoid = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7, 0x10,
                                    0x1A, 0x82, 0xE0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};

// Writes each byte as two uppercase digits, high half first, so 0x82 becomes 82 and the 24 bytes
// become 48 digits. The tests expect exactly this text as the UID of every meeting message.
std::string goidHex() {
    std::string out;
    for (uint8_t b : kGoid) {
        static const char* hex = "0123456789ABCDEF";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A meeting message as Outlook keeps it: the meeting's times and global object id; the request
// goes from the organizer to the attendees, every answer from one attendee to the organizer.
pst::Message meeting(std::string_view cls, bool answer) {
    // The flag decides who sends and who receives. Subject, times and id are the same for requests
    // and answers, and that is what lets a calendar program match an answer to its meeting.
    pst::Message m;
    auto& p = m.props;
    str(p, pst::tag::MessageClass, cls);
    if (answer) {
        sender(p, "Bob", "bob@example.org");
        m.recipients.push_back(recipient("Alice", "alice@example.com", 1));
    } else {
        sender(p, "Alice", "alice@example.com");
        m.recipients.push_back(recipient("Bob", "bob@example.org", 1));
        // Carol is added with 2 where Bob has 1, yet the request is expected to list both as
        // attendees.
        m.recipients.push_back(recipient("Carol", "carol@example.net", 2));
    }
    str(p, pst::tag::Subject, "Planning");
    time(p, pst::tag::ClientSubmitTime, ft(kMay2014));
    // The meeting starts one day after the base and lasts an hour: 2 May 2014, 10:22:33 to
    // 11:22:33 UTC.
    named(p, pst::PSETID_Appointment, 0x820D, pst::PropValue::systime(ft(kMay2014 + 86400)));
    named(p, pst::PSETID_Appointment, 0x820E, pst::PropValue::systime(ft(kMay2014 + 86400 + 3600)));
    named(p, pst::PSETID_Appointment, 0x8201, pst::PropValue::i32(1));
    named(p, pst::PSETID_Common, 0x8503, pst::PropValue::boolean(true));
    // Both properties get the same bytes, so the expected UID does not depend on which of them is
    // read.
    named(p, pst::PSETID_Meeting, 0x0003, pst::PropValue::binary(kGoid));
    named(p, pst::PSETID_Meeting, 0x0023, pst::PropValue::binary(kGoid));
    return m;
}

std::vector<Case> meetingCases() {
    const std::string uid = goidHex();
    // The extra text lands inside the calendar object, after props is closed, so it must be empty
    // or begin with a comma to leave valid JSON.
    auto expect = [&](std::string method, std::string extra) {
        return R"({"subject": "Planning", "calendar": {"method": ")" + method + R"(", "props": {"UID": ")" +
               uid + R"("})" + extra + "}}";
    };
    // An answer is expected to name the organizer it goes to and a single attendee, the one who
    // answers, with the given PARTSTAT.
    auto answer = [&](std::string partstat) {
        return R"(, "organizer": "mailto:alice@example.com", "attendees": [{"address": "mailto:bob@example.org", "PARTSTAT": ")" +
               partstat + R"("}])";
    };
    std::vector<Case> cases;
    cases.push_back({"request", meeting("IPM.Schedule.Meeting.Request", false),
                     expect("REQUEST", R"(, "organizer": "mailto:alice@example.com", "attendees": [
      {"address": "mailto:bob@example.org", "PARTSTAT": "NEEDS-ACTION"},
      {"address": "mailto:carol@example.net", "PARTSTAT": "NEEDS-ACTION"}])")});
    cases.push_back(
        {"accepted", meeting("IPM.Schedule.Meeting.Resp.Pos", true), expect("REPLY", answer("ACCEPTED"))});
    cases.push_back(
        {"declined", meeting("IPM.Schedule.Meeting.Resp.Neg", true), expect("REPLY", answer("DECLINED"))});
    cases.push_back(
        {"tentative", meeting("IPM.Schedule.Meeting.Resp.Tent", true), expect("REPLY", answer("TENTATIVE"))});
    auto cancel = meeting("IPM.Schedule.Meeting.Canceled", false);
    // Written out in full because STATUS belongs inside props, where the expect helper leaves no
    // room for further entries.
    cases.push_back({"canceled", cancel, R"({"subject": "Planning", "calendar": {"method": "CANCEL",
  "props": {"UID": ")" + uid + R"(", "STATUS": "CANCELLED"}, "organizer": "mailto:alice@example.com"}})"});
    // Uses the same class as the tentative answer. The flag and the second pair of times must turn
    // REPLY into COUNTER, and DTSTART and DTEND must be the proposed times, two days after the
    // base and half an hour apart: 3 May, 10:22:33 to 10:52:33 UTC, not those of 2 May.
    auto counter = meeting("IPM.Schedule.Meeting.Resp.Tent", true);
    named(counter.props, pst::PSETID_Appointment, 0x8257, pst::PropValue::boolean(true));
    named(counter.props, pst::PSETID_Appointment, 0x8250, pst::PropValue::systime(ft(kMay2014 + 2 * 86400)));
    named(counter.props, pst::PSETID_Appointment, 0x8251,
          pst::PropValue::systime(ft(kMay2014 + 2 * 86400 + 1800)));
    cases.push_back({"counter", counter, R"({"subject": "Planning", "calendar": {"method": "COUNTER",
  "props": {"UID": ")" + uid + R"(", "DTSTART": "20140503T102233Z", "DTEND": "20140503T105233Z"},
  "organizer": "mailto:alice@example.com", "attendees": [{"address": "mailto:bob@example.org"}]}})"});
    return cases;
}

// The calendar object of a converted message, as the file holds it (quoted-printable undone).
std::string calendarText(const fs::path& emlFile) {
    // The Python code stands between double quotes for the shell, so it uses only single quotes
    // itself. Its output goes to a file named after the message, such as accepted.eml.ics, which
    // stays there for callers that need a path rather than the text.
    const std::string cmd =
        std::string("python3") +
        " -c \"import email,sys; from email import policy; m=email.message_from_binary_file("
        "open(sys.argv[1],'rb'), policy=policy.default); "
        "[sys.stdout.buffer.write(p.get_payload(decode=True)) for p in m.walk() "
        "if p.get_content_type()=='text/calendar']\" '" +
        emlFile.string() + "' > '" + emlFile.string() + ".ics'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return readFile(emlFile.string() + ".ics");
}

TEST(EmlKinds, MeetingAnswersAreRepliesToTheirRequest) {
    Scratch s("kinds-meetings");
    for (auto& c : meetingCases()) {
        SCOPED_TRACE(c.name);
        writeFile(s.dir() / (std::string(c.name) + ".eml"), convert(throughStore(c.message, s.dir())));
        writeFile(s.dir() / (std::string(c.name) + ".expect.json"), c.expect);
    }
    // Comes before the search for khal, because GTEST_SKIP leaves the test and these checks must
    // not depend on khal being installed.
    checkFolder(s.dir());
    // An answer must not set an alarm in the calendar of the organizer who receives it.
    const std::string reply = calendarText(s.dir() / "accepted.eml");
    EXPECT_EQ(reply.find("BEGIN:VALARM"), std::string::npos) << reply;
    // A calendar program files each answer with its meeting.
    if (!have("khal"))
        GTEST_SKIP() << "khal is not installed (scripts/install-deps)";
    const fs::path cal = s.dir() / "calendar";
    fs::create_directories(cal);
    // khal gets a configuration with one calendar in the scratch folder and fixed date formats, so
    // that its defaults and the machine's locale play no part.
    writeFile(s.dir() / "khal.conf", "[calendars]\n[[home]]\npath = " + cal.string() +
                                         "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                         "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                                         "longdatetimeformat = %Y-%m-%d %H:%M\n");
    // khal reads the zone by name; the POSIX rule other tests leave in TZ names none.
    const std::string khal = "env TZ=UTC HOME='" + s.dir().string() + "' XDG_DATA_HOME='" + s.dir().string() +
                             "' khal -c '" + (s.dir() / "khal.conf").string() + "' ";
    for (const char* name : {"request", "accepted", "counter"}) {
        // Called only for the .ics file it leaves behind; the returned text is not used.
        calendarText(s.dir() / (std::string(name) + ".eml"));
        const std::string ics = (s.dir() / (std::string(name) + ".eml.ics")).string();
        // The batch option keeps khal from asking questions, which would block an unattended run.
        EXPECT_EQ(run(khal + "import --batch -a home '" + ics + "' >/dev/null 2>&1"), 0) << name;
    }
    // Request and answers share one UID: khal keeps one event for them.
    size_t events = 0;
    // khal stores each event in an .ics file of its own, so counting the files counts the events.
    // Three separate events here would mean that the messages did not share their UID.
    for (const auto& e : fs::directory_iterator(cal))
        events += e.path().extension() == ".ics";
    EXPECT_EQ(events, 1u);
}

// ----- other kinds -----

std::vector<Case> otherCases() {
    std::vector<Case> cases;
    pst::Message note;
    str(note.props, pst::tag::MessageClass, "IPM.StickyNote");
    str(note.props, pst::tag::Subject, "Call the plumber");
    str(note.props, pst::tag::Body, "Call the plumber\r\nabout the leak\r\n");
    // The only time the note has, so the expected Date header must come from it.
    time(note.props, pst::tag::LastModificationTime, ft(kMay2014));
    // The stored colour number 1 has to appear in the text as Colour: green.
    named(note.props, pst::PSETID_Note, 0x8B00, pst::PropValue::i32(1));
    cases.push_back({"sticky-note", note, R"({"subject": "Call the plumber",
  "headers": {"X-MAPI-Message-Class": "IPM.StickyNote", "Date": "Thu, 01 May 2014 12:22:33 +0200"},
  "text_contains": ["about the leak", "Colour: green"]})"});

    // A note whose title the client did not keep: its first line is the subject.
    pst::Message untitled = note;
    untitled.props.erase(pst::tag::Subject);
    // The body begins with an empty line and an indented one. The expected subject Buy milk shows
    // that blank lines are passed over and the spaces around the title dropped.
    str(untitled.props, pst::tag::Body, "\r\n  Buy milk\r\nand bread\r\n");
    cases.push_back(
        {"untitled-note", untitled, R"({"subject": "Buy milk", "text_contains": ["and bread"]})"});

    pst::Message journal;
    str(journal.props, pst::tag::MessageClass, "IPM.Activity");
    sender(journal.props, "Alice", "alice@example.com");
    str(journal.props, pst::tag::Subject, "Call with Bob");
    str(journal.props, pst::tag::Body, "Discussed the budget.\r\n");
    time(journal.props, pst::tag::LastModificationTime, ft(kMay2014));
    namedStr(journal.props, pst::PSETID_Log, 0x8700, "Phone call");
    // Start and end lie 60 and 30 minutes before the base, which agrees with the duration of 30
    // stored below. The expected DTSTART is thus 09:22:33 UTC.
    named(journal.props, pst::PSETID_Log, 0x8706, pst::PropValue::systime(ft(kMay2014 - 3600)));
    named(journal.props, pst::PSETID_Log, 0x8708, pst::PropValue::systime(ft(kMay2014 - 1800)));
    named(journal.props, pst::PSETID_Log, 0x8707, pst::PropValue::i32(30));
    // The doubled backslash in DESCRIPTION is JSON for one backslash followed by n, the way
    // iCalendar writes a line break inside a value. It comes from the line end that closes the
    // body.
    cases.push_back({"journal", journal, R"({"subject": "Call with Bob", "from": ["alice@example.com"],
  "headers": {"X-MAPI-Message-Class": "IPM.Activity"},
  "text_contains": ["Entry type: Phone call", "Discussed the budget."],
  "calendar": {"method": "PUBLISH", "component": "VJOURNAL",
    "props": {"SUMMARY": "Call with Bob", "DTSTART": "20140501T092233Z", "DESCRIPTION": "Discussed the budget.\\n"}}})"});

    for (auto [cls, name] : {std::pair{"IPM.Post", "post"}, std::pair{"IPM.SkypeTeams.Message", "teams-chat"},
                             std::pair{"IPM.Note.Microsoft.Conversation", "conversation"}}) {
        pst::Message m;
        str(m.props, pst::tag::MessageClass, cls);
        // Chat items name their sender only in the sender group and keep their text as HTML.
        str(m.props, pst::tag::SenderName, "Bob");
        str(m.props, pst::tag::SenderAddrType, "SMTP");
        str(m.props, pst::tag::SenderEmailAddress, "bob@example.org");
        str(m.props, pst::tag::Subject, "Lunch?");
        time(m.props, pst::tag::MessageDeliveryTime, ft(kMay2014));
        // No plain text body is stored, so the expected text part has to be derived from this
        // HTML, while the HTML itself must be kept as well.
        bin(m.props, pst::tag::Html, "<html><body><p>Lunch at noon?</p></body></html>");
        cases.push_back({name, m,
                         std::string(R"({"subject": "Lunch?", "from": ["bob@example.org"],
  "headers": {"X-MAPI-Message-Class": ")") +
                             cls + R"(", "Date": "Thu, 01 May 2014 12:22:33 +0200"},
  "text_contains": ["Lunch at noon?"], "html_contains": ["<p>Lunch at noon?</p>"]})"});
    }
    return cases;
}

TEST(EmlKinds, OtherKindsKeepSenderTimeTextAndClass) {
    Scratch s("kinds-other");
    // Set here again so that the +0200 dates also hold when this test runs alone.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    for (auto& c : otherCases()) {
        SCOPED_TRACE(c.name);
        writeFile(s.dir() / (std::string(c.name) + ".eml"), convert(throughStore(c.message, s.dir())));
        writeFile(s.dir() / (std::string(c.name) + ".expect.json"), c.expect);
    }
    checkFolder(s.dir());
}

// ----- S/MIME -----

pst::Message smimeItem(std::string_view cls, std::string_view fileName, std::string_view mimeTag,
                       std::string bytes) {
    // The item has a single attachment and no body. That shape matters: with a second attachment
    // the converter is expected to fall back to an ordinary multipart message.
    pst::Message m;
    str(m.props, pst::tag::MessageClass, cls);
    sender(m.props, "Alice", "alice@example.com");
    str(m.props, pst::tag::Subject, "Secret plans");
    time(m.props, pst::tag::ClientSubmitTime, ft(kMay2014));
    m.recipients.push_back(recipient("Bob", "bob@example.org", 1));
    m.attachments.push_back(fileAttachment(fileName, std::move(bytes), mimeTag));
    return m;
}

// Items made at test time by openssl with a throwaway key: after conversion the clear-signed and
// the opaque-signed message verify, the encrypted one decrypts, each to the content signed.
TEST(EmlKinds, SmimeItemsVerifyAndDecrypt) {
    if (!have("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps)";
    Scratch s("kinds-smime");
    const std::string d = s.dir().string() + "/";
    // The certificate is self-signed and its key has no passphrase, so one pair serves as signer,
    // recipient and trusted root, and openssl never prompts. Without it no later step can work,
    // hence ASSERT.
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                  "'/CN=Alice/emailAddress=alice@example.com' "
                  "-keyout '" +
                  d + "key.pem' -out '" + d + "cert.pem' >/dev/null 2>&1"),
              0);
    // A complete MIME entity with its own header and CRLF line ends, because that is what gets
    // signed or encrypted. The end of the test compares it byte for byte.
    const std::string content =
        "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\nMeet at the old mill at nine.\r\n";
    writeFile(d + "content.txt", content);
    const std::string signer = " -signer '" + d + "cert.pem' -inkey '" + d + "key.pem'";
    const std::string recipient = " -recip '" + d + "cert.pem'";

    // The item is left empty in the table below and filled by the first loop, once openssl has
    // made its bytes. A null smimeType also selects how the item is stored and what is expected of
    // it.
    struct SmimeCase {
        const char* name;
        std::string make;      // openssl cms arguments that make the stored bytes from content.txt
        const char* smimeType; // nullptr: clear-signed
        bool encrypted;
        pst::Message item = {};
    };
    // The first case lets openssl write a multipart/signed text; the others ask for bare DER.
    // There, -binary keeps openssl from translating line ends, so the content comes back
    // unchanged.
    std::vector<SmimeCase> cases = {
        {"clear-signed", "-sign -crlfeol" + signer, nullptr, false},
        {"opaque-signed", "-sign -nodetach -binary -outform DER" + signer, "signed-data", false},
        // Streamed: BER with indefinite lengths, as some clients write it.
        {"opaque-signed-ber", "-sign -nodetach -binary -stream -outform DER" + signer, "signed-data", false},
        {"enveloped", "-encrypt -aes256 -binary -outform DER" + recipient, "enveloped-data", true},
        {"auth-enveloped", "-encrypt -aes-256-gcm -binary -outform DER" + recipient, "authEnveloped-data",
         true},
    };
    for (auto& c : cases) {
        const std::string made = d + c.name + ".stored";
        ASSERT_EQ(run("openssl cms " + c.make + " -in '" + d + "content.txt' -out '" + made + "'"), 0)
            << c.make;
        std::string bytes = readFile(made);
        if (!c.smimeType) {
            // Stored with CRLF throughout, as mail clients keep a signed entity.
            std::string crlf;
            for (char ch : bytes) {
                // Adds a CR only before an LF that lacks one, so existing CRLF pairs are not
                // doubled.
                if (ch == '\n' && !crlf.ends_with('\r'))
                    crlf += '\r';
                crlf += ch;
            }
            // Here the attachment holds the entire multipart/signed entity, content and signature
            // together, not just the signature.
            c.item = smimeItem("IPM.Note.SMIME.MultipartSigned", "SMIME.txt", "multipart/signed", crlf);
        } else {
            // No smime-type stored: it is read from the CMS content type.
            c.item = smimeItem("IPM.Note.SMIME", "smime.p7m", "application/pkcs7-mime", bytes);
        }
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string eml = convert(throughStore(c.item, s.dir()));
        const std::string file = d + c.name + ".eml";
        writeFile(file, eml);
        if (c.smimeType) {
            // The whole header line is compared, with parameter order and line end, because the
            // smime-type was not stored and must have been worked out from the data.
            EXPECT_NE(eml.find(std::string("Content-Type: application/pkcs7-mime; smime-type=") +
                               c.smimeType + "; name=\"smime.p7m\"\r\n"),
                      std::string::npos)
                << eml;
            writeFile(d + c.name + ".expect.json",
                      R"({"subject": "Secret plans", "from": ["alice@example.com"],
  "content_type": {"type": "application/pkcs7-mime", "smime-type": ")" +
                          std::string(c.smimeType) + R"("}})");
        } else {
            writeFile(d + c.name + ".expect.json",
                      R"({"subject": "Secret plans", "from": ["alice@example.com"],
  "content_type": {"type": "multipart/signed", "protocol": "application/pkcs7-signature"}})");
        }
        const std::string out = d + c.name + ".out";
        // openssl reads the converted file as it is, mail headers included. The self-signed
        // certificate acts as its own authority, and -purpose any lifts the demand that it be
        // issued for mail signing.
        const std::string cmd =
            std::string(c.encrypted
                            ? "openssl cms -decrypt -recip '" + d + "cert.pem' -inkey '" + d + "key.pem'"
                            : "openssl cms -verify -purpose any -CAfile '" + d + "cert.pem'") +
            " -in '" + file + "' -out '" + out + "' 2>/dev/null";
        EXPECT_EQ(run(cmd), 0) << cmd << "\n" << eml;
        // A successful exit is not enough: what openssl recovers must also equal the content that
        // went in.
        EXPECT_EQ(readFile(out), content);
    }
    checkFolder(s.dir());
}

// An S/MIME item holding more than its smime.p7m keeps the ordinary rendering: nothing beside
// the signed or encrypted data is dropped to make it the body.
TEST(EmlKinds, SmimeItemWithMoreAttachmentsKeepsThemAll) {
    // Four bytes are enough here, since the test looks only at how the attachments are laid out
    // and never opens the data.
    auto m = smimeItem("IPM.Note.SMIME", "smime.p7m", "application/pkcs7-mime",
                       std::string("\x30\x80\x06\x09", 4));
    m.attachments.push_back(fileAttachment("notes.txt", "kept\r\n", "text/plain"));
    const std::string eml = convert(m);
    EXPECT_NE(eml.find("Content-Type: multipart/mixed"), std::string::npos) << eml;
    EXPECT_NE(eml.find("filename=\"smime.p7m\""), std::string::npos) << eml;
    EXPECT_NE(eml.find("filename=\"notes.txt\""), std::string::npos) << eml;
}

} // namespace
