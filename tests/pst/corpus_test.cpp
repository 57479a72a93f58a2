// Every real file of the shared corpus, read where it lies: the folder tree holds every folder
// either independent reader saw, each folder's item count is the manifest's, and every message,
// attachment byte and embedded message reads without an error.
#include "pst/store.h"
#include "tests/pst/walk.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace pst {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one parameterised test for each corpus file that has a manifest beside it, named like the
// file with .json appended. The list is sorted because directory order is unspecified, and the
// error_code overload turns a missing directory into an empty list instead of an exception. Each
// run opens the store, compares its header with the manifest, walks it with readEverything, and
// then matches the folders found against the folders listed.
std::vector<fs::path> corpusFiles() {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(TARNWICK_CORPUS_DIR) / "pst";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto ext = e.path().extension();
        if ((ext == ".pst" || ext == ".ost") && fs::exists(e.path().string() + ".json"))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class CorpusTest : public ::testing::TestWithParam<fs::path> {};

TEST_P(CorpusTest, ReadsEveryFolderAndItem) {
    const fs::path file = GetParam();
    std::ifstream in(file.string() + ".json");
    const json manifest = json::parse(in);

    auto opened = Store::open(file);
    // Must be fatal: the next line dereferences the result.
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    Store& store = **opened;
    EXPECT_EQ(formatName(store.format()), manifest["header"]["format"].get<std::string>());
    EXPECT_EQ(encryptionName(store.encryption()), manifest["header"]["encryption"].get<std::string>());
    const json& name = manifest["store_display_name"];
    // The order matters, since looking up a key in a json value that is not an object throws.
    // Without a name from reader_a the display name goes unchecked.
    if (name.is_object() && name["reader_a"].is_string()) {
        EXPECT_EQ(store.displayName(), name["reader_a"].get<std::string>());
    }

    testing::WalkStats st = testing::readEverything(store);
    for (const auto& f : st.failures)
        ADD_FAILURE() << f;

    // Holds pointers into st.folders, so st must stay unchanged while the map is in use.
    std::map<std::string, const testing::WalkStats::Folder*> seen;
    for (const auto& f : st.folders) {
        // emplace keeps the first entry and returns false in second when the path is already
        // there.
        EXPECT_TRUE(seen.emplace(f.path, &f).second) << "folder listed twice: " << f.path;
        EXPECT_EQ(f.contentCount, f.items) << f.path;
    }
    size_t expectedFolders = 0;
    for (const json& f : manifest["folders"]) {
        std::string path = f["path"].get<std::string>();
        // The walk gives the top folder an empty path, so the manifest's label for it is
        // translated before the lookup.
        if (path == "(top of personal folders)")
            path.clear();
        // Counted before the lookup, so a missing folder still belongs to the total compared at
        // the end.
        ++expectedFolders;
        auto it = seen.find(path);
        if (it == seen.end()) {
            ADD_FAILURE() << "missing folder '" << path << "'";
            continue;
        }
        const size_t items = f["items"].get<size_t>();
        const size_t got = it->second->items;
        if (got == items)
            continue;
        // Both readers leave out items they cannot convert (a lone post, say); the store's own
        // count and reader A's skip count still show them. This reader keeps them: nothing lost.
        const json& counts = f["item_count"];
        // An absent or null count becomes 0, which then cannot excuse a folder where items were
        // read.
        const size_t stored = counts.value("content_count_property", json()).is_number()
                                  ? counts["content_count_property"].get<size_t>()
                                  : 0;
        const size_t skipped = counts.value("reader_a_reported_skipped", json()).is_number()
                                   ? counts["reader_a_reported_skipped"].get<size_t>()
                                   : 0;
        // With 5 items read, 3 in the manifest, 5 stored and 2 skipped, 5 - 3 <= 2 passes. Reading
        // fewer than the manifest makes the unsigned difference wrap to a huge number, so the
        // check fails.
        EXPECT_TRUE(got == stored && got - items <= skipped)
            << "folder '" << path << "': " << got << " items, manifest " << items << ", store count "
            << stored;
    }
    EXPECT_EQ(st.folders.size(), expectedFolders) << "folders beyond the manifest's";
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<fs::path>& p) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique, so corpus files need stems that still differ
                             // after the replacement.
                             std::string n = p.param.stem().string();
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });
// Without this, GoogleTest reports a failure when the corpus is absent and the suite has no
// parameters.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTest);

// Makes an absent corpus visible as a skipped test, since the suite above then has no tests to
// show.
TEST(CorpusPresence, SkipsWithoutTheCorpus) {
    if (corpusFiles().empty())
        GTEST_SKIP() << "no corpus at " << TARNWICK_CORPUS_DIR;
    SUCCEED();
}

} // namespace
} // namespace pst
