// The Maildir and mbox output as real mail programs read it (tests/container/check_mail_programs.py:
// Dovecot over IMAP, doveadm import, mu, khard; mutt and notmuch through check_mailboxes.py): a
// store whose folders carry the names IMAP servers treat specially, names outside ASCII, empty
// folders, an undated item, read, answered, forwarded, flagged and draft mail, contacts and a
// distribution list. The corpus variant skips itself without the corpus.
#include "container/outputs.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/check_script.h"
#include "tests/cli/end_to_end.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Property ids given here as plain numbers; Mail() passes them to Set() with PT_LONG, as it does
// the ids from pst::tag.
constexpr uint16_t kLastVerbExecuted = 0x1081;
constexpr uint16_t kFlagStatus = 0x1090;

// The whole file at `path`.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The string gets its full size first and is filled by one read. For a path that does not
    // exist file_size throws, so a missing output fails the test instead of reading as empty text.
    std::string text(fs::file_size(path), '\0');
    in.read(text.data(), std::streamsize(text.size()));
    return text;
}

// The type goes into the tag while the value carries its own, so a caller must name the type that
// fits the PropValue it passes.
void Set(pst::Message& m, uint16_t id, uint16_t type, pst::PropValue v) {
    m.props.set(pst::makeTag(id, type), std::move(v));
}

// Mail n: read, answered, forwarded, flagged and draft in turn; dated unless `dated` is false.
pst::Message Mail(int n, bool dated = true) {
    pst::Message m;
    Set(m, pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Note"));
    Set(m, pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Mail " + std::to_string(n)));
    // The body has one line that starts with "From " and one that is already quoted as ">From ".
    // Those are the two cases mbox quoting must keep apart when a reader undoes it.
    Set(m, pst::tag::Body, pst::PT_UNICODE,
        pst::PropValue::unicode("Mail " + std::to_string(n) + "\r\nFrom here on\r\n>From a quote\r\n"));
    if (dated) {
        // The remainders keep each date valid: the day stays within 1 to 28, which every month
        // has. Mail 12 gets month 1, day 13, 09:12.
        Set(m, pst::tag::MessageDeliveryTime, pst::PT_SYSTIME,
            pst::PropValue::systime(pstwrite::fileTime(2021, 1 + n % 12, 1 + n % 28, 9, n % 60)));
    }
    Set(m, pst::tag::SenderName, pst::PT_UNICODE, pst::PropValue::unicode("Sender " + std::to_string(n)));
    Set(m, pst::tag::SenderEmailAddress, pst::PT_UNICODE,
        pst::PropValue::unicode("sender" + std::to_string(n) + "@example.com"));
    Set(m, pst::tag::SenderAddrType, pst::PT_UNICODE, pst::PropValue::unicode("SMTP"));
    Set(m, pst::tag::InternetMessageId, pst::PT_UNICODE,
        pst::PropValue::unicode("<programs." + std::to_string(n) + "@example.com>"));
    // The states follow from different remainders, so they also meet in one mail. Mail 6 is even
    // (0x1), has remainder 6 by 7 (0x8), 2 by 4 (verb 102) and 1 by 5 (flagged), so it carries all
    // four; mail 13 gets 0x8 alone.
    Set(m, pst::tag::MessageFlags, pst::PT_LONG, pst::PropValue::i32((n % 2 == 0 ? 0x1 : 0) | (n % 7 == 6 ? 0x8 : 0)));
    // Of every four mails in a row one gets 102, one gets 104 and two get no verb at all: mail 2
    // is answered, mail 3 forwarded, mails 4 and 5 neither.
    if (n % 4 == 2 || n % 4 == 3) {
        Set(m, kLastVerbExecuted, pst::PT_LONG, pst::PropValue::i32(n % 4 == 2 ? 102 : 104));
    }
    if (n % 5 == 1) {
        Set(m, kFlagStatus, pst::PT_LONG, pst::PropValue::i32(2));
    }
    return m;
}

// Builds the one-off entry id of a list member who has no contact of their own: 24 bytes of
// header, then name, address type and address as UTF-16LE strings, each closed by a two-byte zero.
// "SMTP" thus takes ten bytes.
std::string OneOff(std::string_view name, std::string_view address) {
    std::string e(4, '\0');
    // The explicit lengths here and below are needed because the literals contain zero bytes;
    // without them the string would end at the first one.
    e += std::string("\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02", 16);
    e += std::string("\x00\x00\x00\x80", 4); // version 0, flags: Unicode
    for (std::string_view s : {name, std::string_view("SMTP"), address}) {
        auto u = pst::utf8ToUtf16le(s);
        e.append(u.begin(), u.end());
        e.append(2, '\0');
    }
    return e;
}

// An empty `given` makes a contact without a name: its subject is the address, and the three name
// properties are left out, not set to empty text.
pst::Message Contact(const std::string& given, const std::string& surname, const std::string& address) {
    pst::Message c;
    Set(c, pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Contact"));
    // Outlook gives a contact its file-as name as subject.
    Set(c, pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode(given.empty() ? address : given + " " + surname));
    if (!given.empty()) {
        Set(c, pst::tag::DisplayName, pst::PT_UNICODE, pst::PropValue::unicode(given + " " + surname));
        Set(c, pst::tag::GivenName, pst::PT_UNICODE, pst::PropValue::unicode(given));
        Set(c, pst::tag::Surname, pst::PT_UNICODE, pst::PropValue::unicode(surname));
    }
    // The key depends on the address alone, so contacts with different addresses get different
    // keys and a rebuilt store gets the same ones.
    const std::string key = "contact-" + address;
    Set(c, pst::tag::SearchKey, pst::PT_BINARY, pst::PropValue::binary(pst::Bytes(key.begin(), key.end())));
    // These two are named properties, found by property set and id, so they go through setNamed()
    // and not through Set(), which needs a fixed tag.
    c.props.setNamed(pst::NamedProp{pst::PSETID_Address, pst::lid::Email1EmailAddress},
                     pst::PropValue::unicode(address));
    c.props.setNamed(pst::NamedProp{pst::PSETID_Address, pst::lid::Email1AddressType},
                     pst::PropValue::unicode("SMTP"));
    return c;
}

pst::Message DistList() {
    pst::Message m;
    Set(m, pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.DistList"));
    Set(m, pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Team"));
    m.props.setNamed(pst::NamedProp{pst::PSETID_Address, pst::lid::DistributionListName},
                     pst::PropValue::unicode("Team"));
    std::vector<pst::Bytes> members;
    // The second name holds a UTF-8 letter outside ASCII, so a member's name is also tested
    // through the UTF-16 conversion in OneOff().
    for (auto [n, a] : {std::pair{"Bob Builder", "bob@example.com"}, std::pair{"Zo\xc3\xab", "zoe@example.com"}}) {
        const std::string e = OneOff(n, a);
        members.emplace_back(e.begin(), e.end());
    }
    m.props.setNamed(pst::NamedProp{pst::PSETID_Address, pst::lid::DistributionListOneOffMembers},
                     pst::PropValue::multi(pst::PT_BINARY, members));
    return m;
}

// Holds one scratch folder per test. ConvertAll() has to run before Check() and Clients(), since
// both hand the summaries it writes to the scripts.
class MailProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run side by side apart; the folder is emptied
        // first in case an earlier process had the same id.
        dir_ = fs::temp_directory_path() /
               ("tarnwick-programs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // After a failure the outputs and summaries stay on disk to be looked at. A skipped test
        // has not failed, so its folder goes.
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }
    // Converts `files` into every format; the summaries go to dir_/FORMAT.json.
    void ConvertAll(const std::vector<std::string>& files) {
        // "eml-again" is a second .eml run into a folder of its own, so the script gets two
        // separate .eml conversions of the same files. The name serves as output folder and
        // summary name; only the --format argument is mapped back.
        for (const std::string format : {"eml", "maildir", "maildir-utf8", "mbox", "eml-again"}) {
            const std::string as = format == "eml-again" ? "eml" : format;
            const auto [code, doc] = e2e::Convert(files, dir_ / format, dir_ / "logs", {"--format", as});
            EXPECT_EQ(code, 0) << format << ": " << doc.dump();
            std::ofstream(dir_ / (format + ".json")) << doc.dump();
        }
    }
    // 0 passed, 77 Dovecot missing, else failed; prints what the script says.
    int Check() {
        const fs::path work = dir_ / "work";
        fs::create_directories(work);
        // The script takes the summaries by position, so their order in the command matters. Each
        // begins with a space and is quoted for the shell.
        auto summary = [&](const char* name) { return " '" + (dir_ / name).string() + ".json'"; };
        const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                    "/tests/container/check_mail_programs.py' '" + work.string() + "'" +
                                    summary("eml") + summary("maildir") + summary("maildir-utf8") + summary("mbox") +
                                    summary("eml-again");
        const int status = checks::RunScript(command, dir_ / "check.txt");
        fs::remove_all(work);
        return status;
    }
    // Hands over the .eml summary first and then that of `format`. Both Maildir variants are
    // passed as "maildir"; only the summary's name tells them apart.
    bool Clients(const std::string& format) {
        const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                    "/tests/container/check_mailboxes.py' --client '" + (dir_ / "eml.json").string() +
                                    "' '" + (dir_ / (format + ".json")).string() + "' " +
                                    (format == "mbox" ? "mbox" : "maildir");
        return std::system(command.c_str()) == 0;
    }
    fs::path dir_;
};

TEST_F(MailProgramsTest, EveryItemReachesDovecotMuMuttNotmuchAndKhardWithItsStateAndDate) {
    pstwrite::StoreBuilder b("Mailbox");
    int n = 0;
    // Numbers run on through all folders in the order of the calls, and the folder is returned so
    // that creating and filling it fit in one expression. Adding mails before the undated one
    // shifts its number, which the checks below spell out as 10.
    auto add = [&](uint32_t folder, int items) {
        for (int i = 0; i < items; ++i) {
            b.addMessage(folder, Mail(++n));
        }
        return folder;
    };
    add(b.root(), 1);
    const uint32_t inbox = add(b.addFolder(b.root(), "Inbox"), 8);
    // This is mail 10: one in the root, eight in Inbox, then this one.
    b.addMessage(inbox, Mail(++n, false)); // no date at all
    const uint32_t customers = add(b.addFolder(inbox, "Customers"), 2);
    add(b.addFolder(customers, "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), 1);
    // Differs from "Inbox" in case only, and IMAP treats the name INBOX without regard to case, so
    // the two must not run together.
    add(b.addFolder(b.root(), "INBOX"), 1);
    // "&" starts an encoded stretch in IMAP's modified UTF-7, so it needs escaping itself.
    add(b.addFolder(b.root(), "R&D"), 2);
    add(b.addFolder(b.root(), "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), 1);
    add(b.addFolder(b.root(), "~home"), 1);
    // The dot separates levels in Maildir++ folder names, so a dot within a name must not turn
    // into a subfolder; the next name adds a slash, which no file name can hold.
    add(b.addFolder(b.root(), "a.b"), 1);
    add(b.addFolder(b.root(), "Mr. Smith/Jones"), 1);
    // A character beyond the 16-bit range, which takes a surrogate pair in UTF-16.
    add(b.addFolder(b.root(), "\xf0\x9f\x98\x80 Emoji"), 1);
    add(b.addFolder(b.root(), "Sent Items"), 3);
    b.addFolder(b.addFolder(b.root(), "Empty"), "Empty too");
    const uint32_t contacts = b.addFolder(b.root(), "Contacts", "IPF.Contact");
    b.addMessage(contacts, Contact("Ada", "Lovelace", "ada@example.com"));
    b.addMessage(contacts, Contact("", "", "noname@example.com"));
    b.addMessage(contacts, DistList());
    const fs::path pst = dir_ / "mailbox.pst";
    ASSERT_TRUE(b.write(pst));
    ConvertAll({pst.string()});

    // Empty folders arrive in both mailbox formats, not in the .eml tree.
    EXPECT_TRUE(fs::is_directory(dir_ / "maildir" / "mailbox.pst" / ".Empty" / "cur"));
    // Maildir folders lie side by side with their levels joined by dots, while mbox nests them in
    // .sbd folders beside the parent's file.
    EXPECT_TRUE(fs::is_directory(dir_ / "maildir" / "mailbox.pst" / ".Empty.Empty too" / "cur"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "mbox" / "mailbox.pst" / "Mailbox.sbd" / "Empty"));
    EXPECT_EQ(fs::file_size(dir_ / "mbox" / "mailbox.pst" / "Mailbox.sbd" / "Empty.sbd" / "Empty too"), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "eml" / "mailbox.pst" / "Mailbox" / "Empty"));
    // The undated item: the stated date in both, never the conversion's time or 1899.
    bool undated = false;
    // Inbox is looked for in the Maildir's own cur/, not in a subfolder named after it.
    for (const auto& e : fs::directory_iterator(dir_ / "maildir" / "mailbox.pst" / "cur")) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        const std::string text = FileText(e.path());
        if (text.find("Subject: Mail 10\r\n") != std::string::npos) {
            undated = true;
            EXPECT_EQ(st.st_mtime, container::kUndatedTime);
        }
    }
    // Without this the loop would also pass when no file held mail 10.
    EXPECT_TRUE(undated);
    {
        const std::string text = FileText(dir_ / "mbox" / "mailbox.pst" / "Mailbox.sbd" / "Inbox");
        // A separator line ends with its year, hence the newline in the search text.
        EXPECT_EQ(text.find(" 1899\n"), std::string::npos);
        EXPECT_NE(text.find("From sender10@example.com " +
                            filter::LocalDateTime::FromUnixSeconds(container::kUndatedTime).Format("%a %b %e %H:%M:%S %Y") +
                            "\n"),
                  std::string::npos);
    }

    const int checked = Check();
    // The file checks above have already counted by now; the skip leaves out only the mail
    // programs, including the Clients() calls.
    if (checked == 77) {
        GTEST_SKIP() << "Dovecot is not installed";
    }
    EXPECT_EQ(checked, 0);
    EXPECT_TRUE(Clients("mbox"));
    EXPECT_TRUE(Clients("maildir-utf8"));
}

TEST_F(MailProgramsTest, CorpusReachesTheSamePrograms) {
    const std::vector<std::string> files = e2e::CorpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << TARNWICK_CORPUS_DIR;
    }
    ConvertAll(files);
    // Real stores have no known content to compare with here, so the test rests on the
    // conversions' exit codes and the script's verdict.
    const int checked = Check();
    if (checked == 77) {
        GTEST_SKIP() << "Dovecot is not installed";
    }
    EXPECT_EQ(checked, 0);
}

} // namespace
