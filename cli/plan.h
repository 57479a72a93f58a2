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

#include "beneath/output_root.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

inline constexpr const char* kPlanFileName = "tarnwick-plan.json";
inline constexpr const char* kPlanFolderName = "tarnwick-plan";
inline constexpr uint64_t kDefaultSplitOver = uint64_t(4) << 30;

// A plan is read by every unit and every report, so its size and what it may ask for are bounded.
// Units: at most 100,000, the most completions a Kubernetes indexed job takes (and 25 times a
// default Slurm array); more would be cut too fine to be worth a job each. The plan file: 32 MiB,
// three times what 100,000 units of files with long paths take.
inline constexpr size_t kMaxUnits = 100'000;
inline constexpr uint64_t kMaxPlanBytes = uint64_t(32) << 20;
// A unit's small records (started, done.json), its JSON summary (a line per folder), its run
// logs (a line or two per item) and its list of item digests (a line per item).
inline constexpr uint64_t kMaxRecordBytes = uint64_t(1) << 20;
inline constexpr uint64_t kMaxSummaryBytes = uint64_t(64) << 20;
inline constexpr uint64_t kMaxLogBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxItemListBytes = uint64_t(256) << 20;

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
// "DEV:INODE:SIZE:MTIME_NS  path below the output folder" a line, one per item file the unit made
// (engine::ItemRecord, as a converted file's record lists its items): appended as each is made, so
// a unit killed and run again knows its own files; written whole, sorted, once the unit ran to
// its end. (The name is the one earlier lists had; their lines of digests are passed over.)
inline constexpr const char* kUnitItemsName = "items.sha256";

// The options a plan may hand its units: those plan itself takes and passes on, always in the
// "--name=value" form plan writes. Anything else (-o, --log, --json, ...) is not a plan's to give.
[[nodiscard]] bool IsPlanOption(const std::string& option);

// A folder held open, so that what is read and made in it is found by name in it, never by a path
// walked again, and a symbolic link put in place of a name is refused, not followed.
class Dir {
public:
    Dir() = default;
    explicit Dir(int fd) : fd_(fd) {}
    [[nodiscard]] int fd() const { return fd_.get(); }

    // The folder `path` as the caller named it (symbolic links in it followed: it is the caller's).
    [[nodiscard]] static std::expected<Dir, std::string> Open(const std::filesystem::path& path);
    // The folder `name` (one name, no separator) in this one, made first when `make`; a link or
    // anything else that is not a folder is refused. `shown` names it in what is said.
    [[nodiscard]] std::expected<Dir, std::string> Sub(const std::string& name, bool make,
                                                      const std::string& shown) const;
    // The folder `relative` (names separated by '/') below this one, each name opened in turn:
    // refused when a name is empty, "." or "..", a link, or not a folder.
    [[nodiscard]] std::expected<Dir, std::string> Below(std::string_view relative,
                                                        const std::string& shown) const;

private:
    beneath::Fd fd_;
};

// The regular file `name` in `dir`, whole: a link, a device, a FIFO or a file of more than `cap`
// bytes is refused (and never waited on). `shown` names it in what is said.
[[nodiscard]] std::expected<std::string, std::string> ReadBoundedFile(const Dir& dir, const std::string& name,
                                                                      uint64_t cap, const std::string& shown);
// Whether the file `name` in `dir` is this user's own: records that another user could have
// written are not taken as this user's runs.
[[nodiscard]] bool OwnedByMe(const Dir& dir, const std::string& name);

// JSON text as JsonText wrote it, the bytes of names that are not UTF-8 restored; nullopt when
// it is not JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> ParseJsonText(const std::string& text);
// A JSON file as JsonText wrote it, the bytes of names that are not UTF-8 restored; read as
// ReadBoundedFile reads.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string>
ReadJsonFile(const Dir& dir, const std::string& name, uint64_t cap, const std::string& shown);

[[nodiscard]] std::string PlanJsonText(const Plan& plan);
// The plan in `planFile`, refused unless it is whole and sound: its files each cut into units that
// cover each folder once, no more units than kMaxUnits, only plan options, each file's output
// folder one name in the plan's output folder.
[[nodiscard]] std::expected<Plan, std::string> ReadPlan(const std::filesystem::path& planFile);

// A plan named on the command line, the absolute path of its file, and its folder held open.
struct LoadedPlan {
    std::filesystem::path file;
    Plan plan;
    Dir folder; // the plan's output folder, which holds the plan file
};
// Nullopt when `operand` names no readable plan, or a plan whose output folder is not the folder
// holding it; why is written to `err`.
[[nodiscard]] std::optional<LoadedPlan> LoadPlan(const std::string& operand, std::ostream& err);

// Writes `text` to `name` in `dir` whole or not at all: into a new file beside it (a name no
// other writer has, made for this write alone), synced, then renamed over it, so that a reader on
// another machine never sees half of it. A link at either name is replaced, never followed.
[[nodiscard]] std::expected<void, std::string> WriteFileAtomically(const Dir& dir, const std::string& name,
                                                                   const std::string& text,
                                                                   const std::string& shown);
// The same for `path`, in its folder opened as the caller named it.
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
// `directories` are absolute, each below `output` (held open as `root`); one that is not, or that
// is reached through a link, refuses the list.
[[nodiscard]] std::expected<OutputList, std::string> ListOutputs(const Dir& root, const std::string& output,
                                                                 const std::vector<std::string>& directories);

} // namespace cli
