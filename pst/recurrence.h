#pragma once
// Calendar blobs of appointments and tasks ([MS-OXOCAL] 2.2.1.44 and 2.2.1.39-41): the
// recurrence pattern with its deleted and modified occurrences, and the time-zone rules the
// occurrences' local times refer to. The bytes are untrusted: every field is read through a
// bounds-checked cursor, counts are checked against the bytes left before anything is
// allocated, and a blob that does not hold together is an error, not a guess.
#include "pst/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pst {

namespace recur {
inline constexpr uint16_t Daily = 0x200A, Weekly = 0x200B, Monthly = 0x200C, Yearly = 0x200D;
inline constexpr uint16_t PatternDay = 0x0000, PatternWeek = 0x0001, PatternMonth = 0x0002,
                          PatternMonthNth = 0x0003, PatternMonthEnd = 0x0004, PatternHjMonth = 0x000A,
                          PatternHjMonthNth = 0x000B, PatternHjMonthEnd = 0x000C;
inline constexpr uint32_t EndByDate = 0x2021, EndAfterCount = 0x2022, EndNever = 0x2023,
                          EndNeverOld = 0xFFFFFFFF;
// Override flags of an exception.
inline constexpr uint16_t AroSubject = 0x0001, AroMeetingType = 0x0002, AroReminderDelta = 0x0004,
                          AroReminder = 0x0008, AroLocation = 0x0010, AroBusyStatus = 0x0020,
                          AroAttachment = 0x0040, AroSubType = 0x0080, AroAppointmentColor = 0x0100,
                          AroExceptionalBody = 0x0200;
} // namespace recur

// One modified occurrence. Times are minutes since 1601-01-01 in the appointment's own zone.
struct RecurrenceException {
    uint32_t startDateTime = 0;
    uint32_t endDateTime = 0;
    uint32_t originalStartDate = 0;
    uint16_t overrideFlags = 0;
    std::optional<std::string> subject8;  // 8-bit text as stored (the item's code page)
    std::optional<std::string> location8;
    std::optional<std::string> subject;   // UTF-8, from the extended exception when present
    std::optional<std::string> location;
    std::optional<uint32_t> meetingType, reminderDelta, reminderSet, busyStatus, attachment, subType,
        appointmentColor;
};

struct RecurrencePattern {
    uint16_t recurFrequency = 0;
    uint16_t patternType = 0;
    uint16_t calendarType = 0;
    uint32_t firstDateTime = 0;
    uint32_t period = 0;
    uint32_t slidingFlag = 0;
    uint32_t dayMask = 0;     // week and nth-weekday patterns: bit 0 Sunday .. bit 6 Saturday
    uint32_t dayOfMonth = 0;  // month and month-end patterns
    uint32_t nth = 0;         // nth-weekday patterns: 1..4, 5 the last
    uint32_t endType = 0;
    uint32_t occurrenceCount = 0;
    uint32_t firstDow = 0;
    std::vector<uint32_t> deletedInstanceDates;   // midnights, minutes since 1601, local
    std::vector<uint32_t> modifiedInstanceDates;
    uint32_t startDate = 0;  // midnight of the first occurrence
    uint32_t endDate = 0;    // midnight of the last one (a far date when it never ends)

    // Present only in an appointment's pattern.
    bool appointment = false;
    uint32_t writerVersion2 = 0;
    uint32_t startTimeOffset = 0;  // minutes after midnight
    uint32_t endTimeOffset = 0;
    std::vector<RecurrenceException> exceptions;
};

// Reads a task's RecurrencePattern or an appointment's AppointmentRecurrencePattern (the
// latter when bytes follow the pattern).
[[nodiscard]] Result<RecurrencePattern> parseRecurrence(std::span<const uint8_t> blob);

struct SystemTime {
    uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0,
             milliseconds = 0;
};

// One period of a zone's rules. Minutes, UTC = local + bias (+ standard or daylight bias).
// A zero month in standardDate means the zone keeps no daylight time.
struct TimeZoneRule {
    uint16_t year = 0;  // the year from which the rule holds (0: always)
    uint16_t flags = 0; // 0x0002: the rule in effect when the item was written
    int32_t bias = 0, standardBias = 0, daylightBias = 0;
    SystemTime standardDate, daylightDate;
};

struct TimeZoneDefinition {
    std::string keyName; // UTF-8, e.g. "W. Europe Standard Time"; may be empty
    std::vector<TimeZoneRule> rules;
};

// PidLidAppointmentTimeZoneDefinitionRecur / StartDisplay / EndDisplay.
[[nodiscard]] Result<TimeZoneDefinition> parseTimeZoneDefinition(std::span<const uint8_t> blob);
// PidLidTimeZoneStruct: one rule, no name.
[[nodiscard]] Result<TimeZoneRule> parseTimeZoneStruct(std::span<const uint8_t> blob);

} // namespace pst
