#include "mailstore/item_fields.h"

#include "filter/local_date_time.h"

#include <cmath>

namespace mailstore {

std::string ItemText(const pst::Message& message) {
    std::string cls = message.props.string(pst::tag::MessageClass).value_or("");
    return cls.empty() ? std::string("IPM.Note") : cls;
}

double ItemDate(const pst::Message& message) {
    for (uint16_t id : {pst::tag::MessageDeliveryTime, pst::tag::ClientSubmitTime, pst::tag::CreationTime,
                        pst::tag::LastModificationTime}) {
        if (auto ft = message.props.fileTime(id)) {
            const filter::LocalDateTime local = filter::LocalDateTime::FromFileTime(*ft);
            if (auto ole = local.ToOleDate()) {
                return *ole;
            }
            // Outside what a date can show: a value no calendar date has, so the file is named
            // "Invalid DateTime" rather than after a date the item does not carry.
            return std::nan("");
        }
    }
    return 0.0;
}

ItemMarks MarksOf(const pst::Message& message) {
    // MSGFLAG_READ, MSGFLAG_UNSENT; PR_LAST_VERB_EXECUTED's reply, reply-all and forward verbs;
    // PR_FLAG_STATUS followupFlagged (1 is complete, which a client no longer shows as flagged).
    constexpr uint16_t kLastVerbExecuted = 0x1081;
    constexpr uint16_t kFlagStatus = 0x1090;
    ItemMarks marks;
    const int64_t flags = message.props.integer(pst::tag::MessageFlags).value_or(0);
    marks.read = (flags & 0x1) != 0;
    marks.draft = (flags & 0x8) != 0;
    const int64_t verb = message.props.integer(kLastVerbExecuted).value_or(0);
    marks.answered = verb == 102 || verb == 103;
    marks.forwarded = verb == 104;
    marks.flagged = message.props.integer(kFlagStatus).value_or(0) == 2;
    return marks;
}

} // namespace mailstore
