// A saved file appears under its name complete or not at all, never over another file, and leaves
// nothing else behind: the same whether it goes through an unnamed file or a temporary name.
#include "mailstore/output_file.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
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

// A file system that fails after N bytes: the size limit of a process, as `ulimit -f` sets it. With
// SIGXFSZ ignored, as the programs do, a write past the limit fails with EFBIG; the save is a
// failed save like one on a full disk, nothing is left behind, and smaller files still go out.
TEST_P(OutputFileTest, AWritePastTheFileSizeLimitFailsCleanly) {
    const PublishFn publish = GetParam();
    const fs::path dir = dir_;
    const auto overTheLimit = [&] {
        constexpr rlim_t kLimit = 4096;
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        int problems = 0;
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what.c_str());
                ++problems;
            }
        };
        const std::string big(3 * kLimit, 'x');
        const std::string small(kLimit / 2, 'y');
        using Write = std::function<pst::Result<void>(mailstore::FdSink&)>;
        const std::vector<std::pair<std::string, Write>> writes = {
            {"pieces",
             [&](mailstore::FdSink& sink) {
                 return sink.write(
                     std::vector<std::string>{big.substr(0, kLimit - 10), big.substr(kLimit - 10)});
             }},
            {"whole", [&](mailstore::FdSink& sink) { return sink.write(big); }},
        };
        for (const auto& [name, write] : writes) {
            auto saved = publish(dir / (name + ".eml"), write);
            expect(!saved, name + ": a file over the limit was saved");
            if (!saved) {
                expect(saved.error().message.find("File too large") != std::string::npos,
                       name + ": " + saved.error().message);
            }
        }
        auto fits = publish(dir / "small.eml", [&](mailstore::FdSink& sink) { return sink.write(small); });
        expect(fits.has_value(), "a file within the limit failed");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        expect(names == std::vector<std::string>{"small.eml"},
               "left behind: " + std::to_string(names.size()));
        std::exit(problems == 0 ? 0 : 1);
    };
    EXPECT_EXIT(overTheLimit(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Both, OutputFileTest,
                         ::testing::Values(&mailstore::Publish, &mailstore::PublishNamed),
                         [](const auto& p) { return p.index == 0 ? "Unnamed" : "Named"; });

} // namespace

namespace {

// A process that holds `file` open and locked as a writing run does, until it is told to go.
class Holder {
public:
    explicit Holder(const fs::path& file) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) ? '1' : '0';
            [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
            char c;
            [[maybe_unused]] auto r = ::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char ok = '0';
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        go_ = go[1];
    }
    ~Holder() { End(false); }
    bool Locked() const { return locked_; }
    // Lets the holder end, or kills it as kill -9 would.
    void End(bool kill) {
        if (pid_ <= 0) {
            return;
        }
        if (kill) {
            ::kill(pid_, SIGKILL);
        }
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool locked_ = false;
};

// The temporary files of a run that died are removed by the next run that writes into their
// directory; one a live run still writes stays, and so does everything that is not ours.
TEST(LeftoverTest, OnlyTheTemporaryFilesOfDeadRunsAreRemoved) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-leftovers-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / ".tarnwick-dir123.part");
    for (const char* other :
         {"keep.part", ".tarnwick-abc.part", ".tarnwick-abcdef.part.eml", ".tarnwick-abc-ef.part"}) {
        std::ofstream(dir / other) << "not ours";
    }
    std::ofstream(dir / ".tarnwick-nolock.part") << "half a mail"; // a run killed long ago
    Holder live(dir / ".tarnwick-Live01.part");
    Holder dead(dir / ".tarnwick-Dead01.part");
    ASSERT_TRUE(live.Locked());
    ASSERT_TRUE(dead.Locked());
    dead.End(true);

    auto saved =
        mailstore::PublishNamed(dir / "new.eml", [](mailstore::FdSink& sink) { return sink.write("x"); });
    ASSERT_TRUE(saved) << saved.error().message;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".tarnwick-Live01.part", ".tarnwick-abc-ef.part",
                                               ".tarnwick-abc.part", ".tarnwick-abcdef.part.eml",
                                               ".tarnwick-dir123.part", "keep.part", "new.eml"}));

    EXPECT_EQ(mailstore::RemoveLeftovers(dir), 0u) << "still held";
    live.End(false);
    EXPECT_EQ(mailstore::RemoveLeftovers(dir), 1u) << "its run has ended";
    fs::remove_all(dir);
}

} // namespace
