// From PST files the writer makes to mbox files and Maildirs that independent readers open: every
// item once, with the bytes of its .eml file, "From " lines in bodies kept, flags and dates on the
// Maildir files; and, with --skip-duplicates, each message of overlapping stores once, across runs.
#include "container/outputs.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/cli/end_to_end.h"

#include <fstream>
#include <map>
#include <numeric>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint16_t kSearchKey = 0x300B;
constexpr uint16_t kLastVerbExecuted = 0x1081;
constexpr uint16_t kFlagStatus = 0x1090;

// The whole file at `path`.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(fs::file_size(path), '\0');
    in.read(text.data(), std::streamsize(text.size()));
    return text;
}

// The marks Mail(n) carries.
mailstore::ItemMarks MarksOf(int n) {
    return {.read = n % 2 == 0, .answered = n % 4 == 2, .forwarded = n % 4 == 3, .flagged = n % 5 == 1,
            .draft = n % 7 == 6};
}

// The flags Mail(n) carries, as Maildir writes them.
std::string FlagsOf(int n) {
    std::string flags;
    if (n % 7 == 6) {
        flags += 'D';
    }
    if (n % 5 == 1) {
        flags += 'F';
    }
    if (n % 4 == 3) {
        flags += 'P';
    }
    if (n % 4 == 2) {
        flags += 'R';
    }
    if (n % 2 == 0) {
        flags += 'S';
    }
    if (n % 4 == 3) {
        flags += 'a'; // $Forwarded, the first keyword of dovecot-keywords
    }
    return flags;
}

uint64_t DeliveryTime(int n) {
    return pstwrite::fileTime(2020, 1 + n % 12, 1 + n % 28, 10, n % 60);
}

// Message n is the same message whichever store holds it: the same search key (which copies of
// a message keep), and so the same bytes.
pst::Message Mail(int n) {
    pst::Message m;
    auto set = [&](uint16_t id, uint16_t type, pst::PropValue v) { m.props.set(pst::makeTag(id, type), std::move(v)); };
    set(pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Note"));
    set(pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Mail " + std::to_string(n)));
    set(pst::tag::Body, pst::PT_UNICODE,
        pst::PropValue::unicode("From the start of mail " + std::to_string(n) +
                                "\r\n>From a quoted line\r\n>>From two\r\nFrom\r\n\r\nFrom the last line"));
    set(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME, pst::PropValue::systime(DeliveryTime(n)));
    set(pst::tag::SenderName, pst::PT_UNICODE, pst::PropValue::unicode("Sender " + std::to_string(n)));
    set(pst::tag::SenderEmailAddress, pst::PT_UNICODE,
        pst::PropValue::unicode("sender" + std::to_string(n) + "@example.com"));
    set(pst::tag::SenderAddrType, pst::PT_UNICODE, pst::PropValue::unicode("SMTP"));
    if (n % 3 != 0) {
        set(pst::tag::InternetMessageId, pst::PT_UNICODE,
            pst::PropValue::unicode("<mail." + std::to_string(n) + "@example.com>"));
    }
    const std::string key = "search-key-" + std::to_string(n);
    m.props.set(pst::makeTag(kSearchKey, pst::PT_BINARY), pst::PropValue::binary(pst::Bytes(key.begin(), key.end())));
    set(pst::tag::MessageFlags, pst::PT_LONG,
        pst::PropValue::i32((n % 2 == 0 ? 0x1 : 0) | (n % 7 == 6 ? 0x8 : 0)));
    if (n % 4 == 2 || n % 4 == 3) {
        set(kLastVerbExecuted, pst::PT_LONG, pst::PropValue::i32(n % 4 == 2 ? 102 : 104));
    }
    if (n % 5 == 1 || n % 5 == 2) {
        set(kFlagStatus, pst::PT_LONG, pst::PropValue::i32(n % 5 == 1 ? 2 : 1)); // 1: complete
    }
    return m;
}

class FormatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tarnwick-formats-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // Converts into dir_/NAME; writes the summary to dir_/NAME.json.
    json Convert(const std::vector<std::string>& files, const std::string& name, std::vector<std::string> options,
                 int expectCode = 0) {
        const auto [code, doc] = e2e::Convert(files, dir_ / name, dir_ / "logs", options);
        EXPECT_EQ(code, expectCode) << name << ": " << doc.dump();
        std::ofstream(dir_ / (name + ".json")) << doc.dump();
        return doc;
    }
    bool Check(const std::string& format) {
        const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                    "/tests/container/check_mailboxes.py' --client '" + (dir_ / "eml.json").string() +
                                    "' '" + (dir_ / (format + ".json")).string() + "' " + format + " > '" +
                                    (dir_ / (format + ".check.txt")).string() + "' 2>&1";
        const bool passed = std::system(command.c_str()) == 0;
        std::ifstream in(dir_ / (format + ".check.txt"));
        for (std::string line; std::getline(in, line);) {
            std::cout << format << ": " << line << "\n";
        }
        return passed;
    }
    fs::path dir_;
};

// Messages in the output: .eml files, files in Maildir cur/ directories, separator lines of mbox files.
size_t MessagesIn(const fs::path& root, const std::string& format) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename().string().starts_with(".tarnwick")) {
            continue;
        }
        if (format == "eml") {
            n += e.path().extension() == ".eml" ? 1 : 0;
        } else if (format == "maildir") {
            n += e.path().parent_path().filename() == "cur" ? 1 : 0;
        } else if (e.path().filename() != "maildirfolder") {
            std::ifstream in(e.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                n += line.starts_with("From ") ? 1 : 0;
            }
        }
    }
    return n;
}

TEST_F(FormatsTest, EveryItemOnceWithItsEmlBytesReadBackByIndependentReaders) {
    pstwrite::StoreBuilder b("Mailbox");
    int n = 0;
    auto add = [&](uint32_t folder, int items) {
        for (int i = 0; i < items; ++i) {
            b.addMessage(folder, Mail(++n));
        }
    };
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    add(b.root(), 2);
    add(inbox, 14);
    add(b.addFolder(b.root(), "INBOX"), 1);
    add(b.addFolder(inbox, ".."), 2);
    add(b.addFolder(inbox, ".hidden"), 1);
    add(b.addFolder(b.root(), "Mr. Smith/Jones"), 2);
    add(b.addFolder(b.addFolder(b.addFolder(b.root(), "Empty"), "a.b"), "Inbox.sbd"), 3);
    const fs::path pst = dir_ / "mailbox.pst";
    ASSERT_TRUE(b.write(pst));

    const json eml = Convert({pst.string()}, "eml", {});
    const json mbox = Convert({pst.string()}, "mbox", {"--format", "mbox"});
    const json maildir = Convert({pst.string()}, "maildir", {"--format=maildir"});
    for (const json* doc : {&eml, &mbox, &maildir}) {
        EXPECT_EQ((*doc)["totals"]["saved"], n);
        EXPECT_EQ((*doc)["totals"]["duplicates"], 0);
    }
    EXPECT_TRUE(Check("mbox"));
    EXPECT_TRUE(Check("maildir"));

    // Thunderbird's layout, and Maildir++ with no name that hides itself or leaves its root.
    const fs::path mboxRoot = dir_ / "mbox" / "mailbox.pst";
    for (const char* file : {"Mailbox", "Mailbox.sbd/Inbox", "Mailbox.sbd/INBOX (2)", "Mailbox.sbd/Inbox.sbd/_",
                             "Mailbox.sbd/Inbox.sbd/_hidden", "Mailbox.sbd/Mr. Smith_Jones", "Mailbox.sbd/Empty",
                             "Mailbox.sbd/Empty.sbd/a.b", "Mailbox.sbd/Empty.sbd/a.b.sbd/Inbox.sbd_"}) {
        EXPECT_TRUE(fs::is_regular_file(mboxRoot / file)) << file;
    }
    const fs::path maildirRoot = dir_ / "maildir" / "mailbox.pst";
    for (const char* folder : {"", ".Mailbox", ".INBOX (2)", ".INBOX._", ".INBOX._hidden", ".Mr_ Smith_Jones", ".Empty",
                               ".Empty.a_b", ".Empty.a_b.Inbox_sbd_"}) {
        EXPECT_TRUE(fs::is_directory(maildirRoot / folder / "cur")) << folder;
    }
    {
        std::ifstream keywords(maildirRoot / "dovecot-keywords");
        std::string line;
        std::getline(keywords, line);
        EXPECT_EQ(line, "0 $Forwarded");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "mbox"), fs::directory_iterator()), 1)
        << "the working folder is left behind";

    // Flags and dates of the Inbox's files, in the order they were delivered.
    std::map<int, std::pair<std::string, fs::path>> delivered;
    const std::regex name(R"(\.M\d+P\d+Q(\d+)\.[^:]+:2,([A-Za-z]*)$)");
    for (const auto& e : fs::directory_iterator(maildirRoot / "cur")) {
        std::smatch m;
        const std::string file = e.path().filename().string();
        ASSERT_TRUE(std::regex_search(file, m, name)) << file;
        delivered[std::stoi(m[1])] = {m[2], e.path()};
    }
    ASSERT_EQ(delivered.size(), 14u);
    int item = 3; // the root's two come first
    for (const auto& [q, entry] : delivered) {
        EXPECT_EQ(entry.first, FlagsOf(item)) << "mail " << item;
        struct stat st {};
        ASSERT_EQ(::stat(entry.second.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_mtime), (DeliveryTime(item) - 116444736000000000ull) / 10000000) << "mail " << item;
        ++item;
    }

    // The same state before each message of the Inbox's mbox file, after its separator line.
    {
        const std::string text = FileText(mboxRoot / "Mailbox.sbd" / "Inbox");
        size_t at = 0;
        for (int mail = 3; mail <= 16; ++mail) {
            at = text.find("From sender" + std::to_string(mail) + "@example.com ", at);
            ASSERT_NE(at, std::string::npos) << "mail " << mail;
            at = text.find('\n', at) + 1;
            const std::string fields = container::MboxStatusFields(MarksOf(mail));
            EXPECT_EQ(text.substr(at, fields.size()), fields) << "mail " << mail;
        }
    }

    // The date filter leaves out the same items in every format.
    const std::vector<std::string> range{"--range", "2020-01-01..2020-06-30"};
    const json emlRange = Convert({pst.string()}, "eml-range", range);
    for (const char* format : {"mbox", "maildir"}) {
        std::vector<std::string> options = range;
        options.insert(options.end(), {"--format", format});
        const json doc = Convert({pst.string()}, std::string(format) + "-range", options);
        EXPECT_EQ(doc["totals"], emlRange["totals"]) << format;
        EXPECT_EQ(MessagesIn(dir_ / (std::string(format) + "-range"), format), emlRange["totals"]["saved"]);
    }
}

// The files of an output by their path, with their times; a Maildir file's unique name is kept
// from its count on (the moment and process before it differ from run to run).
std::map<std::string, std::pair<std::string, int64_t>> OutputFiles(const fs::path& root) {
    std::map<std::string, std::pair<std::string, int64_t>> files;
    const std::regex unique(R"(^\d+\.M\d+P\d+Q)");
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The record names files by their inodes: another run's is another.
        if (e.is_regular_file() && !e2e::IsRunRecord(e.path())) {
            struct stat st {};
            EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
            const std::string name = std::regex_replace(fs::relative(e.path(), root).string(), unique, "Q");
            const bool maildirFile = e.path().parent_path().filename() == "cur";
            files[maildirFile ? e.path().parent_path().lexically_relative(root).string() + "/" +
                                    std::regex_replace(e.path().filename().string(), unique, "Q")
                              : name] = {FileText(e.path()), maildirFile ? int64_t(st.st_mtime) : 0};
        }
    }
    return files;
}

// Workers compose ahead of the engine and take each message's digest, header fields and mboxrd
// form on the way; the engine's thread alone does it all itself. The outputs, and the digests
// in the index of messages, are the same byte for byte.
TEST_F(FormatsTest, WorkersComposingAheadGiveTheSameOutputAsTheEngineAlone) {
    pstwrite::StoreBuilder b("Mailbox");
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    const uint32_t sent = b.addFolder(b.root(), "Sent");
    for (int n = 1; n <= 40; ++n) {
        b.addMessage(n % 3 == 0 ? sent : inbox, Mail(n));
    }
    b.addMessage(sent, Mail(7)); // a duplicate, after its first copy
    b.addMessage(inbox, Mail(8));
    const fs::path pst = dir_ / "mailbox.pst";
    ASSERT_TRUE(b.write(pst));

    const std::vector<std::vector<std::string>> cases = {{"--format", "mbox"},
                                                         {"--format", "mbox", "--skip-duplicates"},
                                                         {"--format", "maildir"},
                                                         {"--format", "maildir", "--skip-duplicates"},
                                                         {"--skip-duplicates"}};
    int k = 0;
    for (const std::vector<std::string>& options : cases) {
        const std::string label = std::accumulate(options.begin(), options.end(), std::string());
        std::map<std::string, std::pair<std::string, int64_t>> alone;
        json aloneDoc;
        for (const char* threads : {"0", "3"}) {
            std::vector<std::string> withThreads = options;
            withThreads.insert(withThreads.end(), {"--threads", threads});
            const std::string name = "out" + std::to_string(k++);
            const json doc = Convert({pst.string()}, name, withThreads);
            EXPECT_EQ(doc["totals"]["saved"], label.find("skip") != std::string::npos ? 40 : 42) << label;
            const auto files = OutputFiles(dir_ / name);
            if (std::string(threads) == "0") {
                alone = files;
                aloneDoc = doc["totals"];
                continue;
            }
            EXPECT_EQ(doc["totals"], aloneDoc) << label;
            EXPECT_EQ(files.size(), alone.size()) << label;
            for (const auto& [path, file] : alone) {
                const auto it = files.find(path);
                ASSERT_NE(it, files.end()) << label << ": " << path;
                EXPECT_TRUE(it->second == file) << label << ": " << path << " differs";
            }
        }
    }
}

// The run log of a conversion (UTF-16LE, ASCII here) with what differs from run to run made
// alike: the start time, the output folder, a Maildir file's unique name up to its flags.
std::string LogText(const json& doc, const fs::path& out) {
    const std::string bytes = FileText(doc["log"].get<std::string>());
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text += bytes[i];
    }
    text = std::regex_replace(text, std::regex(R"(start for pst file at: [^\r]*)"), "start");
    text = std::regex_replace(text, std::regex(out.string()), "OUT");
    return std::regex_replace(text, std::regex(R"(\d+\.M\d+P\d+Q\d+\.[^:/]*:2,)"), "U:2,");
}

// The files of an output, each as its place (a Maildir file's unique name left out), its bytes
// and, in a Maildir, its time: a count of each.
std::map<std::tuple<std::string, std::string, int64_t>, int> FilesOf(const fs::path& root) {
    std::map<std::tuple<std::string, std::string, int64_t>, int> files;
    for (const auto& [path, file] : OutputFiles(root)) {
        files[{std::regex_replace(path, std::regex(R"(/Q\d+\.[^:/]*:2,)"), "/U:2,"), file.first, file.second}] += 1;
    }
    return files;
}

// Several files converted at once, each lane with an output of its own, give the files, the
// summary and the log of the files converted one after another.
TEST_F(FormatsTest, SeveralFilesAtOnceGiveWhatOneAfterAnotherGives) {
    std::vector<std::string> stores;
    for (int s = 0; s < 3; ++s) {
        pstwrite::StoreBuilder b("Mailbox");
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        const uint32_t sub = b.addFolder(inbox, "Sub");
        for (int n = 1; n <= 120 + 5 * s; ++n) {
            b.addMessage(n % 4 == 0 ? sub : inbox, Mail(n + 100 * s));
        }
        stores.push_back((dir_ / ("store" + std::to_string(s) + ".pst")).string());
        ASSERT_TRUE(b.write(stores.back()));
    }
    for (const std::string format : {"mbox", "maildir"}) {
        std::map<std::tuple<std::string, std::string, int64_t>, int> alone;
        json aloneFiles;
        std::string aloneLog;
        for (const char* threads : {"0", "3"}) {
            const std::string name = format + threads;
            const json doc = Convert(stores, name, {"--format", format, "--threads", threads});
            EXPECT_EQ(doc["totals"]["saved"], 120 + 125 + 130) << name;
            EXPECT_EQ(MessagesIn(dir_ / name, format), size_t(120 + 125 + 130)) << name;
            json files = doc["files"];
            for (json& file : files) {
                file["output_directory"] = fs::relative(file["output_directory"].get<std::string>(), dir_ / name);
                for (json& folder : file["folders"]) {
                    folder["directory"] = fs::relative(folder["directory"].get<std::string>(), dir_ / name);
                }
            }
            if (std::string(threads) == "0") {
                alone = FilesOf(dir_ / name);
                aloneFiles = files;
                aloneLog = LogText(doc, dir_ / name);
                continue;
            }
            EXPECT_EQ(files, aloneFiles) << name;
            EXPECT_TRUE(FilesOf(dir_ / name) == alone) << name << ": the files differ";
            EXPECT_EQ(LogText(doc, dir_ / name), aloneLog) << name;
        }
    }
}

class OverlapTest : public FormatsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OverlapTest, OverlappingStoresGiveEachMessageOnceInOneRunAndAcrossRuns) {
    const std::string format = GetParam();
    // A yearly archive and the next one overlap; the second also holds a copy in another folder.
    pstwrite::StoreBuilder a("Archive");
    const uint32_t inboxA = a.addFolder(a.root(), "Inbox");
    for (int n = 1; n <= 10; ++n) {
        a.addMessage(inboxA, Mail(n));
    }
    pstwrite::StoreBuilder b("Archive");
    const uint32_t inboxB = b.addFolder(b.root(), "Inbox");
    const uint32_t kept = b.addFolder(b.root(), "Kept");
    for (int n = 6; n <= 15; ++n) {
        b.addMessage(inboxB, Mail(n));
    }
    b.addMessage(kept, Mail(12));
    b.addMessage(kept, Mail(3));
    const fs::path first = dir_ / "2019.pst", second = dir_ / "2020.pst";
    ASSERT_TRUE(a.write(first));
    ASSERT_TRUE(b.write(second));

    const std::vector<std::string> options{"--format", format, "--skip-duplicates"};
    const json one = Convert({first.string(), second.string()}, "out", options);
    EXPECT_EQ(one["totals"]["saved"], 15);
    EXPECT_EQ(one["totals"]["duplicates"], 7);
    EXPECT_EQ(one["files"][1]["folders"][0]["path"], "Archive\\Inbox");
    EXPECT_EQ(one["files"][1]["folders"][0]["duplicates"], 5);
    EXPECT_EQ(one["files"][1]["folders"][1]["duplicates"], 2);
    EXPECT_EQ(MessagesIn(dir_ / "out", format), 15u);

    // A later run into the same folder finds them all there.
    const json again = Convert({second.string()}, "out", options);
    EXPECT_EQ(again["totals"]["saved"], 0);
    EXPECT_EQ(again["totals"]["duplicates"], 12);
    EXPECT_EQ(MessagesIn(dir_ / "out", format), 15u);

    // Without the option, every item is written.
    const json all = Convert({first.string(), second.string()}, "all", {"--format", format});
    EXPECT_EQ(all["totals"]["saved"], 22);
    EXPECT_EQ(MessagesIn(dir_ / "all", format), 22u);
}

INSTANTIATE_TEST_SUITE_P(Formats, OverlapTest, ::testing::Values("eml", "mbox", "maildir"));

} // namespace
