/*
 * Checks the run log byte by byte: where its file is created and under which name, what text goes
 * into it, and how failures and competing starts are handled. The expected bytes are put together
 * here by Ascii, Header and Concat, without the log's own conversion, so an error there cannot
 * hide itself. RunLogTest gives each test a folder of its own and a clock that stands still;
 * Environment also saves and restores the variables that decide the user folders. Since the log
 * buffers, a test closes it before reading the file back.
 */
#include "runlog/run_log.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Binary mode keeps the byte order mark and the CR LF pairs as they are on disk. A file that
// cannot be opened gives an empty result, which then fails the comparison with the expected bytes.
Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The little-endian code units of plain ASCII text, written out independently of the log.
Bytes Ascii(std::string_view text) {
    // "A" becomes 41 00. Bytes from 0x80 up would be wrong here, as each byte is taken for a whole
    // character.
    Bytes b;
    for (char c : text) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(0);
    }
    return b;
}

// The byte order mark FF FE, then 149 stars and two line ends: 2 + 2 * (149 + 4) = 308 bytes, the
// number the size checks below use.
Bytes Header() {
    Bytes b = {0xFF, 0xFE};
    const Bytes stars = Ascii(std::string(149, '*') + "\r\n\r\n");
    b.insert(b.end(), stars.begin(), stars.end());
    return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Day and month differ and have one digit each, so a swapped order or a leading zero changes the
// file name.
constexpr runlog::LocalTime kFifthOfJanuary{2025, 1, 5, 14, 7, 9};

class RunLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel processes out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("tarnwick-runlog-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "program");
        // A regular file where a folder should be: nothing can be created beneath it, root or not.
        std::ofstream(dir_ / "blocker") << "x";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The clock returns the given time on each call, so the file name is known beforehand. An
    // empty fallback stands for having none.
    runlog::Placement At(fs::path program, fs::path fallback = {},
                         runlog::LocalTime when = kFifthOfJanuary) const {
        return {std::move(program), std::move(fallback), [when] { return when; }};
    }
    // Creating this folder fails because a part of its path is a regular file.
    fs::path Unwritable() const { return dir_ / "blocker" / "sub"; }

    fs::path dir_;
};

TEST_F(RunLogTest, CreatedAndClosedAtOnceHoldsTheHeaderOnly) {
    runlog::RunLog log;
    EXPECT_FALSE(log.IsOpen());
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(*path, dir_ / "program" / "log_5-1-2025-14-7-9.txt");
    EXPECT_EQ(log.Path(), *path);
    EXPECT_TRUE(log.CloseLog());
    EXPECT_FALSE(log.IsOpen());
    const Bytes bytes = ReadAll(*path);
    // The literal size also guards Header() itself, which the next line uses as the expected
    // value.
    EXPECT_EQ(bytes.size(), 308u);
    EXPECT_EQ(bytes, Header());
}

TEST(LogFileName, DayFirstWithoutLeadingZeros) {
    struct Case {
        runlog::LocalTime when;
        const char* name;
    };
    // The last row is midnight, where each part of the time must still appear as a single 0.
    for (const Case& c : {Case{{2025, 1, 5, 14, 7, 9}, "log_5-1-2025-14-7-9.txt"},
                          Case{{2024, 3, 4, 9, 5, 3}, "log_4-3-2024-9-5-3.txt"},
                          Case{{2024, 12, 25, 17, 30, 45}, "log_25-12-2024-17-30-45.txt"},
                          Case{{2026, 10, 31, 0, 0, 0}, "log_31-10-2026-0-0-0.txt"}}) {
        EXPECT_EQ(runlog::LogFileName(c.when), c.name);
    }
    // Number 1 is the plain name; a higher number is added after an underscore, as the tests with
    // several starts in one second rely on.
    EXPECT_EQ(runlog::LogFileName(kFifthOfJanuary, 1), "log_5-1-2025-14-7-9.txt");
    EXPECT_EQ(runlog::LogFileName(kFifthOfJanuary, 12), "log_5-1-2025-14-7-9_12.txt");
}

TEST_F(RunLogTest, LinesAndTextsGoOutAsUtf16CodeUnits) {
    runlog::RunLog log;
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path) << path.error();
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9Fe" would be read as the single, too large value 9FE.
    log.AppendLine("Gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x98\x80 \xE2\x82\xAC"); // "Grüße 😀 €"
    log.WriteText("done.\r\n "); // a text that carries its own line end, and a blank after it
    // C3 opens a two-byte sequence, but a space follows. One U+FFFD replaces the C3 and the space
    // is kept.
    log.AppendLine("bad \xC3 byte");
    log.AppendLine("");
    ASSERT_TRUE(log.CloseLog());

    // Code units are stored low byte first: U+00FC is FC 00 and U+20AC is AC 20. U+1F600 lies
    // beyond 16 bits and becomes the pair D83D DE00, stored as 3D D8 00 DE.
    Bytes expected = Header();
    for (const Bytes& part : {
             Ascii("Gr"), Bytes{0xFC, 0x00, 0xDF, 0x00}, Ascii("e "), Bytes{0x3D, 0xD8, 0x00, 0xDE},
             Ascii(" "), Bytes{0xAC, 0x20}, Ascii("\r\n"),         // the line and its CR LF
             Ascii("done.\r\n "),                                  // written as it stands
             Ascii("bad "), Bytes{0xFD, 0xFF}, Ascii(" byte\r\n"), // the bad byte replaced
             Ascii("\r\n"),                                        // an empty line
         }) {
        expected = Concat(expected, part);
    }
    EXPECT_EQ(ReadAll(*path), expected);
}

// Another log's text, read back and written into this one, keeps its code units as they were:
// characters beyond the BMP, a lone surrogate, and not a byte of an odd end.
TEST_F(RunLogTest, AnotherLogsTextGoesInAsItWas) {
    // 308 bytes of header, 6 for the line and 7 more make 321. The final 41 is half a code unit,
    // so 160 units are expected.
    const Bytes other = Concat(Header(), Concat(Ascii("A\r\n"), Bytes{0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC, 0x41}));
    const std::u16string units =
        runlog::ReadLogText(std::string_view(reinterpret_cast<const char*>(other.data()), other.size()));
    ASSERT_EQ(units.size(), (other.size() - 1) / 2);
    EXPECT_EQ(units.front(), u'\xFEFF');
    EXPECT_EQ(units.back(), u'\xDC00');

    runlog::RunLog log;
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path) << path.error();
    // The first unit is the other log's byte order mark, and this log has already written its own.
    // The other log's line of stars does go in, so the result holds two of them. The lone
    // surrogate is why the text goes in as code units: conversion from UTF-8 could not produce it.
    log.WriteLogText(units.substr(1));
    ASSERT_TRUE(log.CloseLog());
    EXPECT_EQ(ReadAll(*path), Concat(Header(), Bytes(other.begin() + 2, other.end() - 1)));
}

TEST_F(RunLogTest, WritesAreBufferedUntilClose) {
    runlog::RunLog log;
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path) << path.error();
    for (int i = 0; i < 10; ++i) {
        log.AppendLine("C:\\Mail\\archive.pst");
    }
    // Each line is 19 characters and a CR LF, so 21 units or 42 bytes. The check leaves open how
    // much is on disk already, as long as something is still held back.
    EXPECT_LT(fs::file_size(*path), 308u + 10 * 42);
    ASSERT_TRUE(log.CloseLog());
    EXPECT_EQ(fs::file_size(*path), 308u + 10 * 42);
}

TEST_F(RunLogTest, UnwritableFolderFallsBackToTheUserDataFolder) {
    runlog::RunLog log;
    const fs::path fallback = dir_ / "data" / "VelkoraTarnwick"; // missing: created on demand
    const auto path = log.CreateLog(At(Unwritable(), fallback));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, fallback / "log_5-1-2025-14-7-9.txt");
    log.AppendLine("x");
    ASSERT_TRUE(log.CloseLog());
    EXPECT_EQ(ReadAll(*path), Concat(Header(), Ascii("x\r\n")));
}

TEST_F(RunLogTest, NoWritableFolderIsReportedAndLaterWritesDoNothing) {
    runlog::RunLog log;
    // The same object is used for all three tries, so a failed CreateLog must also leave it fit
    // for another call.
    for (const auto& placement :
         {At(Unwritable(), dir_ / "blocker" / "other"), At(Unwritable()), At({}, {})}) {
        const auto path = log.CreateLog(placement);
        ASSERT_FALSE(path);
        EXPECT_FALSE(path.error().empty());
        EXPECT_FALSE(log.IsOpen());
        EXPECT_TRUE(log.Path().empty());
    }
    log.AppendLine("Total number of files: [3]");
    log.WriteText("lost\r\n");
    // Text given to a log that was never opened is dropped without counting as a failed write, so
    // closing still succeeds.
    EXPECT_TRUE(log.CloseLog());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(fs::is_empty(dir_ / "program"));
}

TEST_F(RunLogTest, AWriteThatFailsIsReportedAtClose) {
    // A file size limit makes the disk refuse the bytes past it, as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error the log can notice.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The hard limit stays as it was, because an ordinary process may raise its soft limit again
    // up to the hard one but not beyond.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    runlog::RunLog log;
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path) << path.error();
    // 20,000 lines of 42 bytes are 840,000 bytes, far more than the 4096 allowed.
    for (int i = 0; i < 20'000; ++i) { // past the stream's buffer, so writes fail before close
        log.AppendLine("C:\\Mail\\archive.pst");
    }
    // The result is kept for later so that the limit, which holds for the whole process, is lifted
    // before the checks run.
    const bool closed = log.CloseLog();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(closed);
    EXPECT_FALSE(log.IsOpen());
    log.AppendLine("after close"); // nothing, and no crash
    const Bytes bytes = ReadAll(*path);
    EXPECT_LE(bytes.size(), 4096u);
    // Fatal, since the next line builds a range over the first 308 bytes and needs them to exist.
    ASSERT_GE(bytes.size(), 308u); // what fitted is kept, header first
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 308), Header());
}

TEST_F(RunLogTest, StartsInTheSameSecondEachGetAFileOfTheirOwn) {
    // Closed or still open, an earlier log of the same second is neither emptied nor shared.
    const auto placement = At(dir_ / "program");
    runlog::RunLog first;
    const auto firstPath = first.CreateLog(placement);
    ASSERT_TRUE(firstPath);
    first.AppendLine("from the first start");
    ASSERT_TRUE(first.CloseLog());

    // Both are open at once: the second takes the suffix _2 because the first file exists, and the
    // third must pass over both.
    runlog::RunLog second;
    runlog::RunLog third;
    const auto secondPath = second.CreateLog(placement);
    const auto thirdPath = third.CreateLog(placement);
    ASSERT_TRUE(secondPath);
    ASSERT_TRUE(thirdPath);
    EXPECT_EQ(*secondPath, dir_ / "program" / "log_5-1-2025-14-7-9_2.txt");
    EXPECT_EQ(*thirdPath, dir_ / "program" / "log_5-1-2025-14-7-9_3.txt");
    second.AppendLine("b");
    third.AppendLine("c");
    ASSERT_TRUE(second.CloseLog());
    ASSERT_TRUE(third.CloseLog());
    EXPECT_EQ(ReadAll(*firstPath), Concat(Header(), Ascii("from the first start\r\n")));
    EXPECT_EQ(ReadAll(*secondPath), Concat(Header(), Ascii("b\r\n")));
    EXPECT_EQ(ReadAll(*thirdPath), Concat(Header(), Ascii("c\r\n")));
}

TEST_F(RunLogTest, StartsRacingInTheSameSecondNeverShareAFile) {
    constexpr int kStarts = 8;
    // Sized before the threads start, and each thread touches just its own element, so the vector
    // itself needs no lock.
    std::vector<runlog::RunLog> logs(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
        threads.emplace_back([&, i] {
            // The thread makes no assertion about a failed start; the IsOpen check after the join
            // reports it.
            if (logs[size_t(i)].CreateLog(At(dir_ / "program"))) {
                logs[size_t(i)].AppendLine(std::to_string(i));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // A path that two logs shared would be stored once, leaving fewer than kStarts entries.
    std::set<fs::path> paths;
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_TRUE(logs[size_t(i)].IsOpen()) << i;
        ASSERT_TRUE(logs[size_t(i)].CloseLog());
        paths.insert(logs[size_t(i)].Path());
        EXPECT_EQ(ReadAll(logs[size_t(i)].Path()), Concat(Header(), Ascii(std::to_string(i) + "\r\n")));
    }
    EXPECT_EQ(paths.size(), size_t(kStarts));
}

TEST_F(RunLogTest, CreatingAgainClosesTheOpenLogFirst) {
    runlog::RunLog log;
    const auto first = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(first);
    log.AppendLine("one");
    // One second later, so the name differs by its time and not by a number at its end.
    const auto second = log.CreateLog(At(dir_ / "program", {}, {2025, 1, 5, 14, 7, 10}));
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    log.AppendLine("two");
    ASSERT_TRUE(log.CloseLog());
    // No CloseLog was called for the first file; its buffered line must have been written out by
    // the second CreateLog.
    EXPECT_EQ(ReadAll(*first), Concat(Header(), Ascii("one\r\n")));
    EXPECT_EQ(ReadAll(*second), Concat(Header(), Ascii("two\r\n")));
}

TEST_F(RunLogTest, LinesFromTwoThreadsStayWhole) {
    runlog::RunLog log;
    const auto path = log.CreateLog(At(dir_ / "program"));
    ASSERT_TRUE(path);
    // The two texts differ in letter and length, so a line cut into by the other thread matches
    // neither pattern.
    constexpr int kLines = 2000;
    auto writer = [&](const char* text) {
        for (int i = 0; i < kLines; ++i) {
            log.AppendLine(text);
        }
    };
    std::thread a(writer, "aaaa");
    std::thread b(writer, "bb");
    a.join();
    b.join();
    ASSERT_TRUE(log.CloseLog());

    const Bytes bytes = ReadAll(*path);
    const Bytes lineA = Ascii("aaaa\r\n");
    const Bytes lineB = Ascii("bb\r\n");
    std::size_t pos = Header().size();
    int countA = 0;
    int countB = 0;
    while (pos < bytes.size()) {
        auto startsWith = [&](const Bytes& line) {
            // The length is compared first, so that std::equal does not read past the end when a
            // short rest is left.
            return bytes.size() - pos >= line.size() &&
                   std::equal(line.begin(), line.end(), bytes.begin() + long(pos));
        };
        if (startsWith(lineA)) {
            ++countA;
            pos += lineA.size();
        } else if (startsWith(lineB)) {
            ++countB;
            pos += lineB.size();
        } else {
            // FAIL leaves the test, which also keeps the loop from standing still at a position
            // that matches nothing.
            FAIL() << "a broken line at byte " << pos;
        }
    }
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

// Environment variables belong to the whole process, so what a test sets here would otherwise
// reach the tests that run after it.
class Environment : public RunLogTest {
protected:
    void SetUp() override {
        RunLogTest::SetUp();
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // An empty optional marks a variable that was not set, which TearDown must remove
            // rather than set to an empty string.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
        RunLogTest::TearDown();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Environment, UserDataFolderFollowsTheBaseDirectoryRules) {
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_DATA_HOME", "/data/ann", 1);
    EXPECT_EQ(runlog::UserDataFolder(), fs::path("/data/ann/VelkoraTarnwick"));
    setenv("XDG_DATA_HOME", "relative/data", 1); // to be ignored
    EXPECT_EQ(runlog::UserDataFolder(), fs::path("/home/ann/.local/share/VelkoraTarnwick"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(runlog::UserDataFolder(), fs::path("/home/ann/.local/share/VelkoraTarnwick"));
    // With neither variable to go by there is no folder, and the result is an empty path instead
    // of one relative to the working folder.
    unsetenv("HOME");
    EXPECT_EQ(runlog::UserDataFolder(), fs::path());
}

TEST_F(Environment, UserStateFolderFollowsTheBaseDirectoryRules) {
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_STATE_HOME", "/state/ann", 1);
    EXPECT_EQ(runlog::UserStateFolder(), fs::path("/state/ann/VelkoraTarnwick"));
    // On the command line the state folder takes the first place in the placement, and there is no
    // second choice.
    EXPECT_EQ(runlog::CommandLinePlacement().programFolder, fs::path("/state/ann/VelkoraTarnwick"));
    EXPECT_TRUE(runlog::CommandLinePlacement().fallbackFolder.empty());
    setenv("XDG_STATE_HOME", "relative/state", 1); // to be ignored
    EXPECT_EQ(runlog::UserStateFolder(), fs::path("/home/ann/.local/state/VelkoraTarnwick"));
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(runlog::UserStateFolder(), fs::path("/home/ann/.local/state/VelkoraTarnwick"));
    unsetenv("HOME");
    EXPECT_EQ(runlog::UserStateFolder(), fs::path());
}

TEST_F(RunLogTest, SystemProgramFoldersAreKnown) {
    struct Case {
        fs::path folder;
        bool system;
    };
    // A trailing slash and ".." must not matter, but the match is for the folder itself: neither
    // the parent /usr nor a folder below /usr/bin counts.
    for (const Case& c : {Case{"/usr/bin", true}, Case{"/usr/bin/", true}, Case{"/usr/local/bin", true},
                          Case{"/usr/local/bin/../bin", true}, Case{"/bin", true}, Case{"/usr/sbin", true},
                          Case{TARNWICK_INSTALL_BINDIR, true}, Case{"/usr", false}, Case{"/usr/bin/sub", false},
                          Case{"/home/ann/bin", false}, Case{dir_ / "program", false}, Case{"", false}}) {
        EXPECT_EQ(runlog::IsSystemProgramFolder(c.folder), c.system) << c.folder;
    }
}

TEST_F(Environment, DefaultPlacementIsTheProgramFolderThenTheUserDataFolder) {
    // An absolute path, since a relative one would be ignored, and one that makes the expected
    // fallback known.
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    const runlog::Placement placement = runlog::DefaultPlacement();
    // The folder of this test program, not the working folder.
    EXPECT_TRUE(fs::exists(placement.programFolder / "runlog_run_log_test"));
    EXPECT_EQ(placement.fallbackFolder, dir_ / "VelkoraTarnwick");
    ASSERT_TRUE(placement.clock);
    // This is the real clock, so just the range can be checked. A year counted from 1900, as in
    // struct tm, would fail here, and so would a month counted from 0 when the test runs in
    // January.
    const runlog::LocalTime now = placement.clock();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

} // namespace
