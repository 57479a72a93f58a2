// tarnwick plan, run-unit and report: a conversion cut into units, run in any order, killed and
// run again, adds up to what one convert of the same files gives: the same files in the same
// folders, the same counts, the same log.
#include "cli/convert_command.h"
#include "cli/plan.h"
#include "cli/plan_command.h"
#include "cli/report_command.h"
#include "cli/run_unit_command.h"
#include "engine/resume_record.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Names that are not UTF-8 come as \udcXX escapes, which a strict parser refuses.
json Parse(const std::string& text) {
    // A failed parse is a soft failure: the test goes on with a null value. The text in the
    // failure message shows what the command printed.
    auto doc = cli::ParseJsonText(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc ? *doc : json();
}

namespace {

// Plan and convert both take this fixed time as their clock, so the start line of a merged log can
// equal that of a single run. The pinned log at the end shows it as "Saturday, June 01, 2024,
// 12-00-00".
const filter::LocalDateTime kNow(2024, 6, 1, 12, 0, 0);

// The number alone decides the subject, body and delivery time, so two stores built the same way
// hold the same mail. Mail 100 gets year 2020 + 0, month 1 + 4, day 1 + 16 and minute 40, that is
// 2020-05-17 10:40. The pinned file names further down rest on this sum; changing it changes them.
pst::Message Mail(int n) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                pst::PropValue::unicode("Mail " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Body " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2020 + n % 4, 1 + n % 12, 1 + n % 28, 10, n % 60)));
    return m;
}

// What one run of a command left behind: its exit status and both streams as text. The code stays
// -1 until the command has returned.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Gives each test a folder of its own and the four commands as plain calls. A typical test plans
// into dir_/plan, runs units there, has them reported, and holds the result against a convert into
// dir_/single. The commands run inside the test process, except where a unit has to be killed.
class PlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and the test's name together keep tests that run at the same time out
        // of each other's folders.
        dir_ = fs::temp_directory_path() / ("tarnwick-plan-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A failed test leaves its folder behind, so one with the same name may still be here from
        // an earlier process with this number.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
    }
    void TearDown() override {
        // After a failure the folder stays, so that the stores, outputs and logs can be looked at.
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // A store whose folders a split cuts between twins ("Inbox", "INBOX"), between a folder and
    // its subfolders, and with empty folders between.
    std::string SplitStore(const fs::path& path) {
        pstwrite::StoreBuilder b("Mailbox");
        // The count runs on across the folders, so all 28 mails (2 + 6 + 5 + 4 + 3 + 6 + 2) differ
        // in subject. A mail that ends up in the wrong folder then shows in the comparison of the
        // trees.
        int n = 0;
        auto add = [&](uint32_t folder, int items) {
            for (int i = 0; i < items; ++i) {
                b.addMessage(folder, Mail(++n));
            }
        };
        add(b.root(), 2);
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        add(inbox, 6);
        add(b.addFolder(inbox, "Old"), 5);
        b.addFolder(inbox, "Empty");
        add(b.addFolder(b.root(), "INBOX"), 4);
        // This folder has exactly the name of the first one, while the one before it differs in
        // case only. Units that each see a part of the folders still have to give these three the
        // directories one run gives them.
        add(b.addFolder(b.root(), "Inbox"), 3);
        const uint32_t deep = b.addFolder(b.root(), "Projects");
        add(b.addFolder(deep, "What? <now>"), 6);
        // As a directory name ".." would mean the parent, so the folder cannot go to disk under
        // its own name.
        add(b.addFolder(deep, ".."), 2);
        EXPECT_TRUE(b.write(path).has_value());
        return path.string();
    }
    std::string SmallStore(const fs::path& path, int items) {
        pstwrite::StoreBuilder b("Small");
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        for (int i = 0; i < items; ++i) {
            // Numbers from 100 up stay clear of the 1 to 28 that SplitStore uses. Two small stores
            // do share their mails, so they differ only in path and in how many they hold.
            b.addMessage(inbox, Mail(100 + i));
        }
        EXPECT_TRUE(b.write(path).has_value());
        return path.string();
    }

    Ran Plan(std::vector<std::string> args) {
        return Verb([&](cli::Console& c) { return cli::PlanCommand([] { return kNow; }).Run(args, c); });
    }
    // The extra arguments go after the fixed ones, which lets a test add --again. The index is
    // passed on unchecked, so a number past the last unit reaches the command itself.
    Ran RunUnit(const fs::path& plan, size_t index, std::vector<std::string> more = {}) {
        std::vector<std::string> args{plan.string(), std::to_string(index), "--threads=0"};
        args.insert(args.end(), more.begin(), more.end());
        return Verb([&](cli::Console& c) { return cli::RunUnitCommand(running_).Run(args, c); });
    }
    // JSON is the default because most checks read fields; pass false for the text form. A report
    // can be asked for before, between and after the units.
    Ran Report(const fs::path& plan, bool asJson = true) {
        std::vector<std::string> args{plan.string()};
        if (asJson) {
            args.push_back("--json");
        }
        return Verb([&](cli::Console& c) { return cli::ReportCommand().Run(args, c); });
    }
    Ran Convert(const std::vector<std::string>& files, const fs::path& out) {
        // The log goes beside the output folder, not into it; inside, it would turn up in Tree and
        // no comparison with a plan would hold.
        std::vector<std::string> args{"-o", out.string(), "--log", (dir_ / "convert-log").string(), "--json",
                                      "--threads=0"};
        args.insert(args.end(), files.begin(), files.end());
        return Verb([&](cli::Console& c) { return cli::ConvertCommand(running_, {}, [] { return kNow; }).Run(args, c); });
    }
    // Runs one command on a console that writes into strings. The strings are copied out after the
    // command has returned, so they hold all it printed, including what came just before an error.
    template <class F> Ran Verb(F run) {
        std::ostringstream out, err;
        cli::Console console{out, err, false};
        Ran r;
        r.code = run(console);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Every file below `top` but the plan's own: relative path -> contents.
    static std::map<std::string, std::string> Tree(const fs::path& top) {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(top).string();
            // The prefix also fits the plan file, since its name, tarnwick-plan.json, begins with
            // the folder's name, tarnwick-plan.
            if (rel.starts_with(cli::kPlanFolderName)) {
                // Without this the next step of the iterator would go down into the folder, and
                // the logs and records there have no match in a convert's output.
                it.disable_recursion_pending();
                continue;
            }
            // A convert's record of its run, which a unit does not keep (units share the directory).
            if (rel == cli::kPlanFileName || it->path().filename() == engine::kResumeRunName ||
                it->path().filename() == engine::kResumeItemsName) {
                continue;
            }
            // A directory is entered with a slash at its end and no contents. Empty folders are
            // compared that way too, and a directory in a file's place gives another key than the
            // file would.
            files[rel + (it->is_directory() ? "/" : "")] = it->is_directory() ? "" : Read(it->path());
        }
        return files;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A run log as text (the logs here hold ASCII only), with `root` put as OUT, from the start line.
    static std::string LogText(const fs::path& log, const fs::path& root) {
        const std::string bytes = Read(log);
        std::string text;
        // The log is UTF-16LE: the first two bytes are skipped, then the low byte of each pair is
        // kept, so 'O' 0 'K' 0 becomes "OK". An odd byte at the end is left out.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text += bytes[i];
        }
        // The search starts over after each replacement and ends because "OUT" does not contain
        // the root. The root must not be empty: an empty string is found at 0 every time and the
        // loop would not end.
        for (size_t at; (at = text.find(root.string())) != std::string::npos;) {
            text.replace(at, root.string().size(), "OUT");
        }
        return text;
    }
    // The summary without what names the run itself; directories below the output folder.
    static json Comparable(json doc) {
        // Taken before the loop below erases "output", as the paths are cut by its length.
        const std::string root = doc["output"].get<std::string>();
        // Only keys at the top level go, so "failed" here is the report's list of units; the count
        // of the same name in "totals" is still compared. A convert lacks several of these keys,
        // and erasing a missing key does nothing.
        for (const char* key : {"output", "log", "plan", "units", "missing", "incomplete", "failed"}) {
            doc.erase(key);
        }
        // Cuts by length without looking at the text: with root DIR/plan, "DIR/plan/one.pst/"
        // becomes "/one.pst/". A path that does not start with the root shows up as a difference,
        // and one shorter than the root throws.
        auto relative = [&](json& v) { v = v.get<std::string>().substr(root.size()); };
        for (auto& f : doc["files"]) {
            relative(f["output_directory"]);
            for (auto& folder : f["folders"]) {
                relative(folder["directory"]);
            }
        }
        return doc;
    }

    fs::path dir_;
    // One counter for all the units and converts a test runs; the commands are handed it when they
    // are made.
    std::atomic<int> running_{0};
};

} // namespace

TEST(PlanParts, SizesAndSplitPoints) {
    // A bare number is bytes, and the letters step by 1024: "64k" is 65536. Small letters and a B
    // at the end are taken as well.
    EXPECT_EQ(cli::ParseSize("1000"), 1000u);
    EXPECT_EQ(cli::ParseSize("64k"), 64u << 10);
    EXPECT_EQ(cli::ParseSize("500M"), 500ull << 20);
    EXPECT_EQ(cli::ParseSize("4G"), 4ull << 30);
    EXPECT_EQ(cli::ParseSize("2TB"), 2ull << 40);
    // Zero is refused like a malformed text. The last one is well formed, but 99999999999 times
    // 2^40 is about 1.1e23, more than 64 bits hold, and must not wrap round to some small size.
    for (const char* bad : {"", "0", "G", "4X", "4GG", "-1", "99999999999T"}) {
        EXPECT_EQ(cli::ParseSize(bad), std::nullopt) << bad;
    }
    // The starts are the index of the first folder of each part. The first is 0 even for an empty
    // list, so there is one part at least.
    struct Case {
        std::vector<uint64_t> weights;
        size_t parts;
        std::vector<size_t> starts;
    };
    // In the case of nine weights the sums up to each folder's end are 2, 8, 13, 13, 17, 20, 20,
    // 26 and 28. Thirds of 28 lie at 9.3 and 18.7, and the nearest sums are 8 and 20. The parts
    // therefore start at 2 and, as 20 is reached twice, at the earlier place, 6; they weigh 8, 12
    // and 8.
    const Case cases[] = {
        {{}, 3, {0}},
        {{5}, 3, {0}},
        {{1, 1, 1, 1}, 2, {0, 2}},
        {{1, 1, 1, 1}, 4, {0, 1, 2, 3}},
        {{1, 1}, 5, {0, 1}},                  // no more parts than folders
        {{100, 0, 0, 0}, 2, {0, 1}},          // one big folder alone
        {{0, 0, 0, 100}, 2, {0, 1}},          // the earliest of equal cuts
        {{0, 0, 0, 100}, 4, {0, 1, 2, 3}},    // every part keeps at least one folder
        {{2, 6, 5, 0, 4, 3, 0, 6, 2}, 3, {0, 2, 6}},
        {{10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::SplitPoints(c.weights, c.parts), c.starts) << ::testing::PrintToString(c.weights);
    }
}

// Two files of one name (two output folders, the second numbered), a file with a name that is
// not UTF-8, and a file cut into several units; run in reverse order, each one twice.
TEST_F(PlanTest, UnitsInAnyOrderGiveWhatOneConvertGives) {
    // The order matters to the checks below: the second archive.pst is the one that gets the
    // numbered folder, and the name with the byte 0xFF is file 2.
    const std::vector<std::string> files{SplitStore(dir_ / "a" / "archive.pst"), SmallStore(dir_ / "b" / "archive.pst", 3),
                                         SmallStore(dir_ / "b" / "n\xffme.pst", 2)};
    const Ran planned = Plan({"-o", (dir_ / "plan").string(), "--split-over=1", files[0], files[1], files[2]});
    ASSERT_EQ(planned.code, 0) << planned.err;
    const fs::path plan = dir_ / "plan" / cli::kPlanFileName;
    const auto read = cli::ReadPlan(plan);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_GE(read->units.size(), 5u); // the first file cut, as every file is over one byte
    EXPECT_EQ(planned.out, std::to_string(read->units.size()) + " units, 3 files: " + plan.string() + "\n");
    EXPECT_EQ(read->files[1].outputDirectory, (dir_ / "plan" / "0archive.pst").string());
    EXPECT_EQ(read->files[2].file, files[2]); // the byte 0xFF kept through the JSON

    // No unit has run: the report names them all and adds up nothing.
    Ran report = Report(plan);
    EXPECT_EQ(report.code, 1);
    // Units that have not run are no error in reading the plan: the report is still whole JSON,
    // with zero totals and exit status 1.
    json none = Parse(report.out);
    EXPECT_EQ(none["missing"].size(), read->units.size());
    EXPECT_EQ(none["totals"]["saved"], 0);

    // The test comes before the decrement, so the unsigned index runs from the last unit to 0
    // without wrapping. Going backwards, a unit finds none of the folders or numbers that the
    // units before it in the plan would have made.
    for (size_t i = read->units.size(); i-- > 0;) {
        const Ran ran = RunUnit(plan, i);
        ASSERT_EQ(ran.code, 0) << i << ": " << ran.err;
    }
    // Counts the run logs below the plan's folder. A unit that is skipped must not start a new
    // one, so the count has to be the same before and after the second run of unit 0.
    const auto logs = [&] {
        size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "plan" / cli::kPlanFolderName)) {
            n += e.path().filename().string().starts_with("log_") ? 1 : 0;
        }
        return n;
    };
    const size_t logsBefore = logs();
    const Ran again = RunUnit(plan, 0);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "unit 0: ran to its end before; not run again\n");
    EXPECT_EQ(logs(), logsBefore);

    report = Report(plan);
    ASSERT_EQ(report.code, 0) << report.out;
    const json merged = Parse(report.out);
    const Ran converted = Convert(files, dir_ / "single");
    ASSERT_EQ(converted.code, 0) << converted.err;
    const json single = Parse(converted.out);
    // Compares the counts, folder lists and errors once what names the run is taken out; the next
    // line compares the files themselves, byte for byte.
    EXPECT_EQ(Comparable(merged), Comparable(single));
    EXPECT_EQ(Tree(dir_ / "plan"), Tree(dir_ / "single"));
    // 28 mails from the split store, 3 from the second archive.pst and 2 from the third file.
    // Without a fixed number, two runs that both lost the same mail would still agree.
    EXPECT_EQ(merged["totals"]["saved"], 33);
    // The archive's log reads as the single run's, from its start line on.
    std::string planLog = LogText(merged["log"].get<std::string>(), dir_ / "plan");
    std::string singleLog = LogText(single["log"].get<std::string>(), dir_ / "single");
    EXPECT_EQ(planLog, singleLog);
}

// A unit killed in the middle keeps the files it made and adds the rest when run again; the
// report calls it incomplete until then.
TEST_F(PlanTest, KilledUnitGoesOnWhereItWas) {
    const fs::path store = dir_ / "a" / "big.pst";
    // The store must be large enough that the unit is still at work when the kill comes. It must
    // also stay a single unit, as unit 0 is the only one run below.
    ASSERT_TRUE(pstwrite::writeBenchStore(store, 3000).has_value());
    ASSERT_EQ(Plan({"-o", (dir_ / "plan").string(), store.string()}).code, 0);
    const fs::path plan = dir_ / "plan" / cli::kPlanFileName;
    const fs::path out = dir_ / "plan" / "big.pst";

    // The unit needs a process of its own, because SIGKILL cannot be caught and would end the test
    // with it. The child becomes the real program at once.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(TARNWICK_BIN, TARNWICK_BIN, "run-unit", plan.c_str(), "0", "--threads=0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Counts while the other process is still writing. The error code matters: the output folder
    // may not be there yet, which gives the end iterator and a count of 0 instead of an exception.
    auto emls = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(out, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
            n += it->path().extension() == ".eml" ? 1 : 0;
        }
        return n;
    };
    // If the unit never gets to 300 files, the wait ends after a minute and the check of the kept
    // files fails, instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (emls() < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells a unit that was killed from one that finished first. In the second case nothing would
    // be left to resume and the rest of the test would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the unit ended before it was killed; make the store larger";
    // Counted again now that the process has been waited for: it may have made more files between
    // the last look and the signal, but can make none from here on.
    const size_t kept = emls();
    ASSERT_GE(kept, 300u);
    ASSERT_LT(kept, 3000u);

    Ran report = Report(plan, false);
    EXPECT_EQ(report.code, 1);
    // The killed unit left its note of having started but no record of an end, which is what sets
    // "incomplete" apart from "missing".
    EXPECT_NE(report.out.find("unit 0 (" + store.string() + "): incomplete, started (attempt 1"), std::string::npos)
        << report.out;

    // A file it made is not made again: one its list of item files holds (the kill may have
    // come between the making of the last and its line in the list).
    const std::string listed = Read(cli::UnitFolder(plan, 0) / cli::kUnitItemsName);
    // A line of the list has two spaces before the path, and the path is relative to the output
    // folder. The check on the next line makes sure that the spaces belong to a complete first
    // line.
    const size_t gap = listed.find("  ");
    ASSERT_LT(gap, listed.find('\n'));
    // The path starts two past the gap and ends before the line break: with the gap at 10 and the
    // break at 40 it is 40 - 10 - 2 = 28 characters long.
    const std::string one = (dir_ / "plan" / listed.substr(gap + 2, listed.find('\n') - gap - 2)).string();
    ASSERT_TRUE(fs::is_regular_file(one)) << one;
    // Equal contents would not show whether the file was written a second time. A new file moved
    // into its place would have another inode, so the number is compared before and after.
    const auto inode = [](const std::string& p) { struct stat st{}; ::stat(p.c_str(), &st); return st.st_ino; };
    const auto before = inode(one);
    const Ran resumed = RunUnit(plan, 0);
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(inode(one), before);

    report = Report(plan);
    ASSERT_EQ(report.code, 0) << report.out;
    const Ran converted = Convert({store.string()}, dir_ / "single");
    ASSERT_EQ(converted.code, 0);
    // Being killed and run again must leave no trace in the result: counts and files are those of
    // a convert that was not interrupted.
    EXPECT_EQ(Comparable(Parse(report.out)), Comparable(Parse(converted.out)));
    EXPECT_EQ(Tree(dir_ / "plan"), Tree(dir_ / "single"));
}

// The report tells each kind of unfinished unit apart and exits 1 while any is left.
TEST_F(PlanTest, ReportNamesWhatIsNotDone) {
    // Without a split each small file is one unit, so unit and file numbers are the same below.
    // Unit 1 is left out of the runs and stays missing.
    const std::vector<std::string> files{SmallStore(dir_ / "a" / "one.pst", 2), SmallStore(dir_ / "a" / "two.pst", 2),
                                         SmallStore(dir_ / "a" / "three.pst", 2), SmallStore(dir_ / "a" / "four.pst", 2)};
    std::vector<std::string> args{"-o", (dir_ / "plan").string()};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(Plan(args).code, 0);
    const fs::path plan = dir_ / "plan" / cli::kPlanFileName;
    ASSERT_EQ(RunUnit(plan, 0).code, 0);
    ASSERT_EQ(RunUnit(plan, 2).code, 0);
    ASSERT_EQ(RunUnit(plan, 3).code, 0);
    // Unit 2's files removed after it completed; unit 3's record lost as a unit killed at its
    // last step would lose it.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "plan" / "three.pst")) {
        if (e.path().extension() == ".eml") {
            // Just one of the two files goes, which gives the "2 then, 1 now" the report has to
            // say. Leaving the loop at once also means the iterator is not used after the folder
            // changed under it.
            fs::remove(e.path());
            break;
        }
    }
    fs::remove(cli::UnitFolder(plan, 3) / cli::kUnitRecordName);

    const Ran text = Report(plan, false);
    EXPECT_EQ(text.code, 1);
    // Only unit 0 counts. Units 2 and 3 still have files on disk, but items of a unit that is not
    // completed are not added up, so it is 2 of 2 and not 2 of 8.
    EXPECT_NE(text.out.find("Saved 2 of 2 items from 4 files into " + (dir_ / "plan").string() +
                            " (1 of 4 units completed)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  unit 1 (" + files[1] + "): missing, never ran\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  unit 2 (" + files[2] + "): incomplete, its files changed after it completed (2 then, 1 now)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  unit 3 (" + files[3] + "): incomplete, started (attempt 1"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("unit 0"), std::string::npos) << text.out;
    const json doc = Parse(Report(plan).out);
    EXPECT_EQ(doc["missing"], json::array({1}));
    EXPECT_EQ(doc["incomplete"], json::array({2, 3}));
    EXPECT_EQ(doc["units"][0]["state"], "completed");
    EXPECT_FALSE(doc["files"][1]["completed"].get<bool>());
    const std::string log = LogText(doc["log"].get<std::string>(), dir_ / "plan");
    // The merged log says itself where a part is lacking, so someone who reads the log without the
    // report does not take it for complete.
    EXPECT_NE(log.find("Unit 1 of the plan (" + files[1] + ") is missing: never ran; its folders are not in this log."),
              std::string::npos)
        << log;

    // Unit 2 again, with --again, and 1 and 3: now all is done.
    EXPECT_EQ(RunUnit(plan, 2).code, 0); // a record: not run
    // The record of the first run is still there, and with it a plain run does nothing. A unit
    // whose files changed after it completed comes back only through --again.
    EXPECT_EQ(RunUnit(plan, 2, {"--again"}).code, 0);
    EXPECT_EQ(RunUnit(plan, 1).code, 0);
    EXPECT_EQ(RunUnit(plan, 3).code, 0);
    EXPECT_EQ(Report(plan).code, 0);
}

TEST_F(PlanTest, RefusesWhatItCannotPlanOrRun) {
    const std::string store = SmallStore(dir_ / "a" / "one.pst", 1);
    const std::string out = (dir_ / "plan").string();
    // The second member is a part of what must appear on the error stream; the exit status is 2
    // for all of them.
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{store}, "no output folder given"},
        {{"-o", out}, "no file given"},
        {{"-o", out, "--split-over=4Q", store}, "--split-over needs a size"},
        {{"-o", out, (dir_ / "nothing.pst").string()}, "no such file"},
        {{"-o", out, "--codepage=nonsense", store}, "codepage"},
        // Refused as convert refuses them, not left for every unit to refuse.
        {{"-o", out, "--period=nonsense", store},
         "tarnwick plan: unknown period \"nonsense\" (a number from 0 to 10, or its name)\n"},
        {{"-o", out, "--range=2024-05-01..2024-04-01", store},
         "tarnwick plan: --range 2024-05-01..2024-04-01: Please enter proper date time range."},
        {{"-o", out, "--range", "2024-05-01", store}, "tarnwick plan: --range 2024-05-01: not two days"},
        {{"-o", out, "--period=1", "--range=2024-04-01..2024-05-01", store},
         "--period and --range cannot be used together"},
    };
    for (const Case& c : cases) {
        const Ran r = Plan(c.args);
        EXPECT_EQ(r.code, 2) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // This succeeds in the very folder the refused calls named. A plan left behind by one of them
    // would be met with "holds a plan already", as the next call is.
    ASSERT_EQ(Plan({"-o", out, store}).code, 0);
    const Ran second = Plan({"-o", out, store});
    EXPECT_EQ(second.code, 2);
    EXPECT_NE(second.err.find("holds a plan already"), std::string::npos) << second.err;
    // The refused second plan must not have set aside a numbered folder for the file either.
    EXPECT_FALSE(fs::exists(dir_ / "plan" / "0one.pst"));

    const fs::path plan = dir_ / "plan" / cli::kPlanFileName;
    // The plan has the one unit 0, so 1 is past the end. The two calls after it name a mail store
    // in place of a plan, and a plan that does not exist.
    EXPECT_EQ(RunUnit(plan, 1).code, 2);
    EXPECT_EQ(RunUnit(dir_ / "a" / "one.pst", 0).code, 2);
    EXPECT_EQ(Report(dir_ / "nothing.json").code, 2);
}

namespace {

// Every file below `top`, links as their targets' names: what an attack outside OUT must leave.
std::map<std::string, std::string> Everything(const fs::path& top) {
    std::map<std::string, std::string> files;
    // Keeps a folder that is missing or cannot be read from throwing; what could not be walked is
    // just not in the result.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(top).string();
        // Links are asked about first, because is_regular_file looks through a link at its target.
        // The other way round a link to a file would be recorded with the target's bytes and pass
        // for a plain file.
        if (it->is_symlink()) {
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            files[rel] = s.str();
        } else {
            files[rel + "/"] = "";
        }
    }
    return files;
}

std::string Host() {
    // The buffer is all zeros and the call is told one byte less, so the name ends in a zero even
    // if it was cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

} // namespace

// The plan and the units' records are written through new names made for the write alone: a
// link planted at the name the writer once used, or at the record's own name, is never followed.
TEST_F(PlanTest, WritesNeverFollowAPlantedLink) {
    const std::string store = SmallStore(dir_ / "a" / "one.pst", 2);
    const fs::path out = dir_ / "plan";
    const fs::path victim = dir_ / "victim";
    fs::create_directories(victim);
    // The commands run in this process, so getpid() gives the number they would see themselves,
    // and the planted names fit.
    const std::string tag = ".tmp-" + Host() + "-" + std::to_string(::getpid());
    // Each link gets a target of its own that holds "kept". Anything written through a link
    // changes that text, and the comparison of the folder shows it.
    auto plant = [&](const fs::path& at, const std::string& name) {
        std::ofstream(victim / name) << "kept";
        fs::create_symlink(victim / name, at);
    };
    fs::create_directories(out);
    plant(out / (std::string(cli::kPlanFileName) + tag), "plan");
    ASSERT_EQ(Plan({"-o", out.string(), store}).code, 0);
    const fs::path plan = out / cli::kPlanFileName;
    const fs::path unit = cli::UnitFolder(plan, 0);
    // Made here before the unit has run, so the links are waiting when it starts. The unit has to
    // accept a folder that is there already.
    fs::create_directories(unit);
    for (const char* name :
         {cli::kUnitStartedName, cli::kUnitSummaryName, cli::kUnitRecordName, cli::kUnitItemsName}) {
        plant(unit / (std::string(name) + tag), std::string(name) + "-temp");
    }
    plant(unit / cli::kUnitStartedName, "started");
    const auto before = Everything(victim);
    const Ran ran = RunUnit(plan, 0);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(Everything(victim), before);
    // The link was at the name of the file itself, so the file must now stand there in its place
    // and not behind it.
    EXPECT_FALSE(fs::is_symlink(unit / cli::kUnitStartedName));
    EXPECT_EQ(Report(plan).code, 0);

    // The writer alone: a link at the final name is replaced, its target kept.
    plant(dir_ / "record", "record");
    // Success alone would also be reported after writing through the link, so both ends are read:
    // the new text at the name, the old text in the target.
    ASSERT_TRUE(cli::WriteFileAtomically(dir_ / "record", "new\n").has_value());
    EXPECT_EQ(Read(dir_ / "record"), "new\n");
    EXPECT_EQ(Read(victim / "record"), "kept");
}

// A plan is data: one that points its units elsewhere, asks for options no plan gives, or does
// not cut its files into units that cover each folder once is refused by run-unit and report
// alike, and nothing outside OUT is touched.
TEST_F(PlanTest, RefusesAPlanThatIsNotSound) {
    const std::string store = SplitStore(dir_ / "a" / "archive.pst");
    const fs::path out = dir_ / "plan";
    ASSERT_EQ(Plan({"-o", out.string(), "--split-over=1", store}).code, 0);
    const fs::path plan = out / cli::kPlanFileName;
    // The good text is kept to be put back for the checks with links at the end; the parsed form
    // is the model each forged plan starts from.
    const std::string good = Read(plan);
    const json doc = Parse(good);
    // Some edits take out or move the unit at index 1. With three units there is one on either
    // side of it, so removing it leaves a real gap and not just a shorter end.
    ASSERT_GE(doc["units"].size(), 3u);
    // Not created yet. As long as it does not exist, a forged plan that was followed shows by the
    // folder having appeared.
    const fs::path elsewhere = dir_ / "elsewhere";
    const std::string far = elsewhere.string();

    using Edit = std::function<void(json&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"output elsewhere", [&](json& d) { d["output"] = far; }},
        {"output through ..", [&](json& d) { d["output"] = out.string() + "/../elsewhere"; }},
        {"output relative", [&](json& d) { d["output"] = "plan"; }},
        {"file's output elsewhere",
         [&](json& d) { d["files"][0]["output_directory"] = far + "/archive.pst"; }},
        {"file's output through ..",
         [&](json& d) { d["files"][0]["output_directory"] = out.string() + "/.."; }},
        {"file's output deeper", [&](json& d) { d["files"][0]["output_directory"] = out.string() + "/a/b"; }},
        {"-o",
         [&](json& d) {
             d["options"] = {"-o", far};
         }},
        {"--output=", [&](json& d) { d["options"] = {"--output=" + far}; }},
        {"--log", [&](json& d) { d["options"] = {"--log=" + far}; }},
        {"--json", [&](json& d) { d["options"] = {"--json"}; }},
        {"a file name",
         [&](json& d) {
             d["options"] = {"--", "/etc/passwd"};
         }},
        {"--period without =",
         [&](json& d) {
             // The value as an argument of its own, where a plan would carry it joined by "=".
             // Taken one by one, the "1" could be read as a file name.
             d["options"] = {"--period", "1"};
         }},
        {"no units", [&](json& d) { d["units"] = json::array(); }},
        {"no files",
         [&](json& d) {
             d["files"] = json::array();
             // The units go too. Otherwise they would point at a file that is not there, and the
             // plan could be refused for that instead.
             d["units"] = json::array();
         }},
        {"a gap", [&](json& d) { d["units"].erase(1); }},
        {"an overlap",
         [&](json& d) { d["units"][1]["first_folder"] = d["units"][1]["first_folder"].get<size_t>() - 1; }},
        {"twice", [&](json& d) { d["units"].push_back(d["units"][0]); }},
        {"not from the first", [&](json& d) { d["units"].erase(0); }},
        {"past the last",
         [&](json& d) {
             auto& last = d["units"][d["units"].size() - 1];
             last["first_folder"] = 1000;
             // The unit before is stretched to meet the moved one, so there is no gap between
             // them. What remains wrong is that the last unit starts beyond the folders the file
             // has.
             d["units"][d["units"].size() - 2]["end_folder"] = 1000;
         }},
        {"a file of no unit",
         [&](json& d) {
             json second = d["files"][0];
             // With a directory of its own the copy does not clash with the first file; it is
             // refused for having no unit.
             second["output_directory"] = out.string() + "/other";
             d["files"].push_back(second);
         }},
        {"two files, one folder",
         [&](json& d) {
             d["files"].push_back(d["files"][0]);
             // The copied file gets a unit from folder 0 to the last, null being an open end, so
             // it does not fail for lacking one. Both files then write to the same directory.
             d["units"].push_back(
                 {{"index", 99}, {"file", 1}, {"first_folder", 0}, {"end_folder", nullptr}, {"items", 0}});
         }},
        {"too many units",
         [&](json& d) {
             json units = json::array();
             // "<=" makes one unit more than the limit. They follow each other folder by folder,
             // the last is open at its end and the folder count is raised to fit, so that the
             // number of units is what breaks the rule.
             for (size_t i = 0; i <= cli::kMaxUnits; ++i) {
                 units.push_back(
                     {{"index", i}, {"file", 0}, {"first_folder", i}, {"end_folder", i + 1}, {"items", 0}});
             }
             units.back()["end_folder"] = nullptr;
             d["units"] = std::move(units);
             d["files"][0]["folders"] = cli::kMaxUnits + 1;
         }},
        {"a count of the wrong kind", [&](json& d) { d["units"][0]["first_folder"] = "0"; }},
    };
    for (const auto& [what, edit] : cases) {
        // A fresh copy for each case, so that one edit does not carry over into the next.
        json forged = doc;
        edit(forged);
        std::ofstream(plan, std::ios::trunc) << forged.dump();
        const Ran ran = RunUnit(plan, 0);
        EXPECT_EQ(ran.code, 2) << what << ": " << ran.out;
        EXPECT_NE(ran.err.find(plan.string()), std::string::npos) << what << ": " << ran.err;
        const Ran report = Report(plan);
        EXPECT_EQ(report.code, 2) << what;
        // Even when it refuses the plan, a report asked for JSON prints JSON, with the exit status
        // and the reason in it, so a script can parse what it gets.
        const json error = Parse(report.out);
        EXPECT_EQ(error["exit_code"], 2) << what;
        EXPECT_NE(error.value("error", std::string()).find(plan.string()), std::string::npos)
            << what << ": " << report.out;
        EXPECT_FALSE(fs::exists(elsewhere)) << what;
        // The unit's folder would be the first thing a run makes. Its absence shows that the plan
        // was refused before any work began.
        EXPECT_FALSE(fs::exists(cli::UnitFolder(plan, 0))) << what;
    }

    // The plan file itself: not a regular file, or too large, is refused at once.
    const fs::path fifo = dir_ / "fifo.json";
    // Opening a pipe for reading waits for a writer, and none comes here. A command that opened it
    // in the ordinary way would hang, not fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir_ / "large" / cli::kPlanFileName;
    fs::create_directories(large.parent_path());
    std::ofstream(large) << "{";
    // One byte over the limit. Growing the file this way writes no data, so the test need not
    // produce a plan of that size.
    fs::resize_file(large, cli::kMaxPlanBytes + 1);
    // The device never comes to an end, so reading "to the end" would not return; the last entry
    // is a folder.
    for (const fs::path& bad : {fs::path("/dev/zero"), fifo, large, dir_ / "a"}) {
        EXPECT_EQ(RunUnit(bad, 0).code, 2) << bad;
        EXPECT_EQ(Report(bad).code, 2) << bad;
    }

    // The plan as it was, its folders swapped for links: refused, not followed.
    std::ofstream(plan, std::ios::trunc) << good;
    fs::create_directories(elsewhere);
    // Moved aside, not deleted, because it is put back before the second link is tried. Each link
    // is then tested alone.
    fs::rename(out / cli::kPlanFolderName, out / "saved-plan-folder");
    fs::create_symlink(elsewhere, out / cli::kPlanFolderName);
    Ran ran = RunUnit(plan, 0);
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.err.find("not a folder"), std::string::npos) << ran.err;
    EXPECT_EQ(Report(plan).code, 2);
    // Removing a link removes the link and leaves its target, so the folder elsewhere is still
    // there for the next step.
    fs::remove(out / cli::kPlanFolderName);
    fs::rename(out / "saved-plan-folder", out / cli::kPlanFolderName);
    fs::remove_all(out / "archive.pst");
    fs::create_symlink(elsewhere, out / "archive.pst");
    ran = RunUnit(plan, 0);
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.err.find("not a folder"), std::string::npos) << ran.err;
    // Both links led here, so anything written through either of them would be found.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A file at an item's name that the unit did not make (a forged .eml, an empty file) is replaced
// and not counted as saved; a file it made and that was changed since is not its own either; and
// what convert could not save (a folder in an item's place) the unit does not count as saved.
TEST_F(PlanTest, FilesItDidNotMakeAreReplacedNotCounted) {
    const std::string store = SmallStore(dir_ / "a" / "one.pst", 4);
    // This run gives both the tree the unit has to match and the item names, which are needed to
    // put files in their way before the unit starts.
    ASSERT_EQ(Convert({store}, dir_ / "single").code, 0);
    const auto single = Tree(dir_ / "single");
    std::vector<std::string> items;
    for (const auto& [rel, content] : single) {
        if (rel.ends_with(".eml")) {
            items.push_back(rel);
        }
    }
    ASSERT_EQ(items.size(), 4u);
    const fs::path out = dir_ / "plan";
    ASSERT_EQ(Plan({"-o", out.string(), store}).code, 0);
    const fs::path plan = out / cli::kPlanFileName;
    fs::create_directories((out / items[0]).parent_path());
    std::ofstream(out / items[0]) << "From: forged\r\n\r\nforged\r\n";
    // Opening the file is enough to create it with nothing in it. An empty file at an item's name
    // is what an interrupted write might leave, and must not pass for a saved item.
    std::ofstream(out / items[1]).flush();

    Ran ran = RunUnit(plan, 0);
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "unit 0: saved 4 of 4 items of " + store + "\n");
    EXPECT_EQ(Tree(out), single);
    json report = Parse(Report(plan).out);
    EXPECT_EQ(report["exit_code"], 0);
    const std::string log = LogText(report["log"].get<std::string>(), out);
    EXPECT_NE(log.find("OUT/" + items[0] + " was there but not made by this run; it is replaced."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OUT/" + items[1] + " was there but not made by this run; it is replaced."),
              std::string::npos)
        << log;

    // Changed after the unit made it, to the same size: run again, the file is made anew.
    std::string text = Read(out / items[2]);
    // Flips the lowest bit of the third byte from the end. The length stays as it was, so a check
    // of the size alone would take the file for the unit's own.
    text[text.size() - 3] ^= 1;
    std::ofstream(out / items[2], std::ios::trunc | std::ios::binary) << text;
    ran = RunUnit(plan, 0, {"--again"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(Tree(out), single);

    // Folders in two items' places: the unit cannot save those items and does not say it did.
    for (size_t k : {0u, 3u}) {
        // A directory cannot be replaced by a file the way the forged files were, so these two of
        // the four items have no place to go.
        fs::remove(out / items[k]);
        fs::create_directory(out / items[k]);
    }
    ran = RunUnit(plan, 0, {"--again"});
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_EQ(ran.out, "unit 0: saved 2 of 4 items of " + store + "\n");
    report = Parse(Report(plan).out);
    EXPECT_EQ(report["exit_code"], 1);
    EXPECT_EQ(report["totals"]["saved"], 2);
    EXPECT_EQ(report["totals"]["failed"], 2);
    // The list holds unit numbers, not a count: unit 0 is the failed one. It ran to its end with
    // errors, so it is neither missing nor incomplete.
    EXPECT_EQ(report["failed"], json::array({0}));
}

// The report reads a unit's log only from the unit's own folder, and takes a log folder only
// when one is named.
TEST_F(PlanTest, ReportReadsOnlyTheUnitsOwnFiles) {
    const std::string store = SmallStore(dir_ / "a" / "one.pst", 2);
    const fs::path out = dir_ / "plan";
    ASSERT_EQ(Plan({"-o", out.string(), store}).code, 0);
    const fs::path plan = out / cli::kPlanFileName;
    ASSERT_EQ(RunUnit(plan, 0).code, 0);
    const fs::path recordFile = cli::UnitFolder(plan, 0) / cli::kUnitRecordName;
    json record = Parse(Read(recordFile));
    // The path the record gives for the unit's log. The other log gets the same file name, so the
    // folder is all that tells the two apart.
    const fs::path own = record["log"].get<std::string>();
    // A log elsewhere, as a unit's log reads, with a line of its own.
    const fs::path secret = dir_ / "a" / own.filename();
    std::string units = Read(own);
    const std::string marker = "SECRET LINE\r\n";
    std::string wide;
    // Each character is followed by a zero byte, which makes the line UTF-16LE like the rest of
    // the log; otherwise it could be missed for its form alone.
    for (const char c : marker) {
        wide += c;
        wide += '\0';
    }
    const std::string start = [] {
        std::string w;
        for (const char c : std::string("Conversion process start for pst file at: ")) {
            w += c;
            w += '\0';
        }
        return w;
    }();
    // Finds the line break after the start line and steps over both its bytes, the '\n' and its
    // zero. The marker then begins a new line on an even boundary, in the part of the log that
    // tells of the file.
    const size_t at = units.find('\n', units.find(start)) + 2;
    units.insert(at, wide);
    std::ofstream(secret, std::ios::binary) << units;
    // From here the record names the log outside the unit's folder, which is complete and
    // readable; being elsewhere is the one reason not to use it.
    record["log"] = secret.string();
    std::ofstream(recordFile, std::ios::trunc) << record.dump();
    const json report = Parse(Report(plan).out);
    EXPECT_EQ(LogText(report["log"].get<std::string>(), out).find("SECRET"), std::string::npos);

    // Called directly because Report has no way to pass further arguments. The empty name must be
    // refused, not taken as if --log had not been given.
    const Ran empty = Verb([&](cli::Console& c) {
        return cli::ReportCommand().Run(std::vector<std::string>{plan.string(), "--json", "--log", ""}, c);
    });
    EXPECT_EQ(empty.code, 2);
    EXPECT_NE(empty.err.find("--log needs a folder"), std::string::npos) << empty.err;
    EXPECT_EQ(Parse(empty.out)["error"], "tarnwick report: --log needs a folder");
}

// What report prints, as text and as JSON, and the JSON convert prints, byte for byte: scripts
// read them. Paths below the test's folder are shown as DIR, log file names as LOG.
TEST_F(PlanTest, ReportAndConvertPrintTheirPinnedForms) {
    const std::vector<std::string> files{SmallStore(dir_ / "a" / "one.pst", 2), SmallStore(dir_ / "a" / "two.pst", 1)};
    const auto shown = [&](std::string text) {
        // The folder name holds the process number and differs from run to run, so it has to go
        // before texts can be compared byte for byte.
        for (size_t at; (at = text.find(dir_.string())) != std::string::npos;) {
            text.replace(at, dir_.string().size(), "DIR");
        }
        for (size_t at = 0; (at = text.find("log_", at)) != std::string::npos;) {
            const size_t end = text.find(".txt", at);
            // Replaces the whole name up to and including ".txt": for "log_x.txt" at 10 the ending
            // is found at 15, and 15 + 4 - 10 is its length, 9. Without such an ending just "log_"
            // is replaced, and the search still moves on because "LOG" does not match it.
            text.replace(at, end == std::string::npos ? 4 : end + 4 - at, "LOG");
        }
        return text;
    };
    ASSERT_EQ(Convert({files[0]}, dir_ / "single").code, 0);
    std::vector<std::string> items;
    for (const auto& [rel, content] : Tree(dir_ / "single")) {
        if (rel.ends_with(".eml")) {
            items.push_back(rel);
        }
    }
    ASSERT_EQ(items.size(), 2u);
    const fs::path out = dir_ / "plan";
    // Each small store has two folders, the root and Inbox, and is cut between them. Units 0 and 1
    // belong to one.pst, units 2 and 3 to two.pst; the mail is in units 1 and 3.
    ASSERT_EQ(Plan({"-o", out.string(), "--split-over=1", files[0], files[1]}).code, 0);
    const fs::path plan = out / cli::kPlanFileName;
    ASSERT_EQ(cli::ReadPlan(plan)->units.size(), 4u);
    // A directory where the second mail of one.pst belongs makes unit 1 fail on that item. Unit 3
    // is not run, so the report has completed, failed and missing units in it.
    fs::create_directories(out / items[1]);
    for (size_t i : {0u, 1u, 2u}) {
        (void)RunUnit(plan, i);
    }
    const Ran text = Report(plan, false);
    EXPECT_EQ(text.code, 1);
    const Ran asJson = Report(plan);
    EXPECT_EQ(asJson.code, 1);
    // A file that is no store, found by --search alone. It ends up among the rejected files and
    // turns the exit status to 1, although the one mail is saved.
    std::ofstream(dir_ / "b" / "junk.pst") << "not a store";
    const Ran converted = Convert({files[1], "--search=" + (dir_ / "b").string()}, dir_ / "planted");
    EXPECT_EQ(converted.code, 1);
    // The completed units are 0 and 2, which hold the empty roots; a failed unit is not among
    // them. The mail of two.pst is not in the "2 items", since its unit has not run.
    EXPECT_EQ(shown(text.out), R"pinned(Saved 1 of 2 items from 2 files into DIR/plan (2 of 4 units completed)
  filtered out by date: 0, skipped: 0, could not be read: 0, could not be saved: 1
  unit 1 (DIR/a/one.pst, folders 1 to the last): failed, completed with errors (exit status 1; its log lists them)
  unit 3 (DIR/a/two.pst, folders 1 to the last): missing, never ran
Log: DIR/plan/tarnwick-plan/LOG
)pinned");
    // "completed" for a file means that all its units ran to their end, so one.pst has true
    // despite its failed item and two.pst has false. The items of two.pst are counted as 1 from
    // the plan while its totals stay 0.
    EXPECT_EQ(shown(asJson.out), R"pinned({
  "plan": "DIR/plan/tarnwick-plan.json",
  "output": "DIR/plan",
  "log": "DIR/plan/tarnwick-plan/LOG",
  "stopped": false,
  "exit_code": 1,
  "files": [
    {
      "file": "DIR/a/one.pst",
      "output_directory": "DIR/plan/one.pst/",
      "opened": true,
      "completed": true,
      "error": null,
      "items_counted": 2,
      "folders_unreadable": 0,
      "errors": [],
      "folders": [
        {
          "path": "Small\\Inbox",
          "directory": "DIR/plan/one.pst/Small/Inbox/",
          "items": 2,
          "saved": 1,
          "filtered": 0,
          "skipped": 0,
          "unreadable": 0,
          "failed": 1,
          "damaged": 0,
          "duplicates": 0,
          "item_errors": [
            {
              "item": "DIR/plan/one.pst/Small/Inbox/2021-06-18-10-41-00(2).eml",
              "side": "output",
              "kind": "i/o",
              "message": "cannot create DIR/plan/one.pst/Small/Inbox/2021-06-18-10-41-00(2).eml: File exists",
              "node": null,
              "block": null,
              "offset": null
            }
          ]
        }
      ],
      "totals": {
        "items": 2,
        "saved": 1,
        "filtered": 0,
        "skipped": 0,
        "unreadable": 0,
        "failed": 1,
        "damaged": 0,
        "duplicates": 0
      }
    },
    {
      "file": "DIR/a/two.pst",
      "output_directory": "DIR/plan/two.pst/",
      "opened": true,
      "completed": false,
      "error": null,
      "items_counted": 1,
      "folders_unreadable": 0,
      "errors": [],
      "folders": [],
      "totals": {
        "items": 0,
        "saved": 0,
        "filtered": 0,
        "skipped": 0,
        "unreadable": 0,
        "failed": 0,
        "damaged": 0,
        "duplicates": 0
      }
    }
  ],
  "rejected_files": [],
  "totals": {
    "items": 2,
    "saved": 1,
    "filtered": 0,
    "skipped": 0,
    "unreadable": 0,
    "failed": 1,
    "damaged": 0,
    "duplicates": 0,
    "folders_unreadable": 0
  },
  "units": [
    {
      "index": 0,
      "file": "DIR/a/one.pst",
      "first_folder": 0,
      "end_folder": 1,
      "state": "completed",
      "exit_code": 0,
      "why": null
    },
    {
      "index": 1,
      "file": "DIR/a/one.pst",
      "first_folder": 1,
      "end_folder": null,
      "state": "failed",
      "exit_code": 1,
      "why": "completed with errors (exit status 1; its log lists them)"
    },
    {
      "index": 2,
      "file": "DIR/a/two.pst",
      "first_folder": 0,
      "end_folder": 1,
      "state": "completed",
      "exit_code": 0,
      "why": null
    },
    {
      "index": 3,
      "file": "DIR/a/two.pst",
      "first_folder": 1,
      "end_folder": null,
      "state": "missing",
      "exit_code": null,
      "why": "never ran"
    }
  ],
  "missing": [
    3
  ],
  "incomplete": [],
  "failed": [
    1
  ]
}
)pinned");
    // The same form without the plan's own keys. A folder where nothing went wrong has no
    // "item_errors" at all, so a script must not expect the key.
    EXPECT_EQ(shown(converted.out), R"pinned({
  "output": "DIR/planted",
  "log": "DIR/convert-log/LOG",
  "stopped": false,
  "exit_code": 1,
  "files": [
    {
      "file": "DIR/a/two.pst",
      "output_directory": "DIR/planted/two.pst/",
      "opened": true,
      "completed": true,
      "error": null,
      "items_counted": 1,
      "folders_unreadable": 0,
      "errors": [],
      "folders": [
        {
          "path": "Small\\Inbox",
          "directory": "DIR/planted/two.pst/Small/Inbox/",
          "items": 1,
          "saved": 1,
          "filtered": 0,
          "skipped": 0,
          "unreadable": 0,
          "failed": 0,
          "damaged": 0,
          "duplicates": 0
        }
      ],
      "totals": {
        "items": 1,
        "saved": 1,
        "filtered": 0,
        "skipped": 0,
        "unreadable": 0,
        "failed": 0,
        "damaged": 0,
        "duplicates": 0
      }
    }
  ],
  "rejected_files": [
    "DIR/b/junk.pst"
  ],
  "totals": {
    "items": 1,
    "saved": 1,
    "filtered": 0,
    "skipped": 0,
    "unreadable": 0,
    "failed": 0,
    "damaged": 0,
    "duplicates": 0,
    "folders_unreadable": 0
  }
}
)pinned");
    // The archive's log, from its header on.
    EXPECT_EQ(shown(LogText(Parse(asJson.out)["log"].get<std::string>(), dir_)),
              "*****************************************************************************************************************************************************\r\n"
              "\r\n"
              "OUT/a/one.pst\r\n"
              "OUT/a/two.pst\r\n"
              "Total number of files: [2]\r\n"
              "Conversion process start for pst file at: Saturday, June 01, 2024, 12-00-00\r\n"
              "OUT/a/one.pst File is processing.\r\n"
              " OUT/plan/one.pst output directory created.\r\n"
              " Total number of emails in pst file: [2]\r\n"
              "Parsing folder Small\r\n"
              "Parsing folder Small\\Inbox\r\n"
              "OUT/plan/one.pst/Small/Inbox/ path created.\r\n"
              "Number of emails in folder: Small\\Inbox[2]\r\n"
              "OUT/plan/one.pst/Small/Inbox/2020-05-17-10-40-00(1).eml is saving.\r\n"
              "OUT/plan/one.pst/Small/Inbox/2021-06-18-10-41-00(2).eml could not be saved: cannot create OUT/plan/one.pst/Small/Inbox/2021-06-18-10-41-00(2).eml: File exists\r\n"
              "OUT/a/one.pst File Processing completed.\r\n"
              " OUT/a/two.pst File is processing.\r\n"
              " OUT/plan/two.pst output directory created.\r\n"
              " Total number of emails in pst file: [1]\r\n"
              "Parsing folder Small\r\n"
              "Unit 3 of the plan (OUT/a/two.pst) is missing: never ran; its folders are not in this log.\r\n"
              "Conversion of pst files completed.\r\n");
}
