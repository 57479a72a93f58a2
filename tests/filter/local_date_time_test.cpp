#include "filter/local_date_time.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using filter::LocalDateTime;

std::string Stamp(const LocalDateTime& v) {
    return v.Format(filter::kFileStampPattern);
}

struct OleCase {
    double ole;
    const char* stamp; // "Invalid DateTime" where the value is out of range
};

class OleDate : public ::testing::TestWithParam<OleCase> {};

TEST_P(OleDate, ConvertsAndRoundTrips) {
    const auto& c = GetParam();
    const LocalDateTime v = LocalDateTime::FromOleDate(c.ole);
    EXPECT_EQ(Stamp(v), c.stamp);
    if (v.IsValid()) {
        // Back to the same instant: the whole second survives the round trip.
        EXPECT_EQ(LocalDateTime::FromOleDate(*v.ToOleDate()), v);
    } else {
        EXPECT_FALSE(v.ToOleDate().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OleDate,
    ::testing::Values(
        OleCase{0.0, "1899-12-30-00-00-00"}, OleCase{1.0, "1899-12-31-00-00-00"},
        OleCase{2.5, "1900-01-01-12-00-00"},
        // Below zero the fraction still counts forward from midnight of the day.
        OleCase{-1.25, "1899-12-29-06-00-00"}, OleCase{-0.5, "1899-12-30-12-00-00"},
        OleCase{-2.75, "1899-12-28-18-00-00"}, OleCase{45427.604166666664, "2024-05-15-14-30-00"},
        // Rounded to the nearest second, carrying into the next day.
        OleCase{0.999999999, "1899-12-31-00-00-00"}, OleCase{45427.0 + 10.4 / 86400.0, "2024-05-15-00-00-10"},
        OleCase{45427.0 + 10.6 / 86400.0, "2024-05-15-00-00-11"}, OleCase{-657434.0, "100-01-01-00-00-00"},
        OleCase{2958465.999988426, "9999-12-31-23-59-59"}, OleCase{-657434.5 - 1.0, "Invalid DateTime"},
        OleCase{2958466.0, "Invalid DateTime"},
        OleCase{std::numeric_limits<double>::quiet_NaN(), "Invalid DateTime"},
        OleCase{std::numeric_limits<double>::infinity(), "Invalid DateTime"},
        OleCase{-1e300, "Invalid DateTime"}));

TEST(OleDateValue, NegativeDatesKeepTheirFractionPositive) {
    EXPECT_DOUBLE_EQ(*LocalDateTime(1899, 12, 29, 6, 0, 0).ToOleDate(), -1.25);
    EXPECT_DOUBLE_EQ(*LocalDateTime(1899, 12, 30, 12, 0, 0).ToOleDate(), 0.5);
    EXPECT_DOUBLE_EQ(*LocalDateTime(1900, 1, 1, 18, 0, 0).ToOleDate(), 2.75);
}

struct FieldsCase {
    int y, mo, d, h, mi, s;
    bool valid;
};

class Fields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(Fields, ValidOnlyForARealDateAndTime) {
    const auto& c = GetParam();
    const LocalDateTime v(c.y, c.mo, c.d, c.h, c.mi, c.s);
    ASSERT_EQ(v.IsValid(), c.valid);
    if (c.valid) {
        EXPECT_EQ(v.Year(), c.y);
        EXPECT_EQ(v.Month(), c.mo);
        EXPECT_EQ(v.Day(), c.d);
        EXPECT_EQ(v.Hour(), c.h);
        EXPECT_EQ(v.Minute(), c.mi);
        EXPECT_EQ(v.Second(), c.s);
    } else {
        EXPECT_EQ(v, LocalDateTime{});
        EXPECT_EQ(v.Format(filter::kDisplayPattern), "Invalid DateTime");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fields,
    ::testing::Values(FieldsCase{2024, 2, 29, 23, 59, 59, true}, FieldsCase{2023, 2, 29, 0, 0, 0, false},
                      FieldsCase{1900, 2, 29, 0, 0, 0, false}, FieldsCase{2000, 2, 29, 0, 0, 0, true},
                      FieldsCase{2024, 4, 31, 0, 0, 0, false}, FieldsCase{2024, 0, 1, 0, 0, 0, false},
                      FieldsCase{2024, 13, 1, 0, 0, 0, false}, FieldsCase{2024, 1, 0, 0, 0, 0, false},
                      FieldsCase{2024, 1, 1, 24, 0, 0, false}, FieldsCase{2024, 1, 1, 0, 60, 0, false},
                      FieldsCase{2024, 1, 1, 0, 0, 60, false}, FieldsCase{2024, 1, 1, -1, 0, 0, false},
                      FieldsCase{100, 1, 1, 0, 0, 0, true}, FieldsCase{99, 12, 31, 23, 59, 59, false},
                      FieldsCase{9999, 12, 31, 23, 59, 59, true}, FieldsCase{10000, 1, 1, 0, 0, 0, false}));

TEST(Format, ThePatternsInUse) {
    const LocalDateTime v(2024, 5, 15, 14, 30, 0);
    EXPECT_EQ(v.Format(filter::kDisplayPattern), "Wednesday, May 15, 2024");
    EXPECT_EQ(v.Format(filter::kFileStampPattern), "2024-05-15-14-30-00");
    EXPECT_EQ(v.Format(filter::kDayAndTimePattern), "Wednesday, May 15, 2024, 14-30-00");
    EXPECT_EQ(LocalDateTime(2014, 5, 1, 10, 22, 33).Format(filter::kFileStampPattern), "2014-05-01-10-22-33");
    // The year as strftime's %Y writes it: unpadded below 1000.
    EXPECT_EQ(LocalDateTime(100, 1, 2, 3, 4, 5).Format(filter::kFileStampPattern), "100-01-02-03-04-05");
    EXPECT_EQ(LocalDateTime(9999, 12, 31, 23, 59, 59).Format(filter::kFileStampPattern), "9999-12-31-23-59-59");
    EXPECT_EQ(LocalDateTime(2023, 12, 3, 7, 8, 9).Format(filter::kDayAndTimePattern),
              "Sunday, December 03, 2023, 07-08-09");
    EXPECT_EQ(LocalDateTime{}.Format(filter::kFileStampPattern), "Invalid DateTime");
    EXPECT_EQ(LocalDateTime{}.Format(filter::kDayAndTimePattern), "Invalid DateTime");
}

TEST(Days, SubtractionKeepsTheTimeOfDay) {
    const LocalDateTime v(2024, 3, 1, 10, 11, 12);
    EXPECT_EQ(v.MinusDays(1), LocalDateTime(2024, 2, 29, 10, 11, 12));
    EXPECT_EQ(v.MinusDays(366), LocalDateTime(2023, 3, 1, 10, 11, 12));
    EXPECT_EQ(v.PlusDays(31), LocalDateTime(2024, 4, 1, 10, 11, 12));
    EXPECT_EQ(LocalDateTime(100, 1, 1).MinusDays(1), LocalDateTime{});
    EXPECT_EQ(LocalDateTime(9999, 12, 31).PlusDays(1), LocalDateTime{});
    EXPECT_EQ(LocalDateTime{}.MinusDays(1), LocalDateTime{});
    EXPECT_EQ(v.MinusDays(INT64_MIN), LocalDateTime{});
    EXPECT_EQ(v.PlusDays(INT64_MIN), LocalDateTime{});
}

TEST(Days, WeekdayCountsFromSunday) {
    EXPECT_EQ(LocalDateTime(2024, 5, 19).Weekday(), 0);
    EXPECT_EQ(LocalDateTime(2024, 5, 15).Weekday(), 3);
    EXPECT_EQ(LocalDateTime(2024, 5, 18).Weekday(), 6);
    EXPECT_EQ(LocalDateTime(1899, 12, 30).Weekday(), 6);
}

TEST(Order, IsChronologicalAndInvalidComesFirst) {
    EXPECT_LT(LocalDateTime(2024, 5, 15, 14, 29, 59), LocalDateTime(2024, 5, 15, 14, 30, 0));
    EXPECT_LT(LocalDateTime(1899, 12, 29, 23, 0, 0), LocalDateTime(1899, 12, 30, 0, 0, 0));
    EXPECT_LT(LocalDateTime{}, LocalDateTime(100, 1, 1));
    EXPECT_EQ(LocalDateTime::FromOleDate(-1e9), LocalDateTime::FromOleDate(std::nan("")));
}

// FILETIME to local time under a zone set the way the machine's zone is set.
class FileTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

// Written out as POSIX rules so the test needs no zone database on the machine.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(FileTime, ToLocalTimeWithTheRulesOfThatInstant) {
    Zone(kCentralEurope);
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133497936000000000ULL)), "2024-01-15-13-00-00");
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133655184000000000ULL)), "2024-07-15-14-00-00");
    // Either side of the spring change (01:00 UTC on 31 March 2024).
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133563203990000000ULL)), "2024-03-31-01-59-59");
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133563204000000000ULL)), "2024-03-31-03-00-00");
    // The part below a second is dropped, not rounded.
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133497936000000000ULL + 9'999'999)), "2024-01-15-13-00-00");

    Zone("UTC0");
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133497936000000000ULL)), "2024-01-15-12-00-00");
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(0)), "1601-01-01-00-00-00");
    EXPECT_FALSE(LocalDateTime::FromFileTime(UINT64_MAX).IsValid());

    Zone("EST5");
    EXPECT_EQ(Stamp(LocalDateTime::FromFileTime(133497936000000000ULL)), "2024-01-15-07-00-00");
}

TEST_F(FileTime, NowIsLocalToTheWholeSecond) {
    Zone("UTC0");
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const LocalDateTime now = filter::SystemNow()();
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(now.IsValid());
    const auto asLocal = [](auto t) { return std::chrono::local_seconds{t.time_since_epoch()}; };
    EXPECT_GE(now.LocalSeconds(), asLocal(before));
    EXPECT_LE(now.LocalSeconds(), asLocal(after));
}

} // namespace
