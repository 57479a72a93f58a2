// The conversion run against an in-memory store: the documented log byte for byte, and the cases
// where the run has to keep mail that a literal reading would lose.
#include <algorithm>
#include "engine/convert_run.h"
#include "engine/file_order.h"
#include "engine/resume_record.h"
#include "engine/unit_scope.h"
#include "fake_store.h"
#include "filter/date_range_set.h"
#include "runlog/run_log.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;
using filter::LocalDateTime;

namespace {

// Day zero of this date scale is 1899-12-30, and a whole number is midnight. The result is
// dereferenced unchecked, so pass only dates that LocalDateTime can convert.
double Ole(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return *LocalDateTime(y, mo, d, h, mi, s).ToOleDate();
}

// Sets only the date; the text stays "IPM.Note" and no failure is switched on. Mail(0) is
// therefore a readable item dated 1899-12-30 00:00:00, which is where the many expected names like
// 1899-12-30-00-00-00(1).eml come from.
fake::ItemSpec Mail(double date) {
    return fake::ItemSpec{.date = date};
}

// Holds what one run needs and what it leaves behind. A test fills world_ and, where needed,
// ranges_, factory_, output_ or unit_, calls Run, then checks the log text, the output tree, page_
// and summary_. These members live through the whole test, so a second Run in one test sees what
// the first one left in them.
class ConvertRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time in separate
        // directories. An id can come round again, so leftovers under the same name are removed
        // before the directories are made.
        tmp_ = fs::temp_directory_path() / ("tarnwick-engine-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_ / "out");
        fs::create_directories(tmp_ / "logs");
        // The closing slash matters: the expected lines and paths are built by appending a name
        // directly, as in out_ + "archive.pst".
        out_ = (tmp_ / "out").string() + "/";
        // This folder is not created. The fake session looks its paths up as keys in
        // world_.stores, and a path without an entry fails to open as "not a pst file".
        mail_ = (tmp_ / "Mail").string() + "/";
        // Lets the page clear the running flag in RunEndUpdate, so a run that reaches its end
        // leaves running_ at 0.
        page_.running = &running_;
    }
    void TearDown() override { fs::remove_all(tmp_); }

    // Runs the files through the engine; gives the log's text after its header.
    std::string Run(std::vector<std::string> files) {
        runlog::RunLog log;
        // A fixed clock for the log's placement and another for the job below keep the times the
        // same on each run, so whole log lines can be compared.
        runlog::Placement placement{.programFolder = tmp_ / "logs", .fallbackFolder = {}, .clock = [] {
                                        return runlog::LocalTime{2015, 2, 16, 9, 43, 8};
                                    }};
        logPath_ = log.CreateLog(placement).value();
        // The job is put together from the fixture's members at the time of the call, so anything
        // a test wants to change must be set before Run. An empty factory_ means a fake session
        // over world_.
        engine::ConvertJob job{
            .files = std::move(files),
            .m_strDesPath = out_,
            .dateRanges = ranges_,
            .log = log,
            .running = running_,
            .createSession = factory_ ? factory_ : [this] { return std::make_unique<fake::Session>(world_); },
            .now = [] { return LocalDateTime(2015, 2, 16, 9, 43, 8); },
            .unit = unit_,
            .output = output_,
        };
        // Must be set before each run: 0 is the signal to stop, and the run before, if there was
        // one, has left the flag at 0.
        running_ = 1;
        // The same summary_ is passed on each call. Tests that run twice count on it describing
        // the last run only: two files per run must give a size of 2, not 4.
        exitCode_ = engine::ConvertThreadProc(page_, job, &summary_);
        // The log has to be closed before its size is taken and its bytes are read, or text still
        // in a buffer could be absent.
        log.CloseLog();
        std::string bytes(fs::file_size(logPath_), '\0');
        std::ifstream(logPath_, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
        // An EXPECT and not an ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. With a shorter file the loop below does not run and the text comes back
        // empty.
        EXPECT_GE(bytes.size(), 2 + 149 * 2 + 8u);
        std::string text;
        // Skips the first 2 + 298 + 8 = 308 bytes, then takes two bytes per character, the low one
        // first. The letter C is stored as 43 00 in hex; a second byte other than zero fails the
        // test, as it would be dropped from the text.
        for (size_t i = 2 + 149 * 2 + 8; i + 1 < bytes.size(); i += 2) {
            EXPECT_EQ(bytes[i + 1], '\0') << "the tests log ASCII only";
            text += bytes[i];
        }
        return text;
    }
    // Cuts at each CR LF and drops a tail that has none. Some messages end in CR LF and a space,
    // and that space then opens the next line, which is why several expected lines begin with a
    // blank.
    std::vector<std::string> Lines(const std::string& log) {
        std::vector<std::string> lines;
        size_t begin = 0;
        for (size_t end; (end = log.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
            lines.push_back(log.substr(begin, end - begin));
        }
        return lines;
    }
    // The record every run keeps in a file's output directory, so that it can be resumed.
    static bool IsRecord(const fs::path& p) {
        // Compares the file name alone, so the record is left out at whatever depth it lies.
        return p.filename() == engine::kResumeRunName || p.filename() == engine::kResumeItemsName;
    }
    // Gives paths relative to top, with a slash after directories to tell them from files.
    // Directory iteration has no fixed order, so the list is sorted by byte value: capitals come
    // before small letters, and "What_ (2)/" before "What_/" because a blank sorts before a slash.
    std::vector<std::string> Tree(const fs::path& top) {
        std::vector<std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            if (!IsRecord(e.path())) {
                entries.push_back(e.path().lexically_relative(top).string() + (e.is_directory() ? "/" : ""));
            }
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    // Matches one whole recorded call including its leading word, such as "status " or "pos ";
    // part of a text is not found.
    bool Called(const std::string& call) {
        return std::find(page_.calls.begin(), page_.calls.end(), call) != page_.calls.end();
    }

    fs::path tmp_;
    std::string out_, mail_;
    fs::path logPath_;
    // The sessions refer to this object instead of copying it, so a hook or probe set here takes
    // effect in the run, and the saves of the run can be read here afterwards.
    fake::World world_;
    fake::RecorderPage page_;
    filter::DateRangeSet ranges_;
    std::atomic<int> running_{0};
    // Left empty for the fake session; a test sets it to make session creation itself fail.
    engine::SessionFactory factory_;
    engine::RunSummary summary_;
    // Starts at a value no test expects, so that a check for 0 or 1 can't pass without a run.
    unsigned exitCode_ = 99;
    // Not owned. With null the run saves through the item's own SaveAsFile, and world_.saved lists
    // the files.
    engine::ItemOutput* output_ = nullptr;
    // Not owned, and null for a run without a plan. The object must live until Run returns.
    const engine::UnitScope* unit_ = nullptr;
};

// An output that says what the run asked of it and answers as told.
class RecordingOutput final : public engine::ItemOutput {
public:
    // Returns a directory name without calling the function it is given, so nothing is created on
    // disk. Both folders of a file get the same "box/" name.
    std::string BeginFolder(const std::string& fileDirectory, const std::string& display,
                            const std::function<std::string()>&) override {
        calls.push_back("begin " + display);
        return fileDirectory + "box/";
    }
    // Answers by the number of the call, counted across folders: the second save is a duplicate,
    // the third fails with "disk full", the others succeed. The item itself is not touched.
    engine::OutputSaved Save(mailstore::Item&, const std::string& emlName, double) override {
        const size_t n = ++saves;
        calls.push_back("save " + fs::path(emlName).filename().string());
        engine::OutputSaved out;
        out.name = "box message " + std::to_string(n);
        out.duplicate = n == 2;
        out.failed = n == 3;
        out.why = out.failed ? "disk full" : "";
        return out;
    }
    engine::OutputLost EndFolder() override {
        calls.push_back("end");
        engine::OutputLost lost;
        // The first folder records one begin, four saves and one end, six calls, and reports no
        // loss. The second brings the count to nine at its end and so reports one item lost.
        // Changing the number of items in the test moves this limit.
        if (calls.size() > 6) {
            lost.items = 1;
            lost.why = "cannot name it";
        }
        return lost;
    }
    std::vector<std::string> calls;
    size_t saves = 0;
};

TEST_F(ConvertRunTest, TheLogOfOneSmallRunIsExactlyTheDocumentedOne) {
    // Archive holds no items itself, so it gets a parsing line but no "path created" and no count.
    // Its directory exists only as the parent of Inbox.
    world_.stores[mail_ + "archive.pst"] = {
        .path = "\\\\Archive",
        .subfolders = {{.path = "\\\\Archive\\Inbox",
                        .items = {Mail(Ole(2014, 5, 1, 10, 22, 33)), Mail(Ole(2014, 5, 2, 8, 0, 0))}}}};
    const std::string log = Run({mail_ + "archive.pst"});
    // Compared as one string, so the blanks after some line ends count too. A file name is the
    // item's date and time followed by its position in the folder, counted from 1, in brackets.
    EXPECT_EQ(log, "Conversion process start for pst file at: Monday, February 16, 2015, 09-43-08\r\n" +
                       mail_ + "archive.pst File is processing.\r\n " + out_ +
                       "archive.pst output directory created.\r\n "
                       "Total number of emails in pst file: [2]\r\n"
                       "Parsing folder Archive\r\n"
                       "Parsing folder Archive\\Inbox\r\n" +
                       out_ + "archive.pst/Archive/Inbox/ path created.\r\n" +
                       "Number of emails in folder: Archive\\Inbox[2]\r\n" + out_ +
                       "archive.pst/Archive/Inbox/2014-05-01-10-22-33(1).eml is saving.\r\n" + out_ +
                       "archive.pst/Archive/Inbox/2014-05-02-08-00-00(2).eml is saving.\r\n" + mail_ +
                       "archive.pst File Processing completed.\r\n "
                       "Conversion of pst files completed.\r\n");
    EXPECT_EQ(Tree(out_),
              (std::vector<std::string>{"archive.pst/", "archive.pst/Archive/", "archive.pst/Archive/Inbox/",
                                        "archive.pst/Archive/Inbox/2014-05-01-10-22-33(1).eml",
                                        "archive.pst/Archive/Inbox/2014-05-02-08-00-00(2).eml"}));
    const std::string processing = mail_ + "archive.pst File is processing.\r\n ";
    // Both folders are announced before the first "pos 0", so the parsing messages come ahead of
    // the export. The second "pos 2" is not a third item: the bar is set to its end once more
    // after the folder's last item.
    EXPECT_EQ(page_.calls, (std::vector<std::string>{
                               "run start",
                               "timer on",
                               "status " + processing,
                               "status Finding total number of emails in pst file.",
                               "timer off",
                               "status Total number of emails in pst file: [2]",
                               "status Parsing folder Archive",
                               "status Parsing folder Archive\\Inbox",
                               "pos 0",
                               "range 0-2",
                               "pos 1",
                               "status Processing folder: Archive\\Inbox [1/2]",
                               "pos 2",
                               "status Processing folder: Archive\\Inbox [2/2]",
                               "pos 2",
                               "status " + mail_ + "archive.pst File Processing completed.\r\n ",
                               "run end",
                               "message Conversion of selected pst files has been completed.",
                           }));
    EXPECT_EQ(exitCode_, 1u);
    EXPECT_EQ(running_.load(), 0);
    EXPECT_EQ(world_.loggedOn, 1);
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::saved), 2u);
}

TEST_F(ConvertRunTest, StartFailuresAreLoggedAndShownWithoutLockingThePage) {
    // A factory that gives null stands for a session that can't be created.
    factory_ = [] { return std::unique_ptr<mailstore::Session>(); };
    EXPECT_EQ(Run({mail_ + "a.pst"}), "Please register \"Redemption.dll\" to process the saving process. Ms "
                                      "outlook should be 32 bit version.\r\n");
    // The message is worded apart from the log line: the log has "process. Ms" where the message
    // has "process.Ms". A change to one text does not carry over to the other.
    EXPECT_EQ(page_.calls,
              (std::vector<std::string>{
                  "message Saving process stopped,Please register \"Redemption.dll\" to process the "
                  "saving process.Ms outlook should be 32 bit version."}));
    EXPECT_EQ(exitCode_, 0u);
    // The page was never told "run end", so its RunEndUpdate did not clear the flag here. The
    // engine has to do so itself on this path.
    EXPECT_EQ(running_.load(), 0);

    // Back to the fake session, which now exists but names no mail system. The recorded calls are
    // cleared because page_ still holds those of the first run.
    factory_ = {};
    page_.calls.clear();
    world_.mailSystem.clear();
    const std::string text = "Please install MS Outlook(2000,2003,2007 or higher version) and configured it "
                             "properly on your system to run application.";
    EXPECT_EQ(Run({mail_ + "a.pst"}), text + "\r\n");
    EXPECT_EQ(page_.calls, (std::vector<std::string>{"message " + text}));
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_EQ(running_.load(), 0);
    // Covers both runs: a start that fails makes no output directory.
    EXPECT_TRUE(Tree(out_).empty());
}

TEST_F(ConvertRunTest, AnEmptyListStillStartsEndsAndReports) {
    EXPECT_EQ(Run({}), "Conversion process start for pst file at: Monday, February 16, 2015, 09-43-08\r\n"
                       "Conversion of pst files completed.\r\n");
    // No timer, position or range calls appear, as these belong to the work on a file.
    EXPECT_EQ(page_.calls,
              (std::vector<std::string>{"run start", "run end",
                                        "message Conversion of selected pst files has been completed."}));
    EXPECT_TRUE(Tree(out_).empty());
}

TEST_F(ConvertRunTest, OutputDirectoriesAreNumberedWhenTheNameIsTaken) {
    // Takes the plain name with a file and the first numbered name with a directory, so either
    // kind of entry must count as taken. The first free name is then 1archive.pst.
    std::ofstream(out_ + "archive.pst") << "a file";
    fs::create_directory(out_ + "0archive.pst");
    world_.stores[mail_ + "archive.pst"] = {.path = "\\\\Archive"};
    world_.stores[mail_ + "B/archive.pst"] = {.path = "\\\\Other"};
    // The first and last entries are the same path. It is converted twice and gets a new directory
    // each time, so the numbers run 1, 2, 3 and nothing is merged.
    const auto lines = Lines(Run({mail_ + "archive.pst", mail_ + "B/archive.pst", mail_ + "archive.pst"}));
    std::vector<std::string> made;
    for (const std::string& line : lines) {
        if (line.ends_with(" output directory created.")) {
            made.push_back(line);
        }
    }
    EXPECT_EQ(made, (std::vector<std::string>{" " + out_ + "1archive.pst output directory created.",
                                              " " + out_ + "2archive.pst output directory created.",
                                              " " + out_ + "3archive.pst output directory created."}));
}

TEST_F(ConvertRunTest, TheWalkListsDepthFirstAndCountsEveryFolder) {
    // Expected total: 0 in R, 3 in A, 2 in A1 and 5 in B make 10. The 7 items of Gone don't count,
    // because the collection fails to deliver that folder, and the walk must go on to B after it.
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .subfolders = {{.path = "\\\\R\\A",
                        .items = std::vector<fake::ItemSpec>(3),
                        .subfolders = {{.path = "\\\\R\\A\\A1", .items = std::vector<fake::ItemSpec>(2)}}},
                       {.path = "\\\\R\\Gone", .items = std::vector<fake::ItemSpec>(7), .missing = true},
                       {.path = "\\\\R\\B", .items = std::vector<fake::ItemSpec>(5)}}};
    fake::RecorderPage page;
    runlog::RunLog log;
    // The walk is called directly on the run, so the job needs neither files nor a session
    // factory.
    engine::ConvertJob job{.files = {},
                           .m_strDesPath = out_,
                           .dateRanges = ranges_,
                           .log = log,
                           .running = running_,
                           .createSession = {}};
    engine::ConvertRun run(page, job);
    // The walk watches this flag; left at 0, it would be told to stop.
    running_ = 1;
    fake::Session session(world_);
    auto store = session.OpenPstStore(mail_ + "a.pst");
    auto root = (*store)->RootFolder();
    EXPECT_EQ(run.CollectFolders(root->get(), true), 10u);
    EXPECT_EQ(run.m_arrFolderPaths,
              (std::vector<std::string>{"\\\\R", "\\\\R\\A", "\\\\R\\A\\A1", "\\\\R\\B"}));
    // The result is the running total of the run, not the count of this one call, so a null root
    // gives 10 again and leaves the four listed paths alone.
    EXPECT_EQ(run.CollectFolders(nullptr, true), 10u) << "a missing root adds nothing";
    EXPECT_EQ(run.m_arrFolderPaths.size(), 4u);
}

TEST_F(ConvertRunTest, StopDuringTheCountExportsNothingOfThatFileAndEndsAsUsual) {
    world_.stores[mail_ + "a.pst"] = {.path = "\\\\R",
                                      .items = {Mail(0)},
                                      .subfolders = {{.path = "\\\\R\\A", .items = {Mail(0), Mail(0)}},
                                                     {.path = "\\\\R\\B", .items = {Mail(0)}}}};
    world_.stores[mail_ + "b.pst"] = world_.stores[mail_ + "a.pst"];
    // The hook fires when the subfolders of A are asked for. By then R's 1 item and A's 2 are
    // counted and B has not been reached, hence the total of 3 instead of 4.
    world_.hook = [&](const std::string& op) {
        if (op == "subfolders \\\\R\\A") {
            running_ = 0;
        }
    };
    const auto lines = Lines(Run({mail_ + "a.pst", mail_ + "b.pst"}));
    // There is no parsing line and no second file: the stop prevents the export of a.pst and the
    // start of b.pst, yet the closing lines for a.pst and for the run are still written.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Conversion process start for pst file at: Monday, February 16, 2015, 09-43-08",
                         mail_ + "a.pst File is processing.",
                         " " + out_ + "a.pst output directory created.",
                         " Total number of emails in pst file: [3]",
                         mail_ + "a.pst File Processing completed.",
                         " Conversion of pst files completed.",
                     }));
    EXPECT_TRUE(summary_.stopped);
    EXPECT_EQ(page_.messages, (std::vector<std::string>{"Conversion of selected pst files has been completed.\n"
                                                        "The conversion was stopped before the end; 0 items "
                                                        "were saved."}));
}

TEST_F(ConvertRunTest, StopDuringAnExportFinishesTheItemInHandAndFillsTheBar) {
    world_.stores[mail_ + "a.pst"] = {.path = "\\\\R",
                                      .items = {Mail(0), Mail(0), Mail(0)},
                                      .subfolders = {{.path = "\\\\R\\A", .items = {Mail(0)}}}};
    // The flag falls inside the first save, before the fake has written its file. The save must
    // still finish and be counted, and items 2 and 3 must not begin.
    world_.hook = [&](const std::string& op) {
        if (op == "save") {
            running_ = 0;
        }
    };
    const std::string log = Run({mail_ + "a.pst"});
    EXPECT_EQ(world_.saved, (std::vector<std::string>{out_ + "a.pst/R/1899-12-30-00-00-00(1).eml"}));
    EXPECT_EQ(page_.messages.back(), "Conversion of selected pst files has been completed.\n"
                                     "The conversion was stopped before the end; 1 item was saved.");
    EXPECT_EQ(log.find("Parsing folder R\\A"), std::string::npos);
    EXPECT_NE(log.find("a.pst File Processing completed."), std::string::npos);
    const auto end = std::find(page_.calls.begin(), page_.calls.end(), "status Processing folder: R [1/3]");
    // Fatal, because the next line reads the entry after this one.
    ASSERT_NE(end, page_.calls.end());
    // The bar goes to 3, the number of items in folder R, and not to 4, the total of the file: its
    // range is set for each folder.
    EXPECT_EQ(*(end + 1), "pos 3");
}

TEST_F(ConvertRunTest, FileNamesKeepTheirIndexAndShowTheDate) {
    const double may1 = Ole(2014, 5, 1, 10, 22, 33);
    // Items 1, 4 and 5 share a date and differ only by index. Item 2 has no text and is skipped,
    // but its number is not given to another item. The last two dates lie outside the years 100 to
    // 9999 that an OLE date covers, so their names say "Invalid DateTime".
    world_.stores[mail_ + "a.pst"] = {.path = "\\\\R",
                                      .items = {Mail(may1), fake::ItemSpec{.text = ""}, Mail(Ole(2014, 5, 3)),
                                                Mail(may1), Mail(may1), Mail(0), Mail(1e9), Mail(-700000)}};
    Run({mail_ + "a.pst"});
    EXPECT_EQ(Tree(out_ + "a.pst/R"),
              (std::vector<std::string>{"1899-12-30-00-00-00(6).eml", "2014-05-01-10-22-33(1).eml",
                                        "2014-05-01-10-22-33(4).eml", "2014-05-01-10-22-33(5).eml",
                                        "2014-05-03-00-00-00(3).eml", "Invalid DateTime(7).eml",
                                        "Invalid DateTime(8).eml"}));
    EXPECT_FALSE(Called("status Processing folder: R [2/8]")) << "an item without text shows nothing";
    // An item with empty text was read without error, so it counts as skipped and not as
    // unreadable.
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::skipped), 1u);
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::unreadable), 0u);
}

TEST_F(ConvertRunTest, TheDateFilterSkipsSilentlyButStillShowsTheItem) {
    // The limits are given at noon, but whole days count: 30 April 23:59:59 and 1 April 00:00:00
    // both lie inside the range and are saved.
    ASSERT_EQ(ranges_.AddManualRange(LocalDateTime(2014, 4, 1, 12), LocalDateTime(2014, 4, 30, 12)),
              filter::AddOutcome::Added);
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {Mail(Ole(2014, 4, 30, 23, 59, 59)), Mail(Ole(2014, 5, 1)), Mail(Ole(2014, 4, 1))}};
    // The fake session puts these dates to the test it receives through HintSaved. They sit on
    // both sides of the range's edges: the last second of 30 April is in, while midnight of 1 May,
    // the last second of 31 March and day zero are out.
    world_.hintProbes = {Ole(2014, 4, 30, 23, 59, 59), Ole(2014, 5, 1), Ole(2014, 3, 31, 23, 59, 59), 0};
    const std::string log = Run({mail_ + "a.pst"});
    EXPECT_EQ(world_.hintAnswers, (std::vector<bool>{true, false, false, false}))
        << "the session is told which dates the run saves";
    EXPECT_EQ(Tree(out_ + "a.pst/R"),
              (std::vector<std::string>{"2014-04-01-00-00-00(3).eml", "2014-04-30-23-59-59(1).eml"}));
    EXPECT_EQ(log.find("(2).eml"), std::string::npos);
    // A filtered item leaves no log line but still moves the status text on, unlike an item
    // without text, which shows nothing.
    EXPECT_TRUE(Called("status Processing folder: R [2/3]"));
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::filtered), 1u);
}

TEST_F(ConvertRunTest, EmptyFoldersGetNoDirectoryAndNoLines) {
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .subfolders = {{.path = "\\\\R\\Empty"}, {.path = "\\\\R\\Full", .items = {Mail(0)}}}};
    const std::string log = Run({mail_ + "a.pst"});
    // R has no items either. Its directory appears only because Full lies beneath it.
    EXPECT_EQ(Tree(out_ + "a.pst"),
              (std::vector<std::string>{"R/", "R/Full/", "R/Full/1899-12-30-00-00-00(1).eml"}));
    // The opening bracket belongs to the search: without it, the line for R\Full would match as
    // well.
    EXPECT_EQ(log.find("Number of emails in folder: R["), std::string::npos);
    EXPECT_NE(log.find("Parsing folder R\\Empty\r\n"), std::string::npos);
}

TEST_F(ConvertRunTest, AnUnopenableFileIsLoggedAndTheNextOneConverted) {
    world_.stores[mail_ + "good.pst"] = {.path = "\\\\G", .items = {Mail(0)}};
    // bad.pst has no entry in world_.stores, so opening it fails.
    const auto lines = Lines(Run({mail_ + "bad.pst", mail_ + "good.pst"}));
    const std::vector<std::string> head(lines.begin() + 1, lines.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{mail_ + "bad.pst File is processing.",
                                              " " + out_ + "bad.pst output directory created.",
                                              " " + mail_ + "bad.pst could not be opened: not a pst file",
                                              "Total number of emails in pst file: [0]",
                                              mail_ + "bad.pst File Processing completed."}));
    EXPECT_TRUE(fs::exists(out_ + "good.pst/G/1899-12-30-00-00-00(1).eml"));
    ASSERT_EQ(page_.messages.size(), 1u);
    EXPECT_EQ(page_.messages[0], "Conversion of selected pst files has been completed.\n"
                                 "1 pst file could not be opened or read to the end.\n"
                                 "The log lists them: " +
                                     logPath_.string());
}

TEST_F(ConvertRunTest, UnreadableItemsAndFailedSavesAreLoggedCountedAndReported) {
    // One item for each way to fail, then a good one to show that the run carries on. Each failure
    // is met at a different step: fetching the item, its text, its date, the save.
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {fake::ItemSpec{.fetchFails = true}, fake::ItemSpec{.textFails = true},
                  fake::ItemSpec{.dateFails = true}, fake::ItemSpec{.saveFails = true}, Mail(0)}};
    const auto lines = Lines(Run({mail_ + "a.pst"}));
    const std::string dir = out_ + "a.pst/R/";
    // Seven lines come before the first item: start, file, output directory, total, parsing, path
    // created and folder count. Another line ahead of the items would shift this range.
    const std::vector<std::string> items(lines.begin() + 7, lines.begin() + 12);
    EXPECT_EQ(items, (std::vector<std::string>{
                         "Item 1 of folder R could not be read and is not saved: no item 1",
                         "Item 2 of folder R could not be read and is not saved: text unreadable",
                         "Item 3 of folder R could not be read and is not saved: date unreadable",
                         dir + "1899-12-30-00-00-00(4).eml could not be saved: disk says no",
                         dir + "1899-12-30-00-00-00(5).eml is saving.",
                     }));
    // The 4 in the message is the sum of the two totals below, 3 unreadable and 1 failed.
    EXPECT_EQ(page_.messages.back(), "Conversion of selected pst files has been completed.\n"
                                     "4 items could not be read or saved.\n"
                                     "The log lists them: " +
                                         logPath_.string());
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::failed), 1u);
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::unreadable), 3u);
}

TEST_F(ConvertRunTest, LossesOutsideItemsAreLoggedCountedAndNeverAnEmptyStore) {
    // Losses at four levels: the store, one item of R, the item list of Lost and the subfolder
    // list of Cut. The item in Cut must still be saved, as only its subfolders fail.
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {Mail(0), fake::ItemSpec{.damage = {"block crc mismatch (block 0x40)"}}},
        .subfolders = {{.path = "\\\\R\\Lost", .itemsFail = true},
                       {.path = "\\\\R\\Cut", .items = {Mail(0)}, .subfoldersFail = true}},
        .storeDamage = {"file is shorter than its header says"}};
    // The item here can't be reached, since the root folder fails. The file must end as failed and
    // not as a store with 0 items.
    world_.stores[mail_ + "b.pst"] = {.path = "\\\\B", .items = {Mail(0)}, .rootFails = true};
    const auto lines = Lines(Run({mail_ + "a.pst", mail_ + "b.pst"}));
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const std::string dir = out_ + "a.pst/R/";
    EXPECT_TRUE(has(" " + mail_ + "a.pst is damaged: file is shorter than its header says"));
    EXPECT_TRUE(has("The items of folder R\\Lost could not be read: contents table unreadable"));
    EXPECT_TRUE(has("The subfolders of folder R\\Cut could not be read: hierarchy table unreadable"));
    EXPECT_TRUE(has(dir + "1899-12-30-00-00-00(2).eml is saving."));
    EXPECT_TRUE(has(dir + "1899-12-30-00-00-00(2).eml was saved damaged: block crc mismatch (block 0x40)"));
    EXPECT_TRUE(has(mail_ + "a.pst File Processing completed."));
    // A store that opens but whose folders cannot be read is no empty store.
    EXPECT_TRUE(has(" " + mail_ + "b.pst File Processing failed: no folder can be read: node 0x21 not found"));
    EXPECT_FALSE(has(mail_ + "b.pst File Processing completed."));

    ASSERT_EQ(summary_.files.size(), 2u);
    const engine::FileSummary& a = summary_.files[0];
    EXPECT_EQ(a.foldersUnreadable, 2u);
    // The three are the store's damage, the items of Lost and the subfolders of Cut. The damaged
    // item is not among them; it is counted in its folder's summary. Index 1 is Lost, the one
    // failure made with node 0x8082.
    ASSERT_EQ(a.errors.size(), 3u);
    EXPECT_EQ(a.errors[1].kind, mailstore::FailureKind::Damaged);
    EXPECT_EQ(a.errors[1].node, 0x8082u) << "the failure keeps its structure";
    // Two items of R and one of Cut. The damaged item is in this total and in the damaged one, so
    // the two must not be added up.
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::saved), 3u);
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::damaged), 1u);
    EXPECT_EQ(summary_.files[1].errors.at(0).kind, mailstore::FailureKind::NotFound);
    EXPECT_EQ(summary_.FilesWithErrors(), 2u);
    EXPECT_EQ(page_.messages.back(), "Conversion of selected pst files has been completed.\n"
                                     "1 item was saved with parts that could not be read.\n"
                                     "2 pst files could not be opened or read to the end.\n"
                                     "The log lists them: " +
                                         logPath_.string());
}

// Content kept as stored because the output has no form for it is said, but is no damage: the
// item counts as saved whole.
TEST_F(ConvertRunTest, ContentKeptAsStoredIsANoteNotDamage) {
    const std::string note = "its recurrence could not be expanded and is kept as stored: calendar type 6";
    // The first item has only a note, the second a note and damage, so each kind can be checked
    // alone and beside the other.
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {fake::ItemSpec{.unrendered = {note}},
                  fake::ItemSpec{.damage = {"block crc mismatch (block 0x40)"}, .unrendered = {note}}}};
    const auto lines = Lines(Run({mail_ + "a.pst"}));
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const std::string dir = out_ + "a.pst/R/";
    EXPECT_TRUE(has(dir + "1899-12-30-00-00-00(1).eml was saved; " + note));
    EXPECT_TRUE(has(dir + "1899-12-30-00-00-00(2).eml was saved; " + note));
    EXPECT_TRUE(has(dir + "1899-12-30-00-00-00(2).eml was saved damaged: block crc mismatch (block 0x40)"))
        << "a note does not hide the damage beside it";
    EXPECT_FALSE(has(dir + "1899-12-30-00-00-00(1).eml was saved damaged: " + note));
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::saved), 2u);
    // Only the second item counts as damaged, while both count as saved.
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::damaged), 1u);
}

TEST_F(ConvertRunTest, FolderNamesBecomeSafeDistinctDirectoriesInsideTheOutput) {
    // Each name needs a different treatment: characters not allowed in file names, two names equal
    // after cleaning, two that differ only in case, a step to the parent, slashes inside a name, a
    // reserved device name, dots at the end, and 300 characters where 255 are kept.
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\Archive",
        .subfolders = {
            {.path = "\\\\Archive\\What?",
             .items = {Mail(0)},
             .subfolders = {{.path = "\\\\Archive\\What?\\Old", .items = {Mail(0)}}}},
            {.path = "\\\\Archive\\What:", .items = {Mail(0)}},
            {.path = "\\\\Archive\\Inbox", .items = {Mail(0)}},
            {.path = "\\\\Archive\\INBOX", .items = {Mail(0)}},
            {.path = "\\\\Archive\\..", .items = {Mail(0)}},
            {.path = "\\\\Archive\\a/../../b", .items = {Mail(0)}},
            {.path = "\\\\Archive\\CON", .items = {Mail(0)}},
            {.path = "\\\\Archive\\dots...", .items = {Mail(0)}},
            {.path = "\\\\Archive\\" + std::string(300, 'x'), .items = {Mail(0)}},
        }};
    const std::string log = Run({mail_ + "a.pst"});
    std::vector<std::string> dirs;
    for (const std::string& e : Tree(out_ + "a.pst/Archive")) {
        if (e.ends_with("/")) {
            dirs.push_back(e);
        }
    }
    // "What?" and "What:" both become "What_", so the second gets " (2)". The child Old must land
    // under the directory its own parent was given. ".." turns into "_", which keeps it from
    // naming the directory above.
    EXPECT_EQ(dirs,
              (std::vector<std::string>{"INBOX (2)/", "Inbox/", "What_ (2)/", "What_/", "What_/Old/", "_/",
                                        "_CON/", "a_.._.._b/", "dots/", std::string(255, 'x') + "/"}));
    // Nine folders under Archive and Old below the first make ten items; a lower total would mean
    // that two folders had shared a directory or one was dropped.
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::saved), 10u);
    // The log shows the folder's name as stored, not the cleaned directory name.
    EXPECT_NE(log.find("Number of emails in folder: Archive\\What?\\Old[1]"), std::string::npos);
    // Looks at the whole test directory and not just the output, so anything made beside out or
    // logs fails the test.
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
        const std::string p = e.path().string();
        EXPECT_TRUE(p.starts_with((tmp_ / "out").string()) || p.starts_with((tmp_ / "logs").string())) << p;
    }
}

TEST_F(ConvertRunTest, AFolderNamedLikeAnItemFileOfItsParentReplacesNothing) {
    // The folder bears the very name given to R's first item. R is exported first, so the file is
    // already there and the directory must give way with " (2)".
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {Mail(0)},
        .subfolders = {{.path = "\\\\R\\1899-12-30-00-00-00(1).eml", .items = {Mail(0)}}}};
    Run({mail_ + "a.pst"});
    EXPECT_TRUE(fs::is_regular_file(out_ + "a.pst/R/1899-12-30-00-00-00(1).eml"));
    EXPECT_TRUE(
        fs::is_regular_file(out_ + "a.pst/R/1899-12-30-00-00-00(1).eml (2)/1899-12-30-00-00-00(1).eml"));
    EXPECT_EQ(summary_.Total(&engine::FolderSummary::failed), 0u);
}

TEST_F(ConvertRunTest, DeepTreesAreWalkedAndWrittenToTheBottom) {
    fake::FolderSpec root{.path = "\\\\R"};
    // The pointer stays valid while the chain grows: each vector receives a single element, so no
    // later push_back moves a folder that is still pointed to.
    fake::FolderSpec* at = &root;
    std::string expected = "R";
    for (int depth = 1; depth <= 60; ++depth) {
        at->subfolders.push_back({.path = at->path + "\\L" + std::to_string(depth)});
        at = &at->subfolders.back();
        expected += "/L" + std::to_string(depth);
    }
    at->items = {Mail(0)};
    // The tree is copied into the store here, so the item at the bottom has to be added before
    // this line.
    world_.stores[mail_ + "a.pst"] = root;
    Run({mail_ + "a.pst"});
    EXPECT_TRUE(fs::exists(out_ + "a.pst/" + expected + "/1899-12-30-00-00-00(1).eml"));
}

TEST_F(ConvertRunTest, AnOutputGetsEachFolderAndItsItemsAndItsCountsAreTheRunsOwn) {
    world_.stores[mail_ + "a.pst"] = {
        .path = "\\\\R",
        .items = {Mail(Ole(2014, 5, 1)), Mail(Ole(2014, 5, 2)), Mail(Ole(2014, 5, 3)), Mail(Ole(2014, 5, 4))},
        .subfolders = {{.path = "\\\\R\\A", .items = {Mail(0)}}}};
    RecordingOutput output;
    output_ = &output;
    const std::vector<std::string> lines = Lines(Run({mail_ + "a.pst"}));
    // The output is offered the name the run would have used, built from date and index, even
    // though it answers with a name of its own. Each folder's saves lie between its begin and its
    // end.
    EXPECT_EQ(output.calls,
              (std::vector<std::string>{"begin R", "save 2014-05-01-00-00-00(1).eml", "save 2014-05-02-00-00-00(2).eml",
                                        "save 2014-05-03-00-00-00(3).eml", "save 2014-05-04-00-00-00(4).eml", "end",
                                        "begin R\\A", "save 1899-12-30-00-00-00(1).eml", "end"}));
    EXPECT_TRUE(world_.saved.empty()) << "the output saves, not the run";
    const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    // The path logged is the one BeginFolder returned, not a directory the run has made.
    EXPECT_TRUE(has(out_ + "a.pst/box/ path created."));
    EXPECT_TRUE(has("box message 1 is saving."));
    EXPECT_TRUE(has("box message 2 is already in the output and is not saved again."));
    EXPECT_TRUE(has("box message 3 could not be saved: disk full"));
    EXPECT_TRUE(has(out_ + "a.pst/box/ could not be saved: cannot name it"));
    ASSERT_EQ(summary_.files[0].folders.size(), 2u);
    const engine::FolderSummary& r = summary_.files[0].folders[0];
    EXPECT_EQ(r.directory, out_ + "a.pst/box/");
    // Saves 1 and 4 succeed, 2 is a duplicate and 3 fails, so the four items fall into three
    // separate counts.
    EXPECT_EQ(std::tuple(r.saved, r.duplicates, r.failed), std::tuple(2u, 1u, 1u));
    const engine::FolderSummary& a = summary_.files[0].folders[1];
    // The save in R\A succeeded at first. EndFolder then reports one item lost, so it moves from
    // saved to failed; counted in both places, it would appear twice.
    EXPECT_EQ(std::tuple(a.saved, a.duplicates, a.failed), std::tuple(0u, 0u, 1u)) << "lost with its folder";
    EXPECT_TRUE(Tree(out_ + "a.pst").empty()) << "no .eml directory is made for an output of its own";
}

// An output that saves nothing and cannot make the directory of one folder.
class RefusingOutput final : public engine::ItemOutput {
public:
    explicit RefusingOutput(std::string refused) : refused_(std::move(refused)) {}
    std::string BeginFolder(const std::string&, const std::string& display,
                            const std::function<std::string()>& make) override {
        // An empty name tells the run that the folder has no directory. For other folders the
        // run's own function makes the usual one and its name is passed on.
        return display == refused_ ? std::string() : make();
    }
    engine::OutputSaved Save(mailstore::Item&, const std::string& emlName, double) override {
        engine::OutputSaved out;
        out.name = emlName;
        return out;
    }
    engine::OutputLost EndFolder() override { return {}; }

private:
    std::string refused_;
};

TEST_F(ConvertRunTest, AFileEndedEarlyIsLoggedAsFailedAndTheNextOneConverted) {
    // a.pst has three folders, b.pst two.
    world_.stores[mail_ + "a.pst"] = {.path = "\\\\R",
                                      .items = {Mail(0)},
                                      .subfolders = {{.path = "\\\\R\\A", .items = {Mail(0)}},
                                                     {.path = "\\\\R\\Z", .items = {Mail(0)}}}};
    // Two folders, so b.pst fits a plan of 2 and completes in the second case, in which a.pst with
    // its 3 folders does not.
    world_.stores[mail_ + "b.pst"] = {.path = "\\\\B",
                                      .items = {Mail(0)},
                                      .subfolders = {{.path = "\\\\B\\1", .items = {Mail(0)}}}};
    struct Case {
        std::string name;
        std::string refusedFolder; // by the output; empty: no output
        size_t plannedFolders;     // by the unit; 0: no unit
        std::string why;
        bool exportedBefore; // R was exported before the file ended
    };
    // In the first case R is exported before R\A is refused, which leaves one folder in the
    // summary. In the second the folder count differs from the plan and the file ends before any
    // export, which leaves none.
    const std::vector<Case> cases = {
        {"folder directory refused", "R\\A", 0, "the directory of folder R\\A could not be made in " + out_ + "a.pst/",
         true},
        {"file changed since the plan", "", 2, "the file has 3 folders and had 2 when the plan was made", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty output; a directory still there from the case before
        // could change the names the run picks.
        fs::remove_all(out_);
        fs::create_directories(out_);
        RefusingOutput output(c.refusedFolder);
        output_ = c.refusedFolder.empty() ? nullptr : &output;
        const engine::UnitScope unit{.outputDirectory = out_ + "unit", .folderCount = c.plannedFolders};
        unit_ = c.plannedFolders == 0 ? nullptr : &unit;
        const std::string log = Run({mail_ + "a.pst", mail_ + "b.pst"});
        // Both pointers may refer to locals of this loop pass, so they are cleared before those go
        // out of scope.
        unit_ = nullptr;
        output_ = nullptr;

        EXPECT_NE(log.find(mail_ + "a.pst File Processing failed: " + c.why + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(mail_ + "a.pst File Processing completed."), std::string::npos) << log;
        EXPECT_EQ(log.find("Parsing folder R\\Z"), std::string::npos) << "nothing after the end: " << log;
        EXPECT_NE(log.find(mail_ + "b.pst File Processing completed."), std::string::npos) << log;
        EXPECT_EQ(exitCode_, 1u);
        ASSERT_EQ(summary_.files.size(), 2u);
        // The same reason must reach the log line and the summary, word for word.
        EXPECT_EQ(summary_.files[0].error, c.why);
        EXPECT_FALSE(summary_.files[0].completed);
        EXPECT_EQ(summary_.files[0].folders.size(), c.exportedBefore ? 1u : 0u);
        EXPECT_TRUE(summary_.files[1].completed);
        EXPECT_EQ(summary_.files[1].folders.size(), 2u);
        EXPECT_EQ(summary_.FilesWithErrors(), 1u);
    }
}

TEST(DisplayPath, DeletesPairsOfBackslashesFromTheLeft) {
    EXPECT_EQ(engine::DisplayPath("\\\\Archive\\Inbox"), "Archive\\Inbox");
    // Three backslashes: the first two go as a pair and the single one left stays.
    EXPECT_EQ(engine::DisplayPath("\\\\\\Archive"), "\\Archive");
    // Four in a row are two pairs and vanish completely, while the lone one before c is kept.
    EXPECT_EQ(engine::DisplayPath("a\\\\\\\\b\\c"), "ab\\c");
    EXPECT_EQ(engine::DisplayPath(""), "");
}

// The thread a run of several files holds back while every lane has files is not lost: it goes
// out with the threads of the first lane that runs out, to the files still in hand.
TEST(FileOrderThreads, AHeldThreadGoesOutWithTheFirstThreadsGiven) {
    fake::RecorderPage page;
    runlog::RunLog log;
    std::vector<engine::FileSummary> files;
    engine::FileOrder order(page, log, 3, files);
    order.HoldThreads(1);
    // A held thread can't be taken until some thread has been given.
    EXPECT_EQ(order.TakeThreads(), 0u);
    order.GiveThreads(1);
    // One given and one held make 2, and taking them empties the stock.
    EXPECT_EQ(order.TakeThreads(), 2u);
    order.GiveThreads(1);
    // Only the newly given thread; the held one went out before and must not be counted again.
    EXPECT_EQ(order.TakeThreads(), 1u);
}

} // namespace
