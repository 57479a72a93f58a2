// A saved file appears under its name complete or not at all, never over another file, and leaves
// nothing else behind: the same whether it goes through an unnamed file or a temporary name.
#include "mailstore/output_file.h"
#include "beneath/output_root.h"
#include "mailstore/pst_session.h"
#include "pstwrite/builder.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// A file system that fails after N bytes, for N on both sides of the writes' own boundaries (a
// byte, a page, a composed file's 64 KiB piece): the size limit of a process, as `ulimit -f` sets
// it. A file of exactly N bytes is saved whole; one byte more and the save fails as on a full disk
// (EFBIG, SIGXFSZ ignored as the programs do) and leaves nothing behind.
TEST_P(OutputFileTest, AFileSystemThatFailsAfterNBytes) {
    const PublishFn publish = GetParam();
    const fs::path dir = dir_;
    const auto limited = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        int problems = 0;
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what.c_str());
                ++problems;
            }
        };
        constexpr size_t kPiece = 64u << 10;
        for (const size_t n : {size_t(1), size_t(4095), size_t(4096), kPiece - 1, kPiece + 1, 3 * kPiece}) {
            limit.rlim_cur = n; // the soft limit only, so the next case may raise it again
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const std::string at = std::to_string(n);
            for (const size_t size : {n, n + 1}) {
                const std::string name = at + "-" + std::to_string(size) + ".eml";
                const std::string text(size, 'z');
                // In pieces of a composed file's size, as a file composed ahead is written.
                auto saved = publish(dir / name, [&](mailstore::FdSink& sink) {
                    std::vector<std::string> pieces;
                    for (size_t from = 0; from < text.size(); from += kPiece) {
                        pieces.push_back(text.substr(from, kPiece));
                    }
                    return sink.write(pieces);
                });
                if (size == n) {
                    expect(saved.has_value() && fs::file_size(dir / name) == n, name + ": not saved whole");
                } else {
                    expect(!saved && saved.error().message.find("File too large") != std::string::npos,
                           name + ": " + (saved ? "saved" : saved.error().message));
                    expect(!fs::exists(dir / name), name + ": left under its name");
                }
            }
        }
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) {
            ++entries;
        }
        expect(entries == 6, "files in the folder: " + std::to_string(entries) + ", not the six that fit");
        std::exit(problems == 0 ? 0 : 1);
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

// The same limit with writes that cross it in the middle of a piece and of a whole file; a file
// that fits still goes out after one that did not.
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

// The files the session's workers write ahead, without a name until the item is saved, meet the
// same limit: the item whose file does not fit is a failed save, the others are saved whole and
// the same as without workers, and nothing is left behind.
TEST_F(OutputFileTest, FilesWrittenAheadMeetTheFileSizeLimitAsTheItemsDo) {
    pstwrite::StoreBuilder b("Ahead");
    const uint32_t folder = b.addFolder(b.root(), "F");
    constexpr int kItems = 10;
    constexpr int kLarge = 4; // and 8: over the limit
    for (int n = 0; n < kItems; ++n) {
        pst::Message m;
        m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
        m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                    pst::PropValue::unicode("Item " + std::to_string(n)));
        const size_t body = n % kLarge == 0 && n > 0 ? 40000 : 300 + 10 * n;
        m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE),
                    pst::PropValue::unicode(std::string(body, char('a' + n))));
        b.addMessage(folder, m);
    }
    const fs::path store = dir_ / "a.pst";
    ASSERT_TRUE(b.write(store));

    const auto saveAll = [&](unsigned workers, const fs::path& out) {
        mailstore::PstSessionOptions options;
        options.workers = workers;
        auto session = mailstore::CreatePstSessionWith(options);
        auto opened = session->OpenPstStore(store);
        auto f = opened ? session->FolderByPath("\\\\Ahead\\F") : mailstore::Result<std::unique_ptr<mailstore::Folder>>{};
        auto items = f && *f ? (*f)->Items() : mailstore::Result<std::unique_ptr<mailstore::ItemCollection>>{};
        std::vector<std::string> failures;
        for (int n = 1; items && *items && n <= kItems; ++n) {
            auto item = (*items)->ItemAt(uint32_t(n));
            auto saved = item ? (*item)->SaveAsFile(out / (std::to_string(n) + ".eml"), mailstore::kSaveAsRfc822)
                              : mailstore::Result<void>(std::unexpected(mailstore::Failure{"no item"}));
            failures.push_back(saved ? "" : saved.error().message);
        }
        return failures;
    };
    fs::create_directories(dir_ / "whole");
    ASSERT_EQ(saveAll(0, dir_ / "whole"), std::vector<std::string>(kItems, ""));

    const auto limited = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const fs::path out = dir_ / "limited";
        fs::create_directories(out);
        const std::vector<std::string> failures = saveAll(2, out);
        int problems = failures.size() == size_t(kItems) ? 0 : 1;
        for (int n = 1; n <= kItems && problems == 0; ++n) {
            const std::string name = std::to_string(n) + ".eml";
            const std::string& failure = failures[size_t(n - 1)];
            if ((n - 1) % kLarge == 0 && n > 1) {
                problems += failure.find("File too large") == std::string::npos;
                problems += fs::exists(out / name);
            } else {
                problems += !failure.empty();
                problems += Contents(out / name) != Contents(dir_ / "whole" / name);
            }
            if (problems != 0) {
                std::fprintf(stderr, "item %d: %s\n", n, failure.c_str());
            }
        }
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) {
            ++entries;
        }
        if (entries != size_t(kItems - 2)) {
            std::fprintf(stderr, "files left: %zu\n", entries);
            ++problems;
        }
        std::exit(problems == 0 ? 0 : 1);
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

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

// What a run writes that it may leave behind when killed: an .eml file or an mbox folder's file
// under a temporary name (as on a file system without unnamed files), or a message in a Maildir's
// tmp/ on its way into cur/.
enum class Leaves { EmlPart, MboxFile, MaildirTmp };

// A run in a process of its own: it claims `top`, and writes `file` as `leaves` says until it is
// told to finish, or is killed.
class Writer {
public:
    Writer(const fs::path& top, const fs::path& file, Leaves leaves = Leaves::EmlPart) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            bool ok = false;
            const auto wait = [&](bool written) {
                const char c = written ? '1' : '0';
                [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
                char g;
                [[maybe_unused]] auto n = ::read(go[0], &g, 1);
            };
            {
                mailstore::OutputClaim claim(top);
                if (leaves == Leaves::EmlPart) {
                    auto saved = mailstore::PublishNamed(file, [&](mailstore::FdSink& sink) {
                        auto r = sink.write("half of a mail");
                        wait(r.has_value());
                        return r;
                    });
                    ok = saved.has_value();
                } else if (leaves == Leaves::MboxFile) {
                    auto temp = mailstore::NamedTemporary::Create(file.parent_path());
                    ok =
                        temp && mailstore::FdSink(temp->fd()).write("From a\nhalf of a folder\n").has_value();
                    wait(ok);
                    ok = ok && temp->Name(file) == 0 && temp->Close() == 0;
                } else {
                    mailstore::MarkClaimedTree(file.parent_path());
                    ok = static_cast<bool>(std::ofstream(file) << "a whole mail");
                    wait(ok);
                    ok = ok && mailstore::RenameNoReplace(file, file.parent_path().parent_path() / "cur" /
                                                                    (file.filename().string() + ":2,")) == 0;
                }
            }
            ::_exit(ok ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char ok = '0';
        writing_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        go_ = go[1];
    }
    ~Writer() { End(true); }
    bool Writing() const { return writing_; }
    // Lets the run finish its file and end; or kills it, as kill -9 would. Gives its exit code.
    int End(bool kill) {
        if (pid_ <= 0) {
            return -1;
        }
        if (kill) {
            ::kill(pid_, SIGKILL);
        }
        ::close(go_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool writing_ = false;
};

std::vector<std::string> Tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each run writes into a folder of its own, so the leftovers of a run killed while writing are
// found through the mark at the top of its folder: by the next run that makes its folder beside
// that one in the same output folder (the same file converted again), or that is pointed at the
// earlier output itself. Nothing a live run holds goes, nothing above the next run's output folder
// is looked at, and a run that ends leaves only its files.
TEST(LeftoverTest, ARunClearsWhatDeadRunsLeftInItsOutputFolder) {
    const fs::path root = fs::temp_directory_path() / ("tarnwick-claims-" + std::to_string(::getpid()));
    fs::remove_all(root);
    struct Case {
        const char* name;
        fs::path earlier; // the folder of the run that is killed
        fs::path output;  // the output folder of the run after it
        fs::path next;    // its folder for the file
        bool swept;
    };
    const Case cases[] = {
        {"beside it", root / "a" / "x.pst", root / "a", root / "a" / "0x.pst", true},
        {"inside it", root / "b" / "x.pst", root / "b" / "x.pst", root / "b" / "x.pst" / "x.pst", true},
        {"above the output folder", root / "c" / "x.pst", root / "c" / "x.pst" / "Inbox",
         root / "c" / "x.pst" / "Inbox" / "x.pst", false},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.earlier / "Inbox");
        std::ofstream(c.earlier / "Inbox" / "kept.eml") << "a saved mail";
        Writer run(c.earlier, c.earlier / "Inbox" / "a.eml");
        ASSERT_TRUE(run.Writing()) << c.name;
        ASSERT_EQ(Tree(c.earlier).size(), 4u) << c.name << ": the file, its temporary name, the mark";
        EXPECT_TRUE(fs::exists(c.earlier / mailstore::kRunMarker)) << c.name;
        fs::create_directories(c.next);
        {
            const beneath::OutputRootScope scope(c.output);
            const mailstore::OutputClaim next(c.next);
        }
        EXPECT_EQ(Tree(c.earlier).size(), 4u + (c.next.string().starts_with(c.earlier.string()) ? 1 : 0))
            << c.name << ": the run is alive";
        run.End(true);
        fs::remove_all(c.next);
        fs::create_directories(c.next);
        {
            const beneath::OutputRootScope scope(c.output);
            const mailstore::OutputClaim next(c.next);
        }
        fs::remove_all(c.next);
        if (c.swept) {
            EXPECT_EQ(Tree(c.earlier), (std::vector<std::string>{"Inbox", "Inbox/kept.eml"})) << c.name;
        } else {
            EXPECT_EQ(Tree(c.earlier).size(), 4u) << c.name << ": not the run's to sweep";
        }
    }
    // A run that ends takes its mark with it.
    fs::create_directories(root / "d" / "x.pst");
    Writer run(root / "d" / "x.pst", root / "d" / "x.pst" / "a.eml");
    ASSERT_TRUE(run.Writing());
    EXPECT_EQ(run.End(false), 0);
    EXPECT_EQ(Tree(root / "d"), (std::vector<std::string>{"x.pst", "x.pst/a.eml"}));
    fs::remove_all(root);
}

// Anyone may leave a file named as a run's mark in a shared folder: a run whose output folder lies
// below it, or beside it, takes nothing from that folder's tree, however much there looks like a
// dead run's leftovers (a mail delivery agent's message on its way into a Maildir, another user's
// file named as a temporary file). Nor is a mark that is not this user's plain file taken as one.
TEST(LeftoverTest, MarksOutsideTheOutputFolderOrNotOursSweepNothing) {
    const fs::path shared = fs::temp_directory_path() / ("tarnwick-shared-" + std::to_string(::getpid()));
    fs::remove_all(shared);
    const std::vector<std::string> others{"Maildir/cur", "Maildir/tmp", "Maildir/tmp/1700000000.M123456P4242Q1.mailhost",
                                          "docs", "docs/.tarnwick-Ab12Cd.part"};
    for (const std::string& name : others) {
        if (name.find('.', name.find('/') + 1) == std::string::npos) {
            fs::create_directories(shared / name);
        } else {
            std::ofstream(shared / name) << "someone else's";
        }
    }
    std::ofstream(shared / mailstore::kRunMarker) << "";
    std::ofstream(shared / "docs" / mailstore::kRunMarker) << "";
    fs::create_directories(shared / "out" / "x.pst");
    {
        const beneath::OutputRootScope scope(shared / "out");
        const mailstore::OutputClaim claim(shared / "out" / "x.pst");
        auto saved = mailstore::PublishNamed(shared / "out" / "x.pst" / "a.eml",
                                             [](mailstore::FdSink& sink) { return sink.write("x"); });
        ASSERT_TRUE(saved) << saved.error().message;
    }
    for (const std::string& name : others) {
        EXPECT_TRUE(fs::exists(shared / name)) << name;
    }
    EXPECT_TRUE(fs::exists(shared / mailstore::kRunMarker));

    // A mark in the output folder that is a link to someone's file is not ours: neither it nor the
    // files beside it go, and its target is left as it was.
    const fs::path out = shared / "out2";
    fs::create_directories(out / "old.pst" / "Inbox");
    std::ofstream(out / "old.pst" / "Inbox" / ".tarnwick-Zz99Yy.part") << "half";
    fs::create_symlink(shared / "docs" / ".tarnwick-Ab12Cd.part", out / "old.pst" / mailstore::kRunMarker);
    // As root, a mark another user made (anyone may write into a shared output folder) is theirs.
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::create_directories(out / "theirs.pst" / "Inbox");
        std::ofstream(out / "theirs.pst" / "Inbox" / ".tarnwick-Th3irs.part") << "theirs";
        std::ofstream(out / "theirs.pst" / mailstore::kRunMarker) << "";
        for (const fs::path& p : {out / "theirs.pst", out / "theirs.pst" / mailstore::kRunMarker,
                                  out / "theirs.pst" / "Inbox" / ".tarnwick-Th3irs.part"}) {
            ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
        }
    }
    fs::create_directories(out / "new.pst");
    {
        const beneath::OutputRootScope scope(out);
        const mailstore::OutputClaim claim(out / "new.pst");
    }
    EXPECT_TRUE(fs::exists(out / "old.pst" / "Inbox" / ".tarnwick-Zz99Yy.part"));
    if (root) {
        EXPECT_TRUE(fs::exists(out / "theirs.pst" / "Inbox" / ".tarnwick-Th3irs.part"));
        EXPECT_TRUE(fs::exists(out / "theirs.pst" / mailstore::kRunMarker));
    }
    EXPECT_TRUE(fs::exists(shared / "docs" / ".tarnwick-Ab12Cd.part"));
    fs::remove_all(shared);
}

// A folder of the output swapped for a link (to anywhere: a folder only root may write, say) is
// refused, never followed: the file is not made, the target folder stays as it was, and the
// failure names the link. So are links planted at a temporary name or at the final name.
TEST(OutputRootTest, LinksInTheOutputFolderAreNotFollowed) {
    const fs::path base = fs::temp_directory_path() / ("tarnwick-links-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path out = base / "out", elsewhere = base / "elsewhere";
    fs::create_directories(out / "x.pst");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "victim") << "precious";
    fs::create_directory_symlink(elsewhere, out / "x.pst" / "Inbox");
    fs::create_symlink(elsewhere / "victim", out / "x.pst" / "taken.eml");
    const beneath::OutputRootScope scope(out);
    ASSERT_EQ(scope.error(), 0);
    const auto write = [](mailstore::FdSink& sink) { return sink.write("a forged mail"); };
    for (const bool named : {false, true}) {
        auto saved = named ? mailstore::PublishNamed(out / "x.pst" / "Inbox" / "a.eml", write)
                           : mailstore::Publish(out / "x.pst" / "Inbox" / "a.eml", write);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().message.find("link"), std::string::npos) << saved.error().message;
        EXPECT_FALSE(mailstore::Publish(out / "x.pst" / "taken.eml", write)) << "a name taken by a link";
        EXPECT_FALSE(mailstore::Publish(out / ".." / "elsewhere" / "b.eml", write)) << "out of the folder";
    }
    EXPECT_EQ(beneath::MakeDirectory(out / "x.pst" / "Inbox" / "sub"), ELOOP);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim"});
    EXPECT_EQ(Contents(elsewhere / "victim"), "precious");
    fs::remove_all(base);
}

// The output folder a user names is opened as they mean it: their own links are followed, one that
// someone else made in a shared folder is not.
TEST(OutputRootTest, OnlyTheUsersOwnLinksLeadToTheOutputFolder) {
    const fs::path base = fs::temp_directory_path() / ("tarnwick-userlinks-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "mine");
    auto opened = beneath::OpenUserDirectory(base / "mine" / "out", true);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(fs::is_directory(base / "real" / "out"));
    if (::geteuid() == 0) {
        // Made by another user: as root, the link is given away.
        ASSERT_EQ(::lchown((base / "mine").c_str(), 65534, 65534), 0);
        auto refused = beneath::OpenUserDirectory(base / "mine" / "out", true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ELOOP);
    }
    fs::remove_all(base);
}

// The file of an mbox folder written under a temporary name, and a Maildir's message in tmp/, go
// the way of an .eml file's temporary: kept while their run lives, however long it writes, and
// swept by a later run once it is killed; a run that ends leaves only its files. Nothing else in
// tmp/, nor a file of that name outside a Maildir, is taken.
TEST(LeftoverTest, MboxAndMaildirFilesOfDeadRunsAreSweptAsEmlPartsAre) {
    const fs::path root = fs::temp_directory_path() / ("tarnwick-kinds-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string unique = "1700000000.M12345P678Q9.host.example";
    struct Case {
        const char* name;
        Leaves leaves;
        std::string file;   // below the run's folder
        size_t temporaries; // beside the file, while it is written
    };
    const Case cases[] = {
        {"an .eml file", Leaves::EmlPart, "Inbox/a.eml", 1},
        {"an mbox folder", Leaves::MboxFile, "Mailbox.sbd/Inbox", 1},
        {"a Maildir message", Leaves::MaildirTmp, ".Inbox/tmp/" + unique, 0},
    };
    std::vector<std::string> kept{".Inbox",         ".Inbox/cur",       ".Inbox/new",
                                  ".Inbox/tmp",     ".Inbox/tmp/notes", "Inbox",
                                  "Inbox/kept.eml", "Inbox/" + unique,  "Mailbox.sbd"};
    std::sort(kept.begin(), kept.end());
    for (const Case& c : cases) {
        const fs::path earlier = root / c.name / "x.pst", next = root / c.name / "0x.pst";
        for (const char* d : {".Inbox/cur", ".Inbox/new", ".Inbox/tmp", "Inbox", "Mailbox.sbd"}) {
            fs::create_directories(earlier / d);
        }
        std::ofstream(earlier / ".Inbox/tmp/notes") << "not ours";
        std::ofstream(earlier / "Inbox/kept.eml") << "a saved mail";
        std::ofstream(earlier / "Inbox" / unique) << "not in a Maildir";
        {
            Writer run(earlier, earlier / c.file, c.leaves);
            ASSERT_TRUE(run.Writing()) << c.name;
            const size_t writing = kept.size() + c.temporaries + 1 + (c.leaves == Leaves::MaildirTmp ? 1 : 0);
            ASSERT_EQ(Tree(earlier).size(), writing) << c.name << ": its file, the mark";
            EXPECT_TRUE(fs::exists(earlier / mailstore::kRunMarker)) << c.name;
            fs::create_directories(next);
            {
                const beneath::OutputRootScope scope(root / c.name);
                const mailstore::OutputClaim claim(next);
            }
            EXPECT_EQ(Tree(earlier).size(), writing) << c.name << ": the run is alive";
            run.End(true);
        }
        {
            const beneath::OutputRootScope scope(root / c.name);
            const mailstore::OutputClaim claim(next);
        }
        EXPECT_EQ(Tree(earlier), kept) << c.name;

        // A run that ends leaves its file in place, and no mark.
        Writer run(earlier, earlier / c.file, c.leaves);
        ASSERT_TRUE(run.Writing()) << c.name;
        EXPECT_EQ(run.End(false), 0) << c.name;
        EXPECT_EQ(Tree(earlier).size(), kept.size() + 1) << c.name;
        EXPECT_FALSE(fs::exists(earlier / mailstore::kRunMarker)) << c.name;
    }
    fs::remove_all(root);
}

// Where files are written without a name first, a claimed folder gets no mark.
TEST(LeftoverTest, NoMarkWithoutTemporaryNames) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-unmarked-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!mailstore::UnnamedFile::Create(dir)) {
        GTEST_SKIP() << "no unnamed files in " << dir;
    }
    {
        const mailstore::OutputClaim claim(dir);
        auto saved = mailstore::Publish(dir / "a.eml", [](mailstore::FdSink& sink) { return sink.write("x"); });
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(Tree(dir), (std::vector<std::string>{"a.eml"}));
    }
    fs::remove_all(dir);
}

// Makes linkat of a descriptor itself (AT_EMPTY_PATH) fail with ENOENT in this process, as it does
// for an unprivileged process on the kernels that allow it only to privileged ones.
bool DenyDescriptorLinks() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])), // flags, low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOENT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// Where the descriptor may not be linked, files are named through /proc: every one of them, and a
// taken name is still refused.
TEST(UnnamedFileTest, FilesAreNamedWhereTheDescriptorCannotBeLinked) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-unnamed-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!mailstore::UnnamedFile::Create(dir)) {
        fs::remove_all(dir);
        GTEST_SKIP() << "no unnamed files in " << dir;
    }
    const auto denied = [&] {
        if (!DenyDescriptorLinks())
            std::exit(2);
        for (const char* name : {"a.eml", "b.eml", "c.eml"}) {
            auto file = mailstore::UnnamedFile::Create(dir);
            if (!file || ::write(file->fd(), name, 1) != 1 || file->Name(dir / name) != 0)
                std::exit(3);
        }
        auto again = mailstore::UnnamedFile::Create(dir);
        std::exit(again && again->Name(dir / "a.eml") == EEXIST ? 0 : 4);
    };
    EXPECT_EXIT(denied(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Tree(dir), (std::vector<std::string>{"a.eml", "b.eml", "c.eml"}));
    EXPECT_EQ(Contents(dir / "c.eml"), "c");
    fs::remove_all(dir);
}

} // namespace
