#pragma once
// The set of date ranges that decides which items a conversion writes. Filled on the GUI thread
// (or by the command line) before a run starts and only read while it runs, so it carries no lock:
// the worker calls Count and IsInDateRanges while nothing can change the set.
#include "filter/local_date_time.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filter {

struct DateRange {
    LocalDateTime start; // inclusive; only its calendar day takes part in membership
    LocalDateTime end;   // inclusive; likewise
};

// The texts of the predefined periods, in the order of their index (the period drop-down list
// shows them at these positions, and the command line lists them the same way).
inline constexpr std::array<std::string_view, 11> kPredefinedPeriods = {
    "All Time",           "Last 1 week Items",  "Last 2 week Items",  "Last 3 week Items",
    "Last 1 month Items", "Last 3 month Items", "Last 6 month Items", "Last 9 month Items",
    "Last 1 Year Items",  "Last 2 Year Items",  "Last 3 Year Items",
};

// One listed row of the range list: the display texts of a range's start and end.
struct RangeTexts {
    std::string start;
    std::string end;
};

// The bound as the range list shows it, "%A, %B %d, %Y" (Wednesday, May 15, 2024).
[[nodiscard]] std::string DisplayText(const LocalDateTime& bound);
[[nodiscard]] RangeTexts DisplayTexts(const DateRange& range);

enum class AddOutcome {
    Added,
    Reversed,  // start is not earlier than end (time of day included)
    Duplicate, // a listed row shows the same two days
    Invalid,   // a bound is not a valid date; the date pickers never give one, other callers may
};

// What the user is told when a range is refused: Reversed and Invalid give the first text,
// Duplicate the second. The options page and the command line say the same words.
inline constexpr std::string_view kReversedRangeText =
    "Please enter proper date time range. Start date time cannot be greater or equal to End date time.";
inline constexpr std::string_view kDuplicateRangeText =
    "Selected time range is already present in the list, please select another time range.";

// The range of predefined period `index` (0 to 10) for the moment `now`. Empty for "All Time",
// for an index outside 0 to 10, for an invalid now, and where a bound would fall before year 100.
[[nodiscard]] std::optional<DateRange> PredefinedPeriodRange(int index, const LocalDateTime& now);

class DateRangeSet {
public:
    void Clear() { ranges_.clear(); }

    // Empties the set and appends the range of period `index` for `now` (none for "All Time").
    // False, with the set left as it was, when the index is not 0 to 10 or now is invalid.
    bool BuildPredefinedPeriod(int index, const LocalDateTime& now);

    // Appends [start, end] unless it is reversed or a row of `listedRows` shows the same two
    // display texts (compared without regard to case); Added means the caller appends one row.
    AddOutcome AddManualRange(const LocalDateTime& start, const LocalDateTime& end,
                              std::span<const RangeTexts> listedRows);
    // The same, taking the listed rows to be this set's own ranges (the manual-mode invariant).
    AddOutcome AddManualRange(const LocalDateTime& start, const LocalDateTime& end);

    // Appends the whole days from `firstDay` to `lastDay`, both included (the command line's
    // FROM..TO, where one day alone is a range too): the bounds run from 00:00:00 of the first day
    // to 23:59:59 of the last, whatever time of day the values carry. Reversed when the last day
    // is before the first; Duplicate and Invalid as above.
    AddOutcome AddManualDays(const LocalDateTime& firstDay, const LocalDateTime& lastDay);

    // Removes the range at `position`; the ones behind it move up. False when there is none.
    bool RemoveManualRange(std::size_t position);

    [[nodiscard]] std::size_t Count() const { return ranges_.size(); }
    [[nodiscard]] std::span<const DateRange> Ranges() const { return ranges_; }

    // True when the set is empty or some range holds the date's calendar day, bounds included.
    // An invalid date lies in no range.
    [[nodiscard]] bool IsInDateRanges(const LocalDateTime& date) const;

private:
    std::vector<DateRange> ranges_;
};

} // namespace filter
