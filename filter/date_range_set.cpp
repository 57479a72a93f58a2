#include "filter/date_range_set.h"

#include <algorithm>

namespace filter {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The texts come from the "C" locale's English names, so ASCII folding is the whole story.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<DateRange> Checked(const LocalDateTime& start, const LocalDateTime& end) {
    if (!start.IsValid() || !end.IsValid()) {
        return std::nullopt;
    }
    return DateRange{start, end};
}

} // namespace

std::string DisplayText(const LocalDateTime& bound) {
    return bound.Format(kDisplayPattern);
}

RangeTexts DisplayTexts(const DateRange& range) {
    return {DisplayText(range.start), DisplayText(range.end)};
}

std::optional<DateRange> PredefinedPeriodRange(int index, const LocalDateTime& now) {
    if (!now.IsValid() || index <= 0 || index >= int(kPredefinedPeriods.size())) {
        return std::nullopt;
    }
    const int year = now.Year();
    const int month = now.Month();
    if (index <= 3) {
        // Whole Monday-to-Sunday weeks up to the latest Sunday (today on a Sunday); both bounds
        // keep now's time of day.
        const LocalDateTime end = now.MinusDays(now.Weekday());
        return Checked(end.MinusDays(7 * index - 1), end);
    }
    if (index <= 7) {
        // Whole calendar months before the current one.
        constexpr int kMonthsBack[] = {1, 3, 6, 9};
        int startMonth = month - kMonthsBack[index - 4];
        int startYear = year;
        if (startMonth <= 0) {
            startMonth += 12;
            startYear -= 1;
        }
        const LocalDateTime end = LocalDateTime(year, month, 1).MinusDays(1);
        return Checked(LocalDateTime(startYear, startMonth, 1), end);
    }
    // Whole calendar years before the current one.
    return Checked(LocalDateTime(year - (index - 7), 1, 1), LocalDateTime(year - 1, 12, 31));
}

bool DateRangeSet::BuildPredefinedPeriod(int index, const LocalDateTime& now) {
    if (!now.IsValid() || index < 0 || index >= int(kPredefinedPeriods.size())) {
        return false;
    }
    auto range = PredefinedPeriodRange(index, now);
    if (index != 0 && !range) {
        return false; // a bound before year 100: nothing sensible to filter by
    }
    ranges_.clear();
    if (range) {
        ranges_.push_back(*range);
    }
    return true;
}

AddOutcome DateRangeSet::AddManualRange(const LocalDateTime& start, const LocalDateTime& end,
                                        std::span<const RangeTexts> listedRows) {
    if (!start.IsValid() || !end.IsValid()) {
        return AddOutcome::Invalid;
    }
    if (!(start < end)) {
        return AddOutcome::Reversed;
    }
    const RangeTexts texts = DisplayTexts({start, end});
    const bool listed = std::ranges::any_of(listedRows, [&](const RangeTexts& row) {
        return EqualIgnoringCase(row.start, texts.start) && EqualIgnoringCase(row.end, texts.end);
    });
    if (listed) {
        return AddOutcome::Duplicate;
    }
    ranges_.push_back({start, end});
    return AddOutcome::Added;
}

AddOutcome DateRangeSet::AddManualRange(const LocalDateTime& start, const LocalDateTime& end) {
    std::vector<RangeTexts> rows;
    rows.reserve(ranges_.size());
    for (const DateRange& r : ranges_) {
        rows.push_back(DisplayTexts(r));
    }
    return AddManualRange(start, end, rows);
}

AddOutcome DateRangeSet::AddManualDays(const LocalDateTime& firstDay, const LocalDateTime& lastDay) {
    if (!firstDay.IsValid() || !lastDay.IsValid()) {
        return AddOutcome::Invalid;
    }
    // Membership looks at calendar days only, so these bounds hold exactly the days named, and a
    // single day still has a start before its end.
    const LocalDateTime start(firstDay.Year(), firstDay.Month(), firstDay.Day(), 0, 0, 0);
    const LocalDateTime end(lastDay.Year(), lastDay.Month(), lastDay.Day(), 23, 59, 59);
    return AddManualRange(start, end);
}

bool DateRangeSet::RemoveManualRange(std::size_t position) {
    if (position >= ranges_.size()) {
        return false;
    }
    ranges_.erase(ranges_.begin() + std::ptrdiff_t(position));
    return true;
}

bool DateRangeSet::IsInDateRanges(const LocalDateTime& date) const {
    if (ranges_.empty()) {
        return true;
    }
    if (!date.IsValid()) {
        return false;
    }
    const auto day = date.CalendarDay();
    return std::ranges::any_of(ranges_, [day](const DateRange& r) {
        return r.start.CalendarDay() <= day && r.end.CalendarDay() >= day;
    });
}

} // namespace filter
