// From PST files the writer makes to checked .eml files: every item of every folder becomes one
// .eml file in its folder's directory, in every variant the writer can make.
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "mailstore/pst_session.h"
#include "pstwrite/samples.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything in the message follows from n, so the same n gives the same mail in whichever store
// it is put, and two runs can be compared. For n = 3 the subject is "Mail 3", the time is day 4 of
// month 4 at 10:03, and the attachment holds "attachment 3".
pst::Message Mail(int n) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                pst::PropValue::unicode("Mail " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE),
                pst::PropValue::unicode("Body of mail " + std::to_string(n)));
    // The remainders keep the date valid as n grows: the month stays within 1 to 12 and the day
    // stops at 28, which February has too. n = 13 gives month 2, day 14, 10:13.
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2020, 1 + n % 12, 1 + n % 28, 10, n % 60)));
    // One mail in three carries an attachment, so three mails numbered in a row are enough to have
    // both kinds.
    if (n % 3 == 0) {
        pst::Attachment a;
        a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
        a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE),
                    pst::PropValue::unicode("note.txt"));
        const std::string text = "attachment " + std::to_string(n);
        a.dataSize = text.size();
        // The text is captured by value because the message outlives this function; a reference to
        // the local would dangle. Each call builds a new stream from that copy, so opening the
        // attachment again gives the same bytes, as many as dataSize states.
        a.openData = [text]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return pst::memoryStream(pst::Bytes(text.begin(), text.end()));
        };
        m.attachments.push_back(std::move(a));
    }
    return m;
}

struct Variant {
    pst::Format format;
    pst::Encryption encryption;
};

class EndToEndTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // The process id and the two enum values go into the name, so variants that run at the
        // same time in separate processes, or one after another in one process, do not share a
        // directory.
        dir_ = fs::temp_directory_path() /
               ("tarnwick-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(int(GetParam().format)) +
                std::to_string(int(GetParam().encryption)));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The store and the expected count per folder path are built side by side by `add`; the run's
// summary must then give the same map. The paths are spelled as FilesPerFolder returns them, with
// a backslash between folder names.
TEST_P(EndToEndTest, EveryItemBecomesOneCheckedEmlInItsFoldersDirectory) {
    pstwrite::StoreBuilder b(
        "Mailbox", pstwrite::Options{.format = GetParam().format, .encryption = GetParam().encryption});
    // Folder names a file system refuses, twins, a backslash, and some depth.
    std::map<std::string, size_t> expected;
    int n = 0;
    // The counter n is shared by all the folders, so no two mails in the store have the same
    // subject, and its final value, 18, is the total the summary must report. Adding to the map
    // entry rather than setting it lets folders of the same name share a key: the two named Inbox
    // come to 5 + 2 = 7.
    auto add = [&](uint32_t folder, const std::string& path, int items) {
        for (int i = 0; i < items; ++i) {
            b.addMessage(folder, Mail(++n));
        }
        expected[path] += size_t(items);
    };
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    // Items directly in the root are expected under the empty path.
    add(b.root(), "", 1);
    add(inbox, "Inbox", 5);
    add(b.addFolder(b.root(), "Inbox"), "Inbox", 2);
    add(b.addFolder(b.root(), "INBOX"), "INBOX", 1);
    add(b.addFolder(inbox, "What? <now>"), "Inbox\\What? <now>", 3);
    add(b.addFolder(inbox, ".."), "Inbox\\..", 1);
    add(b.addFolder(b.root(), "CON"), "CON", 1);
    // The backslash inside this name is expected as %5C, since a bare one would read as the step
    // from a folder to its subfolder.
    add(b.addFolder(b.root(), "a\\b"), "a%5Cb", 2);
    uint32_t deep = inbox;
    std::string deepPath = "Inbox";
    // Builds a chain from L0 to L11 below the first Inbox. Only the deepest folder gets items, so
    // the eleven above it are left out of the expected map.
    for (int level = 0; level < 12; ++level) {
        deep = b.addFolder(deep, "L" + std::to_string(level));
        deepPath += "\\L" + std::to_string(level);
    }
    add(deep, deepPath, 2);
    add(b.addFolder(b.root(), "Empty"), "Empty", 0);
    const fs::path file = dir_ / "box.pst";
    ASSERT_TRUE(b.write(file));

    const auto [code, doc] = e2e::Convert({file.string()}, dir_ / "out", dir_);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(doc["files"].size(), 1u);
    EXPECT_EQ(doc["totals"]["saved"], n);
    std::map<std::string, size_t> got = e2e::FilesPerFolder(doc["files"][0]);
    // The maps are compared whole, so the zero that `add` entered for Empty has to go: a folder
    // without files is expected to have no entry in the result.
    std::erase_if(expected, [](const auto& e) { return e.second == 0; });
    // The store tells the twin Inbox apart as "Inbox (2)".
    got["Inbox"] += got["Inbox (2)"];
    // Reading the twin's count with [] creates an entry if there was none, so it is erased in
    // either case. A twin that was lost still shows, as the sum would be 5 instead of 7.
    got.erase("Inbox (2)");
    EXPECT_EQ(got, expected);
    // Apart from directories, only .eml files and the run's record may be left in the output; a
    // stray temporary file would fail here.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
        EXPECT_TRUE(e.is_directory() || e.path().extension() == ".eml" || e2e::IsRunRecord(e.path())) << e.path();
    }
    EXPECT_TRUE(e2e::EmlCheckPasses(dir_ / "out"))
        << std::ifstream((dir_ / "out").string() + ".check.txt").rdbuf();
}

// Three pairs rather than the full product: both formats and all three encryption settings named
// here occur at least once.
INSTANTIATE_TEST_SUITE_P(Variants, EndToEndTest,
                         ::testing::Values(Variant{pst::Format::Unicode, pst::Encryption::None},
                                           Variant{pst::Format::Unicode, pst::Encryption::Permute},
                                           Variant{pst::Format::Ansi, pst::Encryption::Cyclic}));

// Every file under `root`, by relative path, with its bytes.
std::map<std::string, std::string> Files(const fs::path& root) {
    // Keys are relative to the root, so the trees of two runs written to different directories
    // compare equal when their contents do.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The record names the files by their inodes: it is the same only in what it lists.
        if (e.is_regular_file() && !e2e::IsRunRecord(e.path())) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[fs::relative(e.path(), root).string()] = bytes.str();
        }
    }
    return files;
}

TEST(EndToEnd, TheDemoStoreConvertsWholeAndTheSameOnAnyNumberOfThreads) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-e2e-demo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(pstwrite::writeDemoStore(dir / "demo.pst"));
    const auto [code, doc] =
        e2e::Convert({(dir / "demo.pst").string()}, dir / "out", dir, {"--threads", "0"});
    EXPECT_EQ(code, 0);
    EXPECT_GT(doc["totals"]["saved"].get<int>(), 0);
    EXPECT_EQ(doc["totals"]["saved"], doc["files"][0]["items_counted"]);
    EXPECT_TRUE(e2e::EmlCheckPasses(dir / "out"));
    // The run with no extra threads is the reference; the runs below must give the same relative
    // paths and the same bytes.
    const auto alone = Files(dir / "out");
    for (const char* threads : {"1", "3"}) {
        const fs::path out = dir / (std::string("out-") + threads);
        const auto [again, summary] =
            e2e::Convert({(dir / "demo.pst").string()}, out, dir, {"--threads", threads});
        EXPECT_EQ(again, 0) << threads;
        EXPECT_EQ(summary["totals"], doc["totals"]) << threads;
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not the
        // contents of all the files.
        EXPECT_TRUE(Files(out) == alone) << "the files differ with --threads " << threads;
    }
    fs::remove_all(dir);
}

} // namespace

namespace {

// The text of a UTF-16LE run log (ASCII is enough here) without its start line, which carries the
// moment of the run.
std::string LogText(const fs::path& folder) {
    // Joins the text of all the files in the folder, so the folder must hold nothing but the log
    // of the run in question.
    std::string text;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        const std::string bytes = read.str();
        // Starts at 2 to skip the byte order mark, and takes two bytes a step, low byte first. 41
        // 00 becomes "A"; a unit whose high byte is not zero, such as AC 20, becomes "?". An odd
        // byte at the end is ignored.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text += bytes[i + 1] == 0 ? bytes[i] : '?';
        }
    }
    const size_t start = text.find("Conversion process start");
    if (start != std::string::npos) {
        // Removes the text from the phrase through its line feed: with start at 10 and the line
        // feed at 60, 51 characters go. If no line feed follows, npos + 1 wraps to 0 and the count
        // to a huge value, which erase cuts to the rest of the text.
        text.erase(start, text.find('\n', start) + 1 - start);
    }
    return text;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. `what` must not be empty, as an empty string is found at each
    // position and the loop would not end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The code, the JSON, the log and the files come from the run with --json; only `console` comes
// from the run without it.
struct RunOutput {
    int code = 0;
    std::string json, console, log;
    std::map<std::string, std::string> files;
};

// Converts `files` into `dir`/`name`, once with --json and once without, each with a log folder of
// its own; the texts with the run's own folders replaced by OUT and LOGS, the log's name by LOG.
RunOutput ConvertTwice(const std::vector<std::string>& files, const fs::path& dir, const std::string& name,
                       const std::vector<std::string>& options) {
    RunOutput r;
    // The --json run has to come first: the second pass checks its exit code and log against what
    // the first one stored in r.
    for (bool json : {true, false}) {
        const fs::path out = dir / (name + (json ? "-json" : "-text"));
        const fs::path logs = dir / (name + (json ? "-json-logs" : "-text-logs"));
        std::vector<std::string> args{"-o", out.string(), "--log", logs.string()};
        if (json) {
            args.push_back("--json");
        }
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), files.begin(), files.end());
        std::ostringstream so, se;
        cli::Console console{so, se, false};
        std::atomic<int> running{0};
        const int code = cli::ConvertCommand(running).Run(args, console);
        std::string said = so.str();
        std::string log = LogText(logs);
        for (std::string* text : {&said, &log}) {
            // The log folder must be replaced before the output folder, because the output path is
            // the beginning of the log path: t0-json and t0-json-logs. The other way round, the
            // log folder would turn into OUT-logs.
            ReplaceAll(*text, logs.string(), "LOGS");
            ReplaceAll(*text, out.string(), "OUT");
            *text = std::regex_replace(*text, std::regex("log_[0-9-]+\\.txt"), "LOG");
        }
        if (json) {
            r.code = code;
            r.json = said;
            r.log = log;
            r.files = Files(out);
        } else {
            EXPECT_EQ(code, r.code) << name;
            EXPECT_EQ(log, r.log) << name << ": the log of the run with --json and without differ";
            r.console = said;
        }
    }
    return r;
}

// Stores of different sizes and kinds, two of the same name, one that cannot be read past its
// header and one with a damaged item: a list the run converts several files of at once.
std::vector<std::string> WriteStores(const fs::path& dir) {
    struct Spec {
        std::string path;
        pst::Format format;
        pst::Encryption encryption;
        pstwrite::Damage damage;
        int folders, items;
    };
    // The tests below address these rows by position: row 2 is the store that fails, row 3 the
    // second mail.pst and the one the stop test stops at. A row inserted or moved means changing
    // those numbers.
    const std::vector<Spec> specs = {
        {"big.pst", pst::Format::Unicode, pst::Encryption::Permute, pstwrite::Damage::None, 3, 60},
        {"a/mail.pst", pst::Format::Unicode, pst::Encryption::None, pstwrite::Damage::None, 1, 4},
        {"broken.pst", pst::Format::Unicode, pst::Encryption::None, pstwrite::Damage::Truncated, 2, 30},
        {"b/mail.pst", pst::Format::Ansi, pst::Encryption::Cyclic, pstwrite::Damage::None, 2, 7},
        {"damaged.pst", pst::Format::Unicode, pst::Encryption::Permute, pstwrite::Damage::BadBlockCrc, 1, 5},
        {"empty.pst", pst::Format::Unicode, pst::Encryption::None, pstwrite::Damage::None, 0, 0},
        {"last.pst", pst::Format::Ansi, pst::Encryption::None, pstwrite::Damage::None, 2, 25},
    };
    std::vector<std::string> files;
    int n = 0;
    for (const Spec& s : specs) {
        pstwrite::StoreBuilder b(fs::path(s.path).stem().string(),
                                 pstwrite::Options{.format = s.format, .encryption = s.encryption, .damage = s.damage});
        std::vector<uint32_t> folders{b.root()};
        for (int f = 0; f < s.folders; ++f) {
            // The parent is at index f / 2, which is already filled since index 0 is the root. In
            // big.pst, Folder 0 and Folder 1 go under the root (indexes 0 and 0) and Folder 2
            // under Folder 0 (index 1).
            folders.push_back(b.addFolder(folders[size_t(f) / 2], "Folder " + std::to_string(f)));
        }
        for (int i = 0; i < s.items; ++i) {
            // Items are dealt out in turn, the root included: the four of a/mail.pst go two to the
            // root and two to Folder 0. The list holds at least the root, so the remainder is
            // defined for empty.pst too.
            b.addMessage(folders[size_t(i) % folders.size()], Mail(++n));
        }
        const fs::path file = dir / s.path;
        fs::create_directories(file.parent_path());
        EXPECT_TRUE(b.write(file)) << s.path;
        files.push_back(file.string());
    }
    return files;
}

TEST(EndToEnd, SeveralFilesGiveTheSameFilesLogAndSummaryOnAnyNumberOfThreads) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-e2e-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<std::string> files = WriteStores(dir / "in");
    struct Case {
        std::string threads;
        std::vector<std::string> options;
    };
    // Mail takes its month from n % 12, so remainders 2 to 7 fall in March to August and the
    // others outside: mail 2 is within the range, mails 1 and 8 are not.
    const std::vector<std::string> range{"--range", "2020-03-01..2020-08-31"};
    // For each set of options the run with 0 threads must stand first, as the first result stored
    // becomes the one the others are compared with.
    const std::vector<Case> cases = {{"0", {}}, {"1", {}}, {"2", {}}, {"4", {}}, {"0", range}, {"2", range}, {"4", range}};
    std::map<std::vector<std::string>, RunOutput> first; // by options: the run on no threads
    for (const Case& c : cases) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--threads", c.threads});
        // Thread count and range are both in the name, so no run writes into the directories of an
        // earlier one.
        const RunOutput r = ConvertTwice(files, dir, "t" + c.threads + (c.options.empty() ? "" : "-range"), options);
        const std::string label = "--threads " + c.threads + (c.options.empty() ? "" : " --range");
        const nlohmann::json doc = nlohmann::json::parse(r.json);
        ASSERT_EQ(doc["files"].size(), files.size()) << label;
        EXPECT_EQ(r.code, 1) << label << ": the broken and the damaged file";
        EXPECT_NE(doc["files"][2]["error"], nullptr) << label;
        // a/mail.pst comes earlier in the list and has the plain name, so b/mail.pst gets
        // 0mail.pst. This must hold on any number of threads, whichever of the two is finished
        // first.
        EXPECT_EQ(doc["files"][3]["output_directory"], "OUT/0mail.pst/") << label;
        EXPECT_NE(r.log.find("broken.pst File Processing failed"), std::string::npos) << label << r.log;
        // The key is the options without the thread count. emplace adds nothing when the key is
        // present, so later runs get the stored reference back and are compared with it.
        const auto [it, isFirst] = first.emplace(c.options, r);
        if (isFirst) {
            continue;
        }
        const RunOutput& alone = it->second;
        EXPECT_EQ(r.json, alone.json) << label;
        EXPECT_EQ(r.console, alone.console) << label;
        EXPECT_EQ(r.log, alone.log) << label;
        EXPECT_TRUE(r.files == alone.files) << label << ": the files differ";
    }
    // Without this check, a range that had no effect would pass, since each range run is compared
    // only with other range runs.
    EXPECT_LT(first.at(range).files.size(), first.at({}).files.size()) << "the range leaves some out";
    fs::remove_all(dir);
}

// The product's session on two threads, which clears the running flag as it opens one file: the
// Stop button pressed while that file is opened.
class StoppingSession final : public mailstore::Session {
public:
    // The flag is kept by reference and must be the one given to the command, or lowering it would
    // stop nothing.
    StoppingSession(std::atomic<int>& running, std::string stopAt)
        : inner_(mailstore::CreatePstSessionWith({.workers = 2})), running_(running), stopAt_(std::move(stopAt)) {}
    mailstore::Result<std::string> MailSystemText() override { return inner_->MailSystemText(); }
    mailstore::Result<std::unique_ptr<mailstore::Store>> OpenPstStore(const fs::path& file) override {
        // The path is compared as text, so stopAt must be spelled as the session receives it. The
        // flag goes down before the inner session opens the file, and the open still goes ahead.
        if (file.string() == stopAt_) {
            running_.store(0);
        }
        return inner_->OpenPstStore(file);
    }
    mailstore::Result<std::unique_ptr<mailstore::Folder>> FolderByPath(const std::string& path) override {
        return inner_->FolderByPath(path);
    }
    mailstore::Result<bool> LoggedOn() override { return inner_->LoggedOn(); }
    mailstore::Result<void> LogOff() override { return inner_->LogOff(); }
    void HintSaved(std::function<bool(double)> willSave) override { inner_->HintSaved(std::move(willSave)); }
    unsigned Threads() const override { return inner_->Threads(); }
    void UseThreads(unsigned n) override { inner_->UseThreads(n); }

private:
    std::unique_ptr<mailstore::Session> inner_;
    std::atomic<int>& running_;
    std::string stopAt_;
};

TEST(EndToEnd, AStopAmongSeveralFilesAtOnceStartsNoFurtherFileAndEndsTheOnesInHand) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-e2e-stop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<std::string> files = WriteStores(dir / "in");
    // Row 3 leaves three files behind it, so there is something that must not be started.
    const size_t stopRow = 3;
    std::atomic<int> running{0};
    std::vector<std::string> args{"-o", (dir / "out").string(), "--log", (dir / "logs").string(), "--json"};
    args.insert(args.end(), files.begin(), files.end());
    std::ostringstream so, se;
    cli::Console console{so, se, false};
    // The command is given a factory for its session, which is how the stopping session takes the
    // place of the usual one.
    const int code = cli::ConvertCommand(running, [&] {
                         return std::make_unique<StoppingSession>(running, files[stopRow]);
                     }).Run(args, console);
    EXPECT_EQ(code, cli::kExitStopped);
    const nlohmann::json doc = nlohmann::json::parse(so.str());
    EXPECT_TRUE(doc["stopped"].get<bool>());
    // The files started are the first of the list, the stopping one among them; no later one was
    // begun once the flag was down, so none has a folder of its own.
    const size_t started = doc["files"].size();
    // With row 3 and seven files, 4 to 6 files may have been started: another thread may already
    // have taken a later file when the flag went down, but at least one must remain untouched.
    ASSERT_GT(started, stopRow);
    ASSERT_LT(started, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (i < started) {
            EXPECT_EQ(doc["files"][i]["file"], files[i]);
            // A file that was started must not be left half told: it is either completed or has an
            // error, as broken.pst does.
            EXPECT_TRUE(doc["files"][i]["completed"].get<bool>() || !doc["files"][i]["error"].is_null()) << i;
        } else {
            // The bare file name serves as the folder name here because the rows after the
            // stopping one have names of their own; both mail.pst rows lie before this point.
            EXPECT_FALSE(fs::exists(dir / "out" / fs::path(files[i]).filename())) << i;
        }
    }
    // The log tells the files in list order, and the stopping one as a stop during its count does:
    // its total, no folder, its completion line.
    const std::string log = LogText(dir / "logs");
    size_t at = 0;
    for (size_t i = 0; i < started; ++i) {
        // Each search starts behind the previous file's line, so a log in another order fails. The
        // full path tells the two mail.pst files apart.
        const size_t begin = log.find(files[i] + " File is processing.", at);
        ASSERT_NE(begin, std::string::npos) << i << "\n" << log;
        at = begin + 1;
        if (i == stopRow) {
            const size_t end = log.find(files[i] + " File Processing completed.", begin);
            ASSERT_NE(end, std::string::npos) << log;
            EXPECT_EQ(log.substr(begin, end - begin).find("Parsing folder"), std::string::npos) << log;
        }
    }
    // The closing line is expected after a stop too.
    EXPECT_TRUE(log.ends_with("Conversion of pst files completed.\r\n")) << log;
    fs::remove_all(dir);
}

} // namespace
