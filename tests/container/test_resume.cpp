// tarnwick convert --resume: a run killed at some point (itself given --resume or not: every run
// keeps the record) and run again with --resume ends with the output of a run that was never
// killed, in every format, with and without --skip-duplicates; a record of another file is not
// taken up, and a file at an item's name that the record does not vouch for is replaced.
#include "engine/resume_record.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/cli/end_to_end.h"

#include <algorithm>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

pst::Message Mail(int n, int lines) {
    pst::Message m;
    auto set = [&](uint16_t id, uint16_t type, pst::PropValue v) {
        m.props.set(pst::makeTag(id, type), std::move(v));
    };
    std::string body;
    for (int i = 0; i < lines; ++i) {
        body += "Line " + std::to_string(i) + " of mail " + std::to_string(n) + ", with words to fill it.\r\n";
    }
    set(pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Note"));
    set(pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Mail " + std::to_string(n)));
    set(pst::tag::Body, pst::PT_UNICODE, pst::PropValue::unicode(body));
    set(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME,
        pst::PropValue::systime(pstwrite::fileTime(2022, 1 + n % 12, 1 + n % 28, 8, n % 60)));
    set(pst::tag::SenderEmailAddress, pst::PT_UNICODE, pst::PropValue::unicode("sender@example.com"));
    set(pst::tag::SenderAddrType, pst::PT_UNICODE, pst::PropValue::unicode("SMTP"));
    set(pst::tag::InternetMessageId, pst::PT_UNICODE,
        pst::PropValue::unicode("<resume." + std::to_string(n) + "@example.com>"));
    return m;
}

// Folders A, B (with a subfolder) and C; B's items long, so a kill finds the run in the middle.
void WriteStore(const fs::path& file, int perFolder, const std::string& name = "Mailbox") {
    pstwrite::StoreBuilder b(name);
    int n = 0;
    const uint32_t a = b.addFolder(b.root(), "A");
    const uint32_t bb = b.addFolder(b.root(), "B");
    const uint32_t sub = b.addFolder(bb, "Sub");
    const uint32_t c = b.addFolder(b.root(), "C");
    for (const auto& [folder, lines] : std::vector<std::pair<uint32_t, int>>{{a, 5}, {bb, 200}, {sub, 5}, {c, 5}}) {
        for (int i = 0; i < perFolder; ++i) {
            b.addMessage(folder, Mail(++n, lines));
        }
    }
    ASSERT_TRUE(b.write(file));
}

bool IsRecord(const fs::path& p) {
    const std::string name = p.filename().string();
    return name == engine::kResumeRunName || name == engine::kResumeItemsName;
}

std::string Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a run made under `root`: path -> bytes, but a Maildir message under its folder and flags
// alone (its unique name comes from the moment and the process), and the run's records apart.
std::multiset<std::pair<std::string, std::string>> Tree(const fs::path& root) {
    std::multiset<std::pair<std::string, std::string>> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) {
            tree.emplace(fs::relative(e.path(), root).string() + "/", "");
            continue;
        }
        if (IsRecord(e.path())) {
            continue;
        }
        std::string key = fs::relative(e.path(), root).string();
        const std::string dir = e.path().parent_path().filename().string();
        if (dir == "cur" || dir == "new" || dir == "tmp") {
            const std::string name = e.path().filename().string();
            key = fs::relative(e.path().parent_path(), root).string() + "/*" + name.substr(name.find(':'));
        }
        tree.emplace(key, Bytes(e.path()));
    }
    return tree;
}

std::string LogOf(const json& summary) {
    const std::string raw = Bytes(summary["log"].get<std::string>());
    std::string text;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
        text += raw[i + 1] == 0 ? raw[i] : '?';
    }
    return text;
}

// The messages complete in `out` so far: .eml files, Maildir messages in cur/, or mbox files
// (one each folder, named whole at its end).
size_t Made(const fs::path& out, const std::string& format) {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code kind;
        if (!it->is_regular_file(kind) || IsRecord(p) || p.filename().string().starts_with(".")) {
            continue;
        }
        if (format == "eml") {
            n += p.extension() == ".eml" ? 1 : 0;
        } else if (format == "maildir") {
            n += p.parent_path().filename() == "cur" ? 1 : 0;
        } else {
            n += it->file_size(kind) > 0 ? 1 : 0;
        }
    }
    return n;
}

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tarnwick-resume-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // `tarnwick convert` as a child process, killed once `out` holds `after` messages (or left to
    // its end when it gets there first). Whether it was killed.
    bool KillAfter(const std::vector<std::string>& args, const fs::path& out, const std::string& format,
                   size_t after) {
        const std::string bin = TARNWICK_BIN;
        std::vector<std::string> words{bin, "convert"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        while (Made(out, format) < after) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return false;
            }
            ::usleep(200);
        }
        ::kill(pid, SIGKILL);
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFSIGNALED(status);
    }

    fs::path dir_;
};

struct KillCase {
    std::string format;
    bool skipDuplicates;
    size_t after; // messages (mbox: folder files) in the output when the run is killed
};

// A kill point, and whether the killed run was itself given --resume.
class KilledRun : public ResumeTest, public ::testing::WithParamInterface<std::tuple<KillCase, bool>> {};

TEST_P(KilledRun, ResumedEndsWithTheFilesOfAnUninterruptedRun) {
    const KillCase& c = std::get<0>(GetParam());
    const bool firstResumes = std::get<1>(GetParam());
    const fs::path pst = dir_ / "mailbox.pst";
    WriteStore(pst, 40);
    std::vector<std::string> options{"--format", c.format, "--resume"};
    if (c.skipDuplicates) {
        options.push_back("--skip-duplicates");
    }
    const auto [refCode, reference] = e2e::Convert({pst.string()}, dir_ / "ref", dir_ / "logs", options);
    ASSERT_EQ(refCode, 0);

    const fs::path out = dir_ / "out";
    std::vector<std::string> args{"-o", out.string(), "--log", (dir_ / "logs").string()};
    for (const std::string& option : options) {
        if (firstResumes || option != "--resume") {
            args.push_back(option);
        }
    }
    args.push_back(pst.string());
    const bool killed = KillAfter(args, out, c.format, c.after);
    if (!killed) {
        std::cout << "the run ended before it was killed\n";
    }
    const auto [code, resumed] = e2e::Convert({pst.string()}, out, dir_ / "logs", options);
    ASSERT_EQ(code, 0);

    // Into the same folder, no numbered one beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()),
              std::distance(fs::directory_iterator(dir_ / "ref"), fs::directory_iterator()));
    const json& file = resumed["files"][0];
    EXPECT_TRUE(file.value("resumed", false));
    EXPECT_EQ(file["output_directory"], (out / "mailbox.pst").string() + "/");
    EXPECT_NE(LogOf(resumed).find((out / "mailbox.pst").string() + " output directory resumed."), std::string::npos);
    EXPECT_FALSE(reference["files"][0].value("resumed", false));
    // Every item counted saved, none a duplicate of itself.
    EXPECT_EQ(resumed["totals"]["saved"], reference["totals"]["saved"]);
    EXPECT_EQ(resumed["totals"]["duplicates"], 0);

    const auto want = Tree(dir_ / "ref" / "mailbox.pst");
    const auto got = Tree(out / "mailbox.pst");
    EXPECT_EQ(got.size(), want.size());
    std::vector<std::pair<std::string, std::string>> extra, missing;
    std::ranges::set_difference(got, want, std::back_inserter(extra));
    std::ranges::set_difference(want, got, std::back_inserter(missing));
    auto names = [](const auto& entries) {
        std::string text;
        for (const auto& [name, bytes] : entries) {
            text += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
        }
        return text;
    };
    EXPECT_TRUE(got == want) << "the resumed output differs from an uninterrupted run's: more" << names(extra)
                             << "; missing" << names(missing);
    if (c.skipDuplicates) {
        // The index names each message once.
        EXPECT_EQ(Bytes(out / ".tarnwick-messages").size(), Bytes(dir_ / "ref" / ".tarnwick-messages").size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndKillPoints, KilledRun,
    ::testing::Combine(::testing::Values(KillCase{"eml", false, 1}, KillCase{"eml", false, 50},
                                         KillCase{"eml", false, 120}, KillCase{"eml", true, 50},
                                         KillCase{"mbox", false, 1}, KillCase{"mbox", false, 2},
                                         KillCase{"mbox", true, 1}, KillCase{"maildir", false, 1},
                                         KillCase{"maildir", false, 50}, KillCase{"maildir", false, 120},
                                         KillCase{"maildir", true, 50}),
                       ::testing::Bool()),
    [](const auto& test) {
        const KillCase& c = std::get<0>(test.param);
        return c.format + (c.skipDuplicates ? "_dups_" : "_") + std::to_string(c.after) +
               (std::get<1>(test.param) ? "_first_resumes" : "_first_plain");
    });

// A record of another file (same name, other content) is not taken up: a new numbered directory,
// and the log says the file was converted afresh.
TEST_F(ResumeTest, ARecordOfAnotherFileIsNotTakenUp) {
    const fs::path first = dir_ / "one" / "mailbox.pst";
    const fs::path second = dir_ / "two" / "mailbox.pst";
    fs::create_directories(first.parent_path());
    fs::create_directories(second.parent_path());
    WriteStore(first, 3);
    WriteStore(second, 4, "Other");
    const fs::path out = dir_ / "out";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--resume"}, {"--resume", "--format", "mbox"}, {"--resume", "--range", "2022-01-01..2022-06-30"}}) {
        SCOPED_TRACE(options.back());
        fs::remove_all(out);
        ASSERT_EQ(e2e::Convert({first.string()}, out, dir_ / "logs", {"--resume"}).first, 0);
        const auto [code, doc] = e2e::Convert({options.size() == 1 ? second.string() : first.string()}, out,
                                              dir_ / "logs", options);
        ASSERT_LE(code, 1);
        const json& file = doc["files"][0];
        EXPECT_FALSE(file.value("resumed", false));
        EXPECT_EQ(file["output_directory"], (out / "0mailbox.pst").string() + "/");
        EXPECT_NE(LogOf(doc).find("to resume; it is converted afresh."), std::string::npos);
    }
}

// A kill can fall after an item's record line and before the index of --skip-duplicates names
// its message: the resumed run names the kept message then, so every message is named once and
// a later copy is still passed over. The index's last line taken away stands for that kill.
TEST_F(ResumeTest, AKeptMessageTheIndexLacksIsNamedWhenResumed) {
    const fs::path pst = dir_ / "mailbox.pst";
    WriteStore(pst, 6);
    for (const std::string format : {"eml", "maildir", "mbox"}) {
        SCOPED_TRACE(format);
        const fs::path out = dir_ / format;
        const std::vector<std::string> options{"--format", format, "--skip-duplicates"};
        ASSERT_EQ(e2e::Convert({pst.string()}, out, dir_ / "logs", options).first, 0);
        const fs::path index = out / ".tarnwick-messages";
        const std::string whole = Bytes(index);
        ASSERT_TRUE(whole.ends_with("\n"));
        const size_t cut = whole.rfind('\n', whole.size() - 2);
        ASSERT_NE(cut, std::string::npos);
        fs::resize_file(index, cut + 1);

        std::vector<std::string> again = options;
        again.push_back("--resume");
        const auto [code, doc] = e2e::Convert({pst.string()}, out, dir_ / "logs", again);
        ASSERT_EQ(code, 0);
        EXPECT_TRUE(doc["files"][0].value("resumed", false));
        EXPECT_EQ(doc["totals"]["duplicates"], 0);
        EXPECT_EQ(Bytes(index), whole);
    }
}

// A file at an item's name that the record does not vouch for (changed since, or put there by
// someone else) is replaced by the item; the files the record vouches for are kept as they are.
class Vouching : public ResumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Vouching, AFileTheRecordDoesNotVouchForIsReplaced) {
    const fs::path pst = dir_ / "mailbox.pst";
    WriteStore(pst, 3);
    const fs::path out = dir_ / "out";
    const auto [code, first] =
        e2e::Convert({pst.string()}, out, dir_ / "logs", GetParam() ? std::vector<std::string>{"--resume"} : std::vector<std::string>{});
    ASSERT_EQ(code, 0);
    const auto before = Tree(out);
    std::vector<fs::path> items;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().extension() == ".eml") {
            items.push_back(e.path());
        }
    }
    std::sort(items.begin(), items.end());
    ASSERT_GE(items.size(), 5u);
    // One grown in place, one removed and forged, one removed (never made, as far as the
    // record is concerned it was), one rewritten in place to its own size at a later time (the
    // same file, another modification time); the last kept untouched with its time.
    { std::ofstream(items[0], std::ios::app) << "tampered"; }
    fs::remove(items[1]);
    { std::ofstream(items[1]) << "forged"; }
    fs::remove(items[2]);
    {
        const std::string bytes = Bytes(items[3]);
        const int fd = ::open(items[3].c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, std::string(bytes.size(), 'x').data(), bytes.size(), 0), ssize_t(bytes.size()));
        // Later by a second, as any rewrite after the run is, however fine the clock.
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    const auto keptTime = fs::last_write_time(items.back());

    const auto [again, doc] = e2e::Convert({pst.string()}, out, dir_ / "logs", {"--resume"});
    ASSERT_EQ(again, 0);
    EXPECT_TRUE(doc["files"][0].value("resumed", false));
    EXPECT_TRUE(Tree(out) == before);
    const std::string log = LogOf(doc);
    EXPECT_NE(log.find(items[0].string() + " was there but not made by this run; it is replaced."), std::string::npos);
    EXPECT_NE(log.find(items[1].string() + " was there but not made by this run; it is replaced."), std::string::npos);
    EXPECT_NE(log.find(items[3].string() + " was there but not made by this run; it is replaced."), std::string::npos);
    EXPECT_EQ(fs::last_write_time(items.back()), keptTime);
    EXPECT_EQ(doc["totals"]["saved"], first["totals"]["saved"]);
}

INSTANTIATE_TEST_SUITE_P(FirstRun, Vouching, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "resumes" : "plain"; });

// Without --resume the run keeps its record too, but takes up none: a second run makes a
// numbered directory as before, holding what the first holds besides the record.
TEST_F(ResumeTest, WithoutResumeANewDirectoryIsMadeAndRecorded) {
    const fs::path pst = dir_ / "mailbox.pst";
    WriteStore(pst, 2);
    const fs::path out = dir_ / "out";
    ASSERT_EQ(e2e::Convert({pst.string()}, out, dir_ / "logs", {"--resume"}).first, 0);
    const auto [code, doc] = e2e::Convert({pst.string()}, out, dir_ / "logs");
    ASSERT_EQ(code, 0);
    EXPECT_EQ(doc["files"][0]["output_directory"], (out / "0mailbox.pst").string() + "/");
    EXPECT_FALSE(doc["files"][0].value("resumed", false));
    EXPECT_EQ(LogOf(doc).find("to resume"), std::string::npos);
    EXPECT_TRUE(Tree(out / "0mailbox.pst") == Tree(out / "mailbox.pst"));
    for (const char* name : {engine::kResumeRunName, engine::kResumeItemsName}) {
        EXPECT_TRUE(fs::is_regular_file(out / "0mailbox.pst" / name)) << name;
    }
}

// The list's lines: only whole ones of its own form are taken; an older list's digests and a line
// a kill cut short are passed over, so their files are made again.
TEST(ItemRecordLines, OnlyWholeLinesOfItsFormAreTaken) {
    const struct {
        std::string text;
        std::map<std::string, std::string> taken;
    } cases[] = {
        {"2049:17:120:1700000000123456789  a/b.eml\n", {{"a/b.eml", "2049:17:120:1700000000123456789"}}},
        {"1:2:3:-5000000000  old.eml\n", {{"old.eml", "1:2:3:-5000000000"}}},
        {"1:2:3:4  x.eml\tcur/1.host:2,S\n", {{"x.eml\tcur/1.host:2,S", "1:2:3:4"}}},
        {"1:2:3:4  a.eml\n5:6:7:8  a.eml\n", {{"a.eml", "5:6:7:8"}}},
        {std::string(64, 'a') + "  digest.eml\n", {}},
        {"1:2:3:4  cut.eml", {}},
        {"1:2:3  three.eml\n1:2:3:4:5  five.eml\n1::3:4  empty.eml\n1:2:-3:4  size.eml\n", {}},
        {"1:2:3:4 one-space.eml\n1:2:3:4  \n", {}},
    };
    for (const auto& c : cases) {
        engine::ItemRecord record;
        record.Read(c.text);
        EXPECT_EQ(record.Entries(), c.taken) << c.text;
    }
    engine::ItemRecord made;
    made.Add("a b.eml", "1:2:3:4");
    engine::ItemRecord again;
    again.Read(made.Text());
    EXPECT_EQ(again.Entries(), made.Entries());
}

} // namespace
