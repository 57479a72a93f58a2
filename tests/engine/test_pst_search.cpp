/*
 * Checks which file names count as PST or OST files and how SearchPstFiles walks a directory tree.
 * The matchers are tested on bare names; the other tests build small trees under a scratch root
 * and mostly go through the fixture's search helper, which gathers the reported paths. A search
 * can be ended either by the keepGoing function or by the callback returning false.
 */
#include "engine/pst_search.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class PstSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tarnwick-search-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void touch(const fs::path& rel) {
        // For a bare file name the parent is the root itself, which already exists.
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "x";
    }
    // Drops the result of SearchPstFiles, so tests that check the return value call that function
    // directly.
    std::vector<std::string> search(const engine::KeepGoingFn& keepGoing = {},
                                    engine::NameMatchFn matches = engine::IsPstFileName) {
        std::vector<std::string> found;
        engine::SearchPstFiles(
            root_,
            [&](const fs::path& p) {
                // The path is made relative by text alone, so a link is listed under its own name
                // and not its target's.
                found.push_back(p.lexically_relative(root_).generic_string());
                return true;
            },
            keepGoing, matches);
        // Directory iteration has no defined order; sorting makes the exact comparisons in the
        // tests possible.
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path root_;
};

TEST(PstFileName, MatchesTheTextAfterTheLastDotInAnyCase) {
    // ".pst" must match although std::filesystem treats such a name as a stem with no extension,
    // so path::extension() would not give this result.
    struct Case {
        const char* name;
        bool match;
    } cases[] = {
        {"a.pst", true},     {"a.PST", true},      {"a.PsT", true},  {".pst", true},
        {"x.ost.pst", true}, {"b.pst.bak", false}, {"pst", false},   {"a.pstx", false},
        {"a.ps", false},     {"a.", false},        {"a.ost", false}, {"a pst", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::IsPstFileName(c.name), c.match) << c.name;
    }
}

TEST(PstFileName, OutlookDataFilesAreThePstAndOstNames) {
    struct Case {
        const char* name;
        bool match;
    } cases[] = {
        {"a.pst", true}, {"a.OST", true},      {".ost", true},    {"a.ost.bak", false},
        {"ost", false},  {"a.osts", false},    {"a.os", false},   {"a.pts", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::IsOutlookDataFileName(c.name), c.match) << c.name;
    }
}

TEST_F(PstSearchTest, TheDesktopSearchAlsoFindsOstFiles) {
    touch("a.pst");
    touch("sub/b.OST");
    touch("sub/c.ost.bak");
    // The default matcher takes PST names only; OST files appear once the wider matcher is passed
    // in.
    EXPECT_EQ(search(), (std::vector<std::string>{"a.pst"}));
    EXPECT_EQ(search({}, engine::IsOutlookDataFileName), (std::vector<std::string>{"a.pst", "sub/b.OST"}));
}

TEST_F(PstSearchTest, FindsMatchesInEveryLevelAndHiddenEntries) {
    touch("a.PST");
    touch("sub/b.pst.bak");
    touch("sub/deeper/c.pst");
    touch(".hidden/.d.pst");
    touch("sub/.pst");
    touch("noext");
    fs::create_directories(root_ / "folder.pst" / "inner"); // searched, never listed itself
    touch("folder.pst/inner/e.pst");
    EXPECT_EQ(search(), (std::vector<std::string>{".hidden/.d.pst", "a.PST", "folder.pst/inner/e.pst",
                                                  "sub/.pst", "sub/deeper/c.pst"}));
}

TEST_F(PstSearchTest, DoesNotFollowLinksToFoldersButTakesLinksToFiles) {
    touch("real/x.pst");
    fs::create_directory_symlink(root_, root_ / "real" / "loop"); // a cycle if it were followed
    // The linked file is reported twice, once under each path, since the search does not merge
    // links with their targets.
    fs::create_symlink(root_ / "real" / "x.pst", root_ / "link.pst");
    // The name matches, but there is no file behind it, so it must not be listed.
    fs::create_symlink(root_ / "missing.pst", root_ / "dangling.pst");
    EXPECT_EQ(search(), (std::vector<std::string>{"link.pst", "real/x.pst"}));
}

TEST_F(PstSearchTest, StopsAtOnceWhenToldAndWhenTheCallbackSaysSo) {
    for (int i = 0; i < 20; ++i) {
        touch("d" + std::to_string(i) + "/f.pst");
    }
    int tests = 0;
    // The function answers true for its first 999 calls, enough for the search to reach all 20
    // files.
    EXPECT_TRUE(search([&] { return ++tests < 1000; }).size() == 20);
    tests = 0;
    // The fourth call answers false. The check is only for fewer than 20, because how many files
    // turn up before that depends on the listing order.
    EXPECT_TRUE(search([&] { return ++tests < 4; }).size() < 20);

    int calls = 0;
    // The callback accepts two files and refuses the third. The search then returns false, and the
    // count of 3 shows that it was not called again.
    EXPECT_FALSE(engine::SearchPstFiles(root_, [&](const fs::path&) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
}

TEST_F(PstSearchTest, AFolderThatCannotBeListedContributesNothing) {
    // A root that does not exist still returns true: false is for a search that was stopped, not
    // for one that found nothing.
    EXPECT_TRUE(engine::SearchPstFiles(root_ / "does-not-exist", [](const fs::path&) { return true; }));
    touch("open/a.pst");
    touch("closed/b.pst");
    fs::permissions(root_ / "closed", fs::perms::none);
    const auto found = search();
    // Restored before the skip and the comparison, since either may leave the test early and
    // TearDown has to be able to empty this folder.
    fs::permissions(root_ / "closed", fs::perms::owner_all);
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every folder";
    }
    EXPECT_EQ(found, (std::vector<std::string>{"open/a.pst"}));
}

} // namespace
