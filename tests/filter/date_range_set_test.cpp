#include "filter/date_range_set.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using filter::AddOutcome;
using filter::DateRangeSet;
using filter::LocalDateTime;

std::string Full(const LocalDateTime& v) {
    return v.Format(filter::kDayAndTimePattern);
}

struct PeriodCase {
    LocalDateTime now;
    int index;
    LocalDateTime start; // both invalid: the set stays empty
    LocalDateTime end;
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
    *os << Full(c.now) << " #" << c.index << " (" << filter::kPredefinedPeriods[std::size_t(c.index)] << ")";
}

class PredefinedPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PredefinedPeriod, BuildsTheOneRangeOfThePeriod) {
    const auto& c = GetParam();
    DateRangeSet set;
    ASSERT_EQ(set.AddManualRange(LocalDateTime(2000, 1, 1), LocalDateTime(2000, 1, 2)), AddOutcome::Added);
    ASSERT_TRUE(set.BuildPredefinedPeriod(c.index, c.now));
    if (!c.start.IsValid()) {
        EXPECT_EQ(set.Count(), 0u);
        return;
    }
    ASSERT_EQ(set.Count(), 1u);
    EXPECT_EQ(Full(set.Ranges()[0].start), Full(c.start));
    EXPECT_EQ(Full(set.Ranges()[0].end), Full(c.end));
}

const LocalDateTime kWednesday(2024, 5, 15, 14, 30, 0);
const LocalDateTime kSunday(2024, 5, 19, 9, 15, 0);
const LocalDateTime kJanuary(2024, 1, 10, 8, 0, 0);
const LocalDateTime kLeapMarch(2024, 3, 5, 12, 0, 0);
const LocalDateTime kCommonMarch(2023, 3, 31, 12, 0, 0);
using D = LocalDateTime;

INSTANTIATE_TEST_SUITE_P(
    WorkedExample, PredefinedPeriod,
    ::testing::Values(PeriodCase{kWednesday, 0, {}, {}},
                      PeriodCase{kWednesday, 1, D(2024, 5, 6, 14, 30, 0), D(2024, 5, 12, 14, 30, 0)},
                      PeriodCase{kWednesday, 2, D(2024, 4, 29, 14, 30, 0), D(2024, 5, 12, 14, 30, 0)},
                      PeriodCase{kWednesday, 3, D(2024, 4, 22, 14, 30, 0), D(2024, 5, 12, 14, 30, 0)},
                      PeriodCase{kWednesday, 4, D(2024, 4, 1), D(2024, 4, 30)},
                      PeriodCase{kWednesday, 5, D(2024, 2, 1), D(2024, 4, 30)},
                      PeriodCase{kWednesday, 6, D(2023, 11, 1), D(2024, 4, 30)},
                      PeriodCase{kWednesday, 7, D(2023, 8, 1), D(2024, 4, 30)},
                      PeriodCase{kWednesday, 8, D(2023, 1, 1), D(2023, 12, 31)},
                      PeriodCase{kWednesday, 9, D(2022, 1, 1), D(2023, 12, 31)},
                      PeriodCase{kWednesday, 10, D(2021, 1, 1), D(2023, 12, 31)}));

INSTANTIATE_TEST_SUITE_P(CalendarEdges, PredefinedPeriod,
                         ::testing::Values(
                             // On a Sunday the week ends today.
                             PeriodCase{kSunday, 1, D(2024, 5, 13, 9, 15, 0), D(2024, 5, 19, 9, 15, 0)},
                             PeriodCase{kSunday, 3, D(2024, 4, 29, 9, 15, 0), D(2024, 5, 19, 9, 15, 0)},
                             // A Monday's weeks end yesterday.
                             PeriodCase{D(2024, 5, 20, 0, 0, 1), 1, D(2024, 5, 13, 0, 0, 1),
                                        D(2024, 5, 19, 0, 0, 1)},
                             // January reaches back into the previous year.
                             PeriodCase{kJanuary, 1, D(2024, 1, 1, 8, 0, 0), D(2024, 1, 7, 8, 0, 0)},
                             PeriodCase{kJanuary, 4, D(2023, 12, 1), D(2023, 12, 31)},
                             PeriodCase{kJanuary, 7, D(2023, 4, 1), D(2023, 12, 31)},
                             PeriodCase{D(2024, 9, 30), 7, D(2023, 12, 1), D(2024, 8, 31)},
                             // March: the month periods end on the last day of February.
                             PeriodCase{kLeapMarch, 4, D(2024, 2, 1), D(2024, 2, 29)},
                             PeriodCase{kLeapMarch, 6, D(2023, 9, 1), D(2024, 2, 29)},
                             PeriodCase{kCommonMarch, 4, D(2023, 2, 1), D(2023, 2, 28)},
                             PeriodCase{kCommonMarch, 5, D(2022, 12, 1), D(2023, 2, 28)}));

TEST(PredefinedPeriodTexts, AreTheElevenItemsInIndexOrder) {
    const std::vector<std::string> expected = {
        "All Time",           "Last 1 week Items",  "Last 2 week Items",  "Last 3 week Items",
        "Last 1 month Items", "Last 3 month Items", "Last 6 month Items", "Last 9 month Items",
        "Last 1 Year Items",  "Last 2 Year Items",  "Last 3 Year Items"};
    ASSERT_EQ(filter::kPredefinedPeriods.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(filter::kPredefinedPeriods[i], expected[i]);
    }
}

TEST(PredefinedPeriodBuild, RefusesWhatNoListItemGives) {
    DateRangeSet set;
    ASSERT_TRUE(set.BuildPredefinedPeriod(8, kWednesday));
    for (int index : {-1, 11}) {
        EXPECT_FALSE(set.BuildPredefinedPeriod(index, kWednesday)) << index;
    }
    EXPECT_FALSE(set.BuildPredefinedPeriod(1, LocalDateTime{}));
    // A year period whose start would fall before year 100.
    EXPECT_FALSE(set.BuildPredefinedPeriod(10, LocalDateTime(102, 6, 1)));
    ASSERT_EQ(set.Count(), 1u);
    EXPECT_EQ(set.Ranges()[0].start, LocalDateTime(2023, 1, 1));
}

TEST(Membership, EmptySetHoldsEverything) {
    DateRangeSet set;
    ASSERT_TRUE(set.BuildPredefinedPeriod(0, kWednesday));
    for (const auto& d : {LocalDateTime(100, 1, 1), kWednesday, LocalDateTime(9999, 12, 31, 23, 59, 59)}) {
        EXPECT_TRUE(set.IsInDateRanges(d)) << Full(d);
    }
}

struct MemberCase {
    LocalDateTime date;
    bool inside;
};

class MonthBounds : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MonthBounds, OnlyCalendarDaysCountAndBothBoundsAreInside) {
    // Bounds that carry a time of day, as a hand-entered range does.
    DateRangeSet set;
    ASSERT_EQ(set.AddManualRange(D(2024, 4, 1, 14, 30, 0), D(2024, 4, 30, 14, 30, 0)), AddOutcome::Added);
    EXPECT_EQ(set.IsInDateRanges(GetParam().date), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MonthBounds,
    ::testing::Values(MemberCase{D(2024, 4, 30, 23, 59, 59), true}, MemberCase{D(2024, 5, 1, 0, 0, 0), false},
                      MemberCase{D(2024, 4, 1, 0, 0, 1), true}, MemberCase{D(2024, 4, 1, 0, 0, 0), true},
                      MemberCase{D(2024, 3, 31, 23, 59, 59), false},
                      MemberCase{D(2024, 4, 15, 12, 0, 0), true}, MemberCase{D(2023, 4, 15, 12, 0, 0), false},
                      MemberCase{LocalDateTime{}, false}));

TEST(Membership, WeekPeriodHoldsItsMondayAndSundayWholly) {
    DateRangeSet set;
    ASSERT_TRUE(set.BuildPredefinedPeriod(1, kWednesday)); // 6 May to 12 May, bounds at 14:30
    EXPECT_FALSE(set.IsInDateRanges(D(2024, 5, 5, 23, 59, 59)));
    EXPECT_TRUE(set.IsInDateRanges(D(2024, 5, 6, 0, 0, 0)));
    EXPECT_TRUE(set.IsInDateRanges(D(2024, 5, 12, 23, 59, 59)));
    EXPECT_FALSE(set.IsInDateRanges(D(2024, 5, 13, 0, 0, 0)));
    EXPECT_FALSE(set.IsInDateRanges(kWednesday));
}

TEST(Membership, YearPeriodEndsWithTheLastDayOfTheYear) {
    DateRangeSet set;
    ASSERT_TRUE(set.BuildPredefinedPeriod(10, kWednesday));
    EXPECT_FALSE(set.IsInDateRanges(D(2020, 12, 31, 23, 59, 59)));
    EXPECT_TRUE(set.IsInDateRanges(D(2021, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(set.IsInDateRanges(D(2023, 12, 31, 23, 59, 59)));
    EXPECT_FALSE(set.IsInDateRanges(D(2024, 1, 1, 0, 0, 0)));
}

TEST(ManualRange, ReversedWhenStartIsNotEarlier) {
    DateRangeSet set;
    const LocalDateTime pickerTime(2024, 5, 10, 9, 41, 7);
    EXPECT_EQ(set.AddManualRange(pickerTime, pickerTime), AddOutcome::Reversed);
    EXPECT_EQ(set.AddManualRange(pickerTime.PlusDays(1), pickerTime), AddOutcome::Reversed);
    EXPECT_EQ(set.AddManualRange(pickerTime, LocalDateTime{}), AddOutcome::Invalid);
    EXPECT_EQ(set.AddManualRange(LocalDateTime{}, pickerTime), AddOutcome::Invalid);
    EXPECT_EQ(set.Count(), 0u);
    // One second apart on the same day is not reversed: the comparison takes the time of day.
    EXPECT_EQ(set.AddManualRange(D(2024, 5, 10, 9, 41, 6), pickerTime), AddOutcome::Added);
}

TEST(ManualRange, DuplicateComparesTheListedTextsWithoutCase) {
    DateRangeSet set;
    const LocalDateTime a(2024, 5, 1, 9, 0, 0);
    const LocalDateTime b(2024, 5, 31, 9, 0, 0);
    EXPECT_EQ(set.AddManualRange(a, b), AddOutcome::Added);
    EXPECT_EQ(set.AddManualRange(a, b), AddOutcome::Duplicate);
    // Same days at another time of day show the same texts.
    EXPECT_EQ(set.AddManualRange(D(2024, 5, 1, 0, 0, 0), D(2024, 5, 31, 23, 0, 0)), AddOutcome::Duplicate);

    const std::vector<filter::RangeTexts> rows = {{"WEDNESDAY, MAY 01, 2024", "friday, may 31, 2024"}};
    EXPECT_EQ(set.AddManualRange(a, b, rows), AddOutcome::Duplicate);
    const std::vector<filter::RangeTexts> onlyStart = {{"Wednesday, May 01, 2024", "Thursday, May 30, 2024"}};
    EXPECT_EQ(set.AddManualRange(a, b, onlyStart), AddOutcome::Added);
    EXPECT_EQ(set.Count(), 2u);
}

// Whole days, both included: one day alone is a range, and the times of day given do not count.
TEST(ManualDays, HoldEveryMomentOfTheirDaysAndNoOther) {
    struct Case {
        LocalDateTime first, last;
        AddOutcome outcome;
        std::vector<LocalDateTime> inside, outside;
    } cases[] = {
        {D(2024, 3, 1, 17, 5, 0),
         D(2024, 3, 1, 8, 0, 0),
         AddOutcome::Added,
         {D(2024, 3, 1, 0, 0, 0), D(2024, 3, 1, 12, 0, 0), D(2024, 3, 1, 23, 59, 59)},
         {D(2024, 2, 29, 23, 59, 59), D(2024, 3, 2, 0, 0, 0)}},
        {D(2024, 12, 31),
         D(2025, 1, 1),
         AddOutcome::Added,
         {D(2024, 12, 31, 0, 0, 0), D(2025, 1, 1, 23, 59, 59)},
         {D(2024, 12, 30, 23, 59, 59), D(2025, 1, 2, 0, 0, 0)}},
        {D(2024, 3, 2), D(2024, 3, 1, 23, 59, 59), AddOutcome::Reversed, {}, {D(2024, 3, 1), D(2024, 3, 2)}},
        {LocalDateTime{}, D(2024, 3, 1), AddOutcome::Invalid, {}, {D(2024, 3, 1)}},
    };
    for (const Case& c : cases) {
        DateRangeSet set;
        ASSERT_EQ(set.AddManualDays(c.first, c.last), c.outcome) << Full(c.first) << ".." << Full(c.last);
        EXPECT_EQ(set.Count(), c.outcome == AddOutcome::Added ? 1u : 0u);
        for (const LocalDateTime& d : c.inside) {
            EXPECT_TRUE(set.IsInDateRanges(d)) << Full(d);
        }
        for (const LocalDateTime& d : c.outside) {
            EXPECT_FALSE(!set.Ranges().empty() && set.IsInDateRanges(d)) << Full(d);
        }
        if (c.outcome == AddOutcome::Added) {
            EXPECT_EQ(set.AddManualDays(c.first, c.last), AddOutcome::Duplicate);
            EXPECT_EQ(set.Ranges()[0].start, D(c.first.Year(), c.first.Month(), c.first.Day(), 0, 0, 0));
            EXPECT_EQ(set.Ranges()[0].end, D(c.last.Year(), c.last.Month(), c.last.Day(), 23, 59, 59));
        }
    }
}

TEST(ManualRange, OverlappingRangesAreBothKeptInOrder) {
    DateRangeSet set;
    ASSERT_EQ(set.AddManualRange(D(2024, 5, 1), D(2024, 5, 20)), AddOutcome::Added);
    ASSERT_EQ(set.AddManualRange(D(2024, 5, 10), D(2024, 6, 10)), AddOutcome::Added);
    ASSERT_EQ(set.AddManualRange(D(2024, 5, 5), D(2024, 5, 6)), AddOutcome::Added); // nested
    ASSERT_EQ(set.Count(), 3u);
    EXPECT_EQ(set.Ranges()[1].start, D(2024, 5, 10));
    EXPECT_TRUE(set.IsInDateRanges(D(2024, 5, 2)));
    EXPECT_TRUE(set.IsInDateRanges(D(2024, 6, 10, 23, 0, 0)));
    EXPECT_FALSE(set.IsInDateRanges(D(2024, 6, 11)));
}

TEST(ManualRange, RemovalKeepsTheOrderOfTheRest) {
    DateRangeSet set;
    const LocalDateTime s1(2024, 1, 1), s2(2024, 2, 1), s3(2024, 3, 1);
    for (const auto& s : {s1, s2, s3}) {
        ASSERT_EQ(set.AddManualRange(s, s.PlusDays(5)), AddOutcome::Added);
    }
    EXPECT_FALSE(set.RemoveManualRange(3));
    ASSERT_TRUE(set.RemoveManualRange(1));
    ASSERT_EQ(set.Count(), 2u);
    EXPECT_EQ(set.Ranges()[0].start, s1);
    EXPECT_EQ(set.Ranges()[1].start, s3);
    EXPECT_EQ(filter::DisplayTexts(set.Ranges()[1]).start, "Friday, March 01, 2024");
    EXPECT_FALSE(set.IsInDateRanges(D(2024, 2, 3)));
    // The removed pair can be entered again.
    EXPECT_EQ(set.AddManualRange(s2, s2.PlusDays(5)), AddOutcome::Added);
    set.Clear();
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_TRUE(set.IsInDateRanges(D(2024, 2, 3)));
}

} // namespace
