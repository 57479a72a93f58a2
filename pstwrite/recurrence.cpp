/*
 * Turns recurrence patterns and time zone rules into the byte layouts of calendar properties. Each
 * function appends its fields one after another to a byte vector and returns it. Nothing in a blob
 * points to a later field: a reader finds its place from the counts, type codes and flags written
 * earlier, so the order of the appends is the format. Small helpers write the shared pieces,
 * namely dates and counted texts.
 */
#include "pstwrite/recurrence.h"

#include "pstwrite/bytes.h"

#include <chrono>

namespace pstwrite {
namespace {

// Sixteen bytes in the order of the Windows SYSTEMTIME, where the day of the week stands between
// month and day.
void systemTime(pst::Bytes& b, const pst::SystemTime& t) {
    for (uint16_t v : {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds})
        append16(b, v);
}

// An 8-bit text carries two counts, the length plus one and then the length, with no terminator
// after it: "Room" gives 5, 4 and four bytes. Both counts are 16 bits wide, which bounds the text.
void narrow(pst::Bytes& b, const std::string& s) {
    append16(b, uint16_t(s.size() + 1));
    append16(b, uint16_t(s.size()));
    appendBytes(b, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The count is in UTF-16 units, not bytes or characters: an emoji outside the basic plane counts
// as 2.
void wide(pst::Bytes& b, const std::string& utf8) {
    const pst::Bytes units = pst::utf8ToUtf16le(utf8);
    append16(b, uint16_t(units.size() / 2));
    appendBytes(b, units);
}

} // namespace

// Whole days since 1601 times 1440 plus the time of day: 1601-01-02 01:30 gives 1440 + 90 = 1530.
uint32_t recurMinutes(int year, int month, int day, int hour, int minute) {
    using namespace std::chrono;
    const auto days = sys_days(std::chrono::year(year) / month / day) - sys_days(std::chrono::year(1601) / 1 / 1);
    return uint32_t(days.count() * 1440 + hour * 60 + minute);
}

pst::Bytes recurrenceBlob(const pst::RecurrencePattern& p) {
    using namespace pst::recur;
    pst::Bytes b;
    append16(b, 0x3004);
    append16(b, 0x3004);
    append16(b, p.recurFrequency);
    append16(b, p.patternType);
    append16(b, p.calendarType);
    append32(b, p.firstDateTime);
    append32(b, p.period);
    append32(b, p.slidingFlag);
    // The length of this part depends on the pattern type: one value for weekly and monthly, two
    // for the nth-weekday kinds, none for the rest. A new type needs its case here, or the fields
    // after it shift for the reader.
    switch (p.patternType) {
    case PatternWeek:
        append32(b, p.dayMask);
        break;
    case PatternMonth:
    case PatternMonthEnd:
    case PatternHjMonth:
    case PatternHjMonthEnd:
        append32(b, p.dayOfMonth);
        break;
    case PatternMonthNth:
    case PatternHjMonthNth:
        append32(b, p.dayMask);
        append32(b, p.nth);
        break;
    default:
        break;
    }
    append32(b, p.endType);
    append32(b, p.occurrenceCount);
    append32(b, p.firstDow);
    append32(b, uint32_t(p.deletedInstanceDates.size()));
    for (uint32_t d : p.deletedInstanceDates)
        append32(b, d);
    append32(b, uint32_t(p.modifiedInstanceDates.size()));
    for (uint32_t d : p.modifiedInstanceDates)
        append32(b, d);
    append32(b, p.startDate);
    append32(b, p.endDate);
    // A task's blob ends with the pattern; what follows exists for appointments alone.
    if (!p.appointment)
        return b;
    append32(b, 0x3006);
    append32(b, p.writerVersion2 ? p.writerVersion2 : 0x3009);
    append32(b, p.startTimeOffset);
    append32(b, p.endTimeOffset);
    append16(b, uint16_t(p.exceptions.size()));
    // The flags alone decide which fields follow. A flag without a value still writes a default,
    // because leaving the field out would shift everything behind it; a value without its flag is
    // dropped.
    for (const auto& e : p.exceptions) {
        append32(b, e.startDateTime);
        append32(b, e.endDateTime);
        append32(b, e.originalStartDate);
        append16(b, e.overrideFlags);
        if (e.overrideFlags & AroSubject)
            narrow(b, e.subject8.value_or(""));
        if (e.overrideFlags & AroMeetingType)
            append32(b, e.meetingType.value_or(0));
        if (e.overrideFlags & AroReminderDelta)
            append32(b, e.reminderDelta.value_or(15));
        if (e.overrideFlags & AroReminder)
            append32(b, e.reminderSet.value_or(0));
        if (e.overrideFlags & AroLocation)
            narrow(b, e.location8.value_or(""));
        if (e.overrideFlags & AroBusyStatus)
            append32(b, e.busyStatus.value_or(2));
        if (e.overrideFlags & AroAttachment)
            append32(b, e.attachment.value_or(0));
        if (e.overrideFlags & AroSubType)
            append32(b, e.subType.value_or(0));
        if (e.overrideFlags & AroAppointmentColor)
            append32(b, e.appointmentColor.value_or(0));
    }
    append32(b, 0); // ReservedBlock1
    // A second pass in the same order, since the entries are matched with the first ones by
    // position. The dates and wide texts appear just for exceptions that change subject or
    // location.
    for (const auto& e : p.exceptions) {
        append32(b, 4); // ChangeHighlight: its value only
        append32(b, 0);
        append32(b, 0); // ReservedBlockEE1
        if (e.overrideFlags & (AroSubject | AroLocation)) {
            append32(b, e.startDateTime);
            append32(b, e.endDateTime);
            append32(b, e.originalStartDate);
            if (e.overrideFlags & AroSubject)
                wide(b, e.subject.value_or(e.subject8.value_or("")));
            if (e.overrideFlags & AroLocation)
                wide(b, e.location.value_or(e.location8.value_or("")));
            append32(b, 0); // ReservedBlockEE2
        }
    }
    append32(b, 0); // ReservedBlock2
    return b;
}

pst::Bytes timeZoneDefinition(const pst::TimeZoneDefinition& d) {
    pst::Bytes b;
    b.push_back(2);
    b.push_back(1);
    const pst::Bytes key = pst::utf8ToUtf16le(d.keyName);
    // Size of the header part after this field: three 16-bit values and the name. "UTC" takes 6
    // bytes, so 12 is written.
    append16(b, uint16_t(6 + key.size()));
    append16(b, 0x0002);
    append16(b, uint16_t(key.size() / 2));
    appendBytes(b, key);
    append16(b, uint16_t(d.rules.size()));
    for (const auto& r : d.rules) {
        b.push_back(2);
        b.push_back(1);
        // Bytes left in the rule: 2 + 2 for flags and year, 14 zeros, 12 for the biases and 32 for
        // the two dates make 62, or 0x3E. A changed field has to change this number too.
        append16(b, 0x003E);
        append16(b, r.flags);
        append16(b, r.year);
        b.insert(b.end(), 14, 0);
        append32(b, uint32_t(r.bias));
        append32(b, uint32_t(r.standardBias));
        append32(b, uint32_t(r.daylightBias));
        systemTime(b, r.standardDate);
        systemTime(b, r.daylightDate);
    }
    return b;
}

// A fixed 48 bytes: three biases, then for each changeover its year followed by the full date,
// which holds that year again.
pst::Bytes timeZoneStruct(const pst::TimeZoneRule& r) {
    pst::Bytes b;
    append32(b, uint32_t(r.bias));
    append32(b, uint32_t(r.standardBias));
    append32(b, uint32_t(r.daylightBias));
    append16(b, r.standardDate.year);
    systemTime(b, r.standardDate);
    append16(b, r.daylightDate.year);
    systemTime(b, r.daylightDate);
    return b;
}

} // namespace pstwrite
