// The pieces of the mailbox outputs that need no store: the mboxrd form, the separator line, the
// header fields read off a file, the names the folders get, the index of messages, and what a run
// killed while writing mbox files under temporary names leaves to the next.
#include "container/duplicate_index.h"
#include "container/folder_names.h"
#include "container/mboxrd.h"
#include "container/message_buffer.h"
#include "container/message_file.h"
#include "container/outputs.h"
#include "mailstore/output_file.h"
#include "beneath/output_root.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace container;

namespace {

std::string Encode(std::string_view message, size_t pieceSize) {
    MboxrdEncoder encoder;
    std::string out;
    for (size_t at = 0; at < message.size(); at += pieceSize) {
        encoder.Feed(message.substr(at, pieceSize), out);
    }
    encoder.Finish(out);
    return out;
}

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-container-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

} // namespace

TEST(Mboxrd, QuotesFromLinesAndEndsLinesInLfWhereverThePiecesBreak) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"A: b\r\n\r\nbody\r\n", "A: b\n\nbody\n\n"},
        {"\r\nFrom here\r\n", "\n>From here\n\n"},
        {"\r\n>From here\r\n>>From there\r\n", "\n>>From here\n>>>From there\n\n"},
        {"\r\nFrom\r\nFrom:x\r\nFro\r\n From \r\n", "\nFrom\nFrom:x\nFro\n From \n\n"},
        {"\r\n>>Fr>om \r\nFrom  \r\n", "\n>>Fr>om \n>From  \n\n"},
        {"\r\nlone\rCR\r\nno end", "\nlone\rCR\nno end\n\n"},
        {"\r\nends in CR\r", "\nends in CR\r\n\n"},
        {"\r\nFrom", "\nFrom\n\n"},
        {"\r\n>\r\n", "\n>\n\n"},
        {"", "\n"},
    };
    for (const Case& c : cases) {
        for (size_t piece = 1; piece <= c.in.size() + 1; ++piece) {
            EXPECT_EQ(Encode(c.in, piece), c.out) << "input " << c.in << ", pieces of " << piece;
        }
    }
}

TEST(Mboxrd, SeparatorLineHasAnAddressAndAnAsctimeDate) {
    EXPECT_EQ(SeparatorLine("a@b.example", filter::LocalDateTime(2026, 12, 7, 8, 2, 7)),
              "From a@b.example Mon Dec  7 08:02:07 2026\n");
    EXPECT_EQ(SeparatorLine("", filter::LocalDateTime()), "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(SeparatorLine("two words", filter::LocalDateTime(2020, 2, 29)),
              "From MAILER-DAEMON Sat Feb 29 00:00:00 2020\n");

    struct Case {
        std::string_view from, sender;
    };
    const Case cases[] = {
        {"Jonas Weber <jonas@example.com>", "jonas@example.com"},
        {"\"a <b>\" <real@example.com>", "real@example.com"},
        {"jonas@example.com", "jonas@example.com"},
        {"undisclosed-sender: ;", ""},
        {"Name <not an address>", ""},
        {"=?utf-8?q?J=C3=B6rg?= <j\x01@example.com>", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnvelopeSender(c.from), c.sender) << c.from;
    }
}

// A message composed into the buffer in pieces of any size, held in memory or spilled into an
// unnamed file past its bound: the fields of its top header, folded or split across pieces, the
// digest of every byte, and the same bytes given back.
TEST(MessageBuffer, KeepsTheBytesTheHeaderFieldsAndTheDigestWhereverItIsHeld) {
    TempDir dir;
    // A header longer than one piece, so the blank line and the fields span pieces.
    const std::string header = "X-Long: " + std::string(300000, 'x') + "\r\nFrom: A\r\n <a@example.com>\r\n"
                               "message-id:\r\n\t<id@example.com> \r\n\r\n";
    const std::string message = header + "From: body@example.com\r\nMessage-ID: <no>\r\n" + std::string(200000, 'b');
    std::string expected;
    {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, message.size(), reinterpret_cast<const uint8_t*>(message.data()));
        expected = HexDigest(ctx);
    }
    for (const size_t bound : {size_t(16) << 20, size_t(100000)}) {
        MessageBuffer buffer(dir.path, bound);
        for (const size_t step : {size_t(1) << 20, size_t(65536), size_t(4099), size_t(7)}) {
            const std::string label = "bound " + std::to_string(bound) + ", pieces of " + std::to_string(step);
            for (const bool digest : {true, false}) {
                buffer.Reset(digest);
                for (size_t at = 0; at < message.size(); at += step) {
                    ASSERT_TRUE(buffer.write(std::string_view(message).substr(at, step))) << label;
                }
                EXPECT_EQ(buffer.size(), message.size()) << label;
                const MessageFacts facts = buffer.Facts();
                EXPECT_EQ(facts.from, "A <a@example.com>") << label;
                EXPECT_EQ(facts.messageId, "<id@example.com>") << label;
                EXPECT_EQ(facts.digest, digest ? expected : "") << label;
                std::string back;
                ASSERT_TRUE(buffer.ForEach([&](std::string_view piece) {
                    back.append(piece);
                    return true;
                })) << label;
                EXPECT_TRUE(back == message) << label;
            }
        }
    }
    // Nothing is left in the output folder by a spilled message.
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_EQ(HeaderValue("Subject: s\n\nFrom: x\n", "From"), "");
}

TEST(FolderNames, NoFolderNameLeavesTheOutputOrHidesItself) {
    TempDir dir;
    const std::string base = dir.path.string() + "/";
    const std::string utf8Base = base + "utf8/";
    fs::create_directory(utf8Base);
    MboxTree mbox;
    MaildirTree maildir;
    MaildirTree utf8(MaildirTree::Names::Utf8);
    struct Case {
        std::string display;
        std::string mboxFile;   // below base
        std::string maildirDir; // below base: the store's Inbox is the Maildir's INBOX
        std::string utf8Dir;    // below utf8Base
    };
    const Case cases[] = {
        {"Store", "Store", ".Store/", ".Store/"},
        {"Store\\Inbox", "Store.sbd/Inbox", "", ""},
        {"Store\\inbox", "Store.sbd/inbox (2)", ".inbox (2)/", ".inbox (2)/"},
        {"Store\\Inbox\\..", "Store.sbd/Inbox.sbd/_", ".INBOX._/", ".INBOX._/"},
        {"Store\\Inbox\\.hidden", "Store.sbd/Inbox.sbd/_hidden", ".INBOX._hidden/", ".INBOX._hidden/"},
        {"Store\\Inbox\\.hidden\\Inbox", "Store.sbd/Inbox.sbd/_hidden.sbd/Inbox", ".INBOX._hidden.Inbox/",
         ".INBOX._hidden.Inbox/"},
        {"Store\\Mr. Smith", "Store.sbd/Mr. Smith", ".Mr_ Smith/", ".Mr_ Smith/"},
        {"Store\\a/b", "Store.sbd/a_b", ".a_b/", ".a_b/"},
        {"Store\\Inbox.sbd", "Store.sbd/Inbox.sbd_", ".Inbox_sbd_/", ".Inbox_sbd_/"},
        {"Store\\x.msf", "Store.sbd/x.msf_", ".x_msf_/", ".x_msf_/"},
        {"Store\\~home", "Store.sbd/_home", "._home/", "._home/"},
        {"Store\\R&D", "Store.sbd/R&D", ".R&-D/", ".R&D/"},
        {"Store\\Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "Store.sbd/Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
         ".Caf&AOk- &ZeVnLA-/", ".Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/"},
        {"Store\\Store", "Store.sbd/Store", ".Store (2)/", ".Store (2)/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mbox.FolderFile(base, c.display), base + c.mboxFile) << c.display;
        EXPECT_EQ(maildir.FolderDirectory(base, c.display), base + c.maildirDir) << c.display;
        EXPECT_EQ(utf8.FolderDirectory(utf8Base, c.display), utf8Base + c.utf8Dir) << c.display;
    }
    // Every level above a folder is shown as a folder: a file and its .sbd; a Maildir each.
    EXPECT_TRUE(fs::is_regular_file(base + "Store.sbd/Inbox"));
    EXPECT_TRUE(fs::is_directory(base + "Store.sbd/Inbox.sbd"));
    for (const char* sub : {"cur", "new", "tmp"}) {
        EXPECT_TRUE(fs::is_directory(base + sub));
        EXPECT_TRUE(fs::is_directory(base + ".INBOX._/" + sub));
    }
    EXPECT_TRUE(fs::exists(base + ".INBOX._/maildirfolder"));
    EXPECT_FALSE(fs::exists(base + "maildirfolder")) << "the INBOX is the Maildir's top";
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().lexically_normal().string().rfind(dir.path.string(), 0), 0u);
    }

    // A name longer than a file name may be is cut; a deep Maildir++ name that cannot grow any
    // more starts again at the top.
    const std::string longName(400, 'n');
    const std::string file = mbox.FolderFile(base, "Store\\" + longName);
    EXPECT_LE(fs::path(file).filename().string().size() + 4, 255u);
    std::string display = "Store";
    std::string last;
    for (int i = 0; i < 5; ++i) {
        display += "\\" + std::string(100, char('a' + i));
        last = maildir.FolderDirectory(base, display);
        ASSERT_FALSE(last.empty()) << display;
        EXPECT_LE(fs::path(last).parent_path().filename().string().size(), 255u);
    }
    // Names outside ASCII are cut before their encoded form, longer than the name, passes the limit.
    std::string wide;
    for (int i = 0; i < 120; ++i) {
        wide += "\xe6\x97\xa5";
    }
    const std::string encoded = maildir.FolderDirectory(base, "Store\\" + wide);
    ASSERT_FALSE(encoded.empty());
    EXPECT_LE(fs::path(encoded).parent_path().filename().string().size(), 255u);
    EXPECT_TRUE(fs::is_directory(encoded + "cur"));
}

TEST(FolderNames, ModifiedUtf7) {
    const std::pair<std::string, std::string> cases[] = {
        {"Inbox", "Inbox"},
        {"R&D", "R&-D"},
        {"&&", "&-&-"},
        {"Caf\xc3\xa9", "Caf&AOk-"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"}, // RFC 3501's example
        {"\xf0\x9f\x98\x80 ok", "&2D3eAA- ok"},
        {"\xc3", "&AMM-"}, // a byte that starts no character stands for itself
    };
    for (const auto& [utf8, utf7] : cases) {
        EXPECT_EQ(ImapUtf7(utf8), utf7) << utf8;
    }
}

TEST(MailboxState, StatusFieldsAndDates) {
    struct Case {
        mailstore::ItemMarks marks;
        std::string fields;
    };
    const Case cases[] = {
        {{}, "Status: O\nX-Mozilla-Status: 0000\nX-Mozilla-Status2: 00000000\n"},
        {{.read = true}, "Status: RO\nX-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n"},
        {{.read = true, .answered = true, .forwarded = true, .flagged = true, .draft = true},
         "Status: RO\nX-Status: AFT\nX-Keywords: $Forwarded\nX-Mozilla-Status: 1007\nX-Mozilla-Status2: 00000000\n"},
        {{.forwarded = true}, "Status: O\nX-Keywords: $Forwarded\nX-Mozilla-Status: 1000\nX-Mozilla-Status2: 00000000\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MboxStatusFields(c.marks), c.fields);
    }
    // An item without a date is given the stated one, never 30 December 1899.
    const filter::LocalDateTime undated = filter::LocalDateTime::FromUnixSeconds(kUndatedTime);
    for (const double none : {0.0, std::nan(""), -1e9}) {
        EXPECT_EQ(ContainerDate(none), undated) << none;
    }
    EXPECT_EQ(ContainerDate(45000.5), filter::LocalDateTime::FromOleDate(45000.5));
}

TEST(DuplicateIndex, KeepsWhatWasRecordedAndPassesOverALineCutShort) {
    TempDir dir;
    const std::string a = DuplicateIndex::Key(std::string(64, 'a'), "<a@x>");
    const std::string b = DuplicateIndex::Key(std::string(64, 'b'), "");
    EXPECT_EQ(b, std::string(64, 'b') + " -");
    {
        auto index = DuplicateIndex::Open(dir.path);
        ASSERT_TRUE(index) << index.error();
        EXPECT_FALSE(index->Seen(a));
        index->Add(a);
        index->Add(b);
        EXPECT_TRUE(index->Seen(a));
        index->Forget(b);
        ASSERT_TRUE(index->Record({a}));
    }
    // A run killed in the middle of a line.
    {
        std::ofstream(dir.path / std::string(kIndexFileName), std::ios::app) << std::string(64, 'c') << " <c";
    }
    {
        auto index = DuplicateIndex::Open(dir.path);
        ASSERT_TRUE(index);
        EXPECT_TRUE(index->Seen(a));
        EXPECT_FALSE(index->Seen(b));
        EXPECT_FALSE(index->Seen(std::string(64, 'c') + " <c"));
        ASSERT_TRUE(index->Record({b}));
    }
    auto index = DuplicateIndex::Open(dir.path);
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->Seen(a));
    EXPECT_TRUE(index->Seen(b));
    // A name held by a folder is refused, not read.
    fs::create_directory(dir.path / "sub");
    fs::create_directory(dir.path / "sub" / std::string(kIndexFileName));
    EXPECT_FALSE(DuplicateIndex::Open(dir.path / "sub"));
}

TEST(MaildirNames, FlagsInAsciiOrder) {
    EXPECT_EQ(MaildirCurName("u", {}), "u:2,");
    EXPECT_EQ(MaildirCurName("u", {.read = true, .answered = true, .forwarded = true, .flagged = true,
                                   .draft = true}),
              "u:2,DFPRSa");
    EXPECT_EQ(MaildirCurName("u", {.read = true, .forwarded = true}), "u:2,PSa");
    EXPECT_EQ(MaildirCurName("u", {.read = true, .answered = true}), "u:2,RS");
    EXPECT_EQ(ParseFormat("mbox"), Format::Mbox);
    EXPECT_EQ(ParseFormat("MBOX"), std::nullopt);
}

namespace {

// An item whose file is a small message of its own.
class Note final : public mailstore::Item {
public:
    explicit Note(int n) : n_(n) {}
    mailstore::Result<std::string> Text() override { return std::string("IPM.Note"); }
    mailstore::Result<double> Date() override { return 45000.5; }
    mailstore::Result<void> SaveAsFile(const fs::path& path, int) override {
        std::ofstream(path, std::ios::binary) << Bytes();
        return {};
    }
    mailstore::Result<void> WriteMessage(eml::Sink& sink) override {
        if (auto written = sink.write(Bytes()); !written) {
            return std::unexpected(mailstore::Failure{written.error().message});
        }
        return {};
    }

private:
    std::string Bytes() const {
        return "From: a@example.com\r\nMessage-ID: <note." + std::to_string(n_) + "@example.com>\r\n\r\nNote " +
               std::to_string(n_) + "\r\n";
    }
    int n_;
};

std::vector<std::string> Ours(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".tarnwick") && name != kIndexFileName) {
            names.push_back(fs::relative(e.path(), root).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Where mbox files are written under temporary names (a file system without unnamed files), a run
// killed in the middle of a folder leaves its folder's file (and no working folder: messages are
// composed in memory); while it lives, another run does not take it, and once it is dead, the next
// run into the output folder does, as it takes what a killed run writing .eml files leaves.
TEST(MboxNamed, AKilledRunsFolderFileGoesWithTheNextRun) {
    TempDir out;
    const fs::path tree = out.path / "x.pst";
    const OutputOptions options{.format = Format::Mbox, .skipDuplicates = true, .unnamedFiles = false};
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fs::create_directories(tree);
        const mailstore::OutputClaim claim(tree);
        auto output = MakeOutput(out.path, options);
        bool ok = output && !(*output)->BeginFolder(tree.string() + "/", "Mailbox\\Inbox", {}).empty();
        for (int n = 1; ok && n <= 2; ++n) {
            Note note(n);
            ok = !(*output)->Save(note, "", 45000.5).failed;
        }
        const char c = ok ? '1' : '0';
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        char g;
        [[maybe_unused]] auto r = ::read(go[0], &g, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char ok = '0';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    const std::vector<std::string> writing = Ours(out.path);
    // The folder's file and the mark of the run's tree.
    ASSERT_EQ(writing.size(), 2u) << ::testing::PrintToString(writing);
    {
        const fs::path beside = out.path / "0x.pst";
        fs::create_directories(beside);
        const beneath::OutputRootScope scope(out.path);
        const mailstore::OutputClaim claim(beside);
        auto output = MakeOutput(out.path, options);
        ASSERT_TRUE(output);
        std::vector<std::string> both = Ours(out.path);
        std::erase_if(both, [&](const std::string& n) {
            return std::find(writing.begin(), writing.end(), n) == writing.end();
        });
        EXPECT_EQ(both, writing) << "the run is alive";
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(go[1]);
    {
        // A run holds its output folder for all it does there, sweeps included.
        const beneath::OutputRootScope scope(out.path);
        const mailstore::OutputClaim claim(out.path / "1x.pst");
        auto output = MakeOutput(out.path, options);
        ASSERT_TRUE(output);
        const std::vector<std::string> left = Ours(out.path);
        EXPECT_EQ(left, std::vector<std::string>{}) << "nothing of the killed run, nor staged by this one";
    }
    EXPECT_EQ(Ours(out.path), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tree / "Mailbox.sbd" / "Inbox"));
    EXPECT_TRUE(fs::is_directory(tree / "Mailbox.sbd"));
}
