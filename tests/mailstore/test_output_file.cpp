// A saved file appears under its name complete or not at all, never over another file, and leaves
// nothing else behind: the same whether it goes through an unnamed file or a temporary name.
#include "mailstore/output_file.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using PublishFn = mailstore::Result<void> (*)(const fs::path&,
                                              const std::function<pst::Result<void>(mailstore::FdSink&)>&);

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class OutputFileTest : public ::testing::TestWithParam<PublishFn> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-output-file-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_P(OutputFileTest, AFileAppearsCompleteOrNotAtAll) {
    const PublishFn publish = GetParam();
    // In two pieces, so the pieces' write is the one that goes out.
    const auto text = [](std::string s) {
        return [s](mailstore::FdSink& sink) {
            const size_t half = s.size() / 2;
            return sink.write(std::vector<std::string>{s.substr(0, half), s.substr(half)});
        };
    };
    const auto failing = [](mailstore::FdSink& sink) -> pst::Result<void> {
        if (auto r = sink.write("half of it"); !r) {
            return r;
        }
        return std::unexpected(pst::Error{pst::ErrorCode::Io, "the source gave out"});
    };
    std::ofstream(dir_ / "taken.eml") << "keep me";

    struct Case {
        const char* name;
        fs::path path;
        std::function<pst::Result<void>(mailstore::FdSink&)> write;
        std::string failure; // empty: the save succeeds
    };
    const Case cases[] = {
        {"a new name", dir_ / "new.eml", text("Subject: x\r\n\r\nbody\r\n"), ""},
        {"an empty file", dir_ / "empty.eml", text(""), ""},
        {"a name that is taken", dir_ / "taken.eml", text("other"),
         "cannot create " + (dir_ / "taken.eml").string() + ": File exists"},
        {"a write that fails", dir_ / "cut.eml", failing, "the source gave out"},
        {"a missing directory", dir_ / "no" / "such.eml", text("x"),
         "cannot create a file in " + (dir_ / "no").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        auto saved = publish(c.path, c.write);
        if (c.failure.empty()) {
            EXPECT_TRUE(saved) << c.name << ": " << saved.error().message;
        } else {
            ASSERT_FALSE(saved) << c.name;
            EXPECT_NE(saved.error().message.find(c.failure), std::string::npos)
                << c.name << ": " << saved.error().message;
        }
    }
    EXPECT_EQ(Contents(dir_ / "new.eml"), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(Contents(dir_ / "taken.eml"), "keep me");
    EXPECT_EQ(fs::file_size(dir_ / "empty.eml"), 0u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"empty.eml", "new.eml", "taken.eml"}));
}

INSTANTIATE_TEST_SUITE_P(Both, OutputFileTest,
                         ::testing::Values(&mailstore::Publish, &mailstore::PublishNamed),
                         [](const auto& p) { return p.index == 0 ? "Unnamed" : "Named"; });

} // namespace
