/*
 * Turns the words of a command line into checked values: a code page, a date filter and a list of
 * input files. A check that fails gives back its reason instead of printing it, and Refuse puts a
 * Refusal on the error stream with the usage exit code. For the files, CheckInputs builds an
 * InputFiles from the named ones and SearchInputs then adds to the same object, so its set of
 * listed paths keeps a file from being taken twice. Named and found files go through the same
 * CheckPstFile, but a bad named file refuses the run while a bad found one is passed over.
 */
#include "cli/input_check.h"

#include "cli/console.h"

#include "engine/pst_search.h"
#include "pst/store.h"
#include "pst/text/codepage.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;
using filter::LocalDateTime;

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Takes the text as a number when all of it parses as one, otherwise as a period name in any
// letter case. "3" gives index 3, while "3x" stops at the x and is compared with the names.
std::optional<int> PeriodIndex(const std::string& text) {
    int index = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (index >= 0 && index < int(filter::kPredefinedPeriods.size())) {
            return index;
        }
        // A whole number outside the table ends here and is not tried as a name.
        return std::nullopt;
    }
    for (size_t i = 0; i < filter::kPredefinedPeriods.size(); ++i) {
        if (EqualNoCase(text, filter::kPredefinedPeriods[i])) {
            return int(i);
        }
    }
    return std::nullopt;
}

// "YYYY-MM-DD" as a day; the range it bounds gives it its time of day.
std::optional<LocalDateTime> ParseDay(std::string_view text) {
    int y = 0, m = 0, d = 0;
    // The fixed length and dash positions come first, so the substr calls below stay in bounds.
    // "2024-1-05" has 9 characters and is refused.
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
    // The digits alone would let through a day such as 2024-02-30, so the date itself is checked
    // too.
    LocalDateTime day(y, m, d);
    if (!day.IsValid()) {
        return std::nullopt;
    }
    return day;
}

// Gives one spelling per path, so that "a/../b.pst" and "b.pst" compare equal in the listed set.
// It works on the text: symbolic links are not resolved, and two links to one file stay two
// entries.
std::string Absolute(const fs::path& path) {
    return fs::absolute(path).lexically_normal().string();
}

} // namespace

// Prints one prefixed line per fault; the verb is left out for Plain, and the --help pointer
// follows once, after the last line, for Usage.
int Refuse(const Refusal& refusal, std::string_view verb, std::ostream& err) {
    for (const std::string& line : refusal.lines) {
        if (refusal.said == Refusal::Said::Plain) {
            err << "tarnwick: " << line << "\n";
        } else {
            err << "tarnwick " << verb << ": " << line << "\n";
        }
    }
    if (refusal.said == Refusal::Said::Usage) {
        err << "Try 'tarnwick " << verb << " --help'.\n";
    }
    return kExitUsage;
}

std::optional<std::string> CheckPstFile(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        // status can set ec for a file that is merely missing, so that code is told apart from
        // real failures such as denied permission.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return "cannot be read: " + ec.message();
        }
        return std::string("no such file");
    }
    if (fs::is_directory(status)) {
        return std::string("is a folder, not a PST file (use --search to convert the PST files in a folder)");
    }
    if (!fs::is_regular_file(status)) {
        return std::string("is not a regular file");
    }
    // Opening reads the header and nothing more, whatever the file's size.
    auto opened = pst::Store::open(file);
    if (opened) {
        return std::nullopt;
    }
    switch (opened.error().code) {
    case pst::ErrorCode::NotPst:
        return std::string("not a PST or OST file");
    case pst::ErrorCode::Io:
        return "cannot be read: " + opened.error().message;
    case pst::ErrorCode::Unsupported:
        return "a kind of PST file this program cannot read: " + opened.error().message;
    // Every other error code of the store is reported as damage.
    default:
        return "damaged: " + opened.error().describe();
    }
}

std::expected<uint32_t, std::string> CodePageOption(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::unexpected(std::string("--codepage needs a code page"));
    }
    if (auto cp = pst::text::parseCodePage(*value)) {
        return *cp;
    }
    return std::unexpected("--codepage: unknown code page \"" + *value +
                           "\" (give a number such as 932 or a name such as cp932 or windows-1251)");
}

std::expected<filter::DateRangeSet, Refusal> DateFilter(const std::optional<std::string>& period,
                                                       std::span<const std::string> ranges,
                                                       const LocalDateTime& now) {
    // With both refused together, at most one of the two blocks below fills the set; with neither
    // given it is returned empty.
    if (period && !ranges.empty()) {
        return std::unexpected(UsageRefusal("--period and --range cannot be used together"));
    }
    filter::DateRangeSet set;
    if (period) {
        const std::optional<int> index = PeriodIndex(*period);
        if (!index) {
            return std::unexpected(
                UsageRefusal("unknown period \"" + *period + "\" (a number from 0 to 10, or its name)"));
        }
        set.BuildPredefinedPeriod(*index, now);
    }
    for (const std::string& text : ranges) {
        // In "2024-01-01..2024-01-31" the dots are at 10, so the days are characters 0 to 9 and
        // those from 12 on. Text without dots leaves both days empty and gets the same refusal as
        // a bad day.
        const size_t dots = text.find("..");
        const auto from = dots == std::string::npos ? std::nullopt : ParseDay(text.substr(0, dots));
        const auto to = dots == std::string::npos ? std::nullopt : ParseDay(text.substr(dots + 2));
        if (!from || !to) {
            return std::unexpected(UsageRefusal("--range " + text + ": not two days YYYY-MM-DD..YYYY-MM-DD"));
        }
        // Both days included, as the help says: FROM..FROM is that one day.
        switch (set.AddManualDays(*from, *to)) {
        case filter::AddOutcome::Added:
            break;
        // The form was right and the days are at fault, so this refusal and the duplicate one
        // carry no pointer to --help.
        case filter::AddOutcome::Reversed:
            return std::unexpected(
                Refusal{Refusal::Said::Verb, {"--range " + text + ": " + std::string(filter::kReversedRangeText)}});
        case filter::AddOutcome::Duplicate:
            return std::unexpected(
                Refusal{Refusal::Said::Verb, {"--range " + text + ": " + std::string(filter::kDuplicateRangeText)}});
        case filter::AddOutcome::Invalid:
            return std::unexpected(UsageRefusal("--range " + text + ": not a date"));
        }
    }
    return set;
}

std::optional<Refusal> RequireInputs(const InputNames& names) {
    if (names.output.empty()) {
        return UsageRefusal("no output folder given (-o DIR)");
    }
    if (names.files.empty() && names.searchFolders.empty()) {
        return UsageRefusal("no file given");
    }
    return std::nullopt;
}

std::expected<InputFiles, Refusal> CheckInputs(const InputNames& names, const std::optional<std::string>& logFolder) {
    InputFiles inputs;
    // Faults are gathered over all the loops below, so one run tells the user everything that is
    // wrong.
    Refusal refusal{Refusal::Said::Plain, {}};
    for (const std::string& file : names.files) {
        if (auto bad = CheckPstFile(file)) {
            // The fault names the file as it was typed, not its absolute path.
            refusal.lines.push_back(file + ": " + *bad);
        } else if (inputs.listed.insert(Absolute(file)).second) {
            inputs.files.push_back(Absolute(file));
        }
    }
    for (const std::string& folder : names.searchFolders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            refusal.lines.push_back(folder + ": no such folder");
        }
    }
    // Folders the run writes into: missing ones are made later, a file in the way refuses the run.
    for (const std::optional<std::string>& folder : {std::optional(names.output), logFolder}) {
        std::error_code ec;
        // An absent log folder is skipped, and a path that does not exist yet is no fault.
        if (folder && fs::exists(*folder, ec) && !fs::is_directory(*folder, ec)) {
            refusal.lines.push_back(*folder + ": is a file, not a folder");
        }
    }
    if (!refusal.lines.empty()) {
        return std::unexpected(std::move(refusal));
    }
    return inputs;
}

// Call it with the result of CheckInputs: the named files are then in the listed set already and
// are not added again.
void SearchInputs(InputFiles& inputs, std::span<const std::string> folders, std::ostream& err,
                  const std::function<bool()>& keepGoing) {
    for (const std::string& folder : folders) {
        engine::SearchPstFiles(
            Absolute(folder),
            [&](const fs::path& found) {
                const std::string path = found.string();
                // The path is recorded before the file is checked, so a bad file met again through
                // overlapping folders is reported and listed as rejected once.
                if (!inputs.listed.insert(path).second) {
                    return true;
                }
                if (auto bad = CheckPstFile(found)) {
                    err << "tarnwick: " << path << ": " << *bad << "; passed over\n";
                    inputs.rejected.push_back(path);
                } else {
                    inputs.files.push_back(path);
                }
                return true;
            },
            keepGoing);
    }
}

} // namespace cli
