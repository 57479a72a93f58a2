// Every real PST and OST file of the shared corpus: each item its manifest lists becomes one .eml
// file in the directory of its folder, and the files pass the EML check. Skipped without the corpus.
#include "end_to_end.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nlohmann::literals;

namespace {

TEST(Corpus, EveryManifestItemBecomesOneCheckedEml) {
    const std::vector<std::string> files = e2e::CorpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << TARNWICK_CORPUS_DIR;
    }
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-corpus-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    const auto [code, doc] = e2e::Convert(files, dir / "out", dir);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(doc["files"].size(), files.size());
    for (const json& file : doc["files"]) {
        const std::string name = file["file"];
        SCOPED_TRACE(name);
        std::ifstream in(name + ".json");
        const json manifest = json::parse(in);
        // At least the manifest's items; more only as far as the store's own count of the folder
        // goes (two files hold an item both other readers passed over, which the store counts).
        std::map<std::string, std::pair<size_t, size_t>> expected;
        for (const json& folder : manifest["folders"]) {
            const std::string raw = folder["path"];
            const std::string path = raw == "(top of personal folders)" ? std::string() : raw;
            const size_t items = folder["items"];
            const json stored = folder.value("/item_count/content_count_property"_json_pointer, json());
            const size_t most = std::max(items, stored.is_number_unsigned() ? stored.get<size_t>() : 0);
            expected[path].first += items;
            expected[path].second += most;
        }
        std::map<std::string, size_t> got = e2e::FilesPerFolder(file);
        for (const auto& [path, bounds] : expected) {
            EXPECT_GE(got[path], bounds.first) << path;
            EXPECT_LE(got[path], bounds.second) << path;
            got.erase(path);
        }
        std::erase_if(got, [](const auto& e) { return e.second == 0; });
        EXPECT_TRUE(got.empty()) << "files in folders the manifest does not have: " << got.size();
    }
    EXPECT_TRUE(e2e::EmlCheckPasses(dir / "out"))
        << std::ifstream((dir / "out").string() + ".check.txt").rdbuf();
    fs::remove_all(dir);
}

} // namespace
