#pragma once
// The two fields the engine asks of every item, read off a loaded message. One definition for the
// item objects and for the workers that prepare items ahead, so both give the same answers.
#include "mailstore/mailstore.h"
#include "pst/message.h"

#include <string>

namespace mailstore {

// The message class; "IPM.Note" when the item names none.
[[nodiscard]] std::string ItemText(const pst::Message& message);

// Delivery, else submit, else creation, else last modification time, in local time, as an OLE
// date; 0 when the item has none; NaN for a time no calendar date can show.
[[nodiscard]] double ItemDate(const pst::Message& message);

// Read, answered, forwarded, flagged and draft, from the message flags, the last verb executed
// and the follow-up flag.
[[nodiscard]] ItemMarks MarksOf(const pst::Message& message);

} // namespace mailstore
