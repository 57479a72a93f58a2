// Every real PST and OST file of the shared corpus in each format: every item readable by the
// independent readers with the bytes of its .eml file, and a second run with --skip-duplicates
// into the same folder writes nothing again. Skipped without the corpus.
#include "tests/cli/end_to_end.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(CorpusFormats, EveryItemInEachFormatWithItsEmlBytesAndOnceWithSkipDuplicates) {
    const std::vector<std::string> files = e2e::CorpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << TARNWICK_CORPUS_DIR;
    }
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-corpus-formats-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    json eml;
    for (const std::string format : {"eml", "mbox", "maildir"}) {
        const auto [code, doc] = e2e::Convert(files, dir / format, dir, {"--format", format});
        EXPECT_EQ(code, 0) << format;
        std::ofstream(dir / (format + ".json")) << doc.dump();
        if (format == "eml") {
            eml = doc;
            continue;
        }
        EXPECT_EQ(doc["totals"], eml["totals"]) << format;
        const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                    "/tests/container/check_mailboxes.py' --client '" + (dir / "eml.json").string() +
                                    "' '" + (dir / (format + ".json")).string() + "' " + format;
        EXPECT_EQ(std::system(command.c_str()), 0) << format;
    }

    for (int run = 0; run < 2; ++run) {
        const auto [code, doc] = e2e::Convert(files, dir / "once", dir, {"--format", "mbox", "--skip-duplicates"});
        EXPECT_EQ(code, 0);
        const uint64_t saved = doc["totals"]["saved"], duplicates = doc["totals"]["duplicates"];
        EXPECT_EQ(saved + duplicates, eml["totals"]["saved"].get<uint64_t>());
        if (run == 1) {
            EXPECT_EQ(saved, 0u);
        }
    }
    if (!HasFailure()) {
        fs::remove_all(dir);
    }
}

} // namespace
