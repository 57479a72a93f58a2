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

} // namespace mailstore
