#include "cli/run_unit_command.h"

#include "cli/convert_command.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "engine/unit_scope.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::optional<size_t> Index(const std::string& text) {
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

std::string Host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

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
is run again from its start, and an item whose file is already there is kept as it is and not
written again. Each run writes the unit's log (log_*.txt) and its JSON summary (summary.json)
into tarnwick-plan/unit-INDEX.

Options:
  --threads N   as for convert
  --again       run the unit even when it has a record, replacing it (after its files were
                removed, say); files already there are still kept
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
    std::vector<std::string> extra;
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
            extra.push_back("--threads=" + *v);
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
    if (!index || *index >= plan.units.size()) {
        console.err << "tarnwick: " << operands[1] << ": no unit of the plan (it has "
                    << plan.units.size() << ", from 0)\n";
        return kExitUsage;
    }
    const PlanUnit& unit = plan.units[*index];
    const PlanFile& file = plan.files[unit.file];
    const fs::path folder = UnitFolder(planFile, *index);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        console.err << "tarnwick: " << folder.string() << ": cannot make the folder\n";
        return kExitUsage;
    }

    const fs::path recordFile = folder / kUnitRecordName;
    if (!again && fs::exists(recordFile, ec)) {
        const auto record = ReadJsonFile(recordFile);
        if (record && record->is_object() && record->contains("exit_code")) {
            console.out << "unit " << *index << ": ran to its end before; not run again\n";
            return (*record)["exit_code"].get<int>();
        }
        // A record that cannot be read is no record: the unit runs again.
    }
    fs::remove(recordFile, ec);

    // The mark that the unit was started, so a report tells a killed unit from one that never ran.
    int attempt = 1;
    if (const auto started = ReadJsonFile(folder / kUnitStartedName); started && started->is_object()) {
        attempt = started->value("attempt", 0) + 1;
    }
    ordered_json mark = {{"unit", *index}, {"attempt", attempt}, {"host", Host()}, {"pid", ::getpid()},
                         {"started", UtcNow()}};
    if (auto written = WriteFileAtomically(folder / kUnitStartedName, JsonText(mark) + "\n"); !written) {
        console.err << "tarnwick: " << written.error() << "\n";
        return kExitUsage;
    }

    std::vector<std::string> convertArgs{"-o", plan.output, "--log", folder.string(), "--json"};
    convertArgs.insert(convertArgs.end(), plan.options.begin(), plan.options.end());
    convertArgs.insert(convertArgs.end(), extra.begin(), extra.end());
    convertArgs.push_back("--");
    convertArgs.push_back(file.file);
    const engine::UnitScope scope{.outputDirectory = file.outputDirectory,
                                  .firstFolder = unit.firstFolder,
                                  .endFolder = unit.endFolder.value_or(SIZE_MAX),
                                  .folderCount = file.folders};
    const filter::LocalDateTime made = plan.made;
    ConvertCommand convert(running_, {}, [made] { return made; }, stoppedBy_);
    convert.SetUnit(&scope);
    std::ostringstream out;
    Console captured{out, console.err, console.errIsTerminal};
    const int code = convert.Run(convertArgs, captured);

    const std::optional<ordered_json> parsed = ParseJsonText(out.str());
    if (!parsed || !parsed->is_object() || !parsed->contains("files")) {
        // Refused before it ran (the file is gone, say); convert said why on stderr.
        return code;
    }
    const ordered_json& summary = *parsed;
    if (auto written = WriteFileAtomically(folder / kUnitSummaryName, out.str()); !written) {
        console.err << "tarnwick: " << written.error() << "\n";
        return kExitUsage;
    }
    if (summary.value("stopped", false) || (code != kExitOk && code != kExitItemErrors)) {
        console.out << "unit " << *index << ": stopped before its end; run it again to go on\n";
        return code;
    }

    std::vector<std::string> directories;
    for (const auto& f : summary["files"]) {
        for (const auto& dir : f["folders"]) {
            directories.push_back(dir.value("directory", std::string()));
        }
    }
    const OutputList outputs = ListOutputs(plan.output, directories);
    ordered_json record = {{"unit", *index},
                           {"exit_code", code},
                           {"attempt", attempt},
                           {"host", Host()},
                           {"finished", UtcNow()},
                           {"log", summary["log"]},
                           {"totals", summary["totals"]},
                           {"outputs", {{"files", outputs.files}, {"bytes", outputs.bytes}, {"sha256", outputs.digest}}}};
    if (auto written = WriteFileAtomically(recordFile, JsonText(record) + "\n"); !written) {
        console.err << "tarnwick: " << written.error() << "\n";
        return kExitUsage;
    }
    const auto& totals = summary["totals"];
    console.out << "unit " << *index << ": saved " << totals.value("saved", uint64_t(0)) << " of "
                << totals.value("items", uint64_t(0)) << " items of " << file.file << "\n";
    return code;
}

} // namespace cli
