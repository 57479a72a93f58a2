// The parts of the IMAP upload that need no server: account addresses, secret files, the journal
// that makes a run started again send only what is missing, and the internal date's form.
#include "imap/account.h"
#include "imap/journal.h"
#include "imap/mailbox_writer.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    bool tls;
    const char* user;
    const char* host;
    unsigned port;
    std::vector<std::string> prefix;
};

TEST(AccountUrl, ParsesWhatUsersWriteAndRefusesTheRest) {
    const UrlCase cases[] = {
        {"imaps://joe@mail.example.com", true, true, "joe", "mail.example.com", 993, {}},
        {"imap://joe@mail.example.com:1143/Archive/2014", true, false, "joe", "mail.example.com", 1143, {"Archive", "2014"}},
        {"imaps://joe@example.com@imap.gmail.com/PST%20import", true, true, "joe@example.com", "imap.gmail.com", 993,
         {"PST import"}},
        {"imaps://joe%40example.com@[::1]:10993/", true, true, "joe@example.com", "::1", 10993, {}},
        {"imaps://joe:secret@host", false, true, "", "", 0, {}},
        {"imaps://host", false, true, "", "", 0, {}},
        {"imaps://joe@host:0", false, true, "", "", 0, {}},
        {"imaps://joe@host:99999", false, true, "", "", 0, {}},
        {"imaps://joe@host:12ab", false, true, "", "", 0, {}},
        {"imaps://jo%0d%0ae@host", false, true, "", "", 0, {}},
        {"imaps://joe@host/a%2", false, true, "", "", 0, {}},
        {"http://joe@host", false, true, "", "", 0, {}},
    };
    for (const UrlCase& c : cases) {
        const auto parsed = imap::ParseAccountUrl(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(parsed->implicitTls, c.tls) << c.url;
        EXPECT_EQ(parsed->user, c.user) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->prefix, c.prefix) << c.url;
        // What the summary shows reads back as the same account.
        const auto again = imap::ParseAccountUrl(parsed->Url());
        ASSERT_TRUE(again) << parsed->Url();
        EXPECT_EQ(again->Identity(), parsed->Identity());
        EXPECT_EQ(again->prefix, parsed->prefix);
    }
    EXPECT_TRUE(imap::IsLoopback("127.0.0.1"));
    EXPECT_TRUE(imap::IsLoopback("::1"));
    EXPECT_FALSE(imap::IsLoopback("10.0.0.1"));
}

class ImapFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-imap-parts-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ImapFilesTest, SecretFilesOthersMayReadAreRefused) {
    const fs::path file = dir_ / "secret";
    std::ofstream(file) << "pa55 word\r\nsecond line\n";
    struct Case {
        mode_t mode;
        bool ok;
    };
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}}) {
        ::chmod(file.c_str(), c.mode);
        const auto read = imap::ReadSecretFile(file.string());
        EXPECT_EQ(read.has_value(), c.ok) << std::oct << c.mode;
        if (read) {
            EXPECT_EQ(*read, "pa55 word");
        } else {
            EXPECT_EQ(read.error().find("pa55"), std::string::npos);
        }
    }
    EXPECT_FALSE(imap::ReadSecretFile((dir_ / "missing").string()));
    EXPECT_FALSE(imap::ReadSecretFile(dir_.string()));
}

TEST_F(ImapFilesTest, JournalKeepsWhatWasConfirmedForTheSameMailboxOnly) {
    {
        auto journal = imap::Journal::Open("joe\nhost\n993", "Archive/Inbox", 7);
        ASSERT_TRUE(journal);
        EXPECT_TRUE(journal->Fresh());
        journal->MarkPending("a.1");
        journal->MarkConfirmed("a.1", 10);
        journal->MarkPending("b.1");
    }
    const fs::path folder = imap::Journal::Folder();
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_all, fs::perms::none);
    {
        // A kill in the middle of a line leaves it torn: it is not read as a record.
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ofstream(entry.path(), std::ios::app) << "C b.1";
        }
        auto journal = imap::Journal::Open("joe\nhost\n993", "Archive/Inbox", 7);
        ASSERT_TRUE(journal);
        EXPECT_FALSE(journal->Fresh());
        EXPECT_TRUE(journal->Confirmed("a.1"));
        EXPECT_FALSE(journal->Confirmed("b.1"));
        EXPECT_TRUE(journal->Pending("b.1"));
        journal->MarkConfirmed("b.1", 11);
    }
    {
        auto journal = imap::Journal::Open("joe\nhost\n993", "Archive/Inbox", 7);
        ASSERT_TRUE(journal);
        EXPECT_TRUE(journal->Confirmed("b.1"));
        auto other = imap::Journal::Open("joe\nhost\n993", "Archive/Sent", 7);
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->Fresh());
        EXPECT_FALSE(other->Confirmed("a.1"));
    }
    // The mailbox made anew: what the journal knew is of another mailbox.
    auto renewed = imap::Journal::Open("joe\nhost\n993", "Archive/Inbox", 8);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->Fresh());
    EXPECT_FALSE(renewed->Confirmed("a.1"));
}

TEST(ImapDate, IsTheMomentInLocalTimeWithItsOffset) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    EXPECT_EQ(imap::ImapDate(1609491600), "01-Jan-2021 10:00:00 +0100");
    EXPECT_EQ(imap::ImapDate(1625133600), "01-Jul-2021 12:00:00 +0200");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    EXPECT_EQ(imap::ImapDate(315532800), "31-Dec-1979 20:30:00 -0330");
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

} // namespace
