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

// The warning in the reader's vocabulary, for callers that report the store's damage and the
// writer's alike: Lost is its cause with the writer's message, Undecodable is Corrupt, Note is
// Limit and Unrendered is Unsupported (both of which such callers tell from lost content).
inline pst::Error asStoreError(const Warning& w) {
    if (w.code == WarningCode::Lost && w.cause) {
        pst::Error e = *w.cause;
        e.message = w.message;
        return e;
    }
    switch (w.code) {
    case WarningCode::Note:
        return pst::Error{pst::ErrorCode::Limit, w.message};
    case WarningCode::Unrendered:
        return pst::Error{pst::ErrorCode::Unsupported, w.message};
    default:
        return pst::Error{pst::ErrorCode::Corrupt, w.message};
    }
}

} // namespace eml
