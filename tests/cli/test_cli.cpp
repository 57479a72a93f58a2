// The command line, in-process with captured streams and through the built program: exit codes,
// messages, the files made, --json, and Stop.
#include "../engine/fake_store.h"
#include "cli/convert_command.h"
#include "cli/list_command.h"
#include "pst/store.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// runs in the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `delivery` goes in as a PT_SYSTIME value, which the callers get from pstwrite::fileTime. No
// client submit time is set, and the listing test relies on that when it expects null there.
pst::Message Mail(const std::string& subject, uint64_t delivery) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(subject));
    m.props.set(pst::makeTag(pst::tag::SenderName, pst::PT_UNICODE), pst::PropValue::unicode("Ann Lee"));
    m.props.set(pst::makeTag(pst::tag::SenderEmailAddress, pst::PT_UNICODE),
                pst::PropValue::unicode("ann@example.org"));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(delivery));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Hi"));
    return m;
}

// What one run left behind. The code starts at -1, which is no exit status a program can give, so
// a run that never filled it in cannot match an expected code.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Gives each test a scratch folder and two ways to run a command. List and Convert call the
// command classes in this process, which lets a test hand in a session factory or change running_
// during the run. Program starts the built binary through the shell, for what only a real process
// shows, such as the handling of its arguments and its exit status.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // folders. The remove_all below clears what an earlier process with the same id may have
        // left.
        dir_ = fs::temp_directory_path() / ("tarnwick-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Archive: Inbox with two mails (one in May 2014, one in June 2014), Inbox\Old empty.
    std::string SmallStore(const std::string& name = "archive.pst",
                           pstwrite::Damage damage = pstwrite::Damage::None) {
        pstwrite::StoreBuilder b("Archive", pstwrite::Options{.damage = damage});
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        b.addFolder(inbox, "Old");
        b.addMessage(inbox, Mail("first", pstwrite::fileTime(2014, 5, 1, 10, 22, 33)));
        b.addMessage(inbox, Mail("second", pstwrite::fileTime(2014, 6, 2, 8, 0, 0)));
        // `name` may hold folders of its own, as in "tree/sub/.hidden/b.pst", so the parent is
        // made before the store is written.
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns a string.
        EXPECT_TRUE(b.write(path));
        return path.string();
    }

    Ran List(std::vector<std::string> args) {
        std::ostringstream out, err;
        cli::Console console{out, err, false};
        Ran r;
        r.code = cli::ListCommand().Run(args, console);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // The command gets a reference to running_, so a hook that runs inside the conversion can ask
    // it to stop. Tests that pass no factory convert the real store files on disk; only the Stop
    // test puts a fake session in their place.
    Ran Convert(std::vector<std::string> args, engine::SessionFactory session = {}) {
        std::ostringstream out, err;
        cli::Console console{out, err, false};
        cli::ConvertCommand command(running_, std::move(session));
        Ran r;
        r.code = command.Run(args, console);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // The built program, with stdout and stderr captured.
    Ran Program(const std::vector<std::string>& args) {
        // Single quotes carry spaces, backslashes and even an empty argument to the program
        // unchanged. An argument must not hold a single quote itself, as that would end the
        // quoting.
        std::string command = TARNWICK_BIN;
        for (const std::string& a : args) {
            command += " '" + a + "'";
        }
        // Both files are overwritten by the next call, so their text is copied into the result
        // before this one returns.
        command += " > '" + (dir_ / "stdout").string() + "' 2> '" + (dir_ / "stderr").string() + "'";
        const int status = std::system(command.c_str());
        Ran r;
        // std::system returns a wait status and not the exit code: on Linux an exit with 2 arrives
        // as 512. Comparing the raw value with an expected code would fail for every code but 0.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Read(dir_ / "stdout");
        r.err = Read(dir_ / "stderr");
        return r;
    }
    // Binary mode keeps each byte as it stands, zero bytes included, which the UTF-16 run log
    // needs. A file that cannot be opened reads as an empty string, and json::parse then throws on
    // it.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts through all levels below `top`, and gives 0 for a folder that does not exist, so a
    // test can ask about output that may never have been made. The extension must match in case.
    size_t Count(const fs::path& top, const std::string& ext = ".eml") {
        size_t n = 0;
        if (fs::exists(top)) {
            for (const auto& e : fs::recursive_directory_iterator(top)) {
                n += e.path().extension() == ext ? 1 : 0;
            }
        }
        return n;
    }

    fs::path dir_;
    // Starts at 0, and ordinary runs still go to their end with it. What stops a run is a 0 stored
    // while it is under way, as the Stop test does from its hook. Atomic, since it is meant to be
    // changed during a run.
    std::atomic<int> running_{0};
};

TEST_F(CliTest, ListShowsTheStoreAndItsFolders) {
    const std::string file = SmallStore();
    Ran r = List({file});
    EXPECT_EQ(r.code, 0);
    // The whole text is compared, so a change in spacing or order fails here as well. The top
    // folder, whose path is empty in the JSON below, is shown by a phrase in its place.
    EXPECT_EQ(r.out, file + "\n"
                            "  store: Archive\n"
                            "  format: Unicode, encryption: none\n"
                            "  (top of personal folders)  [0 items]\n"
                            "  Inbox  [2 items]\n"
                            "  Inbox\\Old  [0 items]\n");
    EXPECT_EQ(r.err, "");

    // One option stands before the file and one after it, so the order of arguments must not
    // matter.
    r = List({"--json", file, "--items"});
    EXPECT_EQ(r.code, 0);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["store"], "Archive");
    EXPECT_EQ(doc["format"], "Unicode");
    EXPECT_EQ(doc["encryption"], "none");
    ASSERT_EQ(doc["folders"].size(), 3u);
    EXPECT_EQ(doc["folders"][0]["path"], "");
    EXPECT_EQ(doc["folders"][1]["path"], "Inbox");
    EXPECT_EQ(doc["folders"][2]["path"], "Inbox\\Old");
    const json& first = doc["folders"][1]["item_list"][0];
    EXPECT_EQ(first["subject"], "first");
    EXPECT_EQ(first["message_class"], "IPM.Note");
    EXPECT_EQ(first["delivery_time"], "2014-05-01T10:22:33Z");
    // operator[] on a const json needs the key to be present, so this expects a written null and
    // not a field left out.
    EXPECT_TRUE(first["client_submit_time"].is_null());
    EXPECT_EQ(first["sender_email"], "ann@example.org");
    EXPECT_EQ(first["attachments"]["count"], 0);
}

// The two commands treat a bad file differently. List reports it and goes on to the next, so the
// good store between the bad ones is still shown. Convert checks all named files first and starts
// nothing if one of them is bad. Both exit with 2.
TEST_F(CliTest, BadInputGetsOneClearLineEach) {
    const std::string good = SmallStore("renamed.dat"); // recognised by content, not by name
    std::ofstream(dir_ / "fake.pst") << "not a mail store at all";
    // A folder that bears a store's extension, so that it is the kind of entry and not the name
    // that decides the message.
    fs::create_directory(dir_ / "folder.pst");
    const std::string missing = (dir_ / "missing.pst").string();
    const std::string fake = (dir_ / "fake.pst").string();
    const std::string folder = (dir_ / "folder.pst").string();
    Ran r = List({missing, fake, good, folder});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "tarnwick: " + missing + ": no such file\n" + "tarnwick: " + fake +
                  ": not a PST or OST file\n" + "tarnwick: " + folder +
                  ": is a folder, not a PST file (use --search to convert the PST files in a folder)\n");
    EXPECT_NE(r.out.find("store: Archive"), std::string::npos) << "the good file is still listed";

    const std::string out = (dir_ / "out").string();
    r = Convert({"-o", out, good, missing, fake});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "tarnwick: " + missing + ": no such file\n" + "tarnwick: " + fake +
                         ": not a PST or OST file\n");
    EXPECT_FALSE(fs::exists(out)) << "nothing is done when a named file is bad";
}

TEST_F(CliTest, UsageErrorsExitWithTwoAndStartNothing) {
    const std::string file = SmallStore();
    const std::string out = (dir_ / "out").string();
    std::ofstream(dir_ / "plain") << "x";
    const std::string plain = (dir_ / "plain").string();
    // Each case pairs the arguments with the complete stderr text. Where two rules could apply,
    // the text tells which one fired: the range 2014-05-01..2014-05-01 given twice is refused as a
    // repeat, not because its two days are equal, while 2014-05-02..2014-05-01 is refused for its
    // order. 2014-02-30 has the right shape but is no day of the calendar, so it counts as not
    // being a day at all.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{file}, "tarnwick convert: no output folder given (-o DIR)\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out}, "tarnwick convert: no file given\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--frobnicate", file},
         "tarnwick convert: unknown option --frobnicate\nTry 'tarnwick convert --help'.\n"},
        {{"-o", plain, file}, "tarnwick: " + plain + ": is a file, not a folder\n"},
        {{"-o", out, "--range", "2014-05-02..2014-05-01", file},
         "tarnwick convert: --range 2014-05-02..2014-05-01: Please enter proper date time range. Start date "
         "time "
         "cannot be greater or equal to End date time.\n"},
        {{"-o", out, "--range=2014-05-01..2014-05-01", "--range", "2014-05-01..2014-05-01", file},
         "tarnwick convert: --range 2014-05-01..2014-05-01: Selected time range is already present in the "
         "list, please select another time range.\n"},
        {{"-o", out, "--log", "", file},
         "tarnwick convert: --log needs a folder\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--log=", file},
         "tarnwick convert: --log needs a folder\nTry 'tarnwick convert --help'.\n"},
        {{"-o", "", file}, "tarnwick convert: -o needs a folder\nTry 'tarnwick convert --help'.\n"},
        {{"--output=", file}, "tarnwick convert: --output needs a folder\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--search", ""},
         "tarnwick convert: --search needs a folder\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--range=2014-05-01..2014-05-09", "--range", "2014-05-01..2014-05-09", file},
         "tarnwick convert: --range 2014-05-01..2014-05-09: Selected time range is already present in the "
         "list, "
         "please select another time range.\n"},
        {{"-o", out, "--range", "2014-02-30..2014-05-09", file},
         "tarnwick convert: --range 2014-02-30..2014-05-09: not two days YYYY-MM-DD..YYYY-MM-DD\nTry "
         "'tarnwick "
         "convert --help'.\n"},
        {{"-o", out, "--period", "11", file},
         "tarnwick convert: unknown period \"11\" (a number from 0 to 10, or its name)\nTry 'tarnwick "
         "convert "
         "--help'.\n"},
        {{"-o", out, "--period", "0", "--range", "2014-05-01..2014-05-09", file},
         "tarnwick convert: --period and --range cannot be used together\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--threads", "two", file},
         "tarnwick convert: --threads takes a number from 0 to 64\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--threads", "65", file},
         "tarnwick convert: --threads takes a number from 0 to 64\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, "--search", (dir_ / "nowhere").string()},
         "tarnwick: " + (dir_ / "nowhere").string() + ": no such folder\n"},
        {{"-o", out, "--format", "pst", file},
         "tarnwick convert: unknown format \"pst\" (eml, mbox, maildir or maildir-utf8)\nTry 'tarnwick convert --help'.\n"},
        {{"-o", out, file, "--format"},
         "tarnwick convert: --format needs eml, mbox, maildir or maildir-utf8\nTry 'tarnwick convert --help'.\n"},
    };
    for (const Case& c : cases) {
        Ran r = Convert(c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // One check after the loop covers the whole table, as all cases that name a usable output
    // folder name this one.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliTest, ConvertWritesTheTreeAndSummarises) {
    const std::string file = SmallStore();
    const fs::path out = dir_ / "new" / "out"; // made when missing
    Ran r = Convert({file, "-o", out.string(), "--log", (dir_ / "logs").string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(out / "archive.pst/Archive/Inbox/2014-05-01-10-22-33(1).eml") ||
                Count(out / "archive.pst/Archive/Inbox") == 2);
    EXPECT_EQ(Count(out), 2u);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["stopped"], false);
    EXPECT_EQ(doc["totals"]["saved"], 2);
    ASSERT_EQ(doc["files"].size(), 1u);
    EXPECT_EQ(doc["files"][0]["items_counted"], 2);
    ASSERT_EQ(doc["files"][0]["folders"].size(), 1u) << "only folders with items get a directory";
    // Paths in the summary begin with the store's name, unlike those of the list command, which
    // gives this folder as plain "Inbox".
    EXPECT_EQ(doc["files"][0]["folders"][0]["path"], "Archive\\Inbox");
    EXPECT_EQ(doc["files"][0]["folders"][0]["saved"], 2);
    const std::string log = doc["log"];
    EXPECT_TRUE(log.starts_with((dir_ / "logs").string() + "/log_")) << log;
    EXPECT_TRUE(fs::exists(log));

    // A second run into the same folder gets a numbered directory; a date range filters.
    r = Convert(
        {"-o", out.string(), "--log", (dir_ / "logs").string(), "--range", "2014-05-01..2014-05-31", file});
    EXPECT_EQ(r.code, 0) << r.err;
    // The first run already holds archive.pst, so this one writes to 0archive.pst and the next one
    // to 1archive.pst. Looking only into the numbered directory keeps the two files of the first
    // run out of the count.
    EXPECT_EQ(Count(out / "0archive.pst"), 1u);
    // Only the mail of May lies in the range, so one of two is saved and the one of June is
    // filtered out. The expected text stops at "Log: " because the log's name differs from run to
    // run.
    EXPECT_NE(
        r.out.find("Saved 1 of 2 items from 1 file into " + out.string() +
                   "\n"
                   "  filtered out by date: 1, skipped: 0, could not be read: 0, could not be saved: 0\n"
                   "Log: "),
        std::string::npos)
        << r.out;
    // A period is reckoned from the current date, so both mails of 2014 fall outside the last
    // year.
    r = Convert(
        {"-o", out.string(), "--log", (dir_ / "logs").string(), "--period", "Last 1 Year Items", file});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Count(out / "1archive.pst"), 0u) << "no item of last year";
}

// FROM..TO holds both days whole, so one day alone is a range of its own.
TEST_F(CliTest, ARangeHoldsBothOfItsDaysWhole) {
    const std::string file = SmallStore(); // 2014-05-01 10:22:33 and 2014-06-02 08:00:00
    struct Case {
        std::vector<std::string> ranges;
        uint64_t saved;
    } cases[] = {
        {{"2014-05-01..2014-05-01"}, 1}, {{"2014-06-02..2014-06-02"}, 1},
        {{"2014-05-02..2014-06-01"}, 0}, {{"2014-04-30..2014-04-30", "2014-06-02..2014-06-02"}, 1},
        {{"2014-05-01..2014-06-02"}, 2},
    };
    // The runs share one output folder, where the files of earlier cases stay. The counts are
    // therefore taken from each run's own summary and not from the disk.
    for (const Case& c : cases) {
        std::vector<std::string> args{"-o", (dir_ / "out").string(), "--log", dir_.string(), "--json", file};
        for (const std::string& range : c.ranges) {
            args.push_back("--range=" + range);
        }
        Ran r = Convert(args);
        ASSERT_EQ(r.code, 0) << c.ranges.front() << "\n" << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["totals"]["saved"], c.saved) << c.ranges.front();
        // A mail is either saved or filtered, so the two counts add up to 2. Several ranges work
        // as a union: 2014-04-30 matches nothing, 2014-06-02 matches the second mail, which gives
        // 1 saved and 1 filtered.
        EXPECT_EQ(doc["totals"]["filtered"], 2 - c.saved) << c.ranges.front();
    }
}

TEST_F(CliTest, SearchFindsPstFilesAndPassesOverImpostors) {
    // Four candidates: an upper-case extension and a store in a hidden folder are both found, a
    // name ending in .pst.bak is skipped without a word, and junk.pst is opened, rejected and
    // reported.
    SmallStore("tree/a.PST");
    SmallStore("tree/sub/.hidden/b.pst");
    SmallStore("tree/c.pst.bak");
    std::ofstream(dir_ / "tree/junk.pst") << "junk";
    const fs::path out = dir_ / "out";
    Ran r =
        Convert({"-o", out.string(), "--log", dir_.string(), "--search", (dir_ / "tree").string(), "--json"});
    // A bad file met in a search costs exit code 1 and the rest is still converted, whereas a bad
    // file named on the command line gives 2 and nothing is done.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.find("tarnwick: " + (dir_ / "tree/junk.pst").string() +
                         ": not a PST or OST file; passed over\n"),
              0u)
        << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["rejected_files"].size(), 1u);
    // Two stores found, with two mails each. The output directories below take the bare file name,
    // without the folders the search went through.
    EXPECT_EQ(Count(out), 4u);
    EXPECT_TRUE(fs::exists(out / "a.PST"));
    EXPECT_TRUE(fs::exists(out / "b.pst"));
}

TEST_F(CliTest, UnreadableItemsGiveExitOne) {
    // The damage spoils one of the two mails and leaves the other readable. The run goes on past
    // the bad one, and exit code 1 marks a finished run with losses.
    const std::string file = SmallStore("damaged.pst", pstwrite::Damage::BadHeapSignature);
    Ran r = Convert({"-o", (dir_ / "out").string(), "--log", dir_.string(), "--json", file});
    EXPECT_EQ(r.code, 1);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["totals"]["unreadable"], 1);
    EXPECT_EQ(doc["totals"]["saved"], 1);
    EXPECT_NE(r.err.find("1 item could not be read or saved."), std::string::npos) << r.err;
}

TEST_F(CliTest, StopEndsTheRunAfterTheItemInHand) {
    // The file has to be a real store even though the fake session supplies the items, because the
    // command turns away anything that is not a PST or OST file before it converts.
    const std::string file = SmallStore();
    fake::World world;
    world.stores[file] = {
        .path = "\\\\Archive",
        .subfolders = {{.path = "\\\\Archive\\Inbox", .items = std::vector<fake::ItemSpec>(3)}}};
    // Clears running_ while the first item is being saved. That save still completes and the loop
    // then ends, so one of the three items is saved, and the exit code is the 130 of Ctrl-C.
    world.hook = [&](const std::string& op) {
        if (op == "save") {
            running_ = 0;
        }
    };
    Ran r = Convert({"-o", (dir_ / "out").string(), "--log", dir_.string(), "--json", file},
                    [&] { return std::make_unique<fake::Session>(world); });
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(world.saved.size(), 1u);
    EXPECT_EQ(json::parse(r.out)["stopped"], true);
}

TEST_F(CliTest, TheProgramAnswersHelpListAndConvert) {
    const std::string file = SmallStore();
    Ran r = Program({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: tarnwick COMMAND"), std::string::npos);
    r = Program({"convert", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("130  stopped by Ctrl-C"), std::string::npos);
    r = Program({"bogus"});
    EXPECT_EQ(r.code, 2);
    r = Program({"list", (dir_ / "none.pst").string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "tarnwick: " + (dir_ / "none.pst").string() + ": no such file\n");
    r = Program({"convert", "-o", (dir_ / "out").string(), "--log", dir_.string(), file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(dir_ / "out"), 2u);
    // Progress goes to stderr, which leaves stdout to the summary.
    EXPECT_NE(r.err.find("Parsing folder Archive\\Inbox\n"), std::string::npos) << "plain progress lines";
    EXPECT_NE(r.err.find("Conversion of selected pst files has been completed.\n"), std::string::npos);
}

// The run log as UTF-8, for the ASCII lines the tests look for.
std::string LogText(const std::string& bytes) {
    std::string text;
    // Reads UTF-16 with the low byte first, from the third byte on, as the first two are the place
    // of the byte order mark. The bytes 41 00 give "A"; a unit with a high byte other than zero
    // becomes "?". An odd byte at the end is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text += bytes[i + 1] == 0 ? bytes[i] : '?';
    }
    return text;
}

// Ctrl-C, a closed terminal and kill all end a run as Stop does: the item in hand finished, the
// summary printed, the log complete, and an exit code that says which.
TEST_F(CliTest, StopSignalsEndTheProgramWithItsSummary) {
    const fs::path big = dir_ / "big.pst";
    // Large enough that the signal, sent as the first folder begins, lands while most of the work
    // is still to do.
    ASSERT_TRUE(pstwrite::writeBenchStore(big, 1500));
    const std::string bin = TARNWICK_BIN;
    // The codes follow the shell's rule of 128 plus the signal number: SIGINT is 2, SIGHUP 1 and
    // SIGTERM 15.
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, {SIGHUP, 129}, {SIGTERM, 143}}) {
        const std::string out = (dir_ / ("out" + std::to_string(signal))).string();
        const std::string logs = (dir_ / ("logs" + std::to_string(signal))).string();
        // posix_spawn wants pointers to non-const char, hence the casts. They point into strings
        // that outlive the call, and the null pointer ends the list. No shell stands between, so
        // `pid` is the program itself and the signal reaches it directly.
        std::vector<char*> argv{
            const_cast<char*>(bin.c_str()), const_cast<char*>("convert"),   const_cast<char*>("-o"),
            const_cast<char*>(out.c_str()), const_cast<char*>("--log"),     const_cast<char*>(logs.c_str()),
            const_cast<char*>("--json"),    const_cast<char*>(big.c_str()), nullptr};
        // stderr comes through a pipe because the test must follow it live to time the signal.
        // stdout is needed only after the end, so a file will do.
        int errPipe[2];
        ASSERT_EQ(::pipe(errPipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(errPipe[1]);
        // Once the first folder's export has begun, the handler is in place and most items remain.
        std::string err;
        char buf[4096];
        // The text is gathered in `err`, since the words may be split between two reads. If the
        // program ends early, read gives 0 and the loop breaks, leaving the checks below to report
        // it.
        while (err.find("Parsing folder") == std::string::npos) {
            const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            err.append(buf, size_t(n));
        }
        ::kill(pid, signal);
        // Keeps the pipe empty until the child is done; a child blocked on a full pipe would never
        // exit, and waitpid would wait for ever. The end of file comes only when no write end is
        // open, which is why the parent closed its own copy after the spawn.
        while (::read(errPipe[0], buf, sizeof buf) > 0) {
        }
        ::close(errPipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The program must catch the signal and exit by itself. Death by the signal would fail
        // here, though a shell would show the same number for it.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), code);
        const json doc = json::parse(Read(dir_ / "stdout"));
        EXPECT_EQ(doc["stopped"], true);
        EXPECT_EQ(doc["exit_code"], code);
        // Fewer saved than the store holds shows that the run was cut short and did not just
        // finish before the signal.
        EXPECT_LT(doc["totals"]["saved"].get<int>(), 1500);
        EXPECT_TRUE(
            LogText(Read(doc["log"].get<std::string>())).ends_with("Conversion of pst files completed.\r\n"))
            << "signal " << signal;
    }
}

// Past a file size limit (ulimit -f) a save fails as on a full disk: the run goes on to its end,
// counts the failed saves, prints its summary and completes its log. With workers too, which
// write the files of the next items.
// A recipient table past the reader's cap: the item is saved with the recipients kept, and counted,
// logged and exited on as an item saved damaged.
TEST_F(CliTest, RecipientsPastTheCapAreALossOfTheirItem) {
    const fs::path file = dir_ / "crowd.pst";
    // One row more than the cap, so exactly one recipient is dropped. The log text expected below
    // fixes the cap at 10000.
    ASSERT_TRUE(pstwrite::writeCrowdStore(file, 1, pst::Store::kMaxRecipients + 1));
    Ran r = Convert({"-o", (dir_ / "out").string(), "--log", dir_.string(), "--json", file.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["totals"]["saved"], 1);
    // The single item counts under both saved and damaged: damaged marks a saved item with losses
    // and is no outcome of its own.
    EXPECT_EQ(doc["totals"]["damaged"], 1);
    const std::string log = LogText(Read(doc["log"].get<std::string>()));
    EXPECT_NE(log.find("recipient table of 10001 rows: only the first 10000 kept"), std::string::npos) << log;
    // Fatal, because the next line takes the first entry of the directory, which must exist.
    ASSERT_EQ(Count(dir_ / "out"), 1u);
    const std::string eml = Read(fs::directory_iterator(dir_ / "out/crowd.pst/Crowd/Inbox")->path());
    // The first recipient and the last two inside the cap must be there; number 10001, the first
    // beyond it, must not.
    for (const char* kept : {"Member 1 <member1@example.com>", "Member 9999 <member9999@example.com>",
                             "Member 10000 <member10000@example.com>"}) {
        EXPECT_NE(eml.find(kept), std::string::npos) << kept;
    }
    EXPECT_EQ(eml.find("member10001@"), std::string::npos);
}

TEST_F(CliTest, AFileSizeLimitGivesFailedSavesNotADeadRun) {
    const fs::path store = dir_ / "big.pst";
    ASSERT_TRUE(pstwrite::writeBenchStore(store, 80));
    const std::string bin = TARNWICK_BIN;
    for (const char* threads : {"0", "2"}) {
        const std::string out = (dir_ / (std::string("out") + threads)).string();
        const std::string logs = (dir_ / (std::string("logs") + threads)).string();
        const fs::path stdoutFile = dir_ / (std::string("stdout") + threads);
        // fork and exec, because the limit has to be set in the child before the program starts,
        // and posix_spawn has no action for that. The test's own process keeps its limits.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            // 64 KiB, which bounds each file by itself and not their sum: small items are still
            // saved while larger ones fail. The limit survives exec and also holds for the log and
            // the redirected stdout, so both must stay below 65536 bytes. If exec fails, the child
            // leaves with 127.
            const rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::execl(bin.c_str(), bin.c_str(), "convert", "-o", out.c_str(), "--log", logs.c_str(), "--json",
                    "--threads", threads, store.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A write past the limit raises SIGXFSZ, whose default action ends the process. Exiting
        // normally therefore shows that the program does not die of it and sees the write fail
        // with an error.
        ASSERT_TRUE(WIFEXITED(status)) << "threads " << threads << ": signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const json doc = json::parse(Read(stdoutFile));
        const json& totals = doc["totals"];
        EXPECT_GT(totals["failed"].get<int>(), 0) << threads;
        EXPECT_GT(totals["saved"].get<int>(), 0) << threads;
        // Each of the 80 items ends up as either saved or failed, with and without workers.
        EXPECT_EQ(totals["saved"].get<int>() + totals["failed"].get<int>(), 80) << threads;
        // A failed save must leave no .eml behind, or the files on disk would outnumber those
        // counted as saved.
        EXPECT_EQ(Count(out), totals["saved"].get<size_t>()) << threads;
        const std::string log = LogText(Read(doc["log"].get<std::string>()));
        EXPECT_NE(log.find("could not be saved: write: File too large"), std::string::npos) << threads;
        EXPECT_TRUE(log.ends_with("Conversion of pst files completed.\r\n")) << threads;
    }
}

// A script that asked for JSON gets it when the run is refused too.
TEST_F(CliTest, RefusedRunsAnswerInJsonWhenAskedTo) {
    const std::string file = SmallStore();
    const std::string out = (dir_ / "out").string();
    const std::string missing = (dir_ / "missing.pst").string();
    std::ofstream(dir_ / "plain") << "x";
    // The third case has --json after the faulty option, so the request for JSON must be noticed
    // even when parsing has already met an error.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--json", file}, "tarnwick convert: no output folder given (-o DIR)"},
        {{"--json", "-o", out, missing, file}, "tarnwick: " + missing + ": no such file"},
        {{"-o", out, "--period", "11", "--json", file},
         "tarnwick convert: unknown period \"11\" (a number from 0 to 10, or its name)"},
    };
    for (const Case& c : cases) {
        Ran r = Convert(c.args);
        EXPECT_EQ(r.code, 2) << c.error;
        // The object is compared whole, so it holds these two fields and no more. The "Try ..."
        // hint appears on stderr only, which is why stderr is checked just for its beginning.
        EXPECT_EQ(json::parse(r.out), (json{{"error", c.error}, {"exit_code", 2}})) << r.out;
        EXPECT_EQ(r.err.find(c.error), 0u) << "still said on stderr";
    }
    EXPECT_FALSE(fs::exists(out));

    // A log that cannot be made where it was asked for: refused, and no empty output folder.
    const std::string logs = (dir_ / "plain" / "logs").string();
    // "plain" is a regular file, so no folder can be made below it, whatever rights the test runs
    // with.
    Ran r = Convert({"-o", out, "--log", logs, "--json", file});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(json::parse(r.out)["error"].get<std::string>().find("tarnwick: Log File Cannot be created: "),
              0u)
        << r.out;
    EXPECT_FALSE(fs::exists(out)) << "the output folder is made only once the log exists";

    // An empty log folder is bad usage, not the end of the program.
    r = Program({"convert", "-o", out, "--log", "", "--json", file});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(json::parse(r.out),
              (json{{"error", "tarnwick convert: --log needs a folder"}, {"exit_code", 2}}))
        << r.out;
    EXPECT_FALSE(fs::exists(out));
}

// A file name that is not UTF-8 keeps its bytes in the JSON, as "\udcXX" escapes that Python's
// surrogateescape turns back into the name.
TEST_F(CliTest, ANameThatIsNotUtf8ComesOutWholeInJson) {
    const std::string file = SmallStore("b\xff\xfe-\xc3(.pst");
    Ran r = Convert({"-o", (dir_ / "out").string(), "--log", dir_.string(), "--json", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"file\": \"" + dir_.string() + "/b\\udcff\\udcfe-\\udcc3(.pst\""),
              std::string::npos)
        << r.out;
    // EF BF BD is U+FFFD in UTF-8. A replacement character would lose which byte stood there, and
    // the name could no longer be used to open the file.
    EXPECT_EQ(r.out.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD";
    std::ofstream(dir_ / "summary.json") << r.out;
    // Python turns both the parsed name and its argument back into bytes and compares them, then
    // checks that the output directory named in the summary exists. The script stands in single
    // quotes for the shell, so it may not contain any.
    const std::string check = "python3 -c 'import json, os, sys; d = json.load(open(sys.argv[1])); "
                              "f = d[\"files\"][0]; "
                              "sys.exit(0 if os.fsencode(f[\"file\"]) == os.fsencode(sys.argv[2]) and "
                              "os.path.isdir(os.fsencode(f[\"output_directory\"])) else 1)' '" +
                              (dir_ / "summary.json").string() + "' '" + file + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
    // list writes the same escape.
    Ran listed = List({"--json", file});
    EXPECT_EQ(listed.code, 0) << listed.err;
    // The list command writes compact JSON, without the space after the colon that the summary of
    // convert has.
    EXPECT_NE(listed.out.find("\"file\":\"" + dir_.string() + "/b\\udcff\\udcfe-\\udcc3(.pst\""),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD";
}

TEST_F(CliTest, TheRunLogGoesToTheUserStateFolderAndIsNamed) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied before setenv, since the pointer from getenv may not stay valid once the variable is
    // changed.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    const std::string file = SmallStore();
    std::vector<std::string> logs;
    for (int run = 0; run < 2; ++run) { // likely in the same second: two files all the same
        Ran r = Convert({"-o", (dir_ / "out").string(), file});
        EXPECT_EQ(r.code, 0) << r.err;
        const size_t at = r.out.find("Log: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // Takes the path between "Log: ", which is 5 characters long, and the end of its line:
        // with `at` 100 and the newline at 140, that is 35 characters from 105.
        logs.push_back(r.out.substr(at + 5, r.out.find('\n', at) - at - 5));
    }
    // A variable that was not set before is removed again and not left as an empty string, which
    // would be a different state for the tests after this one.
    previous ? setenv("XDG_STATE_HOME", previous->c_str(), 1) : unsetenv("XDG_STATE_HOME");
    for (const std::string& log : logs) {
        EXPECT_TRUE(log.starts_with((dir_ / "state" / "VelkoraTarnwick" / "log_").string())) << log;
        EXPECT_TRUE(fs::is_regular_file(log)) << log;
    }
    // Two runs within one second must not share a log, so the names have to differ even when the
    // time in them is the same.
    EXPECT_NE(logs[0], logs[1]);
}

} // namespace
