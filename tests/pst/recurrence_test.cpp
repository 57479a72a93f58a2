// The calendar blobs: every pattern kind, end kind and exception field written by the project's
// writer reads back as written; damaged blobs (cut short, counts past the end, bad versions or
// fields) are errors, never reads outside the bytes.
#include "pst/entryid.h"
#include "pst/recurrence.h"
#include "pstwrite/recurrence.h"

#include <gtest/gtest.h>

namespace pst {
namespace {

using namespace recur;
using pstwrite::recurMinutes;

// Builds a pattern with the fields every case needs; callers fill in day mask, day of month or nth
// as the pattern type calls for. The dates fit a weekly rule: five Mondays from 9 August 2021 end
// on 6 September. For other kinds count and end date need not agree, since the tests only compare
// stored fields.
RecurrencePattern base(uint16_t frequency, uint16_t type, uint32_t period) {
    RecurrencePattern p;
    p.recurFrequency = frequency;
    p.patternType = type;
    p.period = period;
    p.endType = EndAfterCount;
    p.occurrenceCount = 5;
    p.startDate = recurMinutes(2021, 8, 9);
    p.endDate = recurMinutes(2021, 9, 6);
    return p;
}

// Extends the weekly base into an appointment with one exception. Offsets are minutes after
// midnight, so 600 to 660 is 10:00 to 11:00.
RecurrencePattern appointment() {
    RecurrencePattern p = base(Weekly, PatternWeek, 1);
    p.dayMask = 0x02 | 0x08; // Monday, Wednesday
    p.appointment = true;
    p.startTimeOffset = 600;
    p.endTimeOffset = 660;
    // 11 August is simply dropped. 16 August is in both lists because a moved occurrence counts as
    // deleted from its old day as well as modified.
    p.deletedInstanceDates = {recurMinutes(2021, 8, 11), recurMinutes(2021, 8, 16)};
    p.modifiedInstanceDates = {recurMinutes(2021, 8, 16)};
    RecurrenceException e;
    e.startDateTime = recurMinutes(2021, 8, 17, 14, 0);
    e.endDateTime = recurMinutes(2021, 8, 17, 15, 30);
    // This must match the regular start of the replaced occurrence: 16 August plus the 600 minute
    // offset gives 10:00.
    e.originalStartDate = recurMinutes(2021, 8, 16, 10, 0);
    e.overrideFlags = AroSubject | AroLocation | AroBusyStatus | AroReminder;
    // The two subjects differ on purpose: the second holds an en dash in UTF-8, so a reader that
    // mixed up the narrow and wide copies would be caught.
    e.subject8 = "Moved";
    e.subject = "Moved \xE2\x80\x93 once";
    e.location8 = "Room 2";
    e.location = "Room 2";
    e.busyStatus = 1;
    e.reminderSet = 0;
    p.exceptions.push_back(e);
    return p;
}

TEST(PstRecurrence, EveryPatternAndEndKindReadsBackAsWritten) {
    struct Case {
        const char* name;
        RecurrencePattern p;
    };
    std::vector<Case> cases;
    // Daily periods are in minutes, so every second day is 2 * 1440 = 2880; the weekly cases count
    // weeks and the monthly and yearly ones months.
    cases.push_back({"daily", base(Daily, PatternDay, 2 * 1440)});
    auto weekday = base(Daily, PatternWeek, 1);
    // Bit 0 is Sunday, so 0x3E sets bits 1 to 5, Monday to Friday. In the same way 0x41 below is
    // Sunday and Saturday.
    weekday.dayMask = 0x3E;
    cases.push_back({"every weekday", weekday});
    auto weekly = base(Weekly, PatternWeek, 2);
    weekly.dayMask = 0x41;
    weekly.firstDow = 1;
    cases.push_back({"weekly", weekly});
    auto monthly = base(Monthly, PatternMonth, 1);
    monthly.dayOfMonth = 31;
    monthly.endType = EndByDate;
    cases.push_back({"monthly by day, end by date", monthly});
    auto nth = base(Monthly, PatternMonthNth, 3);
    nth.dayMask = 0x04;
    nth.nth = 5;
    nth.endType = EndNever;
    cases.push_back({"monthly nth weekday, never ends", nth});
    auto monthEnd = base(Monthly, PatternMonthEnd, 1);
    monthEnd.dayOfMonth = 31;
    cases.push_back({"month end", monthEnd});
    // A yearly rule is a month pattern with a period of 12; only the frequency sets it apart from
    // a monthly one.
    auto yearly = base(Yearly, PatternMonth, 12);
    yearly.dayOfMonth = 14;
    cases.push_back({"yearly", yearly});
    auto yearlyNth = base(Yearly, PatternMonthNth, 12);
    yearlyNth.dayMask = 0x10;
    yearlyNth.nth = 4;
    yearlyNth.endType = EndNeverOld;
    cases.push_back({"yearly nth", yearlyNth});
    cases.push_back({"appointment with exceptions", appointment()});
    for (const auto& c : cases) {
        auto r = parseRecurrence(pstwrite::recurrenceBlob(c.p));
        // Must be an ASSERT, because the lines below dereference the result. A failure ends the
        // whole test, so the name tells which case stopped it.
        ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
        EXPECT_EQ(r->recurFrequency, c.p.recurFrequency) << c.name;
        EXPECT_EQ(r->patternType, c.p.patternType) << c.name;
        EXPECT_EQ(r->period, c.p.period) << c.name;
        EXPECT_EQ(r->dayMask, c.p.dayMask) << c.name;
        EXPECT_EQ(r->dayOfMonth, c.p.dayOfMonth) << c.name;
        EXPECT_EQ(r->nth, c.p.nth) << c.name;
        EXPECT_EQ(r->endType, c.p.endType) << c.name;
        EXPECT_EQ(r->occurrenceCount, c.p.occurrenceCount) << c.name;
        EXPECT_EQ(r->firstDow, c.p.firstDow) << c.name;
        EXPECT_EQ(r->startDate, c.p.startDate) << c.name;
        EXPECT_EQ(r->endDate, c.p.endDate) << c.name;
        EXPECT_EQ(r->deletedInstanceDates, c.p.deletedInstanceDates) << c.name;
        EXPECT_EQ(r->modifiedInstanceDates, c.p.modifiedInstanceDates) << c.name;
        EXPECT_EQ(r->appointment, c.p.appointment) << c.name;
        EXPECT_EQ(r->startTimeOffset, c.p.startTimeOffset) << c.name;
        EXPECT_EQ(r->endTimeOffset, c.p.endTimeOffset) << c.name;
        // The loop indexes both lists by the same i, so equal sizes have to be settled first.
        ASSERT_EQ(r->exceptions.size(), c.p.exceptions.size()) << c.name;
        for (size_t i = 0; i < r->exceptions.size(); ++i) {
            const auto &got = r->exceptions[i], &want = c.p.exceptions[i];
            EXPECT_EQ(got.startDateTime, want.startDateTime);
            EXPECT_EQ(got.endDateTime, want.endDateTime);
            EXPECT_EQ(got.originalStartDate, want.originalStartDate);
            EXPECT_EQ(got.overrideFlags, want.overrideFlags);
            EXPECT_EQ(got.subject8, want.subject8);
            EXPECT_EQ(got.subject, want.subject);
            EXPECT_EQ(got.location8, want.location8);
            EXPECT_EQ(got.location, want.location);
            EXPECT_EQ(got.busyStatus, want.busyStatus);
            EXPECT_EQ(got.reminderSet, want.reminderSet);
        }
    }
}

TEST(PstRecurrence, DamagedBlobsAreErrors) {
    const Bytes good = pstwrite::recurrenceBlob(appointment());
    const Bytes task = pstwrite::recurrenceBlob(base(Daily, PatternDay, 1440));
    // Cut anywhere: an error, except where the cut leaves a whole task pattern, or an appointment
    // pattern as older writers end it (before the extended exceptions, or without the last
    // reserved block).
    for (size_t n = 0; n < good.size(); ++n) {
        auto r = parseRecurrence(std::span(good).first(n));
        if (r && r->appointment) {
            // Only the cut that drops just the final four bytes may keep the wide subject; an
            // earlier one that still parses must leave it unset. The call to at(0) also demands
            // that the exception itself survived.
            EXPECT_TRUE(n == good.size() - 4 || !r->exceptions.at(0).subject) << "cut at " << n;
        }
    }
    // Takes the blob by value, so the source stays intact, and writes v as four little-endian
    // bytes. Patching 0x0009 at 6 puts 09 00 00 00 into bytes 6 to 9, which covers more than a
    // 16-bit field.
    auto patched = [](Bytes b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
        return b;
    };
    // Offsets in the daily task pattern: versions 0, pattern type 6, end type 22, deleted count 34.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"reader version", patched(task, 0, 0x3005)},
        {"pattern type", patched(task, 6, 0x0009)},
        {"end type", patched(task, 22, 0x2024)},
        {"deleted count past the end", patched(task, 34, 0xFFFFFFFF)},
        {"modified count past the end", patched(task, 38, 0x40000000)},
    };
    // The counts also probe size arithmetic: 0x40000000 dates of four bytes come to 2^32, which
    // would wrap to 0 in 32 bits and slip past a careless length check.
    for (const auto& [name, bytes] : bad)
        EXPECT_FALSE(parseRecurrence(bytes)) << name;
    // An exception count far beyond the bytes left.
    Bytes many = good;
    const size_t countAt = task.size() + 16;
    many[countAt] = 0xFF;
    many[countAt + 1] = 0xFF;
    EXPECT_FALSE(parseRecurrence(many));
    // Every single byte changed in turn: no read past the end (the sanitizer build checks), and
    // what parses keeps its counts within the blob.
    for (size_t i = 0; i < good.size(); ++i) {
        // A fresh copy each round keeps the damage to one byte, and XOR with a nonzero value
        // guarantees that the byte really changes.
        Bytes b = good;
        b[i] ^= 0xA5;
        if (auto r = parseRecurrence(b)) {
            EXPECT_LE(r->deletedInstanceDates.size() * 4, b.size());
            // 14 is the least an exception takes: three 4-byte times and 2 bytes of override
            // flags.
            EXPECT_LE(r->exceptions.size() * 14, b.size());
        }
    }
}

TEST(PstRecurrence, TimeZoneDefinitionAndStruct) {
    TimeZoneRule cet;
    cet.flags = 0x0002;
    cet.year = 2007;
    // Biases are minutes to add to local time to get UTC: -60 is UTC+1, and the daylight bias adds
    // another -60 for UTC+2 in summer.
    cet.bias = -60;
    cet.daylightBias = -60;
    // Year 0 marks a yearly rule, where day 5 means the last such weekday of the month: the last
    // Sunday in October at 3:00.
    cet.standardDate = {0, 10, 0, 5, 3, 0, 0, 0};
    cet.daylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
    TimeZoneDefinition d{"W. Europe Standard Time", {cet}};
    auto r = parseTimeZoneDefinition(pstwrite::timeZoneDefinition(d));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->keyName, d.keyName);
    ASSERT_EQ(r->rules.size(), 1u);
    EXPECT_EQ(r->rules[0].bias, -60);
    EXPECT_EQ(r->rules[0].standardDate.month, 10);
    EXPECT_EQ(r->rules[0].daylightDate.day, 5);
    auto s = parseTimeZoneStruct(pstwrite::timeZoneStruct(cet));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->daylightBias, -60);
    EXPECT_EQ(s->daylightDate.month, 3);

    Bytes cut = pstwrite::timeZoneDefinition(d);
    // Losing a single byte at the end must already be an error, not a definition with a partial
    // rule.
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(parseTimeZoneDefinition(cut));
    auto wild = cet;
    wild.standardDate.month = 13;
    EXPECT_FALSE(parseTimeZoneStruct(pstwrite::timeZoneStruct(wild)));
    // Starts again from the valid rule so that the bias is the only thing wrong, not the month as
    // well.
    wild = cet;
    wild.bias = 100000;
    EXPECT_FALSE(parseTimeZoneDefinition(pstwrite::timeZoneDefinition({"x", {wild}})));
    // One byte short of the 48 that the fixed-size structure takes.
    EXPECT_FALSE(parseTimeZoneStruct(Bytes(47)));
}

TEST(PstEntryId, AddressBookDnOnlyFromItsOwnForm) {
    Bytes ab(4, 0);
    const uint8_t provider[] = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};
    ab.insert(ab.end(), std::begin(provider), std::end(provider));
    // These eight bytes complete the header: 4 + 16 + 8 = 28, so the name starts at offset 28.
    ab.insert(ab.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    const std::string dn = "/o=Contoso/cn=jsmith";
    ab.insert(ab.end(), dn.begin(), dn.end());
    // Checked before the zero is added, so the same bytes fail here and pass two lines later; the
    // terminator alone decides.
    EXPECT_EQ(addressBookDn(ab), std::nullopt) << "cut short before the terminator";
    ab.push_back(0);
    EXPECT_EQ(addressBookDn(ab), dn);
    Bytes other = ab;
    // Index 4 is the first provider byte, and one flipped bit there must be enough to refuse the
    // entry.
    other[4] ^= 1;
    EXPECT_EQ(addressBookDn(other), std::nullopt);
    Bytes control = ab;
    // Offset 30 is the third character of the name, so a control character replaces the first
    // equals sign.
    control[30] = 0x07;
    EXPECT_EQ(addressBookDn(control), std::nullopt);
    // The header alone, with neither a name nor a terminator after it.
    EXPECT_EQ(addressBookDn(std::span(ab).first(28)), std::nullopt);
}

} // namespace
} // namespace pst
