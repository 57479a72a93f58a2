// `tarnwick convert -o imaps://...` into a real Dovecot (tests/imap/check_imap.py starts it with a
// throwaway CA): a store with hostile and non-ASCII folder names, empty folders, an undated item and
// every state of mail, fetched back and compared with the .eml and Maildir output of the same store;
// a larger store killed mid-run, cut off mid-append and stopped by a full quota; duplicates skipped
// against what a mailbox already holds, with and without Message-ID.
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/check_script.h"
#include "tests/cli/end_to_end.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kLastVerbExecuted = 0x1081;
constexpr uint16_t kFlagStatus = 0x1090;

void Set(pst::Message& m, uint16_t id, uint16_t type, pst::PropValue v) {
    m.props.set(pst::makeTag(id, type), std::move(v));
}

// Mail n: read, answered, forwarded, flagged and draft in turn; dated unless `dated` is false.
pst::Message Mail(int n, bool dated = true, size_t bodySize = 0) {
    pst::Message m;
    Set(m, pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Note"));
    Set(m, pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Mail " + std::to_string(n)));
    std::string body = "Mail " + std::to_string(n) + "\r\n";
    while (body.size() < bodySize) {
        body += "Line of text for the upload, number " + std::to_string(body.size()) + ".\r\n";
    }
    Set(m, pst::tag::Body, pst::PT_UNICODE, pst::PropValue::unicode(body));
    if (dated) {
        Set(m, pst::tag::MessageDeliveryTime, pst::PT_SYSTIME,
            pst::PropValue::systime(pstwrite::fileTime(2021, 1 + n % 12, 1 + n % 28, 9, n % 60)));
    }
    Set(m, pst::tag::SenderName, pst::PT_UNICODE, pst::PropValue::unicode("Sender " + std::to_string(n)));
    Set(m, pst::tag::SenderEmailAddress, pst::PT_UNICODE,
        pst::PropValue::unicode("sender" + std::to_string(n) + "@example.com"));
    Set(m, pst::tag::SenderAddrType, pst::PT_UNICODE, pst::PropValue::unicode("SMTP"));
    Set(m, pst::tag::InternetMessageId, pst::PT_UNICODE,
        pst::PropValue::unicode("<upload." + std::to_string(n) + "@example.com>"));
    Set(m, pst::tag::MessageFlags, pst::PT_LONG, pst::PropValue::i32((n % 2 == 0 ? 0x1 : 0) | (n % 7 == 6 ? 0x8 : 0)));
    if (n % 4 == 2 || n % 4 == 3) {
        Set(m, kLastVerbExecuted, pst::PT_LONG, pst::PropValue::i32(n % 4 == 2 ? 102 : 104));
    }
    if (n % 5 == 1) {
        Set(m, kFlagStatus, pst::PT_LONG, pst::PropValue::i32(2));
    }
    return m;
}

class ImapUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-imap-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }
    fs::path dir_;
};

TEST_F(ImapUploadTest, EveryItemArrivesOnceWithItsStateAndDateWhateverBreaks) {
    pstwrite::StoreBuilder b("Mailbox");
    int n = 0;
    auto add = [&](uint32_t folder, int items) {
        for (int i = 0; i < items; ++i) {
            b.addMessage(folder, Mail(++n));
        }
        return folder;
    };
    add(b.root(), 1);
    const uint32_t inbox = add(b.addFolder(b.root(), "Inbox"), 8);
    b.addMessage(inbox, Mail(++n, false));
    add(b.addFolder(inbox, "Customers"), 2);
    add(b.addFolder(b.root(), "INBOX"), 1); // the same name, letter case aside
    add(b.addFolder(b.root(), "R&D"), 2);
    add(b.addFolder(b.root(), "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), 1);
    add(b.addFolder(b.root(), "~home"), 1);
    add(b.addFolder(b.root(), "a.b"), 1);
    add(b.addFolder(b.root(), "Mr. Smith/Jones"), 1);
    add(b.addFolder(b.root(), "\"quoted\" \\ back*%"), 1);
    add(b.addFolder(b.root(), "\xf0\x9f\x98\x80 Emoji"), 1);
    b.addFolder(b.addFolder(b.root(), "Empty"), "Empty too");
    const fs::path store = dir_ / "mailbox.pst";
    ASSERT_TRUE(b.write(store));

    pstwrite::StoreBuilder big("Big");
    const uint32_t bigInbox = big.addFolder(big.root(), "Inbox");
    constexpr int kBig = 400;
    for (int i = 1; i <= kBig; ++i) {
        big.addMessage(bigInbox, Mail(1000 + i, true, 6000));
    }
    const fs::path bigStore = dir_ / "big.pst";
    ASSERT_TRUE(big.write(bigStore));

    // Duplicates skipped against a mailbox that already holds some of these (the check script
    // puts them there as another client would): with and without Message-ID, and two without one
    // whose messages are the same size but not the same bytes (Mail 21 and Mail 22).
    pstwrite::StoreBuilder dups("Dups");
    const uint32_t dupsInbox = dups.addFolder(dups.root(), "Inbox");
    for (const int id : {1, 2, 21, 22, 3, 4}) {
        pst::Message m = Mail(id);
        if (id == 21 || id == 22 || id == 3) {
            // Items without an id of their own get one made up; what their transport headers
            // leave blank stays blank.
            m.props.erase(pst::tag::InternetMessageId);
            const std::string k = std::to_string(id);
            Set(m, pst::tag::TransportMessageHeaders, pst::PT_UNICODE,
                pst::PropValue::unicode("From: Sender " + k + " <sender" + k + "@example.com>\r\nSubject: Mail " + k +
                                        "\r\nDate: Fri, 1 Jan 2021 09:00:00 +0000\r\nMessage-ID:\r\n\r\n"));
        }
        dups.addMessage(dupsInbox, std::move(m));
    }
    const fs::path dupsStore = dir_ / "dups.pst";
    ASSERT_TRUE(dups.write(dupsStore));
    {
        const auto [code, doc] = e2e::Convert({dupsStore.string()}, dir_ / "dups", dir_ / "logs");
        ASSERT_EQ(code, 0) << doc.dump();
        std::ofstream(dir_ / "dups.json") << doc.dump();
    }

    for (const std::string format : {"eml", "maildir"}) {
        const auto [code, doc] = e2e::Convert({store.string()}, dir_ / format, dir_ / "logs", {"--format", format});
        ASSERT_EQ(code, 0) << doc.dump();
        std::ofstream(dir_ / (format + ".json")) << doc.dump();
    }
    std::ofstream(dir_ / "expected.json") << R"({"empty": ["Empty", "Empty/Empty too"], "big": )" << kBig << "}";

    const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) + "/tests/imap/check_imap.py' '" +
                                TARNWICK_BIN + "' '" + dir_.string() + "' '" + store.string() + "' '" +
                                bigStore.string() + "' '" + dupsStore.string() + "'";
    const int status = checks::RunScript(command, dir_ / "check.txt");
    if (status == 77) {
        GTEST_SKIP() << "Dovecot or openssl is not installed";
    }
    EXPECT_EQ(status, 0);
}

} // namespace

namespace {

TEST(ImapConnections, OutsideOneToSixteenIsAUsageError) {
    for (const std::string value : {"0", "17", "four", "", "4x"}) {
        const std::string command = std::string(TARNWICK_BIN) + " convert -o imaps://tester@127.0.0.1:1/X --connections '" +
                                    value + "' nowhere.pst 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string said;
        char buffer[512];
        while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            said.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << value;
        EXPECT_EQ(said, "tarnwick convert: --connections takes a number from 1 to 16\nTry 'tarnwick convert --help'.\n")
            << value;
    }
}

} // namespace
