/*
 * Pins down how arbitrary text becomes a directory name and how such a name is then claimed on
 * disk. The string tests compare results directly and touch no files. The ClaimTest cases need a
 * real scratch directory, because ClaimNumberedDirectory creates the directory whose path it
 * returns. On failure it hands back the path it stopped at and an errno value instead.
 */
#include "engine/dir_names.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(SafeDirectoryName, GivesANameEveryCommonFileSystemTakes) {
    // Device names are matched in any case and up to the first dot, so "lpt9.txt" gets a prefix
    // while "COM0" and "CONSOLE" stay as they are. A byte that is not valid UTF-8 becomes one
    // underscore. The "bad" literal is split because b, a and d are hex digits and would otherwise
    // extend the \xfe escape.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Inbox", "Inbox"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("tab\there\x01\x7f", 10), "tab_here__"},
        {"trailing. . ", "trailing"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {" ", "_"},
        {"CON", "_CON"},
        {"nul", "_nul"},
        {"Com1", "_Com1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"CON .x", "_CON .x"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"Entrée ✉", "Entrée ✉"},
        {"\xff\xfe"
         "bad",
         "__bad"},
        {"\xc3", "_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::SafeDirectoryName(c.in), c.out) << c.in;
    }
}

TEST(SafeDirectoryName, CutsLongNamesOnACharacterBoundary) {
    // The limit counts bytes, not characters.
    const std::string longAscii(300, 'a');
    EXPECT_EQ(engine::SafeDirectoryName(longAscii), std::string(255, 'a'));
    std::string euros;
    for (int i = 0; i < 100; ++i) {
        euros += "\xE2\x82\xAC"; // three bytes each: 85 fit in 255
    }
    const std::string cut = engine::SafeDirectoryName(euros);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(252), "\xE2\x82\xAC");
    const std::string mixed = "a" + euros; // 1 + 3k bytes: the cut lands inside a character
    // 1 + 84 * 3 = 253; one more euro sign would need 256 bytes.
    EXPECT_EQ(engine::SafeDirectoryName(mixed).size(), 253u);
    // The input is 257 bytes; cutting it to 255 leaves the dot last, and trimming that gives 254.
    // Trimming only before the cut would miss it.
    EXPECT_EQ(engine::SafeDirectoryName(std::string(254, 'a') + ". x").size(), 254u)
        << "a dot left at the end by the cut goes too";
}

TEST(NumberedName, StaysWithinTheLimit) {
    EXPECT_EQ(engine::NumberedName("Inbox", 2), "Inbox (2)");
    // The suffix " (12)" takes 5 bytes, so 250 of the 255 letters remain.
    const std::string numbered = engine::NumberedName(std::string(255, 'a'), 12);
    EXPECT_EQ(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with("a (12)"));
}

TEST(CaseFoldKey, FoldsLettersBeyondAscii) {
    EXPECT_EQ(engine::CaseFoldKey("INBOX"), engine::CaseFoldKey("inbox"));
    EXPECT_EQ(engine::CaseFoldKey("ÄRGER"), engine::CaseFoldKey("ärger"));
    // Without this check, a function returning one constant key would pass.
    EXPECT_NE(engine::CaseFoldKey("a"), engine::CaseFoldKey("b"));
}

} // namespace

namespace {

namespace fs = std::filesystem;

class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("tarnwick-claim-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // The trailing slash lets the tests build expected paths by plain concatenation.
    std::string Root() const { return root_.string() + "/"; }
    fs::path root_;
};

// The bare name is tried first, then the prefixes 0, 1 and so on. A gap is filled: with the bare
// name and "1archive.pst" taken, the result is "0archive.pst".
TEST_F(ClaimTest, TakesTheFirstFreeNumberedName) {
    struct Case {
        std::vector<std::string> taken; // directories, files ("f:") and dangling links ("l:")
        std::string claimed;
    } cases[] = {
        {{}, "archive.pst"},
        {{"archive.pst"}, "0archive.pst"},
        {{"f:archive.pst"}, "0archive.pst"},
        {{"l:archive.pst", "0archive.pst"}, "1archive.pst"},
        {{"archive.pst", "1archive.pst"}, "0archive.pst"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty root, or entries from the case before would count as
        // taken.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const std::string& t : c.taken) {
            if (t.starts_with("f:")) {
                std::ofstream(root_ / t.substr(2)) << "x";
            } else if (t.starts_with("l:")) {
                // The target does not exist, so a check that follows links would call the name
                // free. The link itself still occupies it.
                fs::create_symlink(root_ / "nowhere", root_ / t.substr(2));
            } else {
                fs::create_directory(root_ / t);
            }
        }
        // A failed claim becomes an empty string, which shows up as a mismatch below instead of an
        // exception.
        const std::string made = engine::ClaimNumberedDirectory(Root(), "archive.pst").value_or("");
        EXPECT_EQ(made, Root() + c.claimed);
        // symlink_status does not follow links, so a link to a directory would not pass here.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << c.claimed;
    }
    const auto missing = engine::ClaimNumberedDirectory(Root() + "missing/", "a.pst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().path, Root() + "missing/a.pst") << "a root that is not there: the path it failed on";
    EXPECT_EQ(missing.error().error, ENOENT);
    // At 304 bytes the name is too long already, and a number in front only lengthens it, so the
    // search has to end with the error.
    const auto tooLong = engine::ClaimNumberedDirectory(Root(), std::string(300, 'n') + ".pst");
    ASSERT_FALSE(tooLong) << "no name to number";
    EXPECT_EQ(tooLong.error().error, ENAMETOOLONG);
}

// Runs that start together into one output folder each get a directory of their own.
TEST_F(ClaimTest, RacingRunsNeverShareADirectory) {
    constexpr int kRuns = 4;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = Root() + std::to_string(round) + "/";
        // A fresh folder per round makes the same four names free again.
        fs::create_directory(root);
        // Sized before the threads start, so each one writes its own element and the vector never
        // reallocates.
        std::vector<std::string> made(kRuns);
        std::atomic<int> ready{0};
        std::vector<std::thread> runs;
        for (int r = 0; r < kRuns; ++r) {
            runs.emplace_back([&, r] {
                ready.fetch_add(1);
                // Holds every thread until all four have arrived, so that the claims overlap as
                // much as possible.
                while (ready.load() < kRuns) {
                    std::this_thread::yield();
                }
                made[size_t(r)] = engine::ClaimNumberedDirectory(root, "x.pst").value_or("");
            });
        }
        for (std::thread& t : runs) {
            t.join();
        }
        // std::unique only compares neighbours, so duplicates must be adjacent first. Sorting also
        // fixes the order for the list below, where digits come before "x".
        std::sort(made.begin(), made.end());
        ASSERT_EQ(std::unique(made.begin(), made.end()), made.end()) << "round " << round;
        // Beyond being distinct, the names must leave no gap: a thread that loses a race moves on
        // to the next number.
        EXPECT_EQ(made, (std::vector<std::string>{root + "0x.pst", root + "1x.pst", root + "2x.pst",
                                                  root + "x.pst"}));
    }
}

} // namespace
