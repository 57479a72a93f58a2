/*
 * Turns a recurrence pattern, whose times are local minutes since 1 January 1601, into iCalendar
 * lines. appointmentZone picks a zone rule from the item's properties; composeRecurrence takes it
 * with the pattern and returns the series lines, a VTIMEZONE block and one separate list of lines
 * per modified occurrence. The repeat rule is built first, then the dates are range-checked, and
 * only then is text written from them. A pattern that has no RRULE form here, or a date out of
 * range, yields an error string instead of lines.
 */
#include "eml/recurrence.h"

#include "eml/charset.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>

namespace eml::detail {
namespace {

using namespace std::chrono;
using pst::PSETID_Appointment;

constexpr int64_t kMinutesPerDay = 1440;
const sys_days kEpoch1601 = sys_days(year(1601) / 1 / 1);

// The division truncates toward zero, so this holds for counts from 0 up: 1439 is still 1 January
// 1601, 1440 is 2 January.
year_month_day dateOf(int64_t minutes) {
    return year_month_day(kEpoch1601 + days(minutes / kMinutesPerDay));
}

// Widened before multiplying, since minute counts near year 9999 pass 4.4 billion and do not fit
// 32 bits.
int64_t minutesOf(year_month_day d) {
    return int64_t((sys_days(d) - kEpoch1601).count()) * kMinutesPerDay;
}

std::string dateString(int64_t minutes) {
    const auto d = dateOf(minutes);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

// The remainder after whole days is the time of day: 1530 is one day and 90 minutes, giving
// 16010102T013000.
std::string dateTimeString(int64_t minutes) {
    const int64_t m = minutes % kMinutesPerDay;
    char buf[16];
    std::snprintf(buf, sizeof buf, "T%02d%02d00", int(m / 60), int(m % 60));
    return dateString(minutes) + buf;
}

// The nth (5: last) given weekday of a month.
unsigned nthWeekday(int y, unsigned month, unsigned dow, unsigned n) {
    const year_month ym = year(y) / std::chrono::month(month);
    const weekday wd(dow);
    // A fifth weekday is missing from many months, so 5 asks for the last one: for Sundays, 31 in
    // March 2024 but 25 in February 2024.
    if (n >= 5)
        return unsigned(year_month_day(sys_days(ym / wd[last])).day());
    return unsigned(year_month_day(sys_days(ym / wd[n])).day());
}

// The sign is taken apart from the magnitude so that hours and minutes both divide as positive
// numbers: -210 gives -0330, and 0 gives +0000.
std::string offsetString(int32_t minutesEast) {
    char buf[16];
    const int32_t a = std::abs(minutesEast);
    std::snprintf(buf, sizeof buf, "%c%02d%02d", minutesEast < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// A month of 0 in either transition means the zone keeps standard time all year; the transition
// dates must not be computed then.
bool hasDaylight(const pst::TimeZoneRule& r) {
    return r.standardDate.month != 0 && r.daylightDate.month != 0;
}

// Local minutes of a transition in a given year.
int64_t transition(int y, const pst::SystemTime& t) {
    // t.day is a week ordinal, not a day of the month: month 11, dayOfWeek 0, day 1, hour 2 is 3
    // November 2024 at 02:00.
    const unsigned day = nthWeekday(y, t.month, t.dayOfWeek, t.day);
    return minutesOf(year(y) / std::chrono::month(t.month) / std::chrono::day(day)) + t.hour * 60 + t.minute;
}

// UTC = local + bias; daylight time between the two transitions of the local time's year.
int64_t toUtc(int64_t local, const pst::TimeZoneRule& r) {
    // With bias 300, standardBias 0 and daylightBias -60, 09:00 local becomes 14:00 UTC in
    // standard time and 13:00 in daylight time.
    int32_t bias = r.bias + r.standardBias;
    if (hasDaylight(r)) {
        const int y = int(dateOf(local).year());
        const int64_t toDaylight = transition(y, r.daylightDate), toStandard = transition(y, r.standardDate);
        // Where daylight time starts late in the year and ends early in the next, as in the
        // southern hemisphere, it covers both ends of the calendar year, hence the "or".
        const bool daylight = toDaylight < toStandard ? (local >= toDaylight && local < toStandard)
                                                      : (local >= toDaylight || local < toStandard);
        if (daylight)
            bias = r.bias + r.daylightBias;
    }
    return local + bias;
}

// Bit 0 is Sunday and bit 6 Saturday, so 0x3E gives MO,TU,WE,TH,FR. Higher bits are ignored.
std::string byDay(uint32_t mask) {
    static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::string out;
    for (int i = 0; i < 7; ++i) {
        if (mask & (1u << i)) {
            if (!out.empty())
                out += ',';
            out += names[i];
        }
    }
    return out;
}

// A day of month past a shorter month's end falls on that month's last day.
std::string byMonthDay(uint32_t day) {
    // Every month has a 28th, so up to here the plain day is enough.
    if (day <= 28)
        return "BYMONTHDAY=" + std::to_string(day);
    // Built by appends: GCC 12 at -O3 takes `"," + std::to_string(d)` for an overlapping copy
    // (a -Wrestrict false positive).
    std::string rule = "BYMONTHDAY=28";
    for (uint32_t d = 29; d <= day; ++d) {
        rule += ',';
        rule += std::to_string(d);
    }
    // BYSETPOS=-1 keeps only the latest listed day the month has. Day 31 lists 28,29,30,31, which
    // yields the 30th in April and the 28th or 29th in February.
    rule += ";BYSETPOS=-1";
    return rule;
}

std::string nthDays(uint32_t mask, uint32_t nth) {
    const int pos = nth >= 5 ? -1 : int(nth);
    // One weekday carries its ordinal directly, as in 2TU. With several, an ordinal would apply to
    // each day on its own, so BYSETPOS picks from the combined set: mask 0x3E with nth 5 is the
    // last Monday-to-Friday day of the month.
    if (std::popcount(mask) == 1)
        return "BYDAY=" + std::to_string(pos) + byDay(mask);
    return "BYDAY=" + byDay(mask) + ";BYSETPOS=" + std::to_string(pos);
}

// Gives only the frequency part of the RRULE; composeRecurrence appends COUNT or UNTIL.
std::expected<std::string, std::string> rule(const pst::RecurrencePattern& p) {
    using namespace pst::recur;
    if (p.calendarType != 0 && p.calendarType != 1)
        return std::unexpected("calendar type " + std::to_string(p.calendarType) + " is not Gregorian");
    if (p.patternType >= PatternHjMonth)
        return std::unexpected(std::string("Hijri month pattern"));
    // An RRULE describes fixed dates and cannot depend on when an occurrence was completed.
    if (p.slidingFlag != 0)
        return std::unexpected(std::string("regenerating pattern (each occurrence after the last completed)"));
    const int month = int(unsigned(dateOf(p.startDate).month()));
    std::string r;
    switch (p.patternType) {
    case PatternDay:
        // Daily periods are in minutes and must be whole days: 4320 becomes INTERVAL=3.
        if (p.period == 0 || p.period % kMinutesPerDay != 0)
            return std::unexpected("daily period of " + std::to_string(p.period) + " minutes");
        r = "FREQ=DAILY;INTERVAL=" + std::to_string(p.period / kMinutesPerDay);
        break;
    case PatternWeek:
        // A zero period is an error only when the frequency is weekly; a week pattern under
        // another frequency is taken as every week by the max below.
        if (p.period == 0 && p.recurFrequency == Weekly)
            return std::unexpected(std::string("weekly period of 0"));
        r = "FREQ=WEEKLY;INTERVAL=" + std::to_string(std::max<uint32_t>(p.period, 1)) + ";BYDAY=" + byDay(p.dayMask);
        // The week start decides which days share a week, which changes the dates when the
        // interval is above 1.
        if (p.firstDow <= 6)
            r += ";WKST=" + byDay(1u << p.firstDow);
        break;
    case PatternMonth:
    case PatternMonthNth:
    case PatternMonthEnd: {
        const bool yearly = p.recurFrequency == Yearly;
        // Yearly patterns count their period in months too, so 24 becomes INTERVAL=2, and a period
        // that is not a multiple of 12 cannot be written as years.
        if (p.period == 0 || (yearly && p.period % 12 != 0))
            return std::unexpected("monthly period of " + std::to_string(p.period));
        r = yearly ? "FREQ=YEARLY;INTERVAL=" + std::to_string(p.period / 12) + ";BYMONTH=" + std::to_string(month)
                   : "FREQ=MONTHLY;INTERVAL=" + std::to_string(p.period);
        if (p.patternType == PatternMonth)
            r += ";" + byMonthDay(p.dayOfMonth);
        else if (p.patternType == PatternMonthEnd)
            r += ";BYMONTHDAY=-1";
        else
            r += ";" + nthDays(p.dayMask, p.nth);
        break;
    }
    default:
        return std::unexpected("pattern type " + std::to_string(p.patternType));
    }
    return r;
}

// allDay wins over the zone, as a DATE value takes no TZID. With neither, the time is written as
// floating local time.
void dateTimeLine(std::vector<CalendarLine>& out, std::string name, int64_t local,
                  const std::optional<RecurrenceZone>& zone, bool allDay) {
    if (allDay)
        out.push_back({name + ";VALUE=DATE", dateString(local)});
    else if (zone)
        out.push_back({name + ";TZID=" + zone->tzid, dateTimeString(local)});
    else
        out.push_back({name, dateTimeString(local)});
}

std::vector<CalendarLine> vtimezone(const RecurrenceZone& z) {
    std::vector<CalendarLine> v;
    const auto& r = z.rule;
    v.push_back({"BEGIN", "VTIMEZONE"});
    v.push_back({"TZID", z.tzid});
    // Bias is what is added to local time to reach UTC, while iCalendar offsets run the other way:
    // a bias of 300 becomes -0500.
    const int32_t standard = -(r.bias + r.standardBias), daylight = -(r.bias + r.daylightBias);
    auto period = [&](const char* kind, const pst::SystemTime& t, int32_t from, int32_t to) {
        v.push_back({"BEGIN", kind});
        if (hasDaylight(r)) {
            // Starting the yearly rule in 1601 puts it before the earliest time composeRecurrence
            // accepts, so the whole series is covered.
            v.push_back({"DTSTART", dateTimeString(transition(1601, t))});
            std::string rrule = "FREQ=YEARLY;BYMONTH=" + std::to_string(t.month) + ";BYDAY=" +
                                std::to_string(t.day >= 5 ? -1 : int(t.day)) + byDay(1u << t.dayOfWeek);
            v.push_back({"TZOFFSETFROM", offsetString(from)});
            v.push_back({"TZOFFSETTO", offsetString(to)});
            v.push_back({"RRULE", rrule});
        } else {
            // Without daylight time there is one STANDARD period whose two offsets are equal.
            v.push_back({"DTSTART", "16010101T000000"});
            v.push_back({"TZOFFSETFROM", offsetString(to)});
            v.push_back({"TZOFFSETTO", offsetString(to)});
        }
        v.push_back({"END", kind});
    };
    period("STANDARD", r.standardDate, daylight, standard);
    if (hasDaylight(r))
        period("DAYLIGHT", r.daylightDate, standard, daylight);
    v.push_back({"END", "VTIMEZONE"});
    return v;
}

// A TZID is a parameter value: no quote, colon, semicolon or comma, nor anything but ASCII.
std::string tzidFrom(std::string_view name, const pst::TimeZoneRule& r) {
    std::string out;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != ':' && c != ';' && c != ',')
            out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // A name with no usable characters is replaced by one made from the standard offset, such as
    // UTC-0500, so the TZID is not empty.
    if (out.empty())
        out = "UTC" + offsetString(-(r.bias + r.standardBias));
    return out;
}

} // namespace

// Tries the recurrence definition, then the start display definition, then the single-rule
// structure. A property that is absent, of another type or unparsable just leads to the next
// source; with none left, times end up floating.
std::optional<RecurrenceZone> appointmentZone(const Item& item) {
    for (uint32_t lid : {pst::lid::AppointmentTimeZoneDefinitionRecur, pst::lid::AppointmentTimeZoneDefinitionStartDisplay}) {
        const pst::PropValue* v = item.named(PSETID_Appointment, lid);
        if (!v || v->type != pst::PT_BINARY)
            continue;
        auto d = pst::parseTimeZoneDefinition(v->data);
        if (!d)
            continue;
        // Prefers the rule with flag bit 2 set and otherwise takes the last one, so a parsed
        // definition must hold at least one rule.
        auto effective = std::find_if(d->rules.begin(), d->rules.end(), [](const auto& r) { return r.flags & 2; });
        const auto& rule = effective != d->rules.end() ? *effective : d->rules.back();
        return RecurrenceZone{tzidFrom(d->keyName, rule), rule};
    }
    const pst::PropValue* v = item.named(PSETID_Appointment, pst::lid::TimeZoneStruct);
    if (v && v->type == pst::PT_BINARY)
        if (auto r = pst::parseTimeZoneStruct(v->data))
            return RecurrenceZone{tzidFrom(item.namedStr(PSETID_Appointment, pst::lid::TimeZoneDescription).value_or(""), *r), *r};
    return std::nullopt;
}

std::expected<RecurrenceLines, std::string> composeRecurrence(const Item& item, const pst::RecurrencePattern& p,
                                                              const std::optional<RecurrenceZone>& zone,
                                                              bool allDay, bool task) {
    using namespace pst::recur;
    auto r = rule(p);
    if (!r)
        return std::unexpected(r.error());
    // Every time written must be a date-time iCalendar can hold, also after a zone's bias.
    const int64_t earliest = minutesOf(year(1602) / 1 / 1), latest = minutesOf(year(9999) / 1 / 1);
    auto inRange = [&](int64_t m) { return m >= earliest && m < latest; };
    // Offsets are added in 64 bits so a late date cannot wrap round into the valid range. The end
    // date counts only when the series ends by date, as it is not used otherwise.
    bool valid = inRange(p.startDate) && inRange(int64_t(p.startDate) + p.endTimeOffset) &&
                 (p.endType != EndByDate || inRange(int64_t(p.endDate) + p.startTimeOffset));
    for (uint32_t d : p.deletedInstanceDates)
        valid = valid && inRange(int64_t(d) + p.startTimeOffset);
    for (const auto& e : p.exceptions)
        valid = valid && inRange(e.startDateTime) && inRange(e.endDateTime) && inRange(e.originalStartDate);
    if (!valid)
        return std::unexpected(std::string("a date before 1602 or after 9998"));
    // Tasks are written with dates alone, like all-day items, so both drop the zone and get no
    // VTIMEZONE.
    const bool dates = allDay || task;
    const std::optional<RecurrenceZone> z = dates ? std::nullopt : zone;
    RecurrenceLines out;
    if (z)
        out.timezone = vtimezone(*z);
    const int64_t first = int64_t(p.startDate) + (task ? 0 : p.startTimeOffset);
    if (!task) {
        if (p.endTimeOffset < p.startTimeOffset)
            return std::unexpected(std::string("occurrence ends before it starts"));
        dateTimeLine(out.series, "DTSTART", first, z, allDay);
        // The end offset counts from midnight of the start date and may pass 1440. An all-day
        // occurrence with offsets 0 and 1440 ends on the next date, which suits DTEND being
        // exclusive.
        dateTimeLine(out.series, "DTEND", int64_t(p.startDate) + p.endTimeOffset, z, allDay);
    }
    std::string rrule = *r;
    // COUNT and UNTIL may not appear together. Other end types add neither, and the series runs on
    // without end.
    if (p.endType == EndAfterCount) {
        if (p.occurrenceCount == 0)
            return std::unexpected(std::string("ends after 0 occurrences"));
        rrule += ";COUNT=" + std::to_string(p.occurrenceCount);
    } else if (p.endType == EndByDate) {
        if (p.endDate < p.startDate)
            return std::unexpected(std::string("ends before it starts"));
        // UNTIL is inclusive, so it needs the start time of the last day to keep that occurrence.
        // Its form must follow DTSTART: a date for dates, UTC for zoned times, floating for
        // floating ones.
        const int64_t last = int64_t(p.endDate) + (task ? 0 : p.startTimeOffset);
        if (dates)
            rrule += ";UNTIL=" + dateString(last);
        else if (z)
            rrule += ";UNTIL=" + dateTimeString(toUtc(last, z->rule)) + "Z";
        else
            rrule += ";UNTIL=" + dateTimeString(last);
    }
    out.series.push_back({"RRULE", rrule});
    // A modified occurrence is listed as deleted too; its own VEVENT replaces it.
    std::vector<uint32_t> modified = p.modifiedInstanceDates;
    // The original start includes a time of day; rounding down to midnight makes it comparable
    // with the deleted dates below.
    for (const auto& e : p.exceptions)
        modified.push_back(e.originalStartDate / kMinutesPerDay * kMinutesPerDay);
    // binary_search needs this order, and unique below removes only neighbouring duplicates, so
    // both lists are sorted first.
    std::sort(modified.begin(), modified.end());
    std::vector<uint32_t> deleted = p.deletedInstanceDates;
    std::sort(deleted.begin(), deleted.end());
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    for (uint32_t d : deleted) {
        if (std::binary_search(modified.begin(), modified.end(), d / kMinutesPerDay * kMinutesPerDay))
            continue;
        // An EXDATE cancels an occurrence only if it equals its start, so the series start time is
        // added back to midnight and the form matches DTSTART.
        dateTimeLine(out.series, "EXDATE", int64_t(d / kMinutesPerDay * kMinutesPerDay) + (task ? 0 : p.startTimeOffset), z,
                     dates);
    }
    for (const auto& e : p.exceptions) {
        std::vector<CalendarLine> o;
        // RECURRENCE-ID holds the original start, not the moved one, since that is how the
        // override is matched to its place in the series.
        dateTimeLine(o, "RECURRENCE-ID", e.originalStartDate, z, dates);
        dateTimeLine(o, "DTSTART", e.startDateTime, z, dates);
        // An end before the start is raised to the start, giving an occurrence of no length rather
        // than an error.
        if (!task)
            dateTimeLine(o, "DTEND", std::max(e.endDateTime, e.startDateTime), z, dates);
        // The 8-bit text is decoded with the item's code pages only when the other form is absent;
        // with neither, no SUMMARY is written. Location works the same way.
        std::optional<std::string> subject = e.subject;
        if (!subject && e.subject8)
            subject = charset::decodeChain(*e.subject8, item.codePages());
        std::optional<std::string> location = e.location;
        if (!location && e.location8)
            location = charset::decodeChain(*e.location8, item.codePages());
        if (subject)
            o.push_back({"SUMMARY", *subject, true});
        if (location)
            o.push_back({"LOCATION", *location, true});
        // The bound keeps the index inside the five names; a higher status writes neither line.
        if (e.busyStatus && *e.busyStatus < 5) {
            static const char* const busy[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "WORKINGELSEWHERE"};
            // TRANSP knows only two states, so everything except status 0 blocks time, and the
            // next line keeps the exact status.
            o.push_back({"TRANSP", *e.busyStatus == 0 ? "TRANSPARENT" : "OPAQUE"});
            o.push_back({"X-MICROSOFT-CDO-BUSYSTATUS", busy[*e.busyStatus]});
        }
        out.overrides.push_back(std::move(o));
    }
    return out;
}

} // namespace eml::detail
