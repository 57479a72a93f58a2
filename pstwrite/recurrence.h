#pragma once
// Writes the calendar blobs the reader decodes in pst/recurrence.h, from the same values, so a
// test can store recurring appointments and tasks of every pattern kind, with deleted and
// modified occurrences and their time zone.
#include "pst/props.h"
#include "pst/recurrence.h"

namespace pstwrite {

// An appointment's pattern when `p.appointment` is set (with its exceptions, 8-bit and wide
// texts), else a task's. Lists and counts are written as they stand, so a test may also write
// a pattern whose dates and counts disagree.
pst::Bytes recurrenceBlob(const pst::RecurrencePattern& p);

pst::Bytes timeZoneDefinition(const pst::TimeZoneDefinition& d);
pst::Bytes timeZoneStruct(const pst::TimeZoneRule& r);

// Minutes since 1601-01-01 of a calendar date and time, as the recurrence blob counts them.
uint32_t recurMinutes(int year, int month, int day, int hour = 0, int minute = 0);

} // namespace pstwrite
