// Output folders and folder names prepared by someone else: what lies outside the output folder is
// never touched, folders never merge, and a name the file system refuses ends with the reason.
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

pst::Message Mail(const std::string& subject, int day) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(subject));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Body of " + subject));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2021, 3, day, 9, 0)));
    return m;
}

class HostileOutput : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-hostile-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Every file below `dir`, with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[fs::relative(e.path(), dir).string()] = bytes.str();
        }
    }
    return files;
}

// A folder without a name between P and Q ("P\<empty>\Q") and a folder named PQ beside P have the
// same display path once the empty level's backslashes are dropped; with the folder P\_ too, three
// names meet. Each keeps its own folder in every format, and the summary lists each folder once.
TEST_F(HostileOutput, FoldersWhoseNamesMeetStayApart) {
    pstwrite::StoreBuilder b("Store");
    const uint32_t p = b.addFolder(b.root(), "P");
    const uint32_t empty = b.addFolder(p, "");
    b.addMessage(b.addFolder(empty, "Q"), Mail("in P, nameless, Q", 1));
    b.addMessage(empty, Mail("in the nameless folder", 2));
    b.addMessage(b.addFolder(b.root(), "PQ"), Mail("in PQ", 3));
    b.addMessage(b.addFolder(p, "_"), Mail("in P, _", 4));
    const fs::path store = dir_ / "in" / "store.pst";
    fs::create_directories(store.parent_path());
    ASSERT_TRUE(b.write(store));

    for (const std::string format : {"eml", "mbox", "maildir"}) {
        const fs::path out = dir_ / ("out-" + format);
        const auto [code, doc] = e2e::Convert({store.string()}, out, dir_ / "logs", {"--format", format});
        ASSERT_EQ(code, 0) << format << doc.dump(1);
        std::set<std::string> paths, directories;
        size_t folders = 0;
        for (const auto& folder : doc["files"][0]["folders"]) {
            if (folder["items"].get<int>() == 0) {
                continue;
            }
            ++folders;
            paths.insert(folder["path"].get<std::string>());
            directories.insert(folder["directory"].get<std::string>());
        }
        EXPECT_EQ(folders, 4u) << format << doc.dump(1);
        EXPECT_EQ(paths.size(), 4u) << format << ": a folder listed twice\n" << doc.dump(1);
        EXPECT_EQ(directories.size(), 4u) << format << ": two folders share a place\n" << doc.dump(1);
    }
}

// Folders nested so deep that their paths outgrow what the file system takes: each folder that
// cannot be made is that folder's failure, said in the summary, and the run ends (it searched for
// free numbered names forever before); the folders that fit are saved.
TEST_F(HostileOutput, FolderPathsTooLongEndEachFolderNotTheRun) {
    pstwrite::StoreBuilder b("Store");
    uint32_t parent = b.root();
    for (int level = 0; level < 200; ++level) {
        parent = b.addFolder(parent, "level-" + std::string(40, char('a' + level % 26)));
        if (level % 50 == 0 || level == 199) {
            b.addMessage(parent, Mail("at level " + std::to_string(level), 1 + level % 28));
        }
    }
    const fs::path store = dir_ / "deep.pst";
    ASSERT_TRUE(b.write(store));
    for (const std::string format : {"eml", "mbox"}) {
        const auto [code, doc] = e2e::Convert({store.string()}, dir_ / ("out-" + format), dir_ / "logs",
                                              {"--format", format, "--threads", "0"});
        EXPECT_EQ(code, 1) << format << ": the deepest folder could not be made\n" << doc.dump(1);
        EXPECT_GE(doc["totals"]["saved"], 1) << format;
        EXPECT_LT(doc["totals"]["saved"], 5) << format << ": the deepest items have no place";
    }
    // Maildir++ puts a level too long to go below its parent at the top, so every folder fits.
    const auto [code, doc] = e2e::Convert({store.string()}, dir_ / "out-maildir", dir_ / "logs",
                                          {"--format", "maildir", "--threads", "0"});
    EXPECT_EQ(code, 0) << doc.dump(1);
    EXPECT_EQ(doc["totals"]["saved"], 5);
}

// A file whose numbered output folder would need a name longer than the file system takes fails
// with that reason, instead of as a file that "could not be opened" with nothing in it.
TEST_F(HostileOutput, ANumberedFolderTooLongToMakeSaysWhy) {
    const fs::path store = dir_ / "in" / (std::string(251, 'a') + ".pst");
    fs::create_directories(store.parent_path());
    ASSERT_TRUE(pstwrite::writeDemoStore(store));
    const fs::path out = dir_ / "out";
    const auto first = e2e::Convert({store.string()}, out, dir_ / "logs");
    ASSERT_EQ(first.first, 0) << first.second.dump(1);
    const auto second = e2e::Convert({store.string()}, out, dir_ / "logs");
    EXPECT_EQ(second.first, 1) << second.second.dump(1);
    const std::string error = second.second["files"][0].value("error", "");
    EXPECT_NE(error.find("File name too long"), std::string::npos) << second.second.dump(1);
    EXPECT_EQ(error.find("could not be opened"), std::string::npos) << error;
}

// An output folder named through a link that someone else planted in a shared folder is refused
// before anything is written; the folder the link points to stays as it was.
TEST_F(HostileOutput, AnOutputFolderBehindSomeoneElsesLinkIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link away needs root";
    }
    const fs::path store = dir_ / "demo.pst";
    ASSERT_TRUE(pstwrite::writeDemoStore(store));
    fs::create_directories(dir_ / "root-only");
    std::ofstream(dir_ / "root-only" / "keep") << "kept";
    fs::create_directory_symlink(dir_ / "root-only", dir_ / "out");
    ASSERT_EQ(::lchown((dir_ / "out").c_str(), 65534, 65534), 0);
    const auto before = Files(dir_ / "root-only");
    const auto [code, doc] = e2e::Convert({store.string()}, dir_ / "out", dir_ / "logs");
    EXPECT_EQ(code, 2) << doc.dump(1);
    EXPECT_EQ(Files(dir_ / "root-only"), before);
}

} // namespace
