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
};

struct Warning {
    WarningCode code = WarningCode::Undecodable;
    std::string message;
    std::optional<pst::Error> cause; // Lost: the reader's error
};

using WarningSink = std::function<void(const Warning&)>;

// The warning in the reader's vocabulary, for callers that report the store's damage and the
// writer's alike: Lost is its cause with the writer's message, Undecodable is Corrupt, Note is
// Limit (which such callers tell from lost content).
inline pst::Error asStoreError(const Warning& w) {
    if (w.code == WarningCode::Lost && w.cause) {
        pst::Error e = *w.cause;
        e.message = w.message;
        return e;
    }
    return pst::Error{w.code == WarningCode::Note ? pst::ErrorCode::Limit : pst::ErrorCode::Corrupt, w.message};
}

} // namespace eml
