/*
 * Turns three kinds of calendar blob into structs: a recurrence pattern, with or without an
 * appointment's exceptions, a named set of time-zone rules, and a single time-zone rule. Each
 * parser walks one Cursor from front to back, so the order of the reads is the layout of the blob,
 * and a read added, dropped or moved shifts everything after it. Reads are made in groups and
 * c.ok() is tested once per group, before the values are accepted. The first failure ends the
 * parse with a Corrupt error naming an offset, and no partly filled struct is returned.
 */
#include "pst/recurrence.h"

#include "pst/bytes.h"
#include "pst/cursor.h"
#include "pst/props.h"

#include <cstdio>

namespace pst {
namespace {

// The text is cut at 95 characters, so keep messages short enough for the offset at the end to
// survive.
Error corrupt(const char* what, size_t offset) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s at 0x%zx", what, offset);
    return Error{ErrorCode::Corrupt, buf};
}

Result<std::vector<uint32_t>> dateList(Cursor& c, const char* what) {
    const size_t at = c.pos();
    const uint32_t n = c.u32();
    // The count is compared with the bytes left before the vector is sized, so a damaged count
    // cannot cause a huge allocation. With 10 bytes left, 10 / 4 allows two dates and a count of 3
    // is refused.
    if (!c.ok() || n > c.left() / 4)
        return std::unexpected(corrupt(what, at));
    std::vector<uint32_t> out(n);
    for (auto& d : out)
        d = c.u32();
    return out;
}

// Decides which frequency and pattern type may go together. A daily recurrence may use the week
// pattern, and yearly shares its pattern types with monthly. parseRecurrence calls this before its
// switch on the pattern type, since an unknown type would leave the position of the following
// fields undetermined.
bool validPattern(uint16_t frequency, uint16_t type) {
    using namespace recur;
    switch (frequency) {
    case Daily:
        return type == PatternDay || type == PatternWeek;
    case Weekly:
        return type == PatternWeek;
    case Monthly:
    case Yearly:
        return type == PatternMonth || type == PatternMonthNth || type == PatternMonthEnd ||
               type == PatternHjMonth || type == PatternHjMonthNth || type == PatternHjMonthEnd;
    default:
        return false;
    }
}

// The prefix counts UTF-16 units, not bytes: a count of 5 takes 10 bytes. Unlike narrowString
// there is one length, not two.
std::string wideString(Cursor& c) {
    const uint16_t chars = c.u16();
    auto s = c.bytes(size_t(chars) * 2);
    return utf16leToUtf8(s);
}

std::string narrowString(Cursor& c) {
    const uint16_t length = c.u16();
    const uint16_t length2 = c.u16();
    // The two lengths are the same string's length with and without a terminator: a blob
    // whose lengths disagree otherwise is damaged.
    if (length != length2 + 1 && length != length2) {
        // Asking for one byte more than remains makes the cursor fail, which is how the mismatch
        // reaches the caller's c.ok() test; the empty string alone would look like a valid empty
        // text.
        c.skip(c.left() + 1);
        return {};
    }
    auto s = c.bytes(length2);
    return asString(s);
}

// Reads what follows the pattern in an appointment's blob, in two passes over the same exceptions:
// first the fixed fields with the 8-bit texts, then the extended records with the Unicode texts.
// The second pass has no count or flags of its own and relies on those kept from the first.
Result<void> appointmentPart(Cursor& c, RecurrencePattern& p) {
    using namespace recur;
    const size_t at = c.pos();
    const uint32_t readerVersion2 = c.u32();
    p.writerVersion2 = c.u32();
    p.startTimeOffset = c.u32();
    p.endTimeOffset = c.u32();
    const uint16_t count = c.u16();
    if (!c.ok() || readerVersion2 != 0x3006)
        return std::unexpected(corrupt("appointment recurrence: bad reader version", at));
    // The smallest exception is 14 bytes; a larger count cannot be in the blob.
    if (count > c.left() / 14)
        return std::unexpected(corrupt("appointment recurrence: exception count past the end", at));
    p.exceptions.resize(count);
    for (auto& e : p.exceptions) {
        const size_t here = c.pos();
        e.startDateTime = c.u32();
        e.endDateTime = c.u32();
        e.originalStartDate = c.u32();
        e.overrideFlags = c.u16();
        // Each optional field is in the blob only when its flag is set, in this order. With flags
        // 0x0011 a subject and then a location follow, and nothing else.
        if (e.overrideFlags & AroSubject)
            e.subject8 = narrowString(c);
        if (e.overrideFlags & AroMeetingType)
            e.meetingType = c.u32();
        if (e.overrideFlags & AroReminderDelta)
            e.reminderDelta = c.u32();
        if (e.overrideFlags & AroReminder)
            e.reminderSet = c.u32();
        if (e.overrideFlags & AroLocation)
            e.location8 = narrowString(c);
        if (e.overrideFlags & AroBusyStatus)
            e.busyStatus = c.u32();
        if (e.overrideFlags & AroAttachment)
            e.attachment = c.u32();
        if (e.overrideFlags & AroSubType)
            e.subType = c.u32();
        if (e.overrideFlags & AroAppointmentColor)
            e.appointmentColor = c.u32();
        if (!c.ok())
            return std::unexpected(corrupt("appointment recurrence: exception past the end", here));
    }
    c.skip(c.u32()); // ReservedBlock1
    if (!c.ok())
        return std::unexpected(corrupt("appointment recurrence: reserved block past the end", c.pos()));
    // Old writers may stop here; the extended exceptions carry the Unicode texts.
    if (c.left() == 0)
        return {};
    for (auto& e : p.exceptions) {
        const size_t here = c.pos();
        // The highlight block exists only from this writer version on; reading it for a lower one
        // would take the next block's length for its own.
        if (p.writerVersion2 >= 0x3009) {
            const uint32_t highlight = c.u32();
            c.skip(highlight); // ChangeHighlightValue and any reserved bytes after it
        }
        c.skip(c.u32()); // ReservedBlockEE1
        // An exception that overrides neither text has no times, texts or second reserved block
        // here, so its record ends at this point.
        if (e.overrideFlags & (AroSubject | AroLocation)) {
            c.skip(12); // start, end and original start again
            if (e.overrideFlags & AroSubject)
                e.subject = wideString(c);
            if (e.overrideFlags & AroLocation)
                e.location = wideString(c);
            c.skip(c.u32()); // ReservedBlockEE2
        }
        if (!c.ok())
            return std::unexpected(corrupt("appointment recurrence: extended exception past the end", here));
    }
    // The closing block may be absent altogether, but once any bytes remain they must hold its
    // length and its content.
    if (c.left() > 0)
        c.skip(c.u32()); // ReservedBlock2
    if (!c.ok())
        return std::unexpected(corrupt("appointment recurrence: last reserved block past the end", c.pos()));
    return {};
}

SystemTime systemTime(Cursor& c) {
    SystemTime t;
    t.year = c.u16();
    t.month = c.u16();
    t.dayOfWeek = c.u16();
    t.day = c.u16();
    t.hour = c.u16();
    t.minute = c.u16();
    t.second = c.u16();
    t.milliseconds = c.u16();
    return t;
}

// A transition date is a rule, not a calendar day: day is the week of the month, 1 to 5, so month
// 10, dayOfWeek 0, day 5 is the last Sunday of October. Either both transitions have a month or
// neither does, and each bias must be under a day either way.
bool plausible(const TimeZoneRule& r) {
    auto transition = [](const SystemTime& t) {
        return t.month == 0 || (t.month <= 12 && t.dayOfWeek <= 6 && t.day >= 1 && t.day <= 5 && t.hour < 24 &&
                                t.minute < 60);
    };
    constexpr int32_t kDay = 24 * 60;
    return r.bias > -kDay && r.bias < kDay && r.standardBias > -kDay && r.standardBias < kDay &&
           r.daylightBias > -kDay && r.daylightBias < kDay && transition(r.standardDate) &&
           transition(r.daylightDate) && (r.standardDate.month == 0) == (r.daylightDate.month == 0);
}

} // namespace

Result<RecurrencePattern> parseRecurrence(std::span<const uint8_t> blob) {
    using namespace recur;
    Cursor c(blob);
    RecurrencePattern p;
    const uint16_t readerVersion = c.u16();
    const uint16_t writerVersion = c.u16();
    p.recurFrequency = c.u16();
    p.patternType = c.u16();
    p.calendarType = c.u16();
    p.firstDateTime = c.u32();
    p.period = c.u32();
    p.slidingFlag = c.u32();
    if (!c.ok())
        return std::unexpected(corrupt("recurrence pattern: header past the end", 0));
    if (readerVersion != 0x3004 || writerVersion != 0x3004)
        return std::unexpected(corrupt("recurrence pattern: unknown version", 0));
    if (!validPattern(p.recurFrequency, p.patternType))
        return std::unexpected(corrupt("recurrence pattern: unknown frequency or pattern type", 4));
    // The number of pattern-specific bytes depends on the type: none for PatternDay, four for a
    // mask or a day, eight for mask and nth. The end type therefore starts at offset 22, 26 or 30.
    switch (p.patternType) {
    case PatternWeek:
        p.dayMask = c.u32();
        break;
    case PatternMonth:
    case PatternMonthEnd:
    case PatternHjMonth:
    case PatternHjMonthEnd:
        p.dayOfMonth = c.u32();
        break;
    case PatternMonthNth:
    case PatternHjMonthNth:
        p.dayMask = c.u32();
        p.nth = c.u32();
        break;
    default:
        break;
    }
    p.endType = c.u32();
    p.occurrenceCount = c.u32();
    p.firstDow = c.u32();
    if (!c.ok())
        return std::unexpected(corrupt("recurrence pattern: fields past the end", 22));
    auto deleted = dateList(c, "recurrence pattern: deleted dates past the end");
    if (!deleted)
        return std::unexpected(deleted.error());
    p.deletedInstanceDates = std::move(*deleted);
    auto modified = dateList(c, "recurrence pattern: modified dates past the end");
    if (!modified)
        return std::unexpected(modified.error());
    p.modifiedInstanceDates = std::move(*modified);
    p.startDate = c.u32();
    p.endDate = c.u32();
    if (!c.ok())
        return std::unexpected(corrupt("recurrence pattern: start and end dates past the end", c.pos()));
    if (p.endType != EndByDate && p.endType != EndAfterCount && p.endType != EndNever && p.endType != EndNeverOld)
        return std::unexpected(corrupt("recurrence pattern: unknown end type", 0));
    // Seven weekday bits give 0x7F as the largest mask; 0x3E, Monday to Friday, passes, while 0
    // would name no day at all.
    if ((p.patternType == PatternWeek || p.patternType == PatternMonthNth || p.patternType == PatternHjMonthNth) &&
        (p.dayMask == 0 || p.dayMask > 0x7F)) {
        return std::unexpected(corrupt("recurrence pattern: no valid day in the day mask", 22));
    }
    if ((p.patternType == PatternMonthNth || p.patternType == PatternHjMonthNth) && (p.nth < 1 || p.nth > 5))
        return std::unexpected(corrupt("recurrence pattern: nth week out of range", 26));
    // The month-end types are not tested here, so their dayOfMonth is returned as stored.
    if ((p.patternType == PatternMonth || p.patternType == PatternHjMonth) &&
        (p.dayOfMonth < 1 || p.dayOfMonth > 31)) {
        return std::unexpected(corrupt("recurrence pattern: day of month out of range", 22));
    }
    // Nothing tells the two kinds of blob apart but the bytes left: none means a task's pattern,
    // and any at all must parse as the appointment part or the whole blob is refused.
    if (c.left() == 0)
        return p;
    p.appointment = true;
    if (auto r = appointmentPart(c, p); !r)
        return std::unexpected(r.error());
    return p;
}

Result<TimeZoneDefinition> parseTimeZoneDefinition(std::span<const uint8_t> blob) {
    Cursor c(blob);
    TimeZoneDefinition d;
    const uint8_t major = c.u8();
    c.u8(); // minor version
    const uint16_t cbHeader = c.u16();
    const size_t headerStart = c.pos();
    c.u16(); // reserved
    const uint16_t keyChars = c.u16();
    d.keyName = utf16leToUtf8(c.bytes(size_t(keyChars) * 2));
    const uint16_t rules = c.u16();
    if (!c.ok() || major != 2)
        return std::unexpected(corrupt("time-zone definition: bad header", 0));
    // The header size counts from just after itself: reserved word, name length, name and rule
    // count, or 6 bytes plus 2 per character. A name of 23 characters needs 52.
    if (c.pos() - headerStart != cbHeader)
        return std::unexpected(corrupt("time-zone definition: header size does not match", 2));
    // The bytes one pass of the loop below consumes: 8 + 14 + 12 for the biases + 2 * 16 for the
    // dates. Change it together with those reads.
    constexpr size_t kRuleSize = 66;
    if (rules == 0 || rules > c.left() / kRuleSize)
        return std::unexpected(corrupt("time-zone definition: rule count past the end", c.pos()));
    for (uint16_t i = 0; i < rules; ++i) {
        const size_t at = c.pos();
        TimeZoneRule r;
        const uint8_t ruleMajor = c.u8();
        c.u8();
        c.u16(); // reserved
        r.flags = c.u16();
        r.year = c.u16();
        c.skip(14);
        // Biases are signed: 0xFFFFFFC4 becomes -60, a zone one hour ahead of UTC.
        r.bias = int32_t(c.u32());
        r.standardBias = int32_t(c.u32());
        r.daylightBias = int32_t(c.u32());
        r.standardDate = systemTime(c);
        r.daylightDate = systemTime(c);
        if (!c.ok() || ruleMajor != 2 || !plausible(r))
            return std::unexpected(corrupt("time-zone definition: bad rule", at));
        d.rules.push_back(r);
    }
    return d;
}

Result<TimeZoneRule> parseTimeZoneStruct(std::span<const uint8_t> blob) {
    Cursor c(blob);
    TimeZoneRule r;
    r.bias = int32_t(c.u32());
    r.standardBias = int32_t(c.u32());
    r.daylightBias = int32_t(c.u32());
    c.u16(); // wStandardYear
    r.standardDate = systemTime(c);
    c.u16(); // wDaylightYear
    r.daylightDate = systemTime(c);
    if (!c.ok() || !plausible(r))
        return std::unexpected(corrupt("time-zone struct: bad or short", 0));
    // This layout stores no flags, so its only rule is marked as the one in effect, and year stays
    // 0, meaning it always holds.
    r.flags = 0x0002;
    return r;
}

} // namespace pst
