/*
 * Takes the words after "convert" through to an exit code: they are parsed into settings, the
 * settings are validated, the run is executed and its summary is reported as text or JSON. Run
 * wraps Convert and, when --json is among the options, keeps a copy of what goes to stderr for the
 * error object. Convert calls RunWith, which calls Validate and then Execute; a step that fails
 * says why on stderr and hands back an exit code in place of a summary. The running_ flag is
 * shared with whoever stops the run: Execute sets it to 1, and 0 means stop.
 */
#include "cli/convert_command.h"

#include "beneath/output_root.h"
#include "pst/errno_text.h"

#include "cli/input_check.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/terminal_page.h"
#include "container/outputs.h"
#include "engine/convert_run.h"
#include "engine/run_summary.h"
#include "filter/date_range_set.h"
#include "pst/bytes.h"
#include "run/run.h"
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

// What a run has once its settings are found sound, before anything is made.
struct ConvertCommand::Checked {
    LocalDateTime now; // the moment of the run: the date filter's and every item's
    // Built from the period and ranges of the options against the same `now`, so a relative period
    // and the items' times refer to one moment.
    filter::DateRangeSet ranges;
    InputFiles inputs;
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
        // The target may itself be a ControlPassing buffer, such as the one that escapes control
        // characters. The sequence must go round its escaping too, or the progress line's return
        // and erase would appear as text. Either way it is not added to kept_, so it does not turn
        // up in the JSON error.
        if (auto* passing = dynamic_cast<ControlPassing*>(target_)) {
            passing->PutControl(sequence);
        } else {
            target_->sputn(sequence.data(), std::streamsize(sequence.size()));
        }
    }

protected:
    int overflow(int c) override {
        // A call with eof carries no character, so there is nothing to pass on, and a value other
        // than eof reports success.
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        // A single character goes the same way as a block, so it is kept as well as passed on; a
        // target that does not take it is reported as eof.
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // The limit holds for the copy alone, so a long run does not grow it without end. With
        // 65,530 bytes kept, a write of 10 adds 6 to the copy, while the target is still given the
        // 10.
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
    // Blank lines and the hint line are dropped and the rest joined with a newline between them,
    // none at the end. "tarnwick: bad\n\nTry 'tarnwick ...\n" gives "tarnwick: bad".
    std::string text;
    size_t begin = 0;
    while (begin < said.size()) {
        size_t end = said.find('\n', begin);
        // A last line without a newline runs to the end of the text; `begin` then becomes size +
        // 1, which ends the loop.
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
    // The width is asked of stderr, since that is where progress goes and stdout may be a pipe.
    // When the request fails or the terminal reports a width of 0, 80 columns are assumed.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

// Parse: the words after "convert" as settings. -h stops the reading there.
std::expected<ConvertSettings, Refusal> ParseConvertSettings(std::span<const std::string> args) {
    // Words are read from left to right and the first one that cannot be accepted ends the reading
    // with a refusal. Checks here concern a single option and its value; whether the options make
    // sense together, and whether the files exist, is left to Validate.
    ConvertSettings s;
    auto refuse = [](std::string what) { return std::unexpected(UsageRefusal(std::move(what))); };
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        auto value = [&](std::string_view name) { return reader.Value(word, name); };
        // Declared outside the chain so that a branch can fetch the value inside its condition and
        // still use it in its body.
        std::optional<std::string> v;
        if (!reader.IsOption(word)) {
            s.run.files.push_back(word);
        } else if (word == "-h" || word == "--help") {
            // Words after the help option are not looked at, so a mistake there does not keep the
            // help from being shown; a mistake before it has already been refused.
            s.help = true;
            return s;
        } else if (word == "--json") {
            s.json = true;
        } else if (word == "--recover") {
            s.run.recover = true;
        } else if (word == "--skip-duplicates") {
            s.run.skipDuplicates = true;
        } else if (word == "--resume") {
            s.run.resume = true;
        } else if (word == "--allow-plaintext-loopback") {
            s.run.account.allowPlaintextLoopback = true;
        } else if (reader.Is(word, "--password-file") || reader.Is(word, "--oauth-token-file") ||
                   reader.Is(word, "--cafile")) {
            // The option may come as "--cafile=F" or as "--cafile" followed by F. Cutting at '='
            // gives "--cafile" in both cases, because substr takes the whole word when find gives
            // npos. The name then picks the setting to fill and words the refusal.
            const std::string name = word.substr(0, word.find('='));
            if (!(v = value(name))) {
                return refuse(name + " needs a file");
            }
            (name == "--password-file" ? s.run.account.passwordFile : name == "--cafile" ? s.run.account.caFile : s.run.account.oauthTokenFile) = *v;
        } else if (reader.Is(word, "--format")) {
            if (!(v = value("--format"))) {
                return refuse("--format needs eml, mbox, maildir or maildir-utf8");
            }
            const auto format = container::ParseFormat(*v);
            if (!format) {
                return refuse("unknown format \"" + *v + "\" (eml, mbox, maildir or maildir-utf8)");
            }
            s.run.format = *format;
        } else if (reader.Is(word, "-o") || reader.Is(word, "--output")) {
            // The spelling the user chose is kept, so the refusal names the option as it was
            // typed.
            const std::string_view name = word.starts_with("--") ? "--output" : "-o";
            if (!(v = value(name)) || v->empty()) {
                return refuse(std::string(name) + " needs a folder");
            }
            s.run.output = *v;
        } else if (reader.Is(word, "--search")) {
            if (!(v = value("--search")) || v->empty()) {
                return refuse("--search needs a folder");
            }
            // Added to a list, as --range does, because the option may be repeated; for options
            // such as --period and --log the last one given wins.
            s.run.searchFolders.push_back(*v);
        } else if (reader.Is(word, "--period")) {
            if (!(v = value("--period"))) {
                return refuse("--period needs a period");
            }
            // Kept as text here. DateFilter reads the period together with the ranges in Validate,
            // where the moment of the run is known.
            s.run.period = *v;
        } else if (reader.Is(word, "--range")) {
            if (!(v = value("--range"))) {
                return refuse("--range needs FROM..TO");
            }
            s.run.ranges.push_back(*v);
        } else if (reader.Is(word, "--log")) {
            // An empty path names no folder: the log would have nowhere to go.
            if (!(v = value("--log")) || v->empty()) {
                return refuse("--log needs a folder");
            }
            s.run.logFolder = *v;
        } else if (reader.Is(word, "--threads")) {
            unsigned n = 0;
            if (!(v = value("--threads"))) {
                return refuse("--threads needs a number");
            }
            // from_chars stops at the first character that is not a digit, so the end has to be
            // compared as well: "8x" parses as 8 but stops before the x and is refused. "-1", "+4"
            // and an empty value fail outright for an unsigned number, and one too large for the
            // type gives an error code. 0 is accepted and means no extra threads.
            const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (ec != std::errc() || end != v->data() + v->size() || n > ConvertCommand::kMaxThreads) {
                return refuse("--threads takes a number from 0 to " + std::to_string(ConvertCommand::kMaxThreads));
            }
            s.run.threads = n;
        } else if (reader.Is(word, "--connections")) {
            unsigned n = 0;
            v = value("--connections");
            // A missing value is turned into a parse error, so one refusal serves for no value, a
            // value that is not a number, and a number outside 1 to 16.
            const auto [end, ec] = v ? std::from_chars(v->data(), v->data() + v->size(), n)
                                     : std::from_chars_result{nullptr, std::errc::invalid_argument};
            if (!v || ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 16) {
                return refuse("--connections takes a number from 1 to 16");
            }
            s.run.account.connections = n;
        } else if (reader.Is(word, "--codepage")) {
            // The optional is handed over as it is, so a missing value and an unknown code page
            // are both refused with the text CodePageOption gives.
            const auto cp = CodePageOption(value("--codepage"));
            if (!cp) {
                return refuse(cp.error());
            }
            s.run.codePage = *cp;
        } else {
            return refuse("unknown option " + word);
        }
    }
    return s;
}

namespace {

// The log of the run: in --log DIR when given, where a log that cannot be made refuses the run;
// otherwise where the desktop program puts it, and a run without one goes on.
std::optional<Refusal> OpenLog(runlog::RunLog& log, const std::optional<std::string>& logFolder, std::ostream& err) {
    // Starts from the default placement; a folder given with --log then replaces the main folder
    // and clears the fallback, so the log cannot end up somewhere the user did not name.
    runlog::Placement placement = runlog::CommandLinePlacement();
    if (logFolder) {
        std::error_code ec;
        // An error from this call is not reported by itself: CreateLog's result decides whether
        // the run has a log.
        fs::create_directories(*logFolder, ec);
        placement.programFolder = fs::absolute(*logFolder);
        placement.fallbackFolder.clear();
    }
    auto created = log.CreateLog(placement);
    if (!created) {
        const std::string line = std::string(runlog::kCannotCreateText) + ": " + created.error();
        // A log the user asked for is a condition of the run, so its failure is returned as a
        // refusal. Without --log the same text is just a message, and the caller goes on with a
        // log that is not open.
        if (logFolder) {
            return Refusal{Refusal::Said::Plain, {line}};
        }
        err << "tarnwick: " << line << "\n";
    }
    return std::nullopt;
}

// The account's secret from a prompt on the terminal without echo, when neither a file nor the
// environment gives it. Never taken from the command line, where other users can read it.
std::expected<std::string, std::string> TerminalSecret() {
    // The controlling terminal is opened directly, so the prompt works when stdin or stderr is
    // redirected. Without such a terminal, as in a scheduled job, the open fails and the text
    // names the other ways to give the secret.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        return std::unexpected(std::string(
            "no password for the account: give --password-file, --oauth-token-file or TARNWICK_IMAP_PASSWORD"));
    }
    termios saved{};
    // Echo is changed, and later restored, only if the current settings could be read; otherwise
    // there would be nothing to put back.
    const bool quiet = ::tcgetattr(tty, &saved) == 0;
    if (quiet) {
        // Changed on a copy, so that `saved` keeps the terminal as it was found. TCSAFLUSH also
        // throws away input typed before the prompt, which would otherwise be taken as part of the
        // password.
        termios noEcho = saved;
        noEcho.c_lflag &= ~tcflag_t(ECHO);
        (void)::tcsetattr(tty, TCSAFLUSH, &noEcho);
    }
    constexpr std::string_view prompt = "IMAP password: ";
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    // Reading byte by byte stops exactly at the newline. End of input, a read error or 4096
    // characters also end the line, and whatever was read up to then is what is used.
    while (line.size() < 4096 && ::read(tty, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    if (quiet) {
        (void)::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    // A terminal that does not translate the Enter key's return can leave a '\r' before the
    // newline; it is not part of the password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        return std::unexpected(std::string("no password given"));
    }
    return line;
}

// Maps the summary to an exit code, the most pressing cause first. An output that takes no more
// wins over a stop, and a stop wins over item errors: a run with 3 failed items that was then
// stopped by Ctrl-C gives 130, not 1.
int OutcomeCode(const engine::RunSummary& summary, const std::vector<std::string>& rejected, int stoppedCode) {
    const uint64_t notSaved =
        summary.Total(&engine::FolderSummary::failed) + summary.Total(&engine::FolderSummary::unreadable);
    if (!summary.outputFailed.empty()) {
        return kExitOutput;
    }
    if (summary.stopped) {
        return stoppedCode;
    }
    // Items saved damaged count as errors although they were written, and so do found files that
    // were rejected, even when every item of the other files was saved.
    if (notSaved > 0 || summary.FilesWithErrors() > 0 || !rejected.empty() ||
        summary.Total(&engine::FolderSummary::damaged) > 0) {
        return kExitItemErrors;
    }
    return kExitOk;
}

// Writes the totals over all files as a few lines for a reader. The duplicates line depends on the
// option, while the damage, stop and log lines appear when there is something to tell. A run with
// one item reads "Saved 1 of 1 item from 1 file into out".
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
    // Three separate kinds of loss share this line, so it is printed when one of them is not zero
    // and may show zeros for the others.
    if (damaged > 0 || badFolders > 0 || summary.FilesWithErrors() > 0) {
        out << "  damage: folders unreadable: " << badFolders << ", items saved damaged: " << damaged
            << ", files not read whole: " << summary.FilesWithErrors() << " (the log lists them)\n";
    }
    // Output failure is tested before the stop, the same order as in OutcomeCode, so the text and
    // the exit status name the same cause.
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
  --resume             go on where a run of the same files into the same folder ended (killed,
                       or stopped by a full disk): each file's output directory that such a run
                       left is taken up again ("DIR output directory resumed." in the log,
                       "resumed" in the JSON), its complete items are kept and only the rest
                       are written, in every format. Every run records in each output
                       directory what it converts and what it made (.tarnwick-resume,
                       .tarnwick-items.sha256), so any run can be resumed; a file without
                       such a record, or with one of another file, format or date filter,
                       gets a new directory as usual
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

// The flag is held by reference and the signal number by pointer, so both must outlive the
// command. `stoppedBy` may be null, which StoppedCode allows for, and an empty time source is
// replaced by the system clock.
ConvertCommand::ConvertCommand(std::atomic<int>& running, engine::SessionFactory createSession,
                               filter::NowSource now, const std::atomic<int>* stoppedBy)
    : running_(running), createSession_(std::move(createSession)), now_(std::move(now)),
      stoppedBy_(stoppedBy) {
    if (!now_) {
        now_ = filter::SystemNow();
    }
}

// Follows the shell's convention of 128 plus the signal number: SIGTERM, 15, gives 143 and SIGHUP,
// 1, gives 129. With no signal recorded, or nowhere to read one from, the stop counts as Ctrl-C,
// 130.
int ConvertCommand::StoppedCode() const {
    const int signal = stoppedBy_ != nullptr ? stoppedBy_->load() : 0;
    return signal > 0 ? 128 + signal : kExitStopped;
}

int ConvertCommand::Run(std::span<const std::string> args, Console& console) {
    // The words are scanned before they are parsed, so a command line that the parser refuses,
    // such as "--json --bogus", still gets its JSON error. The scan ends at "--", since a "--json"
    // after it is not an option.
    const auto end = std::ranges::find(args, std::string("--"));
    if (std::ranges::find(args.begin(), end, std::string("--json")) == end) {
        return Convert(args, console);
    }
    // A script that asked for JSON reads stdout; a refused run says why there too.
    KeepingBuffer keeping(console.err.rdbuf());
    // Writes through the keeping buffer, which passes them to the console's own buffer, so the
    // user sees the messages as they come. The buffer is declared first and so outlives the stream
    // that uses it.
    std::ostream err(&keeping);
    Console teed{console.out, err, console.errIsTerminal};
    const int code = Convert(args, teed);
    err.flush();
    // Other codes add nothing here: a run that reached its summary has already printed it as JSON
    // in Convert.
    if (code == kExitUsage) {
        ordered_json doc;
        doc["error"] = ErrorText(keeping.Kept());
        doc["exit_code"] = code;
        console.out << JsonText(doc) << "\n";
    }
    return code;
}

// Validate: the options as a whole, and what they name, before anything is made.
std::expected<ConvertCommand::Checked, Refusal> ConvertCommand::Validate(const engine::RunOptions& o) const {
    // The cheap checks come first: that there are inputs and an output at all, then the dates, and
    // then the files themselves.
    const InputNames names{.files = o.files, .searchFolders = o.searchFolders, .output = o.output};
    if (auto missing = RequireInputs(names)) {
        return std::unexpected(std::move(*missing));
    }
    // The clock is read once and handed on in Checked. A run that passes midnight therefore does
    // not shift a period such as "Last 1 week Items" between its start and its end.
    const LocalDateTime now = now_();
    auto ranges = DateFilter(o.period, o.ranges, now);
    if (!ranges) {
        return std::unexpected(std::move(ranges.error()));
    }
    auto inputs = CheckInputs(names, o.logFolder);
    if (!inputs) {
        return std::unexpected(std::move(inputs.error()));
    }
    return Checked{now, std::move(*ranges), std::move(*inputs)};
}

// Execute: the search, the log, the output folder and the conversion. A run that ends before it
// converts gives its exit code, having said why.
std::expected<engine::RunSummary, int> ConvertCommand::Execute(const engine::RunOptions& o, Checked& checked,
                                                               Console& console) {
    // Set before the search so that a stop during it is noticed. Storing 1 any later would
    // overwrite the 0 of a stop that had already come.
    running_.store(1);
    // Found files that turn out not to be PST files are passed over, said, and counted against
    // the exit status; the rest of the search is converted.
    InputFiles& inputs = checked.inputs;
    SearchInputs(inputs, o.searchFolders, console.err, [this] { return running_.load() != 0; });
    // The search ends early once the flag is 0, which leaves an incomplete list, so the run ends
    // here instead of converting part of what was asked. Neither the log nor the output folder has
    // been made yet.
    if (running_.load() == 0) {
        console.err << "tarnwick: stopped\n";
        return std::unexpected(StoppedCode());
    }
    // Tested after the search, because a command line with nothing but --search has no files until
    // then.
    if (inputs.files.empty()) {
        console.err << "tarnwick: no PST files found\n";
        return std::unexpected(int(kExitUsage));
    }

    // An IMAP account as the output is logged in to before anything is made, so a refused login
    // ends the run at once.
    engine::RunOptions found = o;
    // The options are copied because the caller's are const; the copy carries the final list,
    // found files included. TerminalSecret is handed over as a function, so the prompt need not
    // appear unless a secret is wanted from it.
    found.files = inputs.files;
    auto opened = run::Run::Open(std::move(found), running_, TerminalSecret);
    if (!opened) {
        console.err << "tarnwick: " << opened.error() << "\n";
        return std::unexpected(int(kExitUsage));
    }
    // A reference into `opened`, which owns the run and stays alive to the end of this function.
    run::Run& run = **opened;

    runlog::RunLog log;
    if (auto refused = OpenLog(log, o.logFolder, console.err)) {
        return std::unexpected(Refuse(*refused, kName, console.err));
    }
    // Made only now, so a run refused for want of a log leaves no empty folder behind.
    // Made as a user means the path: a link on the way that someone else planted is refused.
    if (auto made = beneath::OpenUserDirectory(run.IsAccount() ? run.WorkFolder() : o.output, true); !made) {
        console.err << "tarnwick: " << o.output << ": cannot make the folder: " << pst::errnoText(made.error())
                    << (made.error() == ELOOP ? " (a link on the way that neither you nor root made is not followed)" : "")
                    << "\n";
        return std::unexpected(int(kExitUsage));
    }
    // The file list's own lines, as the desktop program logs the files it was given.
    for (const std::string& file : inputs.files) {
        log.AppendLine(file);
    }
    log.AppendLine("Total number of files: [" + std::to_string(inputs.files.size()) + "]");

    // Has to follow the making of the folder above, and is a step that can still refuse the run
    // before any item is converted.
    if (auto made = run.MakeFolderOutput(); !made) {
        return std::unexpected(Refuse(Refusal{Refusal::Said::Plain, {made.error()}}, kName, console.err));
    }
    // The width is measured once, here; without a terminal on stderr a fixed 80 is used.
    TerminalPage page(console, running_, console.errIsTerminal ? TerminalColumns() : 80);
    // The time source given to the conversion returns the moment fixed in Validate instead of
    // reading the clock again, so it agrees with the date ranges passed beside it.
    engine::RunSummary summary = run.Convert({.page = page,
                                              .log = log,
                                              .dateRanges = checked.ranges,
                                              .now = [now = checked.now] { return now; },
                                              .createSession = createSession_});
    for (const std::string& problem : run.Problems()) {
        console.err << "tarnwick: " << problem << "\n";
    }
    // The code is worked out from the items first; the way an account's connection ended can then
    // replace it.
    int code = OutcomeCode(summary, inputs.rejected, StoppedCode());
    if (const auto& end = run.AccountEnd()) {
        console.err << "tarnwick: " << end->text << "\n";
        // A stop keeps the code from OutcomeCode, since it is no fault of the account. Otherwise
        // the account's end decides: a full mailbox gives 3 like a full disk, a lost connection
        // gives 4, and the remaining kinds give 2. This replaces even a 1 for failed items.
        if (end->kind != imap::ErrorKind::Stopped) {
            code = end->kind == imap::ErrorKind::OverQuota ? int(kExitOutput)
                   : end->kind == imap::ErrorKind::Network ? kExitAccountLost
                                                           : int(kExitUsage);
        }
    }
    // These fields are filled in after the conversion because the report is made from the summary
    // alone; the JSON needs the rejected files and the exit code in it.
    summary.rejected = inputs.rejected;
    summary.exitCode = code;
    // The path is taken before the log is closed, as the message below and the report both use it.
    // It stays empty when no log could be made, and SummaryText then leaves out its "Log:" line.
    summary.log = log.IsOpen() ? log.Path().string() : std::string();
    // A log that was never opened is not closed. A failure to close is told on stderr but leaves
    // the exit code alone, because the items themselves were saved or counted already.
    if (log.IsOpen() && !log.CloseLog()) {
        console.err << "tarnwick: the run log " << summary.log << " could not be written whole\n";
    }
    return summary;
}

// Runs settings that are already parsed, whether or not they came from a command line. The outcome
// has a summary when the conversion took place; without one, the code stands alone and the reason
// has been written to the console's error stream.
ConvertCommand::Outcome ConvertCommand::RunWith(const engine::RunOptions& options, Console& console) {
    auto checked = Validate(options);
    if (!checked) {
        return {Refuse(checked.error(), kName, console.err), std::nullopt};
    }
    auto summary = Execute(options, *checked, console);
    if (!summary) {
        return {summary.error(), std::nullopt};
    }
    // Read before the summary is moved into the outcome on the next line.
    const int code = summary->exitCode;
    return {code, std::move(*summary)};
}

int ConvertCommand::Convert(std::span<const std::string> args, Console& console) {
    const auto settings = ParseConvertSettings(args);
    if (!settings) {
        return Refuse(settings.error(), kName, console.err);
    }
    if (settings->help) {
        // Help that was asked for is a result, so it goes to stdout with exit code 0, and no
        // output folder or input file is required.
        console.out << Help();
        return kExitOk;
    }
    const Outcome outcome = RunWith(settings->run, console);
    // Nothing is left to report: Validate's refusal or Execute's message has been written already.
    if (!outcome.summary) {
        return outcome.code;
    }
    // Report.
    const engine::RunSummary& summary = *outcome.summary;
    // The summary goes to stdout in one form or the other, never both, so that a script can parse
    // what it reads there.
    if (settings->json) {
        console.out << JsonText(ordered_json(summary)) << "\n";
    } else {
        SummaryText(console.out, summary, summary.output, summary.log, settings->run.skipDuplicates);
    }
    return outcome.code;
}

} // namespace cli
