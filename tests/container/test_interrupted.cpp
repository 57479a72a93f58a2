// A run into an mbox tree, a Maildir or .eml files that is stopped, or killed, in the middle of a
// folder leaves a sound output: no message file or mbox file cut short, an index of messages that
// names none the output lacks, nothing of the run's own temporaries once a later run has been
// there, and a later run with --skip-duplicates that completes the set with each message once.
#include "container/duplicate_index.h"
#include "mailstore/output_file.h"
#include "mailstore/pst_session.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/cli/end_to_end.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Mail n of the store: its subject names it, its last line says it is whole; every third has no
// Message-ID, so the index keys some by digest alone. `lines` of body make it as long as wanted.
pst::Message Mail(int n, int lines) {
    pst::Message m;
    auto set = [&](uint16_t id, uint16_t type, pst::PropValue v) {
        m.props.set(pst::makeTag(id, type), std::move(v));
    };
    std::string body = "From the start of mail " + std::to_string(n) + "\r\n";
    for (int i = 0; i < lines; ++i) {
        body += "Line " + std::to_string(i) + " of mail " + std::to_string(n) +
                ", and some words to fill it out.\r\n";
    }
    body += "End of mail " + std::to_string(n) + ".";
    set(pst::tag::MessageClass, pst::PT_UNICODE, pst::PropValue::unicode("IPM.Note"));
    set(pst::tag::Subject, pst::PT_UNICODE, pst::PropValue::unicode("Mail " + std::to_string(n)));
    set(pst::tag::Body, pst::PT_UNICODE, pst::PropValue::unicode(body));
    set(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME,
        pst::PropValue::systime(pstwrite::fileTime(2021, 1 + n % 12, 1 + n % 28, 9, n % 60)));
    set(pst::tag::SenderName, pst::PT_UNICODE, pst::PropValue::unicode("Sender"));
    set(pst::tag::SenderEmailAddress, pst::PT_UNICODE, pst::PropValue::unicode("sender@example.com"));
    set(pst::tag::SenderAddrType, pst::PT_UNICODE, pst::PropValue::unicode("SMTP"));
    if (n % 3 != 0) {
        set(pst::tag::InternetMessageId, pst::PT_UNICODE,
            pst::PropValue::unicode("<mail." + std::to_string(n) + "@example.com>"));
    }
    return m;
}

// A store whose folders A, B and C hold `counts` items each, numbered on from 1.
int WriteStore(const fs::path& file, const std::array<int, 3>& counts, const std::array<int, 3>& lines) {
    pstwrite::StoreBuilder b("Mailbox");
    int n = 0;
    const char* names[] = {"A", "B", "C"};
    for (size_t f = 0; f < 3; ++f) {
        const uint32_t folder = b.addFolder(b.root(), names[f]);
        for (int i = 0; i < counts[f]; ++i) {
            b.addMessage(folder, Mail(++n, lines[f]));
        }
    }
    EXPECT_TRUE(b.write(file));
    return n;
}

bool OfTheRun(const fs::path& path) {
    for (const auto& part : path) {
        if (part.string().starts_with(".tarnwick")) {
            return true;
        }
    }
    return false;
}

// The messages in an output folder: .eml files, files in a Maildir's cur/ or new/, the messages
// of mbox files; each as its text.
std::vector<std::string> Messages(const fs::path& root, const std::string& format) {
    std::vector<std::string> messages;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const fs::path& p = e.path();
        if (!e.is_regular_file() || OfTheRun(fs::relative(p, root)) || p.filename() == "maildirfolder") {
            continue;
        }
        std::ifstream in(p, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        const std::string dir = p.parent_path().filename().string();
        if (format == "eml" && p.extension() == ".eml") {
            messages.push_back(text);
        } else if (format == "maildir" && (dir == "cur" || dir == "new")) {
            messages.push_back(text);
        } else if (format == "mbox") {
            // mboxrd: a line that begins with "From " in a message is quoted, so each such line
            // starts one.
            for (size_t at = 0; at < text.size();) {
                if (text.compare(at, 5, "From ") != 0) {
                    ADD_FAILURE() << p << " does not start with a separator line";
                    break;
                }
                size_t next = text.find("\nFrom ", at);
                next = next == std::string::npos ? text.size() : next + 1;
                messages.push_back(text.substr(at, next - at));
                at = next;
            }
        }
    }
    return messages;
}

struct Tally {
    std::map<int, int> copies;      // mail number -> messages of it
    std::vector<std::string> cut;   // messages that are not whole
    std::multiset<std::string> ids; // Message-IDs, "-" for none
};

// The value of header field `name` (as the writer spells it) of a message; "" when it has none.
std::string Field(const std::string& message, const std::string& name) {
    const size_t end = message.find("\n\n") == std::string::npos ? message.find("\r\n\r\n") : message.find("\n\n");
    const size_t at = message.find("\n" + name + ": ");
    if (at == std::string::npos || at > end) {
        return {};
    }
    const size_t from = at + name.size() + 3;
    std::string value = message.substr(from, message.find('\n', from) - from);
    if (!value.empty() && value.back() == '\r') {
        value.pop_back();
    }
    return value;
}

Tally Count(const std::vector<std::string>& messages) {
    Tally t;
    for (const std::string& m : messages) {
        const std::string subject = Field(m, "Subject");
        if (!subject.starts_with("Mail ")) {
            t.cut.push_back(m.substr(0, 200));
            continue;
        }
        const int n = std::stoi(subject.substr(5));
        ++t.copies[n];
        if (m.find("End of mail " + std::to_string(n) + ".") == std::string::npos) {
            t.cut.push_back("mail " + std::to_string(n));
        }
        const std::string id = Field(m, "Message-ID");
        t.ids.insert(id.empty() ? std::string("-") : id);
    }
    return t;
}

// What the index of an output folder names: Message-IDs, "-" for a message keyed by digest alone.
std::multiset<std::string> IndexIds(const fs::path& out) {
    auto opened = container::DuplicateIndex::Open(out); // and it opens
    EXPECT_TRUE(opened) << opened.error();
    std::multiset<std::string> ids;
    std::ifstream in(out / std::string(container::kIndexFileName));
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 65) {
            ids.insert(line.substr(65));
        }
    }
    return ids;
}

// The run's own files that must not outlive it: working folders, temporary and marker files,
// messages in a Maildir's tmp/.
std::vector<std::string> Leftovers(const fs::path& root) {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        const bool inTmp = e.path().parent_path().filename() == "tmp";
        if ((name.starts_with(".tarnwick") && name != container::kIndexFileName && !e2e::IsRunRecord(e.path())) ||
            name.ends_with(".part") ||
            inTmp) {
            left.push_back(fs::relative(e.path(), root).string());
        }
    }
    return left;
}

std::string LogText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string raw = bytes.str();
    std::string text;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
        text += raw[i + 1] == 0 ? raw[i] : '?';
    }
    return text;
}

// The product's session, whose items clear the run's flag once `after` of them were saved: the
// Stop button, pressed while the run is in the middle of a folder.
class StopAfter final : public mailstore::Session {
    struct Item final : mailstore::Item {
        std::unique_ptr<mailstore::Item> in;
        StopAfter* s;
        mailstore::Result<std::string> Text() override { return in->Text(); }
        mailstore::Result<double> Date() override { return in->Date(); }
        mailstore::Result<void> SaveAsFile(const fs::path& path, int format) override {
            return Counted(in->SaveAsFile(path, format));
        }
        mailstore::Result<void> WriteMessage(eml::Sink& sink) override { return Counted(in->WriteMessage(sink)); }
        mailstore::Result<void> Counted(mailstore::Result<void> r) {
            if (++s->saved_ == s->after_) {
                s->running_.store(0);
            }
            return r;
        }
        std::vector<mailstore::Failure> Damage() override { return in->Damage(); }
        mailstore::ItemMarks Marks() override { return in->Marks(); }
    };
    struct Items final : mailstore::ItemCollection {
        std::unique_ptr<mailstore::ItemCollection> in;
        StopAfter* s;
        mailstore::Result<int32_t> Count() override { return in->Count(); }
        mailstore::Result<std::unique_ptr<mailstore::Item>> ItemAt(uint32_t i) override {
            auto item = in->ItemAt(i);
            if (!item) {
                return item;
            }
            auto wrapped = std::make_unique<Item>();
            wrapped->in = std::move(*item);
            wrapped->s = s;
            return wrapped;
        }
    };
    struct Folder final : mailstore::Folder {
        std::unique_ptr<mailstore::Folder> in;
        StopAfter* s;
        mailstore::Result<std::string> Path() override { return in->Path(); }
        mailstore::Result<std::unique_ptr<mailstore::ItemCollection>> Items() override {
            auto items = in->Items();
            if (!items) {
                return items;
            }
            auto wrapped = std::make_unique<StopAfter::Items>();
            wrapped->in = std::move(*items);
            wrapped->s = s;
            return wrapped;
        }
        mailstore::Result<std::unique_ptr<mailstore::FolderCollection>> Subfolders() override {
            return in->Subfolders();
        }
    };

public:
    StopAfter(std::atomic<int>& running, int after)
        : inner_(mailstore::CreatePstSession()), running_(running), after_(after) {}
    mailstore::Result<std::string> MailSystemText() override { return inner_->MailSystemText(); }
    mailstore::Result<std::unique_ptr<mailstore::Store>> OpenPstStore(const fs::path& file) override {
        return inner_->OpenPstStore(file);
    }
    mailstore::Result<std::unique_ptr<mailstore::Folder>> FolderByPath(const std::string& path) override {
        auto folder = inner_->FolderByPath(path);
        if (!folder) {
            return folder;
        }
        auto wrapped = std::make_unique<Folder>();
        wrapped->in = std::move(*folder);
        wrapped->s = this;
        return wrapped;
    }
    mailstore::Result<bool> LoggedOn() override { return inner_->LoggedOn(); }
    mailstore::Result<void> LogOff() override { return inner_->LogOff(); }
    void HintSaved(std::function<bool(double)> willSave) override { inner_->HintSaved(std::move(willSave)); }
    void SavingUnder(const fs::path& dir) override { inner_->SavingUnder(dir); }
    unsigned Threads() const override { return inner_->Threads(); }
    void UseThreads(unsigned n) override { inner_->UseThreads(n); }

private:
    std::unique_ptr<mailstore::Session> inner_;
    std::atomic<int>& running_;
    int after_;
    int saved_ = 0;
};

class InterruptedTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ =
            fs::temp_directory_path() / ("tarnwick-interrupted-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }
    // The run after the interrupted one, into the same output folder: it completes the set.
    // `doubled` are the messages the interrupted run put in place without a line in the index.
    void CompletesTheSet(const fs::path& pst, const fs::path& out, int total, size_t doubled) {
        const std::string format = GetParam();
        const auto [code, doc] =
            e2e::Convert({pst.string()}, out, dir_ / "logs", {"--format", format, "--skip-duplicates"});
        EXPECT_EQ(code, 0) << doc.dump();
        EXPECT_EQ(Leftovers(out), std::vector<std::string>{});
        const Tally after = Count(Messages(out, format));
        EXPECT_EQ(after.cut, std::vector<std::string>{});
        size_t extra = 0;
        for (int n = 1; n <= total; ++n) {
            const int copies = after.copies.contains(n) ? after.copies.at(n) : 0;
            EXPECT_GE(copies, 1) << "mail " << n;
            extra += copies > 1 ? size_t(copies - 1) : 0;
        }
        EXPECT_LE(extra, doubled);
        EXPECT_EQ(after.copies.size(), size_t(total));
    }
    fs::path dir_;
};

// Stop after 30 items, 10 of them in folder B: the run ends that folder as the .eml output does
// (the item in hand finished, B's file whole with the items saved so far), says it was stopped,
// and leaves nothing of its own behind.
TEST_P(InterruptedTest, StopInTheMiddleOfAFolder) {
    const std::string format = GetParam();
    const fs::path pst = dir_ / "mailbox.pst";
    const int total = WriteStore(pst, {20, 20, 20}, {2, 2, 2});
    const fs::path out = dir_ / "out";
    std::atomic<int> running{0};
    std::vector<std::string> args{"-o",        out.string(), "--log", (dir_ / "logs").string(),
                                  "--json",    "--format",   format,  "--skip-duplicates",
                                  pst.string()};
    std::ostringstream so, se;
    cli::Console console{so, se, false};
    const int code = cli::ConvertCommand(running, [&] {
                         return std::make_unique<StopAfter>(running, 30);
                     }).Run(args, console);
    EXPECT_EQ(code, cli::kExitStopped) << se.str();
    const json doc = json::parse(so.str());
    EXPECT_EQ(doc["stopped"], true);
    EXPECT_EQ(doc["exit_code"], cli::kExitStopped);
    EXPECT_EQ(doc["totals"]["saved"], 30);
    EXPECT_EQ(doc["totals"]["failed"], 0);
    ASSERT_EQ(doc["files"][0]["folders"].size(), 2u) << doc.dump();
    EXPECT_EQ(doc["files"][0]["folders"][1]["saved"], 10);
    EXPECT_TRUE(LogText(doc["log"].get<std::string>()).ends_with("Conversion of pst files completed.\r\n"));

    const Tally stopped = Count(Messages(out, format));
    EXPECT_EQ(stopped.cut, std::vector<std::string>{});
    EXPECT_EQ(stopped.copies.size(), 30u);
    EXPECT_EQ(IndexIds(out), stopped.ids);
    EXPECT_EQ(Leftovers(out), std::vector<std::string>{});

    CompletesTheSet(pst, out, total, 0);
}

// Whether process `pid` has a file open below `dir` with something written to it: an mbox file
// that is being filled, which has no name yet.
bool WritesBelow(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link;
        const std::string target = fs::read_symlink(fd.path(), link).string();
        struct stat st {};
        if (!link && target.starts_with(dir.string() + "/") && ::stat(fd.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size > 0) {
            return true;
        }
    }
    return false;
}

// kill -9 of the program while it writes folder B, once some of B is written: whatever it put in
// place is whole, the index names nothing that is not there, and the next run clears what the
// killed one left and writes the rest.
TEST_P(InterruptedTest, KillInTheMiddleOfAFolder) {
    const std::string format = GetParam();
    const fs::path pst = dir_ / "mailbox.pst";
    // B's items are long, so its mbox file is written to well before its end.
    const int total = WriteStore(pst, {30, 300, 30}, {2, 120, 2});
    const fs::path out = dir_ / "out";
    const std::string bin = TARNWICK_BIN;
    const std::string outArg = out.string(), logArg = (dir_ / "logs").string(), pstArg = pst.string();
    std::vector<char*> argv{const_cast<char*>(bin.c_str()),
                            const_cast<char*>("convert"),
                            const_cast<char*>("-o"),
                            const_cast<char*>(outArg.c_str()),
                            const_cast<char*>("--log"),
                            const_cast<char*>(logArg.c_str()),
                            const_cast<char*>("--format"),
                            const_cast<char*>(format.c_str()),
                            const_cast<char*>("--skip-duplicates"),
                            const_cast<char*>(pstArg.c_str()),
                            nullptr};
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    std::string err;
    char buf[4096];
    while (err.find("Parsing folder Mailbox\\B") == std::string::npos) {
        const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        err.append(buf, size_t(n));
    }
    // Then until some of B is written, or the run has ended by itself (the checks hold then too).
    const fs::path tree = out / "mailbox.pst";
    const fs::path b = format == "mbox"      ? tree / "Mailbox.sbd"
                       : format == "maildir" ? tree / ".B" / "cur"
                                             : tree / "Mailbox" / "B";
    int status = 0;
    bool ended = false;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::error_code ec;
        if (format == "mbox"
                ? WritesBelow(pid, b)
                : fs::is_directory(b, ec) && fs::directory_iterator(b, ec) != fs::directory_iterator()) {
            break;
        }
        ::usleep(200);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    } else {
        std::cout << "the run ended before it was killed\n";
    }
    ::close(errPipe[0]);

    const Tally killed = Count(Messages(out, format));
    EXPECT_EQ(killed.cut, std::vector<std::string>{}) << "a message cut short";
    for (const auto& [n, copies] : killed.copies) {
        EXPECT_EQ(copies, 1) << "mail " << n;
    }
    if (!ended) {
        EXPECT_LT(killed.copies.size(), size_t(total));
    }
    // The index names no message the output lacks; it may lack one that is there, when the kill
    // came between the message's name and its line.
    const std::multiset<std::string> indexed = IndexIds(out);
    EXPECT_TRUE(std::includes(killed.ids.begin(), killed.ids.end(), indexed.begin(), indexed.end()));
    EXPECT_LE(indexed.size(), killed.ids.size());

    CompletesTheSet(pst, out, total, killed.ids.size() - indexed.size());
}

// The working folders killed runs left in an output folder go with the next run into it, whatever
// its format, plain .eml files too; one a live run holds stays, and so does anything not ours.
TEST(WorkFolders, ANextRunOfAnyFormatClearsThoseOfKilledRuns) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-work-folders-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path pst = dir / "mailbox.pst";
    WriteStore(pst, {1, 1, 1}, {1, 1, 1});
    for (const char* format : {"eml", "mbox", "maildir"}) {
        const fs::path out = dir / format;
        const fs::path dead = out / ".tarnwick-work-Dead01", live = out / ".tarnwick-work-Live01",
                       other = out / ".tarnwick-work-Othr01", unmarked = out / ".tarnwick-work-NoMk01";
        for (const fs::path& d : {dead, live, other, unmarked}) {
            fs::create_directories(d);
            std::ofstream(d / "3.eml") << "a staged mail";
        }
        for (const fs::path& d : {dead, other}) {
            std::ofstream(d / ".tarnwick-work.lock");
        }
        std::ofstream(other / "notes") << "not ours";
        const int held = mailstore::TakeRunMarker(live, ".tarnwick-work.lock");
        ASSERT_GE(held, 0);
        const auto [code, doc] = e2e::Convert({pst.string()}, out, dir / "logs", {"--format", format});
        EXPECT_EQ(code, 0) << doc.dump();
        ::close(held);
        EXPECT_FALSE(fs::exists(dead)) << format;
        EXPECT_TRUE(fs::exists(live / "3.eml")) << format;
        EXPECT_TRUE(fs::exists(unmarked / "3.eml")) << format;
        EXPECT_TRUE(fs::exists(other / "notes")) << format;
        EXPECT_FALSE(fs::exists(other / "3.eml")) << format;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, InterruptedTest, ::testing::Values("eml", "mbox", "maildir"));

} // namespace
