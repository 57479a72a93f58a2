#pragma once
// What the writer says about a message it wrote: its own codes, apart from the reader's. A loss
// of content the store could not give keeps the reader's error whole (code, node, block, offset)
// as its cause; the writer adds only what it was reading.
#include "pst/error.h"

#include <functional>
#include <optional>
#include <string>

namespace eml {

enum class WarningCode {
    Lost,        // content the store could not give (cut short, unreadable); `cause` says why
    Undecodable, // content read but not usable as stored (a damaged compressed RTF body, a part
                 // of a card kept rather than rendered), or an embedded message that would not open
    Note,        // the form of the output, not a loss: a header dropped, nesting too deep, no date
    Unrendered,  // content whole that the output cannot state and keeps as stored (a recurrence
                 // in another calendar than the Gregorian): no loss, but the user hears of it
};

struct Warning {
    WarningCode code = WarningCode::Undecodable;
    std::string message;
    std::optional<pst::Error> cause; // Lost: the reader's error
};

using WarningSink = std::function<void(const Warning&)>;

// The warning as an error value of the item, for callers that report the store's damage and the
// writer's alike: Lost keeps its cause (the reader's code, node, block, offset) with the writer's
// message; the others are the writer's own code, with what they cost as their severity.
inline pst::Error asItemError(const Warning& w) {
    pst::Error e;
    if (w.code == WarningCode::Lost && w.cause) {
        e = *w.cause;
        e.message = w.message;
    } else {
        e.code = pst::ErrorCode::Writer;
        e.message = w.message;
        e.severity = w.code == WarningCode::Note         ? pst::Severity::Note
                     : w.code == WarningCode::Unrendered ? pst::Severity::Unrendered
                                                         : pst::Severity::Lost;
    }
    e.side = pst::Side::Item;
    return e;
}

} // namespace eml
