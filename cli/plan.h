#pragma once
// The plan of a run over many files (tarnwick plan, run-unit, report): the files, the units of
// work they are cut into, and the options every unit runs with, kept as JSON in the output folder
// so that any number of machines sharing that folder can run the units, in any order, each by
// its index alone (a Slurm array task id, a Kubernetes completion index).
//
// Beside the plan, in the plan's folder, each unit keeps its state: its run logs (one per
// attempt), the JSON summary of its last attempt, and once it ran to its end a small record of
// its counts and of the files it made, after which it is not run again.
#include "filter/local_date_time.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kPlanFileName = "tarnwick-plan.json";
inline constexpr const char* kPlanFolderName = "tarnwick-plan";
inline constexpr uint64_t kDefaultSplitOver = uint64_t(4) << 30;

struct PlanFile {
    std::string file;            // absolute path
    uint64_t size = 0;           // bytes, when the plan was made
    std::string outputDirectory; // claimed when the plan was made; no separator at the end
    size_t folders = 0;          // folders the walk found; 0 when the file was not walked
};

struct PlanUnit {
    size_t file = 0; // into Plan::files
    // Folder walk positions [firstFolder, endFolder); the whole file when not split.
    size_t firstFolder = 0;
    std::optional<size_t> endFolder;
    uint64_t items = 0; // items of its folders when the file was walked; 0 otherwise
};

struct Plan {
    std::string output;                 // absolute, no separator at the end
    filter::LocalDateTime made;         // the clock of every unit, so a period means the same to all
    std::vector<std::string> options;   // convert options every unit runs with (--period, --range, ...)
    uint64_t splitOver = kDefaultSplitOver;
    std::vector<PlanFile> files;
    std::vector<PlanUnit> units;
    std::vector<std::string> rejected; // found by a search but not PST files
};

// Where a unit keeps its state.
[[nodiscard]] std::filesystem::path UnitFolder(const std::filesystem::path& planFile, size_t unit);
inline constexpr const char* kUnitSummaryName = "summary.json";
inline constexpr const char* kUnitRecordName = "done.json";
inline constexpr const char* kUnitStartedName = "started";

// JSON text as JsonText wrote it, the bytes of names that are not UTF-8 restored; nullopt when
// it is not JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> ParseJsonText(const std::string& text);
// A JSON file as JsonText wrote it, the bytes of names that are not UTF-8 restored.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> ReadJsonFile(const std::filesystem::path& path);

[[nodiscard]] std::string PlanJsonText(const Plan& plan);
[[nodiscard]] std::expected<Plan, std::string> ReadPlan(const std::filesystem::path& planFile);

// A plan named on the command line, and the absolute path of its file.
struct LoadedPlan {
    std::filesystem::path file;
    Plan plan;
};
// Nullopt when `operand` names no readable plan; why is written to `err`.
[[nodiscard]] std::optional<LoadedPlan> LoadPlan(const std::string& operand, std::ostream& err);

// Writes `text` to `path` whole or not at all: into a new file beside it, synced, then renamed
// over it, so that a reader on another machine never sees half of it.
[[nodiscard]] std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path,
                                                                   const std::string& text);

// "4G", "500M", "64k", "1000": bytes, the suffixes in powers of 1024. Nullopt when not a size.
[[nodiscard]] std::optional<uint64_t> ParseSize(std::string_view text);

// Cuts `weights` (in walk order) into at most `parts` stretches of nearly equal sums, each at
// least one long; gives where each stretch begins (the first at 0).
[[nodiscard]] std::vector<size_t> SplitPoints(const std::vector<uint64_t>& weights, size_t parts);

// The files a unit made and a digest of their list (paths below the output folder and sizes,
// sorted), to tell later whether the unit's output is still what it was.
struct OutputList {
    size_t files = 0;
    uint64_t bytes = 0;
    std::string digest; // sha256 hex
};
[[nodiscard]] OutputList ListOutputs(const std::string& output, const std::vector<std::string>& directories);

} // namespace cli
