#pragma once
// Checks of what the command line names before anything is done with it, shared by the verbs that
// convert (convert, plan), so both refuse the same inputs with the same words. A file must exist,
// be a regular file, and hold an Outlook data file by its content (the extension is not looked
// at, so an .ost or a renamed file is taken and a .pst holding something else is not).
#include "filter/date_range_set.h"
#include "filter/local_date_time.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Why a verb refuses to start (exit 2), as it is said on stderr.
struct Refusal {
    enum class Said {
        Usage, // "tarnwick VERB: LINE", then the pointer to VERB's --help
        Verb,  // "tarnwick VERB: LINE"
        Plain, // "tarnwick: LINE", one per line
    };
    Said said = Said::Usage;
    std::vector<std::string> lines;
};

[[nodiscard]] inline Refusal UsageRefusal(std::string what) {
    return {Refusal::Said::Usage, {std::move(what)}};
}

// Says `refusal` on `err` for the verb `verb`; gives the exit code of a refused run.
int Refuse(const Refusal& refusal, std::string_view verb, std::ostream& err);

// Empty when the file can be read as a PST or OST file; otherwise one line saying what is wrong,
// e.g. "no such file", "not a PST or OST file", "cannot be read: permission denied".
[[nodiscard]] std::optional<std::string> CheckPstFile(const std::filesystem::path& file);

// The value of --codepage as a code page, or one line saying why it is none.
[[nodiscard]] std::expected<uint32_t, std::string> CodePageOption(const std::optional<std::string>& value);

// The date filter of --period PERIOD (a number or a name) or of the --range FROM..TO given, as the
// options page builds it for the moment `now`; empty when neither is given.
[[nodiscard]] std::expected<filter::DateRangeSet, Refusal>
DateFilter(const std::optional<std::string>& period, std::span<const std::string> ranges,
           const filter::LocalDateTime& now);

// What a run is to read and where it writes, as its command line names them.
struct InputNames {
    std::vector<std::string> files;         // named on the command line
    std::vector<std::string> searchFolders; // --search
    std::string output;                     // -o
};

// The files of a run: the named ones first, then those a search finds; absolute, each once.
struct InputFiles {
    std::vector<std::string> files;
    std::vector<std::string> rejected; // found by a search but not PST files: passed over
    std::set<std::string> listed;      // every path taken or passed over so far
};

// That an output folder and something to read are named at all.
[[nodiscard]] std::optional<Refusal> RequireInputs(const InputNames& names);

// The named files, each a PST file, the search folders, each a folder, and the output folder and
// `logFolder` (when given), each a folder or nothing yet; every fault is said, and any one refuses
// the run before it starts.
[[nodiscard]] std::expected<InputFiles, Refusal> CheckInputs(const InputNames& names,
                                                             const std::optional<std::string>& logFolder = {});

// Adds the PST files found in `folders` and below to `inputs`; a found file that is not a PST file
// is said on `err` and passed over. The search ends early when `keepGoing` gives false.
void SearchInputs(InputFiles& inputs, std::span<const std::string> folders, std::ostream& err,
                  const std::function<bool()>& keepGoing = {});

} // namespace cli
