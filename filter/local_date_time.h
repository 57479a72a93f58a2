#pragma once
// The local date-time of item dates and date ranges: a calendar date and a time of day in the
// machine's zone, no zone of its own, whole seconds, and a valid flag. Item dates arrive either as
// OLE Automation dates or as UTC FILETIMEs from the store; both land here.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace filter {

// The strftime patterns the program shows dates with; always formatted under the "C" locale, so
// the names stay English whatever locale the GUI toolkit has switched the process to.
inline constexpr std::string_view kDisplayPattern = "%A, %B %d, %Y";              // range bounds
inline constexpr std::string_view kFileStampPattern = "%Y-%m-%d-%H-%M-%S";        // .eml names
inline constexpr std::string_view kDayAndTimePattern = "%A, %B %d, %Y, %H-%M-%S"; // a run's start text
inline constexpr std::string_view kInvalidText = "Invalid DateTime";

class LocalDateTime {
public:
    // The range an OLE date can name: 1 January 100 to 31 December 9999. Anything outside it,
    // and every calculation that leaves it, gives an invalid value.
    static constexpr int kMinYear = 100;
    static constexpr int kMaxYear = 9999;

    LocalDateTime() = default; // invalid
    // Invalid unless every field is in its range (month 1-12, a day the month has, 0-23, 0-59, 0-59).
    LocalDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    // Days since 30 December 1899 00:00. Below zero the whole part still counts days back while
    // the fraction counts the time of day forward: -1.25 is 29 December 1899 06:00. Rounded to
    // the nearest second; NaN, infinities and values outside the year range give invalid.
    [[nodiscard]] static LocalDateTime FromOleDate(double oleDate);
    // 100 ns ticks since 1 January 1601 UTC, to local time under the zone rules in force at that
    // instant; the part below a second is dropped.
    [[nodiscard]] static LocalDateTime FromFileTime(uint64_t fileTimeUtc);
    [[nodiscard]] static LocalDateTime FromSystemTime(std::chrono::system_clock::time_point utc);
    [[nodiscard]] static LocalDateTime FromUnixSeconds(int64_t unixSeconds);
    [[nodiscard]] static LocalDateTime FromLocalSeconds(std::chrono::local_seconds local);
    // The system clock in local time, to the whole second.
    [[nodiscard]] static LocalDateTime Now();

    [[nodiscard]] bool IsValid() const { return valid_; }
    // Fields of a valid value; 0 for an invalid one.
    [[nodiscard]] int Year() const;
    [[nodiscard]] int Month() const;   // 1-12
    [[nodiscard]] int Day() const;     // 1-31
    [[nodiscard]] int Hour() const;    // 0-23
    [[nodiscard]] int Minute() const;  // 0-59
    [[nodiscard]] int Second() const;  // 0-59
    [[nodiscard]] int Weekday() const; // 0 = Sunday to 6 = Saturday

    [[nodiscard]] std::chrono::local_days CalendarDay() const;
    [[nodiscard]] std::chrono::local_seconds LocalSeconds() const { return time_; }

    // Whole days off the date; the time of day stays as it is.
    [[nodiscard]] LocalDateTime MinusDays(int64_t days) const;
    [[nodiscard]] LocalDateTime PlusDays(int64_t days) const;

    // Empty for an invalid value.
    [[nodiscard]] std::optional<double> ToOleDate() const;
    // strftime under the "C" locale; an invalid value formats as "Invalid DateTime".
    [[nodiscard]] std::string Format(std::string_view pattern) const;

    // Chronological; invalid values are equal to each other and earlier than every valid one.
    friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;

private:
    bool valid_ = false;
    std::chrono::local_seconds time_{}; // zero while invalid, so comparisons stay consistent
};

// The name the rest of the program knows the type by.
using COleDateTime = LocalDateTime;

// Where "now" comes from; the product reads the system clock, tests pass a fixed moment.
using NowSource = std::function<LocalDateTime()>;
[[nodiscard]] NowSource SystemNow();

} // namespace filter
