// Every file of the shared corpus uploaded into a Dovecot of its own (tests/imap/check_imap.py
// --corpus) with the default connections and fetched back: per mailbox the count, each message's
// bytes those of its .eml file, its flags and its internal date. Skipped without the corpus or
// without Dovecot.
#include "tests/check_script.h"
#include "tests/cli/end_to_end.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(ImapCorpus, EveryItemOnceWithItsBytesFlagsAndDateUnderItsFolderNames) {
    const std::vector<std::string> files = e2e::CorpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << TARNWICK_CORPUS_DIR;
    }
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-imap-corpus-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The .eml files give the bytes; the Maildir file names and times the flags and dates.
    for (const std::string format : {"eml", "maildir"}) {
        const auto [code, doc] = e2e::Convert(files, dir / format, dir / "logs", {"--format", format});
        ASSERT_EQ(code, 0) << format;
        std::ofstream(dir / (format + ".json")) << doc.dump();
    }
    std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) + "/tests/imap/check_imap.py' --corpus '" +
                          TARNWICK_BIN + "' '" + dir.string() + "'";
    for (const std::string& file : files) {
        command += " '" + file + "'";
    }
    const int status = checks::RunScript(command, dir / "check.txt");
    if (status == 77) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Dovecot or openssl is not installed";
    }
    EXPECT_EQ(status, 0);
    if (!HasFailure()) {
        fs::remove_all(dir);
    }
}

} // namespace
