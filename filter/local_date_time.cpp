/*
 * Turns OLE dates, FILETIMEs, Unix seconds and the system clock into one value, a count of local
 * seconds with a valid flag, and turns that value back into fields, an OLE date or text. UTC input
 * goes through FromUnixSeconds, which applies the zone offset; its result, OLE dates and day
 * arithmetic all end in FromLocalSeconds, where the year range is enforced. Input that cannot be
 * represented gives the default invalid value rather than an exception.
 */
#include "filter/local_date_time.h"

#include "pst/filetime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace filter {
namespace {

using std::chrono::days;
using std::chrono::local_days;
using std::chrono::local_seconds;
using std::chrono::seconds;

constexpr local_days kOleEpoch{std::chrono::year{1899} / 12 / 30};
constexpr local_seconds kFirst{local_days{std::chrono::year{LocalDateTime::kMinYear} / 1 / 1}};
// The last second that still counts, 23:59:59, so range checks compare with <= at both ends.
constexpr local_seconds kLast{local_days{std::chrono::year{LocalDateTime::kMaxYear} / 12 / 31} +
                              seconds{86'399}};
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds down, not toward zero, because times before 1970 are negative counts: -1 second belongs
// to 31 December 1969, and truncation would put it on 1 January 1970.
std::chrono::year_month_day Ymd(local_seconds t) {
    return std::chrono::year_month_day{std::chrono::floor<days>(t)};
}

// Subtracting the rounded-down day leaves 0 to 86,399 even for negative counts, so -1 second reads
// as 23:59:59.
std::chrono::hh_mm_ss<seconds> TimeOfDay(local_seconds t) {
    return std::chrono::hh_mm_ss<seconds>{t - std::chrono::floor<days>(t)};
}

} // namespace

LocalDateTime::LocalDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < kMinYear || year > kMaxYear || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || month < 1 || month > 12 || day < 1) {
        return;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                          std::chrono::day{unsigned(day)}};
    // Catches dates such as 31 April, or 29 February outside a leap year.
    if (!ymd.ok()) {
        return;
    }
    valid_ = true;
    time_ = local_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second};
}

LocalDateTime LocalDateTime::FromLocalSeconds(local_seconds local) {
    LocalDateTime v;
    if (local >= kFirst && local <= kLast) {
        v.valid_ = true;
        v.time_ = local;
    }
    return v;
}

LocalDateTime LocalDateTime::FromOleDate(double oleDate) {
    // The bounds keep the arithmetic below far from any overflow; the exact year range is
    // checked on the result.
    if (!std::isfinite(oleDate) || oleDate < -700'000.0 || oleDate > 3'000'000.0) {
        return {};
    }
    const double whole = std::trunc(oleDate);
    const double fraction = std::fabs(oleDate - whole);
    // Rounding can reach a full 86,400, as for 1.999999; added as seconds, it carries into the
    // next midnight.
    const auto secondsOfDay = static_cast<int64_t>(std::llround(fraction * double(kSecondsPerDay)));
    return FromLocalSeconds(local_seconds{kOleEpoch} + days{static_cast<int64_t>(whole)} +
                            seconds{secondsOfDay});
}

// Rounds down, so half a second before 1970 becomes -1, not 0.
LocalDateTime LocalDateTime::FromSystemTime(std::chrono::system_clock::time_point utc) {
    return FromUnixSeconds(std::chrono::floor<seconds>(utc).time_since_epoch().count());
}

LocalDateTime LocalDateTime::FromUnixSeconds(int64_t unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // Fails when the year does not fit tm_year, and the call then ends before the offset is added.
    if (localtime_r(&t, &tm) == nullptr) {
        return {};
    }
    // tm_gmtoff is the offset in force at that instant, daylight saving included.
    return FromLocalSeconds(local_seconds{seconds{unixSeconds + tm.tm_gmtoff}});
}

LocalDateTime LocalDateTime::FromFileTime(uint64_t fileTimeUtc) {
    // Whole seconds first: the span of a FILETIME does not fit the system clock's nanoseconds.
    return FromUnixSeconds(pst::fileTimeToUnixSeconds(fileTimeUtc));
}

LocalDateTime LocalDateTime::Now() {
    return FromSystemTime(std::chrono::system_clock::now());
}

// Without the check, an invalid value would report 1970, the year of its zero time_.
int LocalDateTime::Year() const {
    return valid_ ? int(Ymd(time_).year()) : 0;
}
int LocalDateTime::Month() const {
    return valid_ ? int(unsigned(Ymd(time_).month())) : 0;
}
int LocalDateTime::Day() const {
    return valid_ ? int(unsigned(Ymd(time_).day())) : 0;
}
int LocalDateTime::Hour() const {
    return valid_ ? int(TimeOfDay(time_).hours().count()) : 0;
}
int LocalDateTime::Minute() const {
    return valid_ ? int(TimeOfDay(time_).minutes().count()) : 0;
}
int LocalDateTime::Second() const {
    return valid_ ? int(TimeOfDay(time_).seconds().count()) : 0;
}

// Sunday is 0, the numbering tm_wday uses, so Format can store the result directly.
int LocalDateTime::Weekday() const {
    return valid_ ? int(std::chrono::weekday{CalendarDay()}.c_encoding()) : 0;
}

// Does not look at valid_: an invalid value gives 1 January 1970, so callers check first.
local_days LocalDateTime::CalendarDay() const {
    return std::chrono::floor<days>(time_);
}

LocalDateTime LocalDateTime::MinusDays(int64_t n) const {
    // Keeps the conversion of days to seconds from overflowing. Ten million days is over 27,000
    // years, more than the whole valid range, so no usable result is refused.
    if (!valid_ || n > 10'000'000 || n < -10'000'000) {
        return {};
    }
    return FromLocalSeconds(time_ - days{n});
}

LocalDateTime LocalDateTime::PlusDays(int64_t n) const {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    return n == INT64_MIN ? LocalDateTime{} : MinusDays(-n);
}

std::optional<double> LocalDateTime::ToOleDate() const {
    if (!valid_) {
        return std::nullopt;
    }
    const double dayNumber = double((CalendarDay() - kOleEpoch).count());
    const double fraction = double((time_ - CalendarDay()).count()) / double(kSecondsPerDay);
    // Before the epoch the fraction still runs forward from midnight, away from zero.
    return dayNumber < 0 ? dayNumber - fraction : dayNumber + fraction;
}

std::string LocalDateTime::Format(std::string_view pattern) const {
    if (!valid_) {
        return std::string{kInvalidText};
    }
    const auto ymd = Ymd(time_);
    const auto tod = TimeOfDay(time_);
    if (pattern == kFileStampPattern) {
        // Every saved item's name has one: through a stream and a locale it was 1% of a run.
        char stamp[32];
        // At most 19 characters, as a valid year has no more than four digits, so the buffer does
        // not truncate.
        const int n = std::snprintf(stamp, sizeof stamp, "%d-%02u-%02u-%02d-%02d-%02d", int(ymd.year()),
                                    unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                                    int(tod.minutes().count()), int(tod.seconds().count()));
        // A negative error result would otherwise become a huge length.
        return std::string(stamp, size_t(std::max(n, 0)));
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = int(unsigned(ymd.month())) - 1;
    tm.tm_mday = int(unsigned(ymd.day()));
    tm.tm_hour = int(tod.hours().count());
    tm.tm_min = int(tod.minutes().count());
    tm.tm_sec = int(tod.seconds().count());
    // put_time does not work out the weekday or day of the year from the date, so both are filled
    // in for patterns that print them.
    tm.tm_wday = Weekday();
    tm.tm_yday = int((CalendarDay() - local_days{ymd.year() / 1 / 1}).count());
    tm.tm_isdst = -1;
    // The classic locale through the stream, not strftime under the process locale: a Qt
    // program runs with the user's locale, which would translate the day and month names.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // put_time needs a terminated string, which a string_view does not promise.
    const std::string fmt{pattern};
    out << std::put_time(&tm, fmt.c_str());
    return std::move(out).str();
}

NowSource SystemNow() {
    return [] { return LocalDateTime::Now(); };
}

} // namespace filter
