// Text from a store on a terminal: its controls are shown, never obeyed, in what the commands print
// and in the progress line; a pipe and the JSON keep the text itself.
#include "cli/console.h"
#include "cli/terminal_page.h"
#include "pstwrite/builder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(VisibleText, ShowsControlsBidiAndStrayBytesAndKeepsTheRest) {
    struct Case {
        std::string text;
        bool keepLineEnds;
        std::string shown;
    } cases[] = {
        {"Inbox", false, "Inbox"},
        {"In\x1b[8mbox", false, "In\\u001b[8mbox"},
        {"a\tb\rc\nd", false, "a\\u0009b\\u000dc\\u000ad"},
        {"a\tb\rc\nd", true, "a\\u0009b\\u000dc\nd"},
        {std::string("nul\0end", 7), false, "nul\\u0000end"},
        {"del\x7f", false, "del\\u007f"},
        {"csi\xc2\x9b"
         "31m \xc2\x80 \xc2\x9f \xc2\xa0",
         false, "csi\\u009b31m \\u0080 \\u009f \xc2\xa0"},
        {"evil\xe2\x80\xaetxt.exe", false, "evil\\u202etxt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         false, "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\xa9 \xe2\x81\xaa", false, "\xe2\x80\xa9 \xe2\x81\xaa"}, // neighbours of the ranges
        {"Grüße 山田 \xf0\x9f\x93\xa7", false, "Grüße 山田 \xf0\x9f\x93\xa7"},
        {"b\xff\xfe-\xc3(", false, "b\\udcff\\udcfe-\\udcc3("},
        {"\xed\xa0\x80", false, "\\udced\\udca0\\udc80"}, // an encoded surrogate is no character
        {"cut\xe2\x80", false, "cut\\udce2\\udc80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::VisibleText(c.text, c.keepLineEnds), c.shown) << c.text;
    }
}

// However the text is cut into writes, the terminal gets what VisibleText gives for the whole,
// and the program's own controls pass as they are.
TEST(TerminalText, GivesTheSameWhateverTheWritesAndPassesControls) {
    const std::string text = "Gr\xc3\xbc\xc3\x9f"
                             "e \xe5\xb1\xb1 \xf0\x9f\x93\xa7 \x1b[8m \xe2\x80\xae \xc2\x9b \xff\n";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        std::ostringstream terminal;
        {
            cli::TerminalText shown(terminal.rdbuf());
            std::ostream out(&shown);
            out << text.substr(0, cut) << std::flush;
            cli::PutControl(out, "");
            out << text.substr(cut);
            out.put('x');
        }
        EXPECT_EQ(terminal.str(), cli::VisibleText(text, true) + "x") << "cut at " << cut;
    }
    std::ostringstream terminal;
    cli::TerminalText shown(terminal.rdbuf());
    std::ostream out(&shown);
    out << "a\x1b[2J";
    cli::PutControl(out, "\r\x1b[K");
    out << "\xe2\x80"; // unfinished at the end: said as stray bytes once nothing more can come
    EXPECT_EQ(terminal.str(), "a\\u001b[2J\r\x1b[K");
    std::ostringstream plain;
    cli::PutControl(plain, "\r\x1b[K");
    EXPECT_EQ(plain.str(), "\r\x1b[K") << "a stream without a TerminalText gets the control as it is";
}

TEST(TerminalPage, TheBarShowsTheFolderNameItsControlsVisible) {
    const std::string bar = cli::TerminalPage::BarLine(1, 2, 0, "Inbox\x1b[8m\xe2\x80\xae", 200);
    EXPECT_NE(bar.find("Inbox\\u001b[8m\\u202e"), std::string::npos) << bar;
    // Cut as shown, not as stored.
    const std::string cut = cli::TerminalPage::BarLine(1, 2, 0, std::string(10, '\x1b'), 60);
    EXPECT_EQ(cut.size(), 59u) << cut;
    EXPECT_EQ(cut.find('\x1b'), std::string::npos) << cut;

    std::ostringstream out, err;
    cli::Console console{out, err, true};
    std::atomic<int> running{1};
    cli::TerminalPage page(console, running, 200);
    page.RunStartUpdate();
    page.SetStatusText("Parsing folder \x1b]0;owned\x07\\Inbox\r\n");
    page.SetStatusText("Processing folder: \x1b[8m [1/2]");
    page.ShowMessage("done");
    page.RunEndUpdate();
    const std::string said = err.str();
    EXPECT_NE(said.find("\\u001b]0;owned\\u0007"), std::string::npos) << said;
    EXPECT_NE(said.find("\\u001b[8m"), std::string::npos) << said;
    for (size_t at = said.find('\x1b'); at != std::string::npos; at = said.find('\x1b', at + 1)) {
        EXPECT_EQ(said.compare(at - 1, 4, "\r\x1b[K"), 0) << "only the page's own controls: " << said;
    }
}

// The built program on a pseudo-terminal and on a pipe.
class OnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-console-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static constexpr const char* kFolder = "In\x1b[8mbox";         // SGR 8: what follows is hidden
    static constexpr const char* kSub = "evil\xe2\x80\xaetxt.exe"; // a right-to-left override
    static constexpr const char* kSubject = "Hi\xc2\x9b"
                                            "31m there"; // C1 CSI
    static constexpr const char* kStore = "Arch\x07ive"; // BEL

    std::string Store() {
        pstwrite::StoreBuilder b(kStore);
        const uint32_t inbox = b.addFolder(b.root(), kFolder);
        const uint32_t sub = b.addFolder(inbox, kSub);
        for (uint32_t folder : {inbox, sub}) {
            pst::Message m;
            m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                        pst::PropValue::unicode("IPM.Note"));
            m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(kSubject));
            m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                        pst::PropValue::systime(130'000'000'000'000'000ULL));
            b.addMessage(folder, m);
        }
        const fs::path path = dir_ / "hostile.pst";
        EXPECT_TRUE(b.write(path));
        return path.string();
    }

    // What the program writes on a terminal (stdout and stderr both), and its exit code.
    std::pair<int, std::string> OnPty(std::vector<std::string> args) {
        args.insert(args.begin(), TARNWICK_BIN);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            termios mode{};
            ::tcgetattr(STDIN_FILENO, &mode);
            mode.c_oflag &= ~tcflag_t(OPOST); // "\n" stays "\n"
            ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) {
            return {-2, "no pseudo-terminal: " + std::string(std::strerror(errno))};
        }
        std::string said;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                said.append(buffer, size_t(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EIO once the program has closed its side
            }
        }
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
    }

    // Raw: each byte of the store's hostile text that must not reach a terminal as it is.
    static void ExpectNoneObeyed(const std::string& said) {
        for (size_t at = said.find('\x1b'); at != std::string::npos; at = said.find('\x1b', at + 1)) {
            EXPECT_TRUE(at > 0 && said.compare(at - 1, 4, "\r\x1b[K") == 0) << "a raw escape: " << said;
        }
        EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
        EXPECT_EQ(said.find("\xc2\x9b"), std::string::npos) << said;
        EXPECT_EQ(said.find("\xe2\x80\xae"), std::string::npos) << said;
    }

    fs::path dir_;
};

TEST_F(OnTerminal, ListShowsTheStoresTextsWithTheirControlsVisible) {
    const std::string file = Store();
    auto [code, said] = OnPty({"list", "--items", file});
    if (code == -2) {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(code, 0) << said;
    ExpectNoneObeyed(said);
    for (const char* shown :
         {"store: Arch\\u0007ive", "In\\u001b[8mbox\\evil\\u202etxt.exe", "\"Hi\\u009b31m there\""}) {
        EXPECT_NE(said.find(shown), std::string::npos) << shown << "\n" << said;
    }

    // JSON on a terminal is still JSON, and names the same folders as JSON on a pipe.
    auto [jsonCode, jsonSaid] = OnPty({"list", "--items", "--json", file});
    EXPECT_EQ(jsonCode, 0) << jsonSaid;
    ExpectNoneObeyed(jsonSaid);
    const nlohmann::json doc = nlohmann::json::parse(jsonSaid);
    EXPECT_EQ(doc["store"], kStore);
    EXPECT_EQ(doc["folders"][2]["path"], std::string(kFolder) + "\\" + kSub);
    EXPECT_EQ(doc["folders"][2]["item_list"][0]["subject"], kSubject);
}

TEST_F(OnTerminal, ConvertShowsFolderNamesInItsProgressWithTheirControlsVisible) {
    const std::string file = Store();
    // A file name is the file's maker's too: one that a search passes over is said on stderr.
    fs::create_directories(dir_ / "search");
    std::ofstream(dir_ / "search" / "fake\x1b]0;owned\x07.pst") << "not a store";
    auto [code, said] = OnPty({"convert", "-o", (dir_ / "out").string(), "--log", dir_.string(), "--search",
                               (dir_ / "search").string(), file});
    if (code == -2) {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(code, 1) << said;
    ExpectNoneObeyed(said);
    EXPECT_NE(said.find("\\u001b[8m"), std::string::npos) << said;
    EXPECT_NE(said.find("fake\\u001b]0;owned\\u0007.pst: not a PST or OST file; passed over"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Saved 2 of 2 items"), std::string::npos) << said;

    // A pipe gets the text itself.
    const std::string command = std::string(TARNWICK_BIN) + " list '" + file + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string piped;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        piped.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(piped.find(kFolder), std::string::npos) << piped;
}

} // namespace
