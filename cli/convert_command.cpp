#include "cli/convert_command.h"

#include "beneath/output_root.h"
#include "pst/errno_text.h"

#include "cli/input_check.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/terminal_page.h"
#include "container/outputs.h"
#include "engine/convert_run.h"
#include "filter/date_range_set.h"
#include "imap/imap_output.h"
#include "mailstore/pst_session.h"
#include "pst/bytes.h"
#include "runlog/run_log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace fs = std::filesystem;
using filter::LocalDateTime;
using nlohmann::ordered_json;

// What the command line asks for, each option's value checked on its own.
struct ConvertSettings {
    InputNames names;
    std::optional<std::string> period;
    std::vector<std::string> ranges;
    std::optional<std::string> logFolder;
    std::optional<unsigned> threads;
    std::optional<uint32_t> codePage;
    container::Format format = container::Format::Eml;
    bool help = false;
    bool json = false;
    bool recover = false;
    bool skipDuplicates = false;
    // An IMAP account as the output (-o imaps://...): where its secret comes from.
    std::optional<std::string> passwordFile;
    std::optional<std::string> oauthTokenFile;
    std::optional<std::string> caFile;
    std::optional<unsigned> connections;
    bool allowPlaintextLoopback = false;
};

// What a run has once its settings are found sound, before anything is made.
struct ConvertCommand::Checked {
    LocalDateTime now; // the moment of the run: the date filter's and every item's
    filter::DateRangeSet ranges;
    InputFiles inputs;
};

// What a run that went through gives the report.
struct ConvertCommand::Finished {
    engine::RunSummary summary;
    std::optional<imap::Error> accountEnd; // what ended an upload into an IMAP account early
    std::string output; // absolute
    fs::path log;       // empty when the run had no log
};

namespace {

// An upload into an IMAP account whose connection was gone for good after it was made again as
// often as it is tried (a full account is a full output: kExitOutput).
constexpr int kExitAccountLost = 4;

// Passes everything on to `target` and keeps the start of it, to repeat what was said before a
// run was refused in the JSON error object.
class KeepingBuffer final : public ControlPassing {
public:
    explicit KeepingBuffer(std::streambuf* target) : target_(target) {}
    const std::string& Kept() const { return kept_; }
    void PutControl(std::string_view sequence) override {
        if (auto* passing = dynamic_cast<ControlPassing*>(target_)) {
            passing->PutControl(sequence);
        } else {
            target_->sputn(sequence.data(), std::streamsize(sequence.size()));
        }
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        constexpr size_t kKept = 64 * 1024;
        if (kept_.size() < kKept) {
            kept_.append(s, std::min(size_t(n), kKept - kept_.size()));
        }
        return target_->sputn(s, n);
    }
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    std::string kept_;
};

// The lines said on stderr, without the pointer to --help.
std::string ErrorText(const std::string& said) {
    std::string text;
    size_t begin = 0;
    while (begin < said.size()) {
        size_t end = said.find('\n', begin);
        end = end == std::string::npos ? said.size() : end;
        const std::string_view line(said.data() + begin, end - begin);
        if (!line.empty() && !line.starts_with("Try 'tarnwick")) {
            text.append(text.empty() ? "" : "\n").append(line);
        }
        begin = end + 1;
    }
    return text;
}

int TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

ordered_json Counts(const engine::FolderSummary& f) {
    return {{"items", f.items},     {"saved", f.saved},           {"filtered", f.filtered},
            {"skipped", f.skipped}, {"unreadable", f.unreadable}, {"failed", f.failed},
            {"damaged", f.damaged}, {"duplicates", f.duplicates}};
}

std::string KindName(mailstore::FailureKind kind) {
    switch (kind) {
    case mailstore::FailureKind::NotFound:
        return "not found";
    case mailstore::FailureKind::Damaged:
        return "damaged";
    case mailstore::FailureKind::Io:
        return "i/o";
    case mailstore::FailureKind::Limit:
        return "limit";
    case mailstore::FailureKind::Unrendered:
        return "unrendered";
    case mailstore::FailureKind::Other:
        break;
    }
    return "other";
}

// Ids as the log shows them: hex, null when none.
ordered_json Hex(uint64_t id) {
    return id == 0 ? ordered_json(nullptr) : ordered_json(pst::hex(id));
}

std::string SideName(mailstore::FailureSide side) {
    switch (side) {
    case mailstore::FailureSide::Item:
        return "item";
    case mailstore::FailureSide::Output:
        return "output";
    case mailstore::FailureSide::Store:
        break;
    }
    return "store";
}

ordered_json ErrorJson(const mailstore::Failure& f) {
    return {{"kind", KindName(f.kind)},
            {"message", f.message},
            {"node", Hex(f.node)},
            {"block", Hex(f.block)},
            {"offset", f.offset == 0 ? ordered_json(nullptr) : ordered_json(f.offset)}};
}

// An item's problem: which item, and where in the file (or the output) it lies.
ordered_json ItemErrorJson(const engine::ItemError& e) {
    ordered_json j = {{"item", e.item}, {"side", SideName(e.failure.side)}};
    j.update(ErrorJson(e.failure));
    return j;
}

ordered_json SummaryJson(const engine::RunSummary& run, const std::string& output, const fs::path& log,
                         const std::vector<std::string>& rejected, int exitCode) {
    ordered_json doc;
    doc["output"] = output;
    doc["log"] = log.empty() ? ordered_json(nullptr) : ordered_json(log.string());
    doc["stopped"] = run.stopped;
    if (!run.outputFailed.empty()) {
        doc["output_failed"] = run.outputFailed;
    }
    doc["exit_code"] = exitCode;
    doc["files"] = ordered_json::array();
    engine::FolderSummary total;
    for (const engine::FileSummary& file : run.files) {
        ordered_json f;
        f["file"] = file.file;
        f["output_directory"] = file.outputDirectory;
        f["opened"] = file.opened;
        f["completed"] = file.completed;
        f["error"] = file.error.empty() ? ordered_json(nullptr) : ordered_json(file.error);
        f["items_counted"] = file.counted;
        f["folders_unreadable"] = file.foldersUnreadable;
        f["errors"] = ordered_json::array();
        for (const mailstore::Failure& e : file.errors) {
            f["errors"].push_back(ErrorJson(e));
        }
        engine::FolderSummary fileTotal;
        f["folders"] = ordered_json::array();
        for (const engine::FolderSummary& folder : file.folders) {
            ordered_json entry = {{"path", folder.path}, {"directory", folder.directory}};
            entry.update(Counts(folder));
            // Only where there are any, so a clean run's summary keeps its form.
            if (!folder.itemErrors.empty()) {
                entry["item_errors"] = ordered_json::array();
                for (const engine::ItemError& e : folder.itemErrors) {
                    entry["item_errors"].push_back(ItemErrorJson(e));
                }
            }
            f["folders"].push_back(std::move(entry));
            for (auto field : {&engine::FolderSummary::items, &engine::FolderSummary::saved,
                               &engine::FolderSummary::filtered, &engine::FolderSummary::skipped,
                               &engine::FolderSummary::unreadable, &engine::FolderSummary::failed,
                               &engine::FolderSummary::damaged, &engine::FolderSummary::duplicates}) {
                fileTotal.*field += folder.*field;
                total.*field += folder.*field;
            }
        }
        f["totals"] = Counts(fileTotal);
        doc["files"].push_back(std::move(f));
    }
    doc["rejected_files"] = rejected;
    doc["totals"] = Counts(total);
    doc["totals"]["folders_unreadable"] = run.FoldersUnreadable();
    return doc;
}

// Parse: the words after "convert" as settings. -h stops the reading there.
std::expected<ConvertSettings, Refusal> ParseSettings(std::span<const std::string> args) {
    ConvertSettings s;
    auto refuse = [](std::string what) { return std::unexpected(UsageRefusal(std::move(what))); };
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        auto value = [&](std::string_view name) { return reader.Value(word, name); };
        std::optional<std::string> v;
        if (!reader.IsOption(word)) {
            s.names.files.push_back(word);
        } else if (word == "-h" || word == "--help") {
            s.help = true;
            return s;
        } else if (word == "--json") {
            s.json = true;
        } else if (word == "--recover") {
            s.recover = true;
        } else if (word == "--skip-duplicates") {
            s.skipDuplicates = true;
        } else if (word == "--allow-plaintext-loopback") {
            s.allowPlaintextLoopback = true;
        } else if (reader.Is(word, "--password-file") || reader.Is(word, "--oauth-token-file") ||
                   reader.Is(word, "--cafile")) {
            const std::string name = word.substr(0, word.find('='));
            if (!(v = value(name))) {
                return refuse(name + " needs a file");
            }
            (name == "--password-file" ? s.passwordFile : name == "--cafile" ? s.caFile : s.oauthTokenFile) = *v;
        } else if (reader.Is(word, "--format")) {
            if (!(v = value("--format"))) {
                return refuse("--format needs eml, mbox, maildir or maildir-utf8");
            }
            const auto format = container::ParseFormat(*v);
            if (!format) {
                return refuse("unknown format \"" + *v + "\" (eml, mbox, maildir or maildir-utf8)");
            }
            s.format = *format;
        } else if (reader.Is(word, "-o") || reader.Is(word, "--output")) {
            const std::string_view name = word.starts_with("--") ? "--output" : "-o";
            if (!(v = value(name)) || v->empty()) {
                return refuse(std::string(name) + " needs a folder");
            }
            s.names.output = *v;
        } else if (reader.Is(word, "--search")) {
            if (!(v = value("--search")) || v->empty()) {
                return refuse("--search needs a folder");
            }
            s.names.searchFolders.push_back(*v);
        } else if (reader.Is(word, "--period")) {
            if (!(v = value("--period"))) {
                return refuse("--period needs a period");
            }
            s.period = *v;
        } else if (reader.Is(word, "--range")) {
            if (!(v = value("--range"))) {
                return refuse("--range needs FROM..TO");
            }
            s.ranges.push_back(*v);
        } else if (reader.Is(word, "--log")) {
            // An empty path names no folder: the log would have nowhere to go.
            if (!(v = value("--log")) || v->empty()) {
                return refuse("--log needs a folder");
            }
            s.logFolder = *v;
        } else if (reader.Is(word, "--threads")) {
            unsigned n = 0;
            if (!(v = value("--threads"))) {
                return refuse("--threads needs a number");
            }
            const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (ec != std::errc() || end != v->data() + v->size() || n > ConvertCommand::kMaxThreads) {
                return refuse("--threads takes a number from 0 to " + std::to_string(ConvertCommand::kMaxThreads));
            }
            s.threads = n;
        } else if (reader.Is(word, "--connections")) {
            unsigned n = 0;
            v = value("--connections");
            const auto [end, ec] = v ? std::from_chars(v->data(), v->data() + v->size(), n)
                                     : std::from_chars_result{nullptr, std::errc::invalid_argument};
            if (!v || ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 16) {
                return refuse("--connections takes a number from 1 to 16");
            }
            s.connections = n;
        } else if (reader.Is(word, "--codepage")) {
            const auto cp = CodePageOption(value("--codepage"));
            if (!cp) {
                return refuse(cp.error());
            }
            s.codePage = *cp;
        } else {
            return refuse("unknown option " + word);
        }
    }
    return s;
}

// The log of the run: in --log DIR when given, where a log that cannot be made refuses the run;
// otherwise where the desktop program puts it, and a run without one goes on.
std::optional<Refusal> OpenLog(runlog::RunLog& log, const std::optional<std::string>& logFolder, std::ostream& err) {
    runlog::Placement placement = runlog::CommandLinePlacement();
    if (logFolder) {
        std::error_code ec;
        fs::create_directories(*logFolder, ec);
        placement.programFolder = fs::absolute(*logFolder);
        placement.fallbackFolder.clear();
    }
    auto created = log.CreateLog(placement);
    if (!created) {
        const std::string line = std::string(runlog::kCannotCreateText) + ": " + created.error();
        if (logFolder) {
            return Refusal{Refusal::Said::Plain, {line}};
        }
        err << "tarnwick: " << line << "\n";
    }
    return std::nullopt;
}

// The secret of the account: a token file, a password file, the environment, or a prompt on the
// terminal without echo. Never taken from the command line, where other users can read it.
std::expected<imap::Credentials, std::string> AccountCredentials(const ConvertSettings& s) {
    imap::Credentials credentials;
    if (s.oauthTokenFile) {
        credentials.kind = imap::Credentials::Kind::OAuthToken;
        auto token = imap::ReadSecretFile(*s.oauthTokenFile);
        if (!token) {
            return std::unexpected(token.error());
        }
        credentials.secret = std::move(*token);
        return credentials;
    }
    if (s.passwordFile) {
        auto password = imap::ReadSecretFile(*s.passwordFile);
        if (!password) {
            return std::unexpected(password.error());
        }
        credentials.secret = std::move(*password);
        return credentials;
    }
    if (const char* env = std::getenv("TARNWICK_IMAP_PASSWORD"); env != nullptr && env[0] != '\0') {
        credentials.secret = env;
        return credentials;
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        return std::unexpected(std::string(
            "no password for the account: give --password-file, --oauth-token-file or TARNWICK_IMAP_PASSWORD"));
    }
    termios saved{};
    const bool quiet = ::tcgetattr(tty, &saved) == 0;
    if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~tcflag_t(ECHO);
        (void)::tcsetattr(tty, TCSAFLUSH, &noEcho);
    }
    constexpr std::string_view prompt = "IMAP password: ";
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    while (line.size() < 4096 && ::read(tty, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    if (quiet) {
        (void)::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        return std::unexpected(std::string("no password given"));
    }
    credentials.secret = std::move(line);
    return credentials;
}

// Logs in to the account of `s.names.output` and makes the private working folder of the run.
// A refusal (bad address, no secret, an unsafe or unreachable server, a refused login) has been
// said and gives exit status 2.
std::expected<std::unique_ptr<imap::ImapOutput>, int> OpenAccount(const ConvertSettings& s, std::ostream& err,
                                                                  std::atomic<int>& running, std::string& workFolder) {
    auto refuse = [&](const std::string& why) {
        err << "tarnwick: " << why << "\n";
        return std::unexpected(int(kExitUsage));
    };
    if (s.format != container::Format::Eml) {
        return refuse("--format does not apply to an IMAP account: its messages are always the .eml bytes");
    }
    auto parsed = imap::ParseAccountUrl(s.names.output);
    if (!parsed) {
        return refuse(parsed.error());
    }
    auto credentials = AccountCredentials(s);
    if (!credentials) {
        return refuse(credentials.error());
    }
    imap::WriterOptions options;
    options.connect.account = std::move(*parsed);
    options.connect.credentials = std::move(*credentials);
    options.connect.caFile = s.caFile.value_or("");
    options.connect.allowPlaintextLoopback = s.allowPlaintextLoopback;
    options.skipDuplicates = s.skipDuplicates;
    options.connections = s.connections.value_or(options.connections);
    // A broken connection is noticed as an error, not as a signal that ends the program.
    ::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tarnwick-imap-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return refuse("cannot make a working folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                      pst::errnoText(errno));
    }
    workFolder = pattern;
    std::error_code ec;
    auto made = imap::ImapOutput::Make(std::move(options), running);
    if (!made) {
        fs::remove_all(workFolder, ec);
        workFolder.clear();
        return refuse(made.error().text);
    }
    return std::move(*made);
}

// Where the items go, beside the output folder itself: none for plain .eml files.
std::expected<std::unique_ptr<engine::ItemOutput>, Refusal> ItemOutputFor(const ConvertSettings& s,
                                                                           const std::string& output) {
    auto made = container::MakeRunOutput(output, {.format = s.format, .skipDuplicates = s.skipDuplicates});
    if (!made) {
        return std::unexpected(Refusal{Refusal::Said::Plain, {made.error()}});
    }
    return std::move(*made);
}

int OutcomeCode(const engine::RunSummary& summary, const std::vector<std::string>& rejected, int stoppedCode) {
    const uint64_t notSaved =
        summary.Total(&engine::FolderSummary::failed) + summary.Total(&engine::FolderSummary::unreadable);
    if (!summary.outputFailed.empty()) {
        return kExitOutput;
    }
    if (summary.stopped) {
        return stoppedCode;
    }
    if (notSaved > 0 || summary.FilesWithErrors() > 0 || !rejected.empty() ||
        summary.Total(&engine::FolderSummary::damaged) > 0) {
        return kExitItemErrors;
    }
    return kExitOk;
}

void SummaryText(std::ostream& out, const engine::RunSummary& summary, const std::string& output,
                 const fs::path& logPath, bool skipDuplicates) {
    const uint64_t saved = summary.Total(&engine::FolderSummary::saved);
    const uint64_t items = summary.Total(&engine::FolderSummary::items);
    out << "Saved " << saved << " of " << items << (items == 1 ? " item" : " items") << " from "
        << summary.files.size() << (summary.files.size() == 1 ? " file" : " files") << " into " << output << "\n";
    out << "  filtered out by date: " << summary.Total(&engine::FolderSummary::filtered)
        << ", skipped: " << summary.Total(&engine::FolderSummary::skipped)
        << ", could not be read: " << summary.Total(&engine::FolderSummary::unreadable)
        << ", could not be saved: " << summary.Total(&engine::FolderSummary::failed) << "\n";
    if (skipDuplicates) {
        out << "  duplicates not saved again: " << summary.Total(&engine::FolderSummary::duplicates) << "\n";
    }
    const uint64_t damaged = summary.Total(&engine::FolderSummary::damaged);
    const uint64_t badFolders = summary.FoldersUnreadable();
    if (damaged > 0 || badFolders > 0 || summary.FilesWithErrors() > 0) {
        out << "  damage: folders unreadable: " << badFolders << ", items saved damaged: " << damaged
            << ", files not read whole: " << summary.FilesWithErrors() << " (the log lists them)\n";
    }
    if (!summary.outputFailed.empty()) {
        out << "  stopped: the output takes no more: " << summary.outputFailed << "\n";
    } else if (summary.stopped) {
        out << "  stopped before the end\n";
    }
    if (!logPath.empty()) {
        out << "Log: " << logPath.string() << "\n";
    }
}

} // namespace

const char* ConvertCommand::Help() {
    return R"(Usage: tarnwick convert -o DIR [options] FILE...
       tarnwick convert -o DIR --search FOLDER [options] [FILE...]

Converts Outlook data files (.pst, .ost) into one .eml file per item. For each file a folder
named after it is made in DIR (archive.pst, or 0archive.pst, 1archive.pst, ... when the name is
taken), the store's folders become folders beneath it, and each item becomes
DATE(INDEX).eml, e.g. archive.pst/Archive/Inbox/2014-05-01-10-22-33(1).eml. Files are
recognised by their content, not by their extension.

Options:
  -o, --output DIR     where the output goes; made when missing (required)
  --search FOLDER      also convert every PST file in FOLDER and the folders below it (a
                       file whose name ends in .pst in any letter case; hidden ones too;
                       links to folders are not followed); may be given more than once
  --period PERIOD      only items of a predefined period, by number or by name:
                        0 "All Time"            4 "Last 1 month Items"   8 "Last 1 Year Items"
                        1 "Last 1 week Items"   5 "Last 3 month Items"   9 "Last 2 Year Items"
                        2 "Last 2 week Items"   6 "Last 6 month Items"  10 "Last 3 Year Items"
                        3 "Last 3 week Items"   7 "Last 9 month Items"
  --range FROM..TO     only items dated from day FROM to day TO, both included (YYYY-MM-DD);
                       may be given more than once; an item inside any range is converted
  --log DIR            write the run log (log_D-M-YYYY-h-m-s.txt, UTF-16) into DIR instead of
                       $XDG_STATE_HOME/VelkoraTarnwick (~/.local/state/VelkoraTarnwick)
  --threads N          use N threads beside the main one: with several files, convert that
                       many more files at once, and read, compose and write the next items
                       of a file while the one in hand is saved (default: one fewer than the
                       processor cores, at most 8, none on a single core; 0: none, one file
                       after the other); the files, the log and the summary are the same
                       whatever N is
  --codepage CP        read the 8-bit strings of ANSI files that name no code page of their
                       own (folder and store names, items without code-page properties) in
                       code page CP: a number (932) or a name (cp932, windows-1251,
                       shift_jis); without it the code page is learnt from the file's items
  --json               print a summary as JSON on stdout: per file and folder the items
                       listed, saved, filtered (outside the dates), skipped, unreadable,
                       failed, saved damaged and duplicates; per file the folders whose items or
                       subfolders could not be read and every loss outside an item
                       ("errors": kind, message, node, block, offset); and the totals
  --recover            also convert the items that no folder lists any more (deleted but not
                       purged, or cut off from their folder by damage) into a folder
                       "Recovered items" below the top of each store
  --format FORMAT      eml (the default): one .eml file per item, as above;
                       mbox: one mbox file (mboxrd) per folder, subfolders in NAME.sbd/
                       beside it, as Thunderbird lays out its own (archive.pst/Archive.sbd/
                       Inbox); maildir: one Maildir++ per file as IMAP servers read it (the
                       store's Inbox in archive.pst/cur, new, tmp, its subfolders
                       archive.pst/.INBOX.Sub/, other folders archive.pst/.Sent Items/), each
                       item a file in cur/ with its flags and its date as the file's time,
                       folder names in modified UTF-7; maildir-utf8: the same with UTF-8 names.
                       The message bytes are those of the .eml file in every format
  --skip-duplicates    do not save an item whose message the output folder already holds
                       (the same Message-ID and the same .eml bytes, or the same bytes when
                       there is no Message-ID), from this run or an earlier run into the same
                       folder; the messages saved are listed in DIR/.tarnwick-messages.
                       Duplicates are counted per folder in the summary and the JSON
  -o imaps://USER@HOST[:PORT][/PREFIX]
                       upload into an IMAP account instead: each store folder a mailbox below
                       PREFIX, each item appended with its .eml bytes, flags and date;
                       imap://... requires STARTTLS. Started again with the same arguments,
                       only what the mailbox lacks is sent
  --password-file F    the account's password, from a file only you may read (otherwise
                       TARNWICK_IMAP_PASSWORD, or a prompt on the terminal)
  --oauth-token-file F log in with an OAuth 2.0 access token (OAUTHBEARER, XOAUTH2)
  --cafile F           trust the CA certificates in F instead of the system's store
  --connections N      upload over N connections at once, 1 to 16 (default 4); with more
                       than one, a folder's messages reach its mailbox in batches whose order
                       may differ from the store's
  --allow-plaintext-loopback
                       imap:// to this machine without TLS (tests)
  -h, --help           show this help

Progress goes to stderr: a bar with the items done, the items counted so far and the rate on a
terminal, plain lines otherwise. Ctrl-C stops after the item in hand, as Stop does in the
desktop program, and so do SIGHUP and SIGTERM; a second Ctrl-C ends the program at once.

Exit status:
  0    every item was saved
  1    some items could not be read or saved, or were saved with parts that could not
       be read, or a file could not be read to the end or is damaged
  2    bad usage or bad input: a missing file, not a PST file, an unreadable file, an output
       path that is a file, a bad date range; an IMAP login refused, an untrusted
       certificate
  3    stopped because the output took no more: its disk or quota is full, or it is
       read-only or failing, or the IMAP account is full (the first such failure stops
       the run, with its summary)
  4    the connection to the IMAP account was lost and could not be made again
  130  stopped by Ctrl-C (129: by SIGHUP, 143: by SIGTERM)
With --json, exit status 2 also prints {"error": "...", "exit_code": 2} on stdout. A file or folder
name that is not UTF-8 keeps its bytes in the JSON: each byte that is not part of UTF-8 is
written as the escape \udcXX (U+DC00 + the byte, as Python's "surrogateescape" reads it).
On a terminal, names and texts read from a file show their control characters (C0, DEL, C1,
bidi embeddings, overrides and isolates) as \uXXXX and stray bytes as \udcXX instead of
obeying them; a pipe or a file gets them as they are.
)";
}

ConvertCommand::ConvertCommand(std::atomic<int>& running, engine::SessionFactory createSession,
                               filter::NowSource now, const std::atomic<int>* stoppedBy)
    : running_(running), createSession_(std::move(createSession)), now_(std::move(now)),
      stoppedBy_(stoppedBy) {
    if (!createSession_) {
        createSession_ = mailstore::CreatePstSession;
        productSession_ = true;
    }
    if (!now_) {
        now_ = filter::SystemNow();
    }
}

engine::SessionFactory ConvertCommand::CreateSession(std::optional<unsigned> threads,
                                                     std::optional<uint32_t> codePage,
                                                     bool recover) const {
    if ((!threads && !codePage && !recover) || !productSession_) {
        return createSession_;
    }
    return [threads, codePage, recover] {
        mailstore::PstSessionOptions options;
        if (threads) {
            options.workers = *threads;
        }
        options.codePage = codePage;
        options.recover = recover;
        return mailstore::CreatePstSessionWith(std::move(options));
    };
}

int ConvertCommand::StoppedCode() const {
    const int signal = stoppedBy_ != nullptr ? stoppedBy_->load() : 0;
    return signal > 0 ? 128 + signal : kExitStopped;
}

int ConvertCommand::Run(std::span<const std::string> args, Console& console) {
    const auto end = std::ranges::find(args, std::string("--"));
    if (std::ranges::find(args.begin(), end, std::string("--json")) == end) {
        return Convert(args, console);
    }
    // A script that asked for JSON reads stdout; a refused run says why there too.
    KeepingBuffer keeping(console.err.rdbuf());
    std::ostream err(&keeping);
    Console teed{console.out, err, console.errIsTerminal};
    const int code = Convert(args, teed);
    err.flush();
    if (code == kExitUsage) {
        ordered_json doc;
        doc["error"] = ErrorText(keeping.Kept());
        doc["exit_code"] = code;
        console.out << JsonText(doc) << "\n";
    }
    return code;
}

// Validate: the settings as a whole, and what they name, before anything is made.
std::expected<ConvertCommand::Checked, Refusal> ConvertCommand::Validate(const ConvertSettings& s) const {
    if (auto missing = RequireInputs(s.names)) {
        return std::unexpected(std::move(*missing));
    }
    const LocalDateTime now = now_();
    auto ranges = DateFilter(s.period, s.ranges, now);
    if (!ranges) {
        return std::unexpected(std::move(ranges.error()));
    }
    auto inputs = CheckInputs(s.names, s.logFolder);
    if (!inputs) {
        return std::unexpected(std::move(inputs.error()));
    }
    return Checked{now, std::move(*ranges), std::move(*inputs)};
}

// Execute: the search, the log, the output folder and the conversion. A run that ends before it
// converts gives its exit code, having said why.
std::expected<ConvertCommand::Finished, int> ConvertCommand::Execute(const ConvertSettings& s, Checked& checked,
                                                                     Console& console) {
    running_.store(1);
    // Found files that turn out not to be PST files are passed over, said, and counted against
    // the exit status; the rest of the search is converted.
    InputFiles& inputs = checked.inputs;
    SearchInputs(inputs, s.names.searchFolders, console.err, [this] { return running_.load() != 0; });
    if (running_.load() == 0) {
        console.err << "tarnwick: stopped\n";
        return std::unexpected(StoppedCode());
    }
    if (inputs.files.empty()) {
        console.err << "tarnwick: no PST files found\n";
        return std::unexpected(int(kExitUsage));
    }

    // An IMAP account as the output: logged in before anything is made, so a refused login ends
    // the run at once; the engine's own folders live in a private working folder meanwhile.
    std::unique_ptr<imap::ImapOutput> account;
    std::string workFolder;
    if (imap::IsAccountUrl(s.names.output)) {
        auto opened = OpenAccount(s, console.err, running_, workFolder);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        account = std::move(*opened);
    }
    struct WorkFolderGone {
        const std::string& path;
        ~WorkFolderGone() {
            if (!path.empty()) {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        }
    } workFolderGone{workFolder};

    runlog::RunLog log;
    if (auto refused = OpenLog(log, s.logFolder, console.err)) {
        return std::unexpected(Refuse(*refused, kName, console.err));
    }
    // Made only now, so a run refused for want of a log leaves no empty folder behind.
    // Made as a user means the path: a link on the way that someone else planted is refused.
    if (auto made = beneath::OpenUserDirectory(account ? workFolder : s.names.output, true); !made) {
        console.err << "tarnwick: " << s.names.output << ": cannot make the folder: " << pst::errnoText(made.error())
                    << (made.error() == ELOOP ? " (a link on the way that neither you nor root made is not followed)" : "")
                    << "\n";
        return std::unexpected(int(kExitUsage));
    }
    // The file list's own lines, as the desktop program logs the files it was given.
    for (const std::string& file : inputs.files) {
        log.AppendLine(file);
    }
    log.AppendLine("Total number of files: [" + std::to_string(inputs.files.size()) + "]");

    Finished finished;
    finished.output = account ? account->Url() : fs::absolute(s.names.output).lexically_normal().string();
    auto itemOutput = account ? std::expected<std::unique_ptr<engine::ItemOutput>, Refusal>(nullptr)
                              : ItemOutputFor(s, finished.output);
    if (!itemOutput) {
        return std::unexpected(Refuse(itemOutput.error(), kName, console.err));
    }
    engine::ConvertJob job{.files = inputs.files,
                           .m_strDesPath = account ? workFolder : finished.output,
                           .dateRanges = checked.ranges,
                           .log = log,
                           .running = running_,
                           .createSession = CreateSession(s.threads, s.codePage, s.recover),
                           .now = [now = checked.now] { return now; },
                           .unit = unit_,
                           .output = account ? account.get() : itemOutput->get()};
    TerminalPage page(console, running_, console.errIsTerminal ? TerminalColumns() : 80);
    engine::ConvertThreadProc(page, job, &finished.summary);
    itemOutput->reset(); // its working folder goes, its index is made durable
    if (account) {
        // The summary names the account where a file output names a folder.
        for (engine::FileSummary& file : finished.summary.files) {
            file.outputDirectory = finished.output;
        }
        for (const std::string& problem : account->Problems()) {
            console.err << "tarnwick: " << problem << "\n";
        }
        finished.accountEnd = account->Fatal();
        if (finished.accountEnd) {
            log.AppendLine(finished.accountEnd->text);
            console.err << "tarnwick: " << finished.accountEnd->text << "\n";
        }
        account.reset(); // logs out
    }
    finished.log = log.IsOpen() ? log.Path() : fs::path();
    if (log.IsOpen() && !log.CloseLog()) {
        console.err << "tarnwick: the run log " << finished.log.string() << " could not be written whole\n";
    }
    return finished;
}

int ConvertCommand::Convert(std::span<const std::string> args, Console& console) {
    const auto settings = ParseSettings(args);
    if (!settings) {
        return Refuse(settings.error(), kName, console.err);
    }
    if (settings->help) {
        console.out << Help();
        return kExitOk;
    }
    auto checked = Validate(*settings);
    if (!checked) {
        return Refuse(checked.error(), kName, console.err);
    }
    const auto finished = Execute(*settings, *checked, console);
    if (!finished) {
        return finished.error();
    }

    // Report.
    int code = OutcomeCode(finished->summary, checked->inputs.rejected, StoppedCode());
    if (const auto& end = finished->accountEnd; end && end->kind != imap::ErrorKind::Stopped) {
        code = end->kind == imap::ErrorKind::OverQuota ? int(kExitOutput)
               : end->kind == imap::ErrorKind::Network ? kExitAccountLost
                                                       : int(kExitUsage);
    }
    if (settings->json) {
        console.out << JsonText(SummaryJson(finished->summary, finished->output, finished->log,
                                            checked->inputs.rejected, code))
                    << "\n";
    } else {
        SummaryText(console.out, finished->summary, finished->output, finished->log, settings->skipDuplicates);
    }
    return code;
}

} // namespace cli
