// Losses are losses, wherever they arise: a part the reader refuses past one of its caps saves the
// item damaged, with the node in the JSON; an output that takes no more stops the run at once.
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

pst::Message Mail(const std::string& subject) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(subject));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Body of " + subject));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2022, 5, 4, 8, 30)));
    return m;
}

void Embed(pst::Message& m, const pst::Message& inner) {
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(5));
    a.props.set(pst::makeTag(pst::tag::DisplayName, pst::PT_UNICODE), pst::PropValue::unicode("inner"));
    a.openEmbedded = [inner]() -> pst::Result<pst::Message> { return inner; };
    m.attachments.push_back(std::move(a));
}

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string LogOf(const fs::path& logs) {
    std::string all;
    for (const auto& e : fs::directory_iterator(logs)) {
        all += Read(e.path());
    }
    // The log is UTF-16LE: its ASCII is every other byte.
    std::string ascii;
    for (size_t i = 0; i < all.size(); i += 2) {
        ascii += all[i];
    }
    return ascii;
}

class Losses : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-losses-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// More embedded messages than the reader opens for one item: what lies past the cap is not in the
// output, so the item is saved damaged, said in the log and, with its node, in the JSON.
TEST_F(Losses, AnItemPastTheReadersCapIsSavedDamaged) {
    pstwrite::StoreBuilder b("Store");
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    pst::Message crowded = Mail("crowded");
    for (int i = 0; i < 4100; ++i) {
        Embed(crowded, Mail("inner " + std::to_string(i)));
    }
    b.addMessage(inbox, crowded);
    b.addMessage(inbox, Mail("plain"));
    const fs::path store = dir_ / "store.pst";
    ASSERT_TRUE(b.write(store));

    const auto [code, doc] = e2e::Convert({store.string()}, dir_ / "out", dir_ / "logs");
    EXPECT_EQ(code, 1) << doc.dump(1);
    EXPECT_EQ(doc["totals"]["saved"], 2) << doc.dump(1);
    EXPECT_EQ(doc["totals"]["damaged"], 1) << doc.dump(1);
    nlohmann::json folder;
    for (const auto& f : doc["files"][0]["folders"]) {
        if (f["path"] == "Store\\Inbox") {
            folder = f;
        }
    }
    ASSERT_TRUE(folder.contains("item_errors")) << doc.dump(1);
    ASSERT_EQ(folder["item_errors"].size(), 1u) << doc.dump(1);
    const auto& error = folder["item_errors"][0];
    EXPECT_NE(error["message"].dump().find("too many embedded messages"), std::string::npos) << error.dump();
    EXPECT_EQ(error["side"], "item");
    EXPECT_NE(error["node"], nullptr) << error.dump();
    EXPECT_NE(error["item"].dump().find("(1).eml"), std::string::npos) << error.dump();
    const std::string log = LogOf(dir_ / "logs");
    const size_t damaged = log.find("was saved damaged: ");
    ASSERT_NE(damaged, std::string::npos) << log;
    EXPECT_NE(log.find("too many embedded messages", damaged), std::string::npos) << log;
}

// An output file system that fills up: the run stops at the first item it refuses, with exit code
// 3, the reason in the summary and that one item failed, instead of failing every item after it.
TEST_F(Losses, AFullOutputStopsTheRunAtOnce) {
    const fs::path store = dir_ / "demo.pst";
    ASSERT_TRUE(pstwrite::writeDemoStore(store));
    const fs::path small = dir_ / "small", result = dir_ / "result.json";
    fs::create_directories(small);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file system of its own, too small for the demo store's mail, seen by this process only.
        const bool root = ::geteuid() == 0;
        if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tarnwick-test", small.c_str(), "tmpfs", 0, "size=96k") != 0) {
            ::_exit(77);
        }
        const auto [code, doc] =
            e2e::Convert({store.string()}, small / "out", dir_ / "logs", {"--threads", "0"});
        std::ofstream(result) << doc.dump();
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const nlohmann::json doc = nlohmann::json::parse(Read(result));
    ASSERT_TRUE(doc.contains("output_failed")) << doc.dump(1);
    EXPECT_NE(doc["output_failed"].dump().find("No space left on device"), std::string::npos) << doc.dump(1);
    EXPECT_EQ(doc["totals"]["failed"], 1) << "only the item the disk refused\n" << doc.dump(1);
    EXPECT_LT(doc["totals"]["saved"], 58);
    bool outputSide = false;
    for (const auto& folder : doc["files"][0]["folders"]) {
        for (const auto& e : folder.value("item_errors", nlohmann::json::array())) {
            outputSide = outputSide || e["side"] == "output";
        }
    }
    EXPECT_TRUE(outputSide) << doc.dump(1);
    EXPECT_NE(LogOf(dir_ / "logs").find("the conversion stops here"), std::string::npos);
}

} // namespace
