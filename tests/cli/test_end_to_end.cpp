// From PST files the writer makes to checked .eml files: every item of every folder becomes one
// .eml file in its folder's directory, in every variant the writer can make.
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

pst::Message Mail(int n) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                pst::PropValue::unicode("Mail " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE),
                pst::PropValue::unicode("Body of mail " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2020, 1 + n % 12, 1 + n % 28, 10, n % 60)));
    if (n % 3 == 0) {
        pst::Attachment a;
        a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
        a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE),
                    pst::PropValue::unicode("note.txt"));
        const std::string text = "attachment " + std::to_string(n);
        a.dataSize = text.size();
        a.openData = [text]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return pst::memoryStream(pst::Bytes(text.begin(), text.end()));
        };
        m.attachments.push_back(std::move(a));
    }
    return m;
}

struct Variant {
    pst::Format format;
    pst::Encryption encryption;
};

class EndToEndTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tarnwick-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(int(GetParam().format)) +
                std::to_string(int(GetParam().encryption)));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(EndToEndTest, EveryItemBecomesOneCheckedEmlInItsFoldersDirectory) {
    pstwrite::StoreBuilder b(
        "Mailbox", pstwrite::Options{.format = GetParam().format, .encryption = GetParam().encryption});
    // Folder names a file system refuses, twins, a backslash, and some depth.
    std::map<std::string, size_t> expected;
    int n = 0;
    auto add = [&](uint32_t folder, const std::string& path, int items) {
        for (int i = 0; i < items; ++i) {
            b.addMessage(folder, Mail(++n));
        }
        expected[path] += size_t(items);
    };
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    add(b.root(), "", 1);
    add(inbox, "Inbox", 5);
    add(b.addFolder(b.root(), "Inbox"), "Inbox", 2);
    add(b.addFolder(b.root(), "INBOX"), "INBOX", 1);
    add(b.addFolder(inbox, "What? <now>"), "Inbox\\What? <now>", 3);
    add(b.addFolder(inbox, ".."), "Inbox\\..", 1);
    add(b.addFolder(b.root(), "CON"), "CON", 1);
    add(b.addFolder(b.root(), "a\\b"), "a%5Cb", 2);
    uint32_t deep = inbox;
    std::string deepPath = "Inbox";
    for (int level = 0; level < 12; ++level) {
        deep = b.addFolder(deep, "L" + std::to_string(level));
        deepPath += "\\L" + std::to_string(level);
    }
    add(deep, deepPath, 2);
    add(b.addFolder(b.root(), "Empty"), "Empty", 0);
    const fs::path file = dir_ / "box.pst";
    ASSERT_TRUE(b.write(file));

    const auto [code, doc] = e2e::Convert({file.string()}, dir_ / "out", dir_);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(doc["files"].size(), 1u);
    EXPECT_EQ(doc["totals"]["saved"], n);
    std::map<std::string, size_t> got = e2e::FilesPerFolder(doc["files"][0]);
    std::erase_if(expected, [](const auto& e) { return e.second == 0; });
    // The store tells the twin Inbox apart as "Inbox (2)".
    got["Inbox"] += got["Inbox (2)"];
    got.erase("Inbox (2)");
    EXPECT_EQ(got, expected);
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
        EXPECT_TRUE(e.is_directory() || e.path().extension() == ".eml") << e.path();
    }
    EXPECT_TRUE(e2e::EmlCheckPasses(dir_ / "out"))
        << std::ifstream((dir_ / "out").string() + ".check.txt").rdbuf();
}

INSTANTIATE_TEST_SUITE_P(Variants, EndToEndTest,
                         ::testing::Values(Variant{pst::Format::Unicode, pst::Encryption::None},
                                           Variant{pst::Format::Unicode, pst::Encryption::Permute},
                                           Variant{pst::Format::Ansi, pst::Encryption::Cyclic}));

// Every file under `root`, by relative path, with its bytes.
std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[fs::relative(e.path(), root).string()] = bytes.str();
        }
    }
    return files;
}

TEST(EndToEnd, TheDemoStoreConvertsWholeAndTheSameOnAnyNumberOfThreads) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-e2e-demo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(pstwrite::writeDemoStore(dir / "demo.pst"));
    const auto [code, doc] =
        e2e::Convert({(dir / "demo.pst").string()}, dir / "out", dir, {"--threads", "0"});
    EXPECT_EQ(code, 0);
    EXPECT_GT(doc["totals"]["saved"].get<int>(), 0);
    EXPECT_EQ(doc["totals"]["saved"], doc["files"][0]["items_counted"]);
    EXPECT_TRUE(e2e::EmlCheckPasses(dir / "out"));
    const auto alone = Files(dir / "out");
    for (const char* threads : {"1", "3"}) {
        const fs::path out = dir / (std::string("out-") + threads);
        const auto [again, summary] =
            e2e::Convert({(dir / "demo.pst").string()}, out, dir, {"--threads", threads});
        EXPECT_EQ(again, 0) << threads;
        EXPECT_EQ(summary["totals"], doc["totals"]) << threads;
        EXPECT_TRUE(Files(out) == alone) << "the files differ with --threads " << threads;
    }
    fs::remove_all(dir);
}

} // namespace
