/*
 * Turns a plan and what its units left on disk into one result. Each unit's folder is read first
 * and reduced to a state, a reason and perhaps a summary. The summaries are then added up per
 * file, the units' logs are cut and joined into one run log, and the totals go out as text or
 * JSON. Later steps look units up by their index in the plan, so the list of states keeps the
 * plan's order. With --json an outer layer holds back stderr, so that a refusal can be given on
 * stdout as well.
 */
#include "cli/report_command.h"

#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "engine/run_summary.h"
#include "runlog/run_log.h"
#include "runlog/utf16.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// What became of one unit, as its folder tells.
struct UnitState {
    std::string state; // completed, failed, incomplete, missing
    // Empty for a completed unit, which the JSON then gives as null; each other state sets a
    // reason.
    std::string why;
    // -1 stands for no exit status known, and the JSON gives it as null.
    int exitCode = -1;
    // Set only when the state is completed or failed. The totals and the stitched log go by this,
    // not by the state's name, so an incomplete unit adds nothing to either.
    std::optional<engine::FileSummary> summary; // of the run that reached its end
    std::string log;                     // the name of its log in its folder
};

// Reads a unit's folder through `planFolder` (the tarnwick-plan folder, held open): only its own
// files, by name, each bounded; a link in the place of one is as good as no file.
UnitState ReadUnit(const fs::path& planFile, const Plan& plan, const Dir& root, const Dir* planFolder,
                   size_t index) {
    // The checks run from the strongest sign of an end to the weakest: the record, then the
    // summary, then the files themselves. The first that fails settles the state and returns, so
    // the summary is handed over only after all three have held.
    const fs::path folder = UnitFolder(planFile, index);
    UnitState s;
    // Stays empty when there is no folder of units or this unit's own cannot be opened. Every read
    // below then gives nothing, and the unit comes out as missing.
    std::optional<Dir> opened;
    if (planFolder != nullptr) {
        if (auto sub = planFolder->Sub(folder.filename().string(), false, folder.string())) {
            opened = std::move(*sub);
        }
    }
    // Gives nothing for a file that is absent, unreadable or not a JSON object, so callers have
    // one case to handle and may look up keys in what they get.
    auto read = [&](const char* name, uint64_t cap) -> std::optional<ordered_json> {
        if (!opened) {
            return std::nullopt;
        }
        auto doc = ReadJsonFile(*opened, name, cap, (folder / name).string());
        return doc && doc->is_object() ? std::optional<ordered_json>(std::move(*doc)) : std::nullopt;
    };
    const auto record = read(kUnitRecordName, kMaxRecordBytes);
    if (!record) {
        struct stat st{};
        // The mark's name alone is enough to tell a started unit from one that never ran. Its
        // content only adds detail, so a mark that cannot be read still gives "incomplete", with
        // the plain reason "started but did not run to its end".
        if (opened && ::fstatat(opened->fd(), kUnitStartedName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            s.state = "incomplete";
            const auto mark = read(kUnitStartedName, kMaxRecordBytes);
            s.why = "started";
            if (mark) {
                // A detail of the mark that is absent or not a string shows as "?", so a partly
                // filled mark still gives a whole sentence.
                const auto text = [&](const char* key) {
                    const auto it = mark->find(key);
                    return it != mark->end() && it->is_string() ? it->get<std::string>() : std::string("?");
                };
                const auto it = mark->find("attempt");
                const uint64_t attempt =
                    it != mark->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
                s.why += " (attempt " + std::to_string(attempt) + " on " + text("host") + " at " +
                         text("started") + ")";
            }
            s.why += " but did not run to its end: stopped, killed, or still running";
        } else {
            s.state = "missing";
            s.why = "never ran";
        }
        return s;
    }
    // Clamped while still 64 bits wide, so a large number cannot wrap when it becomes an int: 300
    // becomes 255, and -7 becomes -1, the value for no status.
    s.exitCode = (*record)["exit_code"].is_number_integer()
                     ? int(std::clamp<int64_t>((*record)["exit_code"].get<int64_t>(), -1, 255))
                     : -1;
    // The unit's log is one of its own files, named in its folder; any other is not read.
    if ((*record)["log"].is_string()) {
        // The record holds the log's full path. The folder part is compared as path text, not
        // resolved on disk, and only the bare name is kept, since the log is later opened by name
        // in the unit's folder. A log that does not pass leaves the name empty, and the stitched
        // log gets a note in its place.
        const fs::path log((*record)["log"].get<std::string>());
        const std::string name = log.filename().string();
        if (log.parent_path() == folder && name.starts_with("log_") && name.find('/') == std::string::npos) {
            s.log = name;
        }
    }
    // Read as convert wrote it; one that is not whole, or not of one file, is no summary.
    std::optional<engine::FileSummary> summary;
    if (const auto doc = read(kUnitSummaryName, kMaxSummaryBytes)) {
        try {
            auto run = doc->get<engine::RunSummary>();
            // A unit converts one file or a part of one, so a summary of none or of several cannot
            // be its own.
            if (run.files.size() == 1) {
                summary = std::move(run.files.front());
            }
        } catch (const ordered_json::exception&) {
        }
    }
    // The exit status read above stays set here, so the JSON can show a status of 0 beside the
    // state "incomplete".
    if (!summary) {
        s.state = "incomplete";
        s.why = "its summary is missing or unreadable";
        return s;
    }
    // The files it made are still those it made: a unit whose output was removed or changed
    // since is not done.
    std::vector<std::string> directories;
    // The folders are gathered in the summary's order, as run-unit gathers them before it takes
    // the digest it records. Both lists must be built alike, or the digests could differ with no
    // file changed.
    for (const engine::FolderSummary& part : summary->folders) {
        directories.push_back(part.directory);
    }
    const auto now = ListOutputs(root, plan.output, directories);
    if (!now) {
        s.state = "incomplete";
        s.why = "its summary names a folder that is not its own (" + now.error() + ")";
        return s;
    }
    // What run-unit recorded about the files at the moment the unit ended, to be held against what
    // is there now.
    const ordered_json& outputs = (*record)["outputs"];
    const auto field = [&](const char* key) {
        const auto it = outputs.is_object() ? outputs.find(key) : outputs.end();
        return it != outputs.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The digest alone decides; the counts serve the message. When a file was changed rather than
    // removed the two can be equal, as in "(12 then, 12 now)".
    if (!outputs.is_object() || field("sha256") != now->digest) {
        const uint64_t then = outputs.is_object() && outputs["files"].is_number_unsigned()
                                  ? outputs["files"].get<uint64_t>()
                                  : 0;
        s.state = "incomplete";
        s.why = "its files changed after it completed (" + std::to_string(then) + " then, " +
                std::to_string(now->files) + " now)";
        return s;
    }
    s.summary = std::move(*summary);
    // Both outcomes keep the summary: a unit that ended with errors still counts in the totals and
    // gives its part of the log. Only the state, and through it the report's exit status, differs.
    if (s.exitCode == kExitOk) {
        s.state = "completed";
    } else {
        s.state = "failed";
        s.why = "completed with errors (exit status " + std::to_string(s.exitCode) + "; its log lists them)";
    }
    return s;
}

// --- the archive's run log, stitched from the units' logs ---

std::u16string ReadUnits(const Dir& dir, const std::string& name) {
    // A log that cannot be read goes on as empty bytes, not as an error. No start line is found in
    // it, so the caller treats it like a log that was cut short.
    const auto read = ReadBoundedFile(dir, name, kMaxLogBytes, name);
    return runlog::ReadLogText(read ? *read : std::string());
}

// The part of a unit's log that its file gave: after the run's start line, up to the run's end
// line; without the file's opening lines unless the unit is its file's first, and without the
// file's completion line unless it is the last.
std::optional<std::u16string> UnitBody(const Dir& dir, const std::string& logName, bool firstOfFile,
                                       bool lastOfFile) {
    // Works on UTF-16 text throughout, so the English marker lines are converted before they are
    // searched for, and all offsets count UTF-16 units, not bytes.
    const std::u16string log = ReadUnits(dir, logName);
    const std::u16string start = runlog::Utf8ToUtf16("Conversion process start for pst file at: ");
    const std::u16string end = runlog::Utf8ToUtf16("Conversion of pst files completed.\r\n");
    const std::u16string crlf = u"\r\n";
    // First finds the start line, then moves to the line break that ends it, because the time
    // printed after the marker varies. Without both there is no telling where the body begins.
    size_t begin = log.find(start);
    if (begin == std::u16string::npos || (begin = log.find(crlf, begin)) == std::u16string::npos) {
        return std::nullopt;
    }
    begin += crlf.size();
    // Searched from the back, so the closing line is the one found even if the same words occur
    // earlier. A log without it was not finished, and no part of it is used.
    const size_t stop = log.rfind(end);
    if (stop == std::u16string::npos || stop < begin) {
        return std::nullopt;
    }
    std::u16string body = log.substr(begin, stop - begin);
    // A later unit of a file repeats the file's opening lines. Everything up to and including the
    // total line is cut, so the joined log shows them once, from the file's first unit. If that
    // line is not found, the body stays as it is.
    if (!firstOfFile) {
        const std::u16string total = runlog::Utf8ToUtf16("Total number of emails in pst file: [");
        if (size_t at = body.find(total); at != std::u16string::npos && (at = body.find(crlf, at)) != std::u16string::npos) {
            body.erase(0, at + crlf.size());
        }
    }
    if (!lastOfFile) {
        const std::u16string completed = runlog::Utf8ToUtf16(" File Processing completed.\r\n ");
        if (body.ends_with(completed)) {
            // Looks for the line break before the completion line, to cut that whole line and not
            // just its fixed ending. With "a\r\nx" before the ending, the search starts at offset
            // 4, finds the break at 1 and erases from 3, which leaves "a\r\n". With no earlier
            // break the completion line is all there is, and the body becomes empty.
            const size_t lineStart = body.rfind(crlf, body.size() - completed.size());
            body.erase(lineStart == std::u16string::npos ? 0 : lineStart + crlf.size());
        }
    }
    return body;
}

} // namespace

const char* ReportCommand::Help() {
    return R"(Usage: tarnwick report PLAN [--json] [--log DIR]

Sums up a planned run (tarnwick plan, tarnwick run-unit): the items listed, saved, filtered,
skipped, unreadable, failed and saved damaged, per file and folder and in all, from the
summaries of the units that ran to their end; and every unit that is missing (never ran),
incomplete (started but did not run to its end, or its files changed since), or failed (ran
to its end with errors). Writes the run log of the whole archive, files in the plan's order,
into DIR (default: the plan's folder, tarnwick-plan), with the units' log lines as a single
conversion would have written them.

Options:
  --json       print the summary as JSON, in the form of convert --json, with "units" (the
               state of each) and "missing", "incomplete" and "failed" (their indexes)
  --log DIR    where the archive's run log goes
  -h, --help   show this help

Exit status: 0 when every unit completed without errors; 1 when a unit is missing,
incomplete or failed, or a searched file was not a PST file; 2 bad usage or no plan.
)";
}

int ReportCommand::Run(std::span<const std::string> args, Console& console) {
    // Words after "--" are operands, so a plan that is itself named "--json" does not switch the
    // output to JSON.
    const auto end = std::ranges::find(args, std::string("--"));
    if (std::ranges::find(args.begin(), end, std::string("--json")) == end) {
        return Report(args, console);
    }
    // A script that asked for JSON reads stdout; a refused report says why there too.
    std::ostringstream said;
    // Stdout passes straight through while stderr is collected, so what was said can be used
    // twice. It reaches the real stderr once Report has returned.
    Console teed{console.out, said, console.errIsTerminal};
    const int code = Report(args, teed);
    console.err << said.str();
    // Only a refusal needs this. With any other status Report has already printed its JSON, or the
    // help text, and a second document would spoil stdout for the script.
    if (code == kExitUsage) {
        std::string text;
        std::istringstream lines(said.str());
        for (std::string line; std::getline(lines, line);) {
            // Drops blank lines and the hint to try --help, and joins the rest with line breaks. A
            // call with no operand gives the error "tarnwick report: give one plan".
            if (!line.empty() && !line.starts_with("Try 'tarnwick")) {
                text.append(text.empty() ? "" : "\n").append(line);
            }
        }
        ordered_json doc;
        doc["error"] = text;
        doc["exit_code"] = code;
        console.out << JsonText(doc) << "\n";
    }
    return code;
}

// Runs in a fixed order: options, plan, unit states, totals, log, output. The log is written
// before anything is printed because its path is part of the summary, and every refusal comes
// before the log is created.
int ReportCommand::Report(std::span<const std::string> args, Console& console) {
    auto usage = [&](const std::string& what) {
        console.err << "tarnwick report: " << what << "\nTry 'tarnwick report --help'.\n";
        return kExitUsage;
    };
    std::vector<std::string> operands;
    bool asJson = false;
    std::optional<std::string> logFolder;
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        if (!reader.IsOption(word)) {
            operands.push_back(word);
        } else if (word == "-h" || word == "--help") {
            console.out << Help();
            return kExitOk;
        } else if (word == "--json") {
            asJson = true;
        } else if (reader.Is(word, "--log")) {
            // An empty value, as in "--log=", is refused too; it would otherwise count as a folder
            // given and have no name.
            if (!(logFolder = reader.Value(word, "--log")) || logFolder->empty()) {
                return usage("--log needs a folder");
            }
        } else {
            return usage("unknown option " + word);
        }
    }
    if (operands.size() != 1) {
        return usage("give one plan");
    }
    const std::optional<LoadedPlan> loaded = LoadPlan(operands[0], console.err);
    if (!loaded) {
        return kExitUsage;
    }
    const fs::path& planFile = loaded->file;
    const Plan& plan = loaded->plan;
    // The units' folders are read only through the plan's own folder of them; no folder there
    // yet is no unit run, and a link in its place is refused.
    std::optional<Dir> planFolder;
    // Only a name that is absent leaves the folder unset, and all units then read as missing. A
    // name that exists but cannot be opened as a folder ends the report, since calling its units
    // missing would be wrong.
    struct stat st{};
    if (::fstatat(loaded->folder.fd(), kPlanFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        auto opened =
            loaded->folder.Sub(kPlanFolderName, false, (planFile.parent_path() / kPlanFolderName).string());
        if (!opened) {
            console.err << "tarnwick: " << opened.error() << "\n";
            return kExitUsage;
        }
        planFolder = std::move(*opened);
    }

    // Entry i describes plan.units[i]; the loops below index both lists with the same number.
    std::vector<UnitState> units;
    for (size_t i = 0; i < plan.units.size(); ++i) {
        units.push_back(ReadUnit(planFile, plan, loaded->folder, planFolder ? &*planFolder : nullptr, i));
    }

    // Per file, in plan order: the units' folders in unit order, which is the walk's order.
    engine::RunSummary merged;
    merged.output = plan.output;
    merged.rejected = plan.rejected;
    for (size_t f = 0; f < plan.files.size(); ++f) {
        engine::FileSummary file;
        file.file = plan.files[f].file;
        file.outputDirectory = plan.files[f].outputDirectory + "/";
        // Set whether or not a unit of the file has run: the file is in the plan, and its
        // completed flag tells the rest.
        file.opened = true;
        file.completed = true;
        for (size_t i = 0; i < plan.units.size(); ++i) {
            if (plan.units[i].file != f) {
                continue;
            }
            // One unit without a summary is enough to mark the file as not completed, yet the
            // file's other units are still added. Its totals then cover only the units that ran to
            // their end.
            if (!units[i].summary) {
                file.completed = false;
                continue;
            }
            engine::AddPart(file, *units[i].summary);
        }
        merged.files.push_back(std::move(file));
    }

    // The archive's run log.
    runlog::RunLog log;
    runlog::Placement placement;
    placement.programFolder = logFolder ? fs::absolute(*logFolder) : planFile.parent_path() / kPlanFolderName;
    std::error_code ec;
    // With no --log and no folder yet, the folder is made through the plan's open folder instead
    // of by path. So a report on a plan of which no unit has run still leaves a tarnwick-plan
    // folder, with the log in it.
    if (logFolder || planFolder) {
        fs::create_directories(placement.programFolder, ec);
    } else if (auto made = loaded->folder.Sub(kPlanFolderName, true, placement.programFolder.string())) {
        planFolder = std::move(*made);
    }
    auto created = log.CreateLog(placement);
    // The log is an extra: when it cannot be created the report says so and goes on. Its path
    // stays empty, no "Log:" line is printed, and the exit status does not change.
    if (!created) {
        console.err << "tarnwick: " << runlog::kCannotCreateText << ": " << created.error() << "\n";
    } else {
        for (const PlanFile& f : plan.files) {
            log.AppendLine(f.file);
        }
        log.AppendLine("Total number of files: [" + std::to_string(plan.files.size()) + "]");
        // UnitBody drops each unit's own start line, so this is the only one in the joined log. It
        // carries the time the plan was made, not the time of the report.
        log.WriteText("Conversion process start for pst file at: " +
                      plan.made.Format(filter::kDayAndTimePattern) + "\r\n");
        for (size_t i = 0; i < units.size(); ++i) {
            const PlanUnit& u = plan.units[i];
            // A unit opens or closes its file when its neighbour belongs to another one. For units
            // of files 0, 0, 1 the first opens file 0, the second closes it, and the third does
            // both for file 1. This needs the units of a file to stand side by side in the plan.
            const bool first = i == 0 || plan.units[i - 1].file != u.file;
            const bool last = i + 1 == units.size() || plan.units[i + 1].file != u.file;
            std::optional<std::u16string> body;
            // Whatever is lacking here, be it summary, log name, folder or markers in the log,
            // leaves the body empty and leads to the note below, so each unit leaves a trace in
            // the log.
            if (units[i].summary && !units[i].log.empty() && planFolder) {
                if (auto unitFolder =
                        planFolder->Sub(UnitFolder(planFile, i).filename().string(), false, "")) {
                    body = UnitBody(*unitFolder, units[i].log, first, last);
                }
            }
            if (body) {
                log.WriteLogText(*body);
            } else {
                // Not in a single run's log, which has no units: without it the gap is silent.
                log.WriteText("Unit " + std::to_string(i) + " of the plan (" + plan.files[u.file].file + ") is " +
                              units[i].state + ": " + units[i].why + "; its folders are not in this log.\r\n");
            }
        }
        log.WriteText("Conversion of pst files completed.\r\n");
        // A log that could not be finished is still named in the summary, because what was written
        // of it is there to read.
        if (!log.CloseLog()) {
            console.err << "tarnwick: the run log " << created->string() << " could not be written whole\n";
        }
        merged.log = created->string();
    }

    // Looking up a state that no unit has creates an empty list, so "missing", "incomplete" and
    // "failed" appear in the JSON as [] and not as absent keys.
    std::map<std::string, std::vector<size_t>> byState;
    for (size_t i = 0; i < units.size(); ++i) {
        byState[units[i].state].push_back(i);
    }
    // A rejected file alone makes the status kExitItemErrors, even when every unit completed.
    const bool clean = byState["completed"].size() == units.size() && plan.rejected.empty();
    const int code = clean ? kExitOk : kExitItemErrors;
    // Must be set before the summary is turned into JSON below, or the document would carry the
    // wrong status.
    merged.exitCode = code;
    // Keys keep the order in which they are added: the plan first, then the summary's own keys,
    // then the units and the lists of states.
    ordered_json doc;
    doc["plan"] = planFile.string();
    const ordered_json summary = merged;
    for (const auto& [key, value] : summary.items()) {
        doc[key] = value;
    }
    doc["units"] = ordered_json::array();
    for (size_t i = 0; i < units.size(); ++i) {
        const PlanUnit& u = plan.units[i];
        doc["units"].push_back({{"index", i},
                                {"file", plan.files[u.file].file},
                                {"first_folder", u.firstFolder},
                                {"end_folder", u.endFolder ? ordered_json(*u.endFolder) : ordered_json(nullptr)},
                                {"state", units[i].state},
                                {"exit_code", units[i].exitCode < 0 ? ordered_json(nullptr) : ordered_json(units[i].exitCode)},
                                {"why", units[i].why.empty() ? ordered_json(nullptr) : ordered_json(units[i].why)}});
    }
    for (const char* state : {"missing", "incomplete", "failed"}) {
        doc[state] = byState[state];
    }

    // Comes after the log is written, so --json changes only what is printed, not what is left on
    // disk.
    if (asJson) {
        console.out << JsonText(doc) << "\n";
        return code;
    }
    using engine::FolderSummary;
    const uint64_t foldersUnreadable = merged.FoldersUnreadable();
    console.out << "Saved " << merged.Total(&FolderSummary::saved) << " of " << merged.Total(&FolderSummary::items)
                << " items from " << plan.files.size() << (plan.files.size() == 1 ? " file" : " files") << " into "
                << plan.output << " (" << byState["completed"].size() << " of " << units.size()
                << " units completed)\n";
    console.out << "  filtered out by date: " << merged.Total(&FolderSummary::filtered)
                << ", skipped: " << merged.Total(&FolderSummary::skipped)
                << ", could not be read: " << merged.Total(&FolderSummary::unreadable)
                << ", could not be saved: " << merged.Total(&FolderSummary::failed) << "\n";
    if (merged.Total(&FolderSummary::damaged) > 0 || foldersUnreadable > 0) {
        console.out << "  damage: folders unreadable: " << foldersUnreadable
                    << ", items saved damaged: " << merged.Total(&FolderSummary::damaged) << " (the log lists them)\n";
    }
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].state != "completed") {
            const PlanUnit& u = plan.units[i];
            console.out << "  unit " << i << " (" << plan.files[u.file].file;
            // Left out for a unit that covers its whole file. The end is exclusive, so one folder
            // less is shown: first 10 and end 20 print as "folders 10 to 19".
            if (u.firstFolder != 0 || u.endFolder) {
                console.out << ", folders " << u.firstFolder << " to "
                            << (u.endFolder ? std::to_string(*u.endFolder - 1) : std::string("the last"));
            }
            console.out << "): " << units[i].state << ", " << units[i].why << "\n";
        }
    }
    for (const std::string& r : plan.rejected) {
        console.out << "  not a PST file, passed over: " << r << "\n";
    }
    if (!merged.log.empty()) {
        console.out << "Log: " << merged.log << "\n";
    }
    return code;
}

} // namespace cli
