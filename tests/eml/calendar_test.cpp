// Recurring appointments and tasks as iCalendar: each pattern kind becomes its RRULE, deleted
// occurrences EXDATEs, modified ones overriding VEVENTs, the zone a VTIMEZONE; a pattern with no
// iCalendar form keeps its raw blob and says why.
#include "eml/writer.h"
#include "items.h"
#include "pst/store.h"
#include "pstwrite/builder.h"
#include "pstwrite/recurrence.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace emltest;
using namespace pst::recur;
using pstwrite::recurMinutes;

// Writes the message as .eml, undoes quoted-printable and returns the text from BEGIN:VCALENDAR up
// to, not including, END:VCALENDAR, or an empty string when either marker is missing. An empty
// result passes every check that something is absent, so pair such checks with one that must find
// text. Folded iCalendar lines are not joined, so a string to look for has to fit on one line.
// When both vectors are given, entry i of each comes from the same warning.
std::string calendarOf(const pst::Message& m, std::vector<std::string>* warnings = nullptr,
                       std::vector<eml::WarningCode>* codes = nullptr) {
    eml::StringSink sink;
    eml::Options o;
    o.warn = [&](const eml::Warning& e) {
        if (warnings)
            warnings->push_back(e.message);
        if (codes)
            codes->push_back(e.code);
    };
    EXPECT_TRUE(eml::writeMessage(m, sink, o));
    std::string t = sink.text();
    // One part declaring the encoding is enough to have the whole text decoded, other parts and
    // headers included; only the calendar section is used afterwards.
    if (t.find("Content-Transfer-Encoding: quoted-printable") != std::string::npos) {
        std::string d;
        for (size_t i = 0; i < t.size(); ++i) {
            // A soft line break, "=" before CRLF, vanishes, so a long calendar line is whole again
            // before it is searched.
            if (t[i] == '=' && i + 2 < t.size() && t[i + 1] == '\r' && t[i + 2] == '\n') {
                // The digit test keeps stoi from throwing on a stray "="; "=3D" becomes 61, the
                // equals sign itself.
                i += 2;
            } else if (t[i] == '=' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1]))) {
                d += char(std::stoi(t.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                d += t[i];
            }
        }
        t = d;
    }
    const size_t b = t.find("BEGIN:VCALENDAR"), e = t.find("END:VCALENDAR");
    return b == std::string::npos || e == std::string::npos ? "" : t.substr(b, e - b);
}

// Base pattern that the tests adjust: it starts on Monday 9 August 2021 and runs from 10:00 to
// 11:00, the offsets being minutes after midnight. The end date is the fourth Monday, which
// matches the count of 4 for a plain weekly pattern only; other kinds leave it as it is, because
// with EndAfterCount the expected rules carry COUNT and no UNTIL. The unit of the period depends
// on the frequency: minutes for daily, weeks for weekly, months for monthly and yearly.
pst::RecurrencePattern pattern(uint16_t frequency, uint16_t type, uint32_t period) {
    pst::RecurrencePattern p;
    p.recurFrequency = frequency;
    p.patternType = type;
    p.period = period;
    p.endType = EndAfterCount;
    p.occurrenceCount = 4;
    p.startDate = recurMinutes(2021, 8, 9);
    p.endDate = recurMinutes(2021, 8, 30);
    p.appointment = true;
    p.startTimeOffset = 600;
    p.endTimeOffset = 660;
    return p;
}

// The biases are minutes to add to local time to reach UTC: 480 gives -0800 in winter, and 480 -
// 60 = 420 gives -0700 in summer. The dates are in SYSTEMTIME order, where year 0 means every year
// and the day field counts weekdays: first Sunday of November, second Sunday of March, both at
// 02:00.
pst::TimeZoneRule pacific() {
    pst::TimeZoneRule r;
    r.flags = 0x0002;
    r.bias = 480;
    r.daylightBias = -60;
    r.standardDate = {0, 11, 0, 1, 2, 0, 0, 0};
    r.daylightDate = {0, 3, 0, 2, 2, 0, 0, 0};
    return r;
}

// No start or end property is set, so the DTSTART the tests expect has to come from the start date
// and offset inside the recurrence blob. Without the zone definition, the same wall-clock times
// are written with no TZID.
pst::Message appointment(const pst::RecurrencePattern& p, bool withZone = true) {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Appointment");
    str(m.props, pst::tag::Subject, "Stand-up");
    named(m.props, pst::PSETID_Appointment, 0x8223, pst::PropValue::boolean(true));
    named(m.props, pst::PSETID_Appointment, 0x8216, pst::PropValue::binary(pstwrite::recurrenceBlob(p)));
    namedStr(m.props, pst::PSETID_Appointment, 0x8208, "Room 1");
    if (withZone)
        named(m.props, pst::PSETID_Appointment, 0x8260,
              pst::PropValue::binary(pstwrite::timeZoneDefinition({"Pacific Standard Time", {pacific()}})));
    return m;
}

TEST(EmlCalendar, EveryPatternKindBecomesItsRule) {
    struct Case {
        const char* name;
        pst::RecurrencePattern p;
        std::string rrule;
    };
    std::vector<Case> cases;
    // 2880 minutes are two days, hence INTERVAL=2.
    cases.push_back({"every 2 days", pattern(Daily, PatternDay, 2880), "FREQ=DAILY;INTERVAL=2;COUNT=4"});
    auto weekday = pattern(Daily, PatternWeek, 1);
    // Bit 0 of the mask is Sunday, so 0x3E sets bits 1 to 5, Monday to Friday. The frequency says
    // daily, yet the pattern type makes it a weekly rule.
    weekday.dayMask = 0x3E;
    cases.push_back({"every weekday", weekday, "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;WKST=SU;COUNT=4"});
    auto weekly = pattern(Weekly, PatternWeek, 2);
    weekly.dayMask = 0x0A;
    // The first day of the week decides which weeks an interval of 2 skips, so it must reach WKST.
    weekly.firstDow = 1;
    // The occurrence count of 4 is still set here; the end type alone must keep COUNT and UNTIL
    // out of the rule.
    weekly.endType = EndNever;
    cases.push_back({"every other week, never ends", weekly, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=MO"});
    auto monthly = pattern(Monthly, PatternMonth, 1);
    monthly.dayOfMonth = 9;
    monthly.endType = EndByDate;
    monthly.endDate = recurMinutes(2021, 12, 9);
    // 10:00 Pacific standard time on the last day is 18:00 UTC.
    cases.push_back({"monthly by day, end by date", monthly, "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=9;UNTIL=20211209T180000Z"});
    auto day31 = pattern(Monthly, PatternMonth, 3);
    // BYMONTHDAY=31 alone would skip shorter months. Listing 28 to 31 and taking the last that
    // exists gives 30 in November and 28 or 29 in February.
    day31.dayOfMonth = 31;
    cases.push_back({"day 31 falls on shorter months' last day", day31,
                     "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=28,29,30,31;BYSETPOS=-1;COUNT=4"});
    auto nth = pattern(Monthly, PatternMonthNth, 1);
    nth.dayMask = 0x02;
    nth.nth = 2;
    cases.push_back({"second Monday", nth, "FREQ=MONTHLY;INTERVAL=1;BYDAY=2MO;COUNT=4"});
    auto lastWeekday = pattern(Monthly, PatternMonthNth, 1);
    lastWeekday.dayMask = 0x3E;
    // An nth of 5 means the last one. With several days in the mask, BYSETPOS=-1 picks a single
    // day from the whole set, where -1 on each day name would give the last of every weekday.
    lastWeekday.nth = 5;
    cases.push_back({"last weekday", lastWeekday, "FREQ=MONTHLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4"});
    auto monthEnd = pattern(Monthly, PatternMonthEnd, 1);
    monthEnd.dayOfMonth = 31;
    cases.push_back({"month end", monthEnd, "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1;COUNT=4"});
    // Yearly periods are in months, so 12 becomes INTERVAL=1 and the 24 below INTERVAL=2. No month
    // is set on its own; BYMONTH=8 follows the August start date.
    auto yearly = pattern(Yearly, PatternMonth, 12);
    yearly.dayOfMonth = 9;
    cases.push_back({"yearly", yearly, "FREQ=YEARLY;INTERVAL=1;BYMONTH=8;BYMONTHDAY=9;COUNT=4"});
    auto yearlyNth = pattern(Yearly, PatternMonthNth, 24);
    yearlyNth.dayMask = 0x02;
    yearlyNth.nth = 2;
    cases.push_back({"every two years, second Monday of August", yearlyNth,
                     "FREQ=YEARLY;INTERVAL=2;BYMONTH=8;BYDAY=2MO;COUNT=4"});
    for (const auto& c : cases) {
        const std::string ics = calendarOf(appointment(c.p));
        // The line breaks on both sides make this a match of the whole line, so a rule with an
        // extra part at its end fails.
        EXPECT_NE(ics.find("\r\nRRULE:" + c.rrule + "\r\n"), std::string::npos) << c.name << "\n" << ics;
        EXPECT_NE(ics.find("DTSTART;TZID=Pacific Standard Time:20210809T100000\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(ics.find("X-MAPI-RECUR"), std::string::npos) << c.name;
    }
}

// One occurrence is deleted (16 August) and one moved (23 August, to the 24th at 14:30). The
// stored form lists a moved occurrence among the deleted dates as well, so the writer has to
// subtract the modified dates before it writes EXDATEs.
TEST(EmlCalendar, DeletedAndModifiedOccurrences) {
    auto p = pattern(Weekly, PatternWeek, 1);
    p.dayMask = 0x02;
    p.occurrenceCount = 6;
    p.deletedInstanceDates = {recurMinutes(2021, 8, 16), recurMinutes(2021, 8, 23)};
    p.modifiedInstanceDates = {recurMinutes(2021, 8, 23)};
    pst::RecurrenceException e;
    // The original start carries the time too, 10:00 as in the series, since RECURRENCE-ID must
    // name the exact start being replaced.
    e.originalStartDate = recurMinutes(2021, 8, 23, 10, 0);
    e.startDateTime = recurMinutes(2021, 8, 24, 14, 30);
    e.endDateTime = recurMinutes(2021, 8, 24, 15, 0);
    // Only the subject is marked as overridden, which is why the location must be inherited from
    // the series.
    e.overrideFlags = AroSubject;
    e.subject8 = "Stand-up (moved)";
    // The arrow exists only in the Unicode subject, so the SUMMARY check below shows that this one
    // wins over the 8-bit subject.
    e.subject = "Stand-up (moved \xE2\x86\x92 Tuesday)";
    p.exceptions.push_back(e);
    const std::string ics = calendarOf(appointment(p));
    EXPECT_NE(ics.find("BEGIN:VTIMEZONE\r\nTZID:Pacific Standard Time\r\n"), std::string::npos) << ics;
    EXPECT_NE(ics.find("TZOFFSETTO:-0700\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"), std::string::npos) << ics;
    EXPECT_NE(ics.find("EXDATE;TZID=Pacific Standard Time:20210816T100000\r\n"), std::string::npos) << ics;
    EXPECT_EQ(ics.find("EXDATE;TZID=Pacific Standard Time:20210823"), std::string::npos) << "a modified one is no EXDATE";
    const size_t override = ics.find("RECURRENCE-ID;TZID=Pacific Standard Time:20210823T100000\r\n");
    ASSERT_NE(override, std::string::npos) << ics;
    // The text from RECURRENCE-ID onwards leaves out the series' own event, so its SUMMARY and
    // LOCATION cannot satisfy the checks. They count on the writer putting RECURRENCE-ID before
    // the other properties.
    const std::string o = ics.substr(override);
    EXPECT_NE(o.find("DTSTART;TZID=Pacific Standard Time:20210824T143000\r\n"), std::string::npos) << o;
    EXPECT_NE(o.find("SUMMARY:Stand-up (moved \xE2\x86\x92 Tuesday)\r\n"), std::string::npos) << o;
    EXPECT_NE(o.find("LOCATION:Room 1\r\n"), std::string::npos) << "the series' location where the exception has none";

    // Without a zone the times stay the appointment's local (floating) times.
    const std::string floating = calendarOf(appointment(p, false));
    EXPECT_EQ(floating.find("VTIMEZONE"), std::string::npos);
    EXPECT_NE(floating.find("\r\nDTSTART:20210809T100000\r\n"), std::string::npos) << floating;
    EXPECT_NE(floating.find("\r\nEXDATE:20210816T100000\r\n"), std::string::npos) << floating;
}

// A blob that does not read is damage; one that reads but states what iCalendar cannot (another
// calendar, a regenerating task, dates outside its years) is whole, kept as stored with a note.
TEST(EmlCalendar, UndecodablePatternsKeepTheBlobAndSayWhy) {
    auto hijri = pattern(Monthly, PatternHjMonth, 1);
    hijri.dayOfMonth = 3;
    auto sliding = pattern(Daily, PatternDay, 1440);
    sliding.slidingFlag = 1;
    pst::Message damaged = appointment(pattern(Daily, PatternDay, 1440));
    // Set again under the same id, this replaces the good blob with three bytes, too few to hold a
    // pattern.
    named(damaged.props, pst::PSETID_Appointment, 0x8216, pst::PropValue::binary(std::vector<uint8_t>{0x04, 0x30, 0x04}));
    auto early = pattern(Daily, PatternDay, 1440);
    // Zero is the start of the count of minutes, in 1601.
    early.startDate = 0;
    auto farEnd = pattern(Daily, PatternDay, 1440);
    farEnd.endTimeOffset = 0xFFFFFFF0;
    struct Case {
        const char* name;
        pst::Message m;
        eml::WarningCode code;
        const char* says;
    };
    const char* const unexpanded = "its recurrence could not be expanded and is kept as stored: ";
    const std::vector<Case> cases = {
        {"hijri calendar", appointment(hijri), eml::WarningCode::Unrendered, unexpanded},
        {"regenerating", appointment(sliding), eml::WarningCode::Unrendered, unexpanded},
        {"damaged", damaged, eml::WarningCode::Undecodable, "recurrence kept undecoded: "},
        {"starts in 1601", appointment(early), eml::WarningCode::Unrendered, unexpanded},
        {"ends in year 9772", appointment(farEnd), eml::WarningCode::Unrendered, unexpanded}};
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        std::vector<eml::WarningCode> codes;
        const std::string ics = calendarOf(c.m, &warnings, &codes);
        EXPECT_NE(ics.find("X-MAPI-RECUR:"), std::string::npos) << c.name;
        // The search names the daily frequency because a time zone brings yearly RRULE lines of
        // its own, which a search for RRULE alone would find.
        EXPECT_EQ(ics.find("RRULE:FREQ=DAILY"), std::string::npos) << c.name;
        size_t said = 0;
        for (size_t i = 0; i < warnings.size(); ++i) {
            // Notes may accompany any message and are not counted; of the rest there must be
            // exactly one, with the expected code and opening words.
            if (codes[i] != eml::WarningCode::Note) {
                ++said;
                EXPECT_TRUE(warnings[i].starts_with(c.says)) << c.name << ": " << warnings[i];
                EXPECT_EQ(codes[i], c.code) << c.name << ": " << warnings[i];
            }
        }
        EXPECT_EQ(said, 1u) << c.name;
    }
}

// Tasks recur by day, without a time or zone: the deleted Friday, 20 August, becomes an EXDATE of
// type DATE although the base pattern still has its 10:00 offset. The mask 0x20 is bit 5, Friday.
TEST(EmlCalendar, RecurringTaskGetsDateRules) {
    auto p = pattern(Weekly, PatternWeek, 1);
    p.appointment = false;
    p.dayMask = 0x20;
    p.deletedInstanceDates = {recurMinutes(2021, 8, 20)};
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Task");
    str(m.props, pst::tag::Subject, "Report");
    named(m.props, pst::PSETID_Task, 0x8126, pst::PropValue::boolean(true));
    named(m.props, pst::PSETID_Task, 0x8116, pst::PropValue::binary(pstwrite::recurrenceBlob(p)));
    const std::string ics = calendarOf(m);
    EXPECT_NE(ics.find("RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=FR;WKST=SU;COUNT=4\r\n"), std::string::npos) << ics;
    EXPECT_NE(ics.find("EXDATE;VALUE=DATE:20210820\r\n"), std::string::npos) << ics;
}

// The whole way: a store written with the blobs as named properties, read back by the reader,
// written as .eml.
TEST(EmlCalendar, RecurringAppointmentThroughAStore) {
    // The third Tuesday of the month: 17 August 2021 is the first occurrence and 21 September,
    // deleted below, the second.
    auto p = pattern(Monthly, PatternMonthNth, 1);
    p.dayMask = 0x04;
    p.nth = 3;
    p.startDate = recurMinutes(2021, 8, 17);
    p.deletedInstanceDates = {recurMinutes(2021, 9, 21)};
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "recurring.pst";
    {
        pstwrite::StoreBuilder b("Calendar test");
        const uint32_t calendar = b.addFolder(b.root(), "Calendar", "IPF.Appointment");
        b.addMessage(calendar, appointment(p));
        ASSERT_TRUE(b.write(file));
    }
    auto store = pst::Store::open(file);
    ASSERT_TRUE(store) << store.error().describe();
    auto root = (*store)->rootFolder();
    ASSERT_TRUE(root);
    auto folders = (*store)->subfolders(root->nid);
    ASSERT_TRUE(folders && folders->size() == 1);
    auto items = (*store)->contents(folders->front().nid);
    ASSERT_TRUE(items && items->size() == 1);
    auto m = (*store)->message(items->front());
    ASSERT_TRUE(m) << m.error().describe();
    const std::string ics = calendarOf(*m);
    EXPECT_NE(ics.find("RRULE:FREQ=MONTHLY;INTERVAL=1;BYDAY=3TU;COUNT=4\r\n"), std::string::npos) << ics;
    // The TZID shows that the zone definition survived the store along with the recurrence blob;
    // without it the date would be written as floating time.
    EXPECT_NE(ics.find("EXDATE;TZID=Pacific Standard Time:20210921T100000\r\n"), std::string::npos) << ics;
    std::filesystem::remove(file);
}

} // namespace
