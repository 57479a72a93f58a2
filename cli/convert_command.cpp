#include "cli/convert_command.h"

#include "cli/input_check.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/terminal_page.h"
#include "container/outputs.h"
#include "engine/convert_run.h"
#include "engine/pst_search.h"
#include "filter/date_range_set.h"
#include "mailstore/pst_session.h"
#include "pst/bytes.h"
#include "runlog/run_log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <streambuf>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace fs = std::filesystem;
using filter::LocalDateTime;
using nlohmann::ordered_json;

namespace {

struct Settings {
    std::vector<std::string> files;
    std::vector<std::string> searchFolders;
    std::string output;
    std::optional<std::string> period;
    std::vector<std::string> ranges;
    std::optional<std::string> logFolder;
    std::optional<unsigned> threads;
    std::optional<uint32_t> codePage;
    bool json = false;
    bool recover = false;
    container::Format format = container::Format::Eml;
    bool skipDuplicates = false;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<int> PeriodIndex(const std::string& text) {
    int index = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (index >= 0 && index < int(filter::kPredefinedPeriods.size())) {
            return index;
        }
        return std::nullopt;
    }
    for (size_t i = 0; i < filter::kPredefinedPeriods.size(); ++i) {
        if (EqualNoCase(text, filter::kPredefinedPeriods[i])) {
            return int(i);
        }
    }
    return std::nullopt;
}

// "YYYY-MM-DD" at the time of day `clock` gives, as the page's date pickers hold the time of day
// at which the page was made.
std::optional<LocalDateTime> ParseDay(std::string_view text, const LocalDateTime& clock) {
    int y = 0, m = 0, d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    auto number = [](std::string_view s, int& out) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!number(text.substr(0, 4), y) || !number(text.substr(5, 2), m) || !number(text.substr(8, 2), d)) {
        return std::nullopt;
    }
    LocalDateTime day(y, m, d, clock.Hour(), clock.Minute(), clock.Second());
    if (!day.IsValid()) {
        return std::nullopt;
    }
    return day;
}

// Passes everything on to `target` and keeps the start of it, to repeat what was said before a
// run was refused in the JSON error object.
class KeepingBuffer final : public std::streambuf {
public:
    explicit KeepingBuffer(std::streambuf* target) : target_(target) {}
    const std::string& Kept() const { return kept_; }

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

ordered_json ErrorJson(const mailstore::Failure& f) {
    return {{"kind", KindName(f.kind)},
            {"message", f.message},
            {"node", Hex(f.node)},
            {"block", Hex(f.block)},
            {"offset", f.offset == 0 ? ordered_json(nullptr) : ordered_json(f.offset)}};
}

ordered_json SummaryJson(const engine::RunSummary& run, const std::string& output, const fs::path& log,
                         const std::vector<std::string>& rejected, int exitCode) {
    ordered_json doc;
    doc["output"] = output;
    doc["log"] = log.empty() ? ordered_json(nullptr) : ordered_json(log.string());
    doc["stopped"] = run.stopped;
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
                       of a file while the one in hand is saved (default: one per processor
                       core, at most 8, none on a single core; 0: none, one file after the
                       other); the files, the log and the summary are the same whatever N is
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
                       Inbox); maildir: one Maildir++ per file (archive.pst/cur, new, tmp for
                       the top folder, archive.pst/.Inbox/ and archive.pst/.Inbox.Sub/ below
                       it), each item a file in cur/ with its flags and its date as the file's
                       time. The message bytes are those of the .eml file in every format
  --skip-duplicates    do not save an item whose message the output folder already holds
                       (the same Message-ID and the same .eml bytes, or the same bytes when
                       there is no Message-ID), from this run or an earlier run into the same
                       folder; the messages saved are listed in DIR/.tarnwick-messages.
                       Duplicates are counted per folder in the summary and the JSON
  -h, --help           show this help

Progress goes to stderr: a bar with the items done, the items counted so far and the rate on a
terminal, plain lines otherwise. Ctrl-C stops after the item in hand, as Stop does in the
desktop program, and so do SIGHUP and SIGTERM; a second Ctrl-C ends the program at once.

Exit status:
  0    every item was saved
  1    some items could not be read or saved, or were saved with parts that could not
       be read, or a file could not be read to the end or is damaged
  2    bad usage or bad input: a missing file, not a PST file, an unreadable file, an output
       path that is a file, a bad date range
  130  stopped by Ctrl-C (129: by SIGHUP, 143: by SIGTERM)
With --json, exit status 2 also prints {"error": "...", "exit_code": 2} on stdout. A file or folder
name that is not UTF-8 keeps its bytes in the JSON: each byte that is not part of UTF-8 is
written as the escape \udcXX (U+DC00 + the byte, as Python's "surrogateescape" reads it).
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

int ConvertCommand::Convert(std::span<const std::string> args, Console& console) {
    Settings s;
    auto usage = [&](const std::string& what) {
        console.err << "tarnwick convert: " << what << "\nTry 'tarnwick convert --help'.\n";
        return kExitUsage;
    };
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        auto value = [&](std::string_view name) { return reader.Value(word, name); };
        std::optional<std::string> v;
        if (!reader.IsOption(word)) {
            s.files.push_back(word);
        } else if (word == "-h" || word == "--help") {
            console.out << Help();
            return kExitOk;
        } else if (word == "--json") {
            s.json = true;
        } else if (word == "--recover") {
            s.recover = true;
        } else if (word == "--skip-duplicates") {
            s.skipDuplicates = true;
        } else if (reader.Is(word, "--format")) {
            if (!(v = value("--format"))) {
                return usage("--format needs eml, mbox or maildir");
            }
            const auto format = container::ParseFormat(*v);
            if (!format) {
                return usage("unknown format \"" + *v + "\" (eml, mbox or maildir)");
            }
            s.format = *format;
        } else if (reader.Is(word, "-o") || reader.Is(word, "--output")) {
            if (!(v = value(word.starts_with("--") ? "--output" : "-o"))) {
                return usage(word + " needs a folder");
            }
            s.output = *v;
        } else if (reader.Is(word, "--search")) {
            if (!(v = value("--search"))) {
                return usage("--search needs a folder");
            }
            s.searchFolders.push_back(*v);
        } else if (reader.Is(word, "--period")) {
            if (!(v = value("--period"))) {
                return usage("--period needs a period");
            }
            s.period = *v;
        } else if (reader.Is(word, "--range")) {
            if (!(v = value("--range"))) {
                return usage("--range needs FROM..TO");
            }
            s.ranges.push_back(*v);
        } else if (reader.Is(word, "--log")) {
            if (!(v = value("--log"))) {
                return usage("--log needs a folder");
            }
            s.logFolder = *v;
        } else if (reader.Is(word, "--threads")) {
            unsigned n = 0;
            if (!(v = value("--threads"))) {
                return usage("--threads needs a number");
            }
            const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (ec != std::errc() || end != v->data() + v->size() || n > kMaxThreads) {
                return usage("--threads takes a number from 0 to " + std::to_string(kMaxThreads));
            }
            s.threads = n;
        } else if (reader.Is(word, "--codepage")) {
            const auto cp = CodePageOption(value("--codepage"));
            if (!cp) {
                return usage(cp.error());
            }
            s.codePage = *cp;
        } else {
            return usage("unknown option " + word);
        }
    }
    if (s.output.empty()) {
        return usage("no output folder given (-o DIR)");
    }
    if (s.files.empty() && s.searchFolders.empty()) {
        return usage("no file given");
    }
    if (s.period && !s.ranges.empty()) {
        return usage("--period and --range cannot be used together");
    }

    // The date filter, as the options page builds it.
    const LocalDateTime now = now_();
    filter::DateRangeSet ranges;
    if (s.period) {
        const std::optional<int> index = PeriodIndex(*s.period);
        if (!index) {
            return usage("unknown period \"" + *s.period + "\" (a number from 0 to 10, or its name)");
        }
        ranges.BuildPredefinedPeriod(*index, now);
    }
    for (const std::string& text : s.ranges) {
        const size_t dots = text.find("..");
        const auto from = dots == std::string::npos ? std::nullopt : ParseDay(text.substr(0, dots), now);
        const auto to = dots == std::string::npos ? std::nullopt : ParseDay(text.substr(dots + 2), now);
        if (!from || !to) {
            return usage("--range " + text + ": not two days YYYY-MM-DD..YYYY-MM-DD");
        }
        switch (ranges.AddManualRange(*from, *to)) {
        case filter::AddOutcome::Added:
            break;
        case filter::AddOutcome::Reversed:
            console.err << "tarnwick convert: --range " << text << ": " << filter::kReversedRangeText << "\n";
            return kExitUsage;
        case filter::AddOutcome::Duplicate:
            console.err << "tarnwick convert: --range " << text << ": " << filter::kDuplicateRangeText << "\n";
            return kExitUsage;
        case filter::AddOutcome::Invalid:
            return usage("--range " + text + ": not a date");
        }
    }

    // Input: every named file must be a PST file; a bad one stops everything before it starts.
    std::vector<std::string> files;
    std::set<std::string> listed;
    bool badInput = false;
    for (const std::string& file : s.files) {
        if (auto bad = CheckPstFile(file)) {
            console.err << "tarnwick: " << file << ": " << *bad << "\n";
            badInput = true;
        } else if (listed.insert(fs::absolute(file).lexically_normal().string()).second) {
            files.push_back(fs::absolute(file).lexically_normal().string());
        }
    }
    for (const std::string& folder : s.searchFolders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            console.err << "tarnwick: " << folder << ": no such folder\n";
            badInput = true;
        }
    }
    std::error_code ec;
    if (fs::exists(s.output, ec) && !fs::is_directory(s.output, ec)) {
        console.err << "tarnwick: " << s.output << ": is a file, not a folder\n";
        badInput = true;
    }
    if (s.logFolder && fs::exists(*s.logFolder, ec) && !fs::is_directory(*s.logFolder, ec)) {
        console.err << "tarnwick: " << *s.logFolder << ": is a file, not a folder\n";
        badInput = true;
    }
    if (badInput) {
        return kExitUsage;
    }

    running_.store(1);
    // Found files that turn out not to be PST files are passed over, said, and counted against
    // the exit status; the rest of the search is converted.
    std::vector<std::string> rejected;
    for (const std::string& folder : s.searchFolders) {
        engine::SearchPstFiles(
            fs::absolute(folder).lexically_normal(),
            [&](const fs::path& found) {
                const std::string path = found.string();
                if (!listed.insert(path).second) {
                    return true;
                }
                if (auto bad = CheckPstFile(found)) {
                    console.err << "tarnwick: " << path << ": " << *bad << "; passed over\n";
                    rejected.push_back(path);
                } else {
                    files.push_back(path);
                }
                return true;
            },
            [&] { return running_.load() != 0; });
    }
    if (running_.load() == 0) {
        console.err << "tarnwick: stopped\n";
        return StoppedCode();
    }
    if (files.empty()) {
        console.err << "tarnwick: no PST files found\n";
        return kExitUsage;
    }

    runlog::RunLog log;
    runlog::Placement placement = runlog::CommandLinePlacement();
    if (s.logFolder) {
        fs::create_directories(*s.logFolder, ec);
        placement.programFolder = fs::absolute(*s.logFolder);
        placement.fallbackFolder.clear();
    }
    auto created = log.CreateLog(placement);
    if (!created) {
        console.err << "tarnwick: " << runlog::kCannotCreateText << ": " << created.error() << "\n";
        if (s.logFolder) {
            return kExitUsage;
        }
    }
    // Made only now, so a run refused for want of a log leaves no empty folder behind.
    fs::create_directories(s.output, ec);
    if (!fs::is_directory(s.output)) {
        console.err << "tarnwick: " << s.output << ": cannot make the folder: " << ec.message() << "\n";
        return kExitUsage;
    }
    // The file list's own lines, as the desktop program logs the files it was given.
    for (const std::string& file : files) {
        log.AppendLine(file);
    }
    log.AppendLine("Total number of files: [" + std::to_string(files.size()) + "]");

    const std::string output = fs::absolute(s.output).lexically_normal().string();
    std::unique_ptr<engine::ItemOutput> itemOutput;
    if (s.format != container::Format::Eml || s.skipDuplicates) {
        auto made = container::MakeOutput(output, {.format = s.format, .skipDuplicates = s.skipDuplicates});
        if (!made) {
            console.err << "tarnwick: " << made.error() << "\n";
            return kExitUsage;
        }
        itemOutput = std::move(*made);
    }
    engine::ConvertJob job{.files = files,
                           .m_strDesPath = output,
                           .dateRanges = ranges,
                           .log = log,
                           .running = running_,
                           .createSession = CreateSession(s.threads, s.codePage, s.recover),
                           .now = [now] { return now; },
                           .unit = unit_,
                           .output = itemOutput.get()};
    TerminalPage page(console, running_, console.errIsTerminal ? TerminalColumns() : 80);
    engine::RunSummary summary;
    engine::ConvertThreadProc(page, job, &summary);
    itemOutput.reset(); // its working folder goes, its index is made durable
    const fs::path logPath = log.IsOpen() ? log.Path() : fs::path();
    if (log.IsOpen() && !log.CloseLog()) {
        console.err << "tarnwick: the run log " << logPath.string() << " could not be written whole\n";
    }

    const uint64_t notSaved =
        summary.Total(&engine::FolderSummary::failed) + summary.Total(&engine::FolderSummary::unreadable);
    int code = kExitOk;
    if (summary.stopped) {
        code = StoppedCode();
    } else if (notSaved > 0 || summary.FilesWithErrors() > 0 || !rejected.empty() ||
               summary.Total(&engine::FolderSummary::damaged) > 0) {
        code = kExitItemErrors;
    }

    if (s.json) {
        console.out << JsonText(SummaryJson(summary, output, logPath, rejected, code)) << "\n";
    } else {
        const uint64_t saved = summary.Total(&engine::FolderSummary::saved);
        const uint64_t items = summary.Total(&engine::FolderSummary::items);
        console.out << "Saved " << saved << " of " << items << (items == 1 ? " item" : " items") << " from "
                    << summary.files.size() << (summary.files.size() == 1 ? " file" : " files") << " into "
                    << output << "\n";
        console.out << "  filtered out by date: " << summary.Total(&engine::FolderSummary::filtered)
                    << ", skipped: " << summary.Total(&engine::FolderSummary::skipped)
                    << ", could not be read: " << summary.Total(&engine::FolderSummary::unreadable)
                    << ", could not be saved: " << summary.Total(&engine::FolderSummary::failed) << "\n";
        if (s.skipDuplicates) {
            console.out << "  duplicates not saved again: " << summary.Total(&engine::FolderSummary::duplicates)
                        << "\n";
        }
        const uint64_t damaged = summary.Total(&engine::FolderSummary::damaged);
        const uint64_t badFolders = summary.FoldersUnreadable();
        if (damaged > 0 || badFolders > 0 || summary.FilesWithErrors() > 0) {
            console.out << "  damage: folders unreadable: " << badFolders << ", items saved damaged: " << damaged
                        << ", files not read whole: " << summary.FilesWithErrors() << " (the log lists them)\n";
        }
        if (summary.stopped) {
            console.out << "  stopped before the end\n";
        }
        if (!logPath.empty()) {
            console.out << "Log: " << logPath.string() << "\n";
        }
    }
    return code;
}

} // namespace cli
