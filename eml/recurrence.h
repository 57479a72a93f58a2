#pragma once
// Internal to eml/: a decoded recurrence pattern as iCalendar (RFC 5545): the series' DTSTART,
// DTEND, RRULE and EXDATE, one overriding VEVENT per modified occurrence, and the VTIMEZONE the
// local times refer to. The pattern's times are local to the appointment's zone; without a
// zone they stay floating local times rather than being shifted by a guessed offset.
#include "eml/item.h"
#include "pst/recurrence.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace eml::detail {

// Content lines before folding: "NAME;PARAMS" and the value, raw or (isText) still to escape.
struct CalendarLine {
    std::string name;
    std::string value;
    bool isText = false;
};

struct RecurrenceZone {
    std::string tzid;
    pst::TimeZoneRule rule;
};

struct RecurrenceLines {
    std::vector<CalendarLine> timezone;               // BEGIN:VTIMEZONE .. END, empty when floating
    std::vector<CalendarLine> series;                 // DTSTART, DTEND or DUE, RRULE, EXDATE
    std::vector<std::vector<CalendarLine>> overrides; // per modified occurrence: RECURRENCE-ID, ...
};

// The zone of an appointment: its recurrence time-zone definition, else the start's, else the
// older time-zone struct with its description as the name.
std::optional<RecurrenceZone> appointmentZone(const Item& item);

// `allDay` gives DATE values; `task` leaves out the time of day and the DTEND (a task's DTSTART
// and DUE are written by its renderer). The error says why the pattern has no iCalendar form.
std::expected<RecurrenceLines, std::string> composeRecurrence(const Item& item, const pst::RecurrencePattern& p,
                                                              const std::optional<RecurrenceZone>& zone,
                                                              bool allDay, bool task);

} // namespace eml::detail
