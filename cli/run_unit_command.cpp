/*
 * Runs one unit of a plan and leaves on disk what a report or a later attempt needs. Control goes
 * from the plan to the unit's folder, past an old record that may answer at once, to a start mark,
 * a list of item files, the conversion, and last a new record. The conversion gets the plan's
 * options and two callbacks, which check and extend the list while it works. The order of the
 * writes carries the meaning: the record goes first and comes back last, so a run that dies in
 * between shows as started but not done.
 */
#include "cli/run_unit_command.h"

#include "cli/convert_command.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "eml/mime.h"
#include "engine/resume_record.h"
#include "engine/run_summary.h"
#include "engine/unit_scope.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Takes the text only if all of it is one decimal number that fits. "12" gives 12, while "",
// "12x", "-1" and a number too large for size_t give nothing, so a mistyped index cannot pick
// another unit.
std::optional<size_t> Index(const std::string& text) {
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

// The buffer starts as zeros and its last byte is kept back from the call, so the text ends
// properly even when a long name fills the rest.
std::string Host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Always UTC, so times from machines in different zones can be compared. The text takes 20
// characters and its end mark, well within the buffer.
std::string UtcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace

const char* RunUnitCommand::Help() {
    return R"(Usage: tarnwick run-unit PLAN INDEX [--threads N] [--again]

Converts unit INDEX (from 0) of PLAN (a tarnwick-plan.json that tarnwick plan wrote), as
convert would convert its file or its part of the file, with the plan's options. Run it once
per unit, on any machine that sees the plan's folder: a Slurm array task
(INDEX=$SLURM_ARRAY_TASK_ID), a Kubernetes indexed job (INDEX=$JOB_COMPLETION_INDEX), or a loop.

A unit that ran to its end leaves a record (tarnwick-plan/unit-INDEX/done.json: its counts and
a digest of the list of files it made) and is not run again. A unit that was stopped or killed
is run again from its start, and an item whose file an earlier attempt made (its list of item
files, items.sha256, holds it as it is: the same file, size and modification time) is kept as
it is and not written again; any other file at an item's name is replaced. Each run writes the unit's log (log_*.txt) and
its JSON summary (summary.json) into tarnwick-plan/unit-INDEX.

The plan is checked before anything is made: its output folder must be the folder holding it,
its options those plan gives, its units must cover each file's folders once, and no folder of
it may be a link.

Options:
  --threads N   as for convert
  --again       run the unit even when it has a record, replacing it (after its files were
                removed, say); files it made before are still kept
  -h, --help    show this help

Exit status: as convert's; a unit with a record gives the exit status it recorded. 2 also
when PLAN is no plan or INDEX no unit of it.
)";
}

RunUnitCommand::RunUnitCommand(std::atomic<int>& running, const std::atomic<int>* stoppedBy)
    : running_(running), stoppedBy_(stoppedBy) {}

int RunUnitCommand::Run(std::span<const std::string> args, Console& console) {
    auto usage = [&](const std::string& what) {
        console.err << "tarnwick run-unit: " << what << "\nTry 'tarnwick run-unit --help'.\n";
        return kExitUsage;
    };
    std::vector<std::string> operands;
    std::optional<unsigned> threads;
    bool again = false;
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        if (!reader.IsOption(word)) {
            operands.push_back(word);
        } else if (word == "-h" || word == "--help") {
            console.out << Help();
            return kExitOk;
        } else if (word == "--again") {
            again = true;
        } else if (reader.Is(word, "--threads")) {
            const auto v = reader.Value(word, "--threads");
            if (!v) {
                return usage("--threads needs a number");
            }
            // Read as convert reads it, so the same numbers are taken and refused in the same words.
            const std::string option = "--threads=" + *v;
            // The option is rebuilt in its "=" form, so "--threads 4" and "--threads=4" are both
            // passed on as the single word "--threads=4".
            const auto read = ParseConvertSettings(std::span(&option, 1));
            if (!read) {
                return usage(read.error().lines.front());
            }
            threads = read->run.threads;
        } else {
            return usage("unknown option " + word);
        }
    }
    if (operands.size() != 2) {
        return usage("give a plan and the index of a unit");
    }
    const std::optional<LoadedPlan> loaded = LoadPlan(operands[0], console.err);
    if (!loaded) {
        return kExitUsage;
    }
    const fs::path& planFile = loaded->file;
    const Plan& plan = loaded->plan;
    const std::optional<size_t> index = Index(operands[1]);
    // Counted from 0, so with 5 units the last valid index is 4 and 5 is refused.
    if (!index || *index >= plan.units.size()) {
        console.err << "tarnwick: " << operands[1] << ": no unit of the plan (it has "
                    << plan.units.size() << ", from 0)\n";
        return kExitUsage;
    }
    const PlanUnit& unit = plan.units[*index];
    const PlanFile& file = plan.files[unit.file];
    const fs::path folder = UnitFolder(planFile, *index);
    // Every folder the unit writes into is opened name by name from the plan's own folder, so a
    // link put in the place of one is refused rather than followed.
    auto refused = [&](const std::string& why) {
        console.err << "tarnwick: " << why << "\n";
        return kExitUsage;
    };
    // Made if it is not there yet. Only the last part of the path is passed, since the folder lies
    // directly in the plan's own; the full path is for messages.
    auto fileFolder =
        loaded->folder.Sub(fs::path(file.outputDirectory).filename().string(), true, file.outputDirectory);
    if (!fileFolder) {
        return refused(fileFolder.error());
    }
    auto planFolder = loaded->folder.Sub(kPlanFolderName, true, folder.parent_path().string());
    if (!planFolder) {
        return refused(planFolder.error());
    }
    auto unitFolder = planFolder->Sub(folder.filename().string(), true, folder.string());
    if (!unitFolder) {
        return refused(unitFolder.error());
    }
    const Dir& dir = *unitFolder;
    // Records another user could have put here are no records of this user's runs.
    auto readRecord = [&](const char* name, uint64_t cap) -> std::optional<ordered_json> {
        if (!OwnedByMe(dir, name)) {
            return std::nullopt;
        }
        auto doc = ReadJsonFile(dir, name, cap, (folder / name).string());
        return doc && doc->is_object() ? std::optional<ordered_json>(std::move(*doc)) : std::nullopt;
    };

    // A unit that has run to its end answers with its recorded status, so a scheduler that repeats
    // the task sees the same result: a unit that ended with item errors gives that status again,
    // with no work done. A status outside 0 to 255 does not count as a record.
    if (!again) {
        const auto record = readRecord(kUnitRecordName, kMaxRecordBytes);
        if (record && (*record)["exit_code"].is_number_integer()) {
            const int64_t code = (*record)["exit_code"].get<int64_t>();
            if (code >= 0 && code <= 255) {
                console.out << "unit " << *index << ": ran to its end before; not run again\n";
                return int(code);
            }
        }
        // A record that cannot be read is no record: the unit runs again.
    }
    ::unlinkat(dir.fd(), kUnitRecordName, 0);

    // The mark that the unit was started, so a report tells a killed unit from one that never ran.
    int attempt = 1;
    // The old record has been removed by now, so if this run is killed the mark stands alone and a
    // report calls the unit incomplete, not completed.
    if (const auto started = readRecord(kUnitStartedName, kMaxRecordBytes);
        started && (*started)["attempt"].is_number_unsigned()) {
        // Capped before one is added, so a huge number in the mark cannot overflow the int. After
        // attempt 3 comes 4; with no readable mark the count starts at 1.
        attempt = int(std::min<uint64_t>((*started)["attempt"].get<uint64_t>(), 1'000'000)) + 1;
    }
    ordered_json mark = {{"unit", *index}, {"attempt", attempt}, {"host", Host()}, {"pid", ::getpid()},
                         {"started", UtcNow()}};
    if (auto written = WriteFileAtomically(dir, kUnitStartedName, JsonText(mark) + "\n",
                                           (folder / kUnitStartedName).string());
        !written) {
        return refused(written.error());
    }

    // The item files earlier attempts made, as their list says; a file at an item's name is the
    // unit's own only when the list holds it as it is now.
    engine::ItemRecord items;
    // What earlier attempts made. A list that is not this user's or cannot be read leaves this
    // empty, and then no file counts as made before.
    if (OwnedByMe(dir, kUnitItemsName)) {
        if (auto listed =
                ReadBoundedFile(dir, kUnitItemsName, kMaxItemListBytes, (folder / kUnitItemsName).string())) {
            items.Read(*listed);
        }
    }
    // The list is written anew (what it held, so a kill now loses nothing), and appended to as
    // files are made: by this user, through no link.
    const std::string listShown = (folder / kUnitItemsName).string();
    if (auto written = WriteFileAtomically(dir, kUnitItemsName, items.Text(), listShown); !written) {
        return refused(written.error());
    }
    // O_APPEND puts each new line after what the list already holds. O_NOFOLLOW makes the open
    // fail on a link, and O_NONBLOCK keeps it from waiting if a pipe has taken the name.
    const int journal =
        ::openat(dir.fd(), kUnitItemsName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Closes the list on each way out of the function, of which there are several below; a failed
    // open leaves -1, which is skipped.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } closeJournal{journal};
    struct stat st{};
    // Checks the opened file itself, not its name: it must be a regular file of this user with no
    // second name. Otherwise the lines appended below could end up in some other file.
    if (journal < 0 || ::fstat(journal, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
        return refused(listShown + ": changed under this run");
    }
    // Holds what is in place from this attempt, both files kept and files written. It starts
    // empty, unlike the list read above, so entries that no longer match any item drop out of the
    // final list.
    engine::ItemRecord made;
    const std::string root = plan.output + "/";
    // Paths are listed relative to the output folder: under "/data/out/", "/data/out/a/1.eml"
    // becomes "a/1.eml". The slash at the end of the root keeps "/data/out2" from matching. A path
    // with a line break is not listed, because it would split its entry in two.
    auto relative = [&](const std::string& path) -> std::optional<std::string> {
        if (!path.starts_with(root) || path.find('\n') != std::string::npos) {
            return std::nullopt;
        }
        return path.substr(root.size());
    };

    // The run: the plan's options for its units (in the form convert reads), its file, its output
    // folder, and the unit's own log folder.
    auto settings = ParseConvertSettings(plan.options);
    if (!settings) {
        return Refuse(settings.error(), "convert", console.err);
    }
    engine::RunOptions options = std::move(settings->run);
    options.files = {file.file};
    options.output = plan.output;
    options.logFolder = folder.string();
    // Threads are the one setting the caller may change; without the option the plan's own value
    // stands.
    if (threads) {
        options.threads = threads;
    }
    // A unit with no end folder runs to the file's last one, which the largest size_t stands for.
    engine::UnitScope scope{.outputDirectory = file.outputDirectory,
                            .firstFolder = unit.firstFolder,
                            .endFolder = unit.endFolder.value_or(SIZE_MAX),
                            .folderCount = file.folders,
                            .madeBefore = {},
                            .made = {}};
    // Says whether an item's file can be kept. It must be on the earlier list and still have the
    // identity noted there. A kept file goes into the new list too, or the next attempt would no
    // longer know it.
    scope.madeBefore = [&](const std::string& path) {
        const auto rel = relative(path);
        const std::string* listed = rel ? items.Find(*rel) : nullptr;
        if (listed == nullptr || engine::FileIdentity(path) != *listed) {
            return false;
        }
        made.Add(*rel, *listed);
        return true;
    };
    // Notes a file as soon as it is made, both in memory and in the list on disk, so a kill leaves
    // the finished items on record. If a line does not get written, a later attempt does not
    // recognise that file and makes it again.
    scope.made = [&](const std::string& path) {
        const auto rel = relative(path);
        const auto identity = engine::FileIdentity(path);
        if (rel && identity) {
            made.Add(*rel, *identity);
            (void)engine::ItemRecord::Append(journal, engine::ItemRecord::Line(*rel, *identity));
        }
    };
    // The callbacks hold references to the lists, the open file and the helper above, so these
    // must live until the conversion returns.
    options.unit = std::move(scope);
    // The conversion takes the plan's time as its present, so units that run hours or days apart
    // all work from the same moment.
    const filter::LocalDateTime made_ = plan.made;
    ConvertCommand convert(
        running_, {}, [made_] { return made_; }, stoppedBy_);
    const ConvertCommand::Outcome outcome = convert.RunWith(options, console);
    const int code = outcome.code;
    if (!outcome.summary) {
        // Refused before it ran (the file is gone, say); convert said why on stderr.
        return code;
    }
    const engine::RunSummary& summary = *outcome.summary;
    // Written for a stopped run as well. That alone does not make the unit count as done, since a
    // report looks for the record first.
    if (auto written = WriteFileAtomically(dir, kUnitSummaryName, JsonText(ordered_json(summary)) + "\n",
                                           (folder / kUnitSummaryName).string());
        !written) {
        return refused(written.error());
    }
    // Item errors still count as reaching the end, and such a unit gets its record. A stopped run
    // or any other status returns without one, so the next call runs the unit again and keeps the
    // files on its list.
    if (summary.stopped || (code != kExitOk && code != kExitItemErrors)) {
        console.out << "unit " << *index << ": stopped before its end; run it again to go on\n";
        return code;
    }

    // Gathered file by file and folder by folder in the summary's order. A report rebuilds the
    // list the same way and compares digests, so the two must stay alike.
    std::vector<std::string> directories;
    for (const engine::FileSummary& f : summary.files) {
        for (const engine::FolderSummary& d : f.folders) {
            directories.push_back(d.directory);
        }
    }
    const auto outputs = ListOutputs(loaded->folder, plan.output, directories);
    if (!outputs) {
        return refused(outputs.error());
    }
    // The list of the files it made, whole and in order now, and its digest in the record.
    const std::string list = made.Text();
    // Replaces the list that grew during the run. It comes before the record, which holds the
    // digest of exactly this text.
    if (auto written = WriteFileAtomically(dir, kUnitItemsName, list, (folder / kUnitItemsName).string());
        !written) {
        return refused(written.error());
    }
    // Turned into JSON first, so the record takes its log path and totals in the very form that
    // summary.json has.
    const ordered_json summaryJson = summary;
    ordered_json record = {
        {"unit", *index},
        {"exit_code", code},
        {"attempt", attempt},
        {"host", Host()},
        {"finished", UtcNow()},
        {"log", summaryJson["log"]},
        {"totals", summaryJson["totals"]},
        {"outputs", {{"files", outputs->files}, {"bytes", outputs->bytes}, {"sha256", outputs->digest}}},
        {"item_files", {{"files", made.Size()}, {"list", kUnitItemsName}, {"sha256", eml::sha256Hex(list)}}}};
    // The last write of the run. Once the record is there, the summary, the outputs' digest and
    // the item list are complete; if writing it fails, the unit counts as not done and can be run
    // again.
    if (auto written = WriteFileAtomically(dir, kUnitRecordName, JsonText(record) + "\n",
                                           (folder / kUnitRecordName).string());
        !written) {
        return refused(written.error());
    }
    console.out << "unit " << *index << ": saved " << summary.Total(&engine::FolderSummary::saved) << " of "
                << summary.Total(&engine::FolderSummary::items) << " items of " << file.file << "\n";
    return code;
}

} // namespace cli
