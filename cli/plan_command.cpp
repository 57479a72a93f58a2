/*
 * Turns a list of mail store files into a stored plan that separate runs can carry out unit by
 * unit. Run reads the options, checks the inputs, claims the output folder, then handles the files
 * one at a time: each gets its own output folder and one or more units. A file above the size
 * limit is opened through WalkStore, whose item counts per folder decide where it is cut. The plan
 * file is written after the last file is handled, so the folder claim has to come first and the
 * plan file last.
 */
#include "cli/plan_command.h"

#include "beneath/output_root.h"

#include "cli/input_check.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "engine/dir_names.h"
#include "mailstore/pst_session.h"

#include <filesystem>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

namespace {

// The folders of a store in the order a conversion walks them (the top, then depth first), each
// with the count of its items; empty when the store cannot be opened.
class FolderWalk {
public:
    // The index of an entry is the folder's walk position, the same numbering that firstFolder and
    // endFolder of a unit use, so an entry added, dropped or reordered here would shift what the
    // units convert.
    std::vector<uint64_t> items;

    // Each folder is counted once: the top by its own call, the others by their parent just before
    // it descends into them. A top folder holding A (with a child A1) and B therefore gives top,
    // A, A1, B at positions 0 to 3. A null top leaves the list empty.
    void Walk(mailstore::Folder* folder, bool top, size_t depth) {
        if (folder == nullptr) {
            return;
        }
        if (top) {
            items.push_back(Count(folder));
        }
        auto subfolders = mailstore::Call(folder, &mailstore::Folder::Subfolders);
        const int32_t n = mailstore::Call(subfolders.get(), &mailstore::FolderCollection::Count);
        // The collection is indexed from 1. A subfolder that cannot be fetched is skipped and
        // takes no position.
        for (int32_t k = 1; k <= n; ++k) {
            auto sub = mailstore::Call(subfolders.get(), &mailstore::FolderCollection::FolderAt, k);
            if (!sub) {
                continue;
            }
            items.push_back(Count(sub.get()));
            if (depth < kMaxDepth) { // as the conversion's walk stops
                Walk(sub.get(), false, depth + 1);
            }
        }
    }

private:
    // The top is walked at depth 0. Children of a folder walked at depth 1000 still get their
    // entries, but are not descended into.
    static constexpr size_t kMaxDepth = 1000;
    static uint64_t Count(mailstore::Folder* folder) {
        auto items = mailstore::Call(folder, &mailstore::Folder::Items);
        const int32_t count = mailstore::Call(items.get(), &mailstore::ItemCollection::Count);
        // A negative count becomes 0; cast straight to uint64_t it would turn into a huge weight
        // and spoil the sums the cuts are made from.
        return count > 0 ? uint64_t(count) : 0;
    }
};

std::vector<uint64_t> WalkStore(const std::string& file, bool recover) {
    mailstore::PstSessionOptions options;
    options.workers = 0;
    // The store is opened with the same recover choice the units get, since the positions counted
    // here have to match the folders a unit walks later.
    options.recover = recover;
    auto session = mailstore::CreatePstSessionWith(std::move(options));
    auto store = mailstore::Call(session.get(), &mailstore::Session::OpenPstStore, fs::path(file));
    auto root = mailstore::Call(store.get(), &mailstore::Store::RootFolder);
    FolderWalk walk;
    walk.Walk(root.get(), true, 0);
    return walk.items;
}

} // namespace

const char* PlanCommand::Help() {
    return R"(Usage: tarnwick plan -o DIR [options] FILE...
       tarnwick plan -o DIR --search FOLDER [options] [FILE...]

Plans the conversion of many files as units of work that any number of machines sharing DIR
can run at once, each by its number (tarnwick run-unit), and that one report sums up
(tarnwick report). The plan is written to DIR/tarnwick-plan.json; each file's output folder
is made now, named as a conversion names it (archive.pst, 0archive.pst, ...).

One unit converts one file; a file larger than --split-over is cut into units by its folders
(stretches of the folder tree in the order a conversion walks it, of nearly equal item
counts), which write into the same output folder.

Options:
  -o, --output DIR     where the plan and the output go; made when missing (required)
  --search FOLDER      also plan every PST file in FOLDER and below (as convert finds them)
  --split-over SIZE    cut files larger than SIZE (bytes, or with K, M, G, T) into units of
                       about that size; default 4G
  --period PERIOD, --range FROM..TO, --codepage CP, --recover
                       as for convert: every unit runs with them; a period counts back from
                       the moment the plan is made, whenever a unit runs
  -h, --help           show this help

Prints the count of units and the plan's path: "N units, M files: DIR/tarnwick-plan.json".
Exit status: 0 planned; 2 bad usage or input, or a plan is already in DIR.
)";
}

// An empty clock source falls back to the system clock; passing one in lets the caller fix the
// time the plan records.
PlanCommand::PlanCommand(filter::NowSource now) : now_(std::move(now)) {
    if (!now_) {
        now_ = filter::SystemNow();
    }
}

int PlanCommand::Run(std::span<const std::string> args, Console& console) {
    auto usage = [&](std::string what) { return Refuse(UsageRefusal(std::move(what)), kName, console.err); };
    InputNames names;
    std::optional<std::string> period;
    std::vector<std::string> ranges;
    Plan plan;
    bool recover = false;
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        std::optional<std::string> v;
        if (!reader.IsOption(word)) {
            names.files.push_back(word);
        } else if (word == "-h" || word == "--help") {
            console.out << Help();
            return kExitOk;
        } else if (reader.Is(word, "-o") || reader.Is(word, "--output")) {
            if (!(v = reader.Value(word, word.starts_with("--") ? "--output" : "-o"))) {
                return usage(word + " needs a folder");
            }
            names.output = *v;
        } else if (reader.Is(word, "--search")) {
            if (!(v = reader.Value(word, "--search"))) {
                return usage("--search needs a folder");
            }
            names.searchFolders.push_back(*v);
        } else if (reader.Is(word, "--split-over")) {
            std::optional<uint64_t> size;
            if (!(v = reader.Value(word, "--split-over")) || !(size = ParseSize(*v))) {
                return usage("--split-over needs a size (bytes, or with K, M, G, T)");
            }
            plan.splitOver = *size;
        } else if (word == "--recover") {
            recover = true;
            plan.options.push_back(word);
        } else if (reader.Is(word, "--period") || reader.Is(word, "--range") || reader.Is(word, "--codepage")) {
            // Cuts the value off "--period=X" so that the name compares equal below; a word
            // without '=' stays whole, because find gives npos.
            const std::string name = word.substr(0, word.find('='));
            if (!(v = reader.Value(word, name))) {
                return usage(name + " needs a value");
            }
            // The code page is only checked here, so that a bad one fails now and not in every
            // unit; the parsed result is dropped and the text goes into the plan.
            if (name == "--codepage") {
                if (auto cp = CodePageOption(v); !cp) {
                    return usage(cp.error());
                }
            } else if (name == "--period") {
                period = *v;
            } else {
                ranges.push_back(*v);
            }
            // Stored as one "--name=value" word even when the value was given as a separate
            // argument, the form IsPlanOption expects.
            plan.options.push_back(name + "=" + *v);
        } else {
            return usage("unknown option " + word);
        }
    }
    if (auto missing = RequireInputs(names)) {
        return Refuse(*missing, kName, console.err);
    }
    // Every unit builds its date filter from these; one that would refuse them refuses the plan.
    if (auto filter = DateFilter(period, ranges, now_()); !filter) {
        return Refuse(filter.error(), kName, console.err);
    }
    auto inputs = CheckInputs(names);
    if (!inputs) {
        return Refuse(inputs.error(), kName, console.err);
    }
    SearchInputs(*inputs, names.searchFolders, console.err);
    const std::vector<std::string>& files = inputs->files;
    plan.rejected = inputs->rejected;
    if (files.empty()) {
        console.err << "tarnwick: no PST files found\n";
        return kExitUsage;
    }

    // Made absolute because units may be started from another working folder. lexically_normal
    // keeps a closing separator ("/data/out/" stays so), which the loop strips; the size test
    // keeps a bare "/" from becoming empty.
    plan.output = fs::absolute(names.output).lexically_normal().string();
    while (plan.output.size() > 1 && plan.output.back() == '/') {
        plan.output.pop_back();
    }
    // Looked up below with symlink_status, so even a dangling link under this name counts as a
    // plan already there.
    const fs::path planFile = fs::path(plan.output) / kPlanFileName;
    std::error_code ec;
    fs::create_directories(plan.output, ec);
    // The plan's folder is made before any output folder and is the claim on DIR: a second plan
    // into the same DIR would hand out the same names again.
    if (fs::exists(fs::symlink_status(planFile, ec)) ||
        !fs::create_directory(fs::path(plan.output) / kPlanFolderName, ec)) {
        // create_directory returns true only for the call that really made the folder, so of two
        // plans started at once on the same DIR just one gets past this point.
        console.err << "tarnwick: " << plan.output << ": holds a plan already (" << kPlanFolderName
                    << "); run its units, or plan into another folder\n";
        return kExitUsage;
    }
    // This is the time the units count a period back from; the earlier reading served only to test
    // the filter options.
    plan.made = now_();

    for (const std::string& file : files) {
        PlanFile f;
        f.file = file;
        f.size = fs::file_size(file, ec);
        // Files with the same name from different folders each get their own directory, as the
        // claim picks a numbered name when the plain one is taken.
        const auto claimed = engine::ClaimNumberedDirectory(plan.output + "/", fs::path(file).filename().string());
        if (!claimed) {
            console.err << "tarnwick: " << beneath::CannotCreateText(claimed.error().path, claimed.error().error)
                        << "\n";
            return kExitUsage;
        }
        f.outputDirectory = *claimed;
        // Taken before the file is appended at the end of the loop, so it is the index the file
        // will have.
        const size_t fileIndex = plan.files.size();
        // Size divided by the limit, rounded up: with a 4G limit, 4G gives 1 part, one byte more
        // gives 2, and 10G gives 3. The cap lies well above kMaxUnits, so it does not hide a plan
        // that is too large from the check below.
        const size_t parts = size_t(std::min<uint64_t>((f.size + plan.splitOver - 1) / plan.splitOver, 1u << 20));
        std::vector<uint64_t> items;
        if (parts > 1) {
            items = WalkStore(file, recover);
            f.folders = items.size();
        }
        const std::vector<size_t> starts = SplitPoints(items, parts);
        // One unit takes the whole file when it is small enough, when its store gave no folders,
        // or when it has too few folders to cut. The sum is 0 for a file that was not walked.
        if (starts.size() <= 1) {
            uint64_t all = 0;
            for (const uint64_t n : items) {
                all += n;
            }
            plan.units.push_back({.file = fileIndex, .firstFolder = 0, .endFolder = std::nullopt, .items = all});
        } else {
            for (size_t k = 0; k < starts.size(); ++k) {
                // Each stretch ends where the next begins, so none overlap and no folder is left
                // out. Starts 0, 3, 7 over 9 folders give [0,3), [3,7) and [7,9); the last is
                // stored without an end, so it runs to the end of the walk.
                const size_t end = k + 1 < starts.size() ? starts[k + 1] : items.size();
                uint64_t sum = 0;
                for (size_t j = starts[k]; j < end; ++j) {
                    sum += items[j];
                }
                plan.units.push_back({.file = fileIndex,
                                      .firstFolder = starts[k],
                                      .endFolder = k + 1 < starts.size() ? std::optional<size_t>(end) : std::nullopt,
                                      .items = sum});
            }
        }
        plan.files.push_back(std::move(f));
        // Checked after each file, so an oversized plan stops before the remaining files are
        // claimed and walked.
        if (plan.units.size() > kMaxUnits) {
            console.err << "tarnwick: the plan would have more than " << kMaxUnits
                        << " units, more than a run-unit or report takes; plan with a larger --split-over\n";
            return kExitUsage;
        }
    }
    // The atomic write means a unit on another machine finds either no plan or the complete one,
    // with the output folders it names already made.
    if (auto written = WriteFileAtomically(planFile, PlanJsonText(plan)); !written) {
        console.err << "tarnwick: the plan could not be written: " << written.error() << "\n";
        return kExitUsage;
    }
    console.out << plan.units.size() << (plan.units.size() == 1 ? " unit, " : " units, ") << plan.files.size()
                << (plan.files.size() == 1 ? " file: " : " files: ") << planFile.string() << "\n";
    return kExitOk;
}

} // namespace cli
