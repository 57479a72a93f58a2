// The calendar blobs from arbitrary bytes: read as a recurrence pattern and as both time-zone
// forms, and written as an appointment and a task carrying them. Whatever the input, nothing
// reads outside it and the output is 7-bit CRLF text with no line over 998 octets.
#include "eml/writer.h"
#include "pst/recurrence.h"

#include <cstdlib>
#include <string>

namespace {

void check(const std::string& out) {
    size_t line = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c == 0 || c >= 0x80)
            std::abort();
        if (c == '\r') {
            if (i + 1 >= out.size() || out[i + 1] != '\n')
                std::abort();
            line = 0;
            ++i;
            continue;
        }
        if (c == '\n' || ++line > 998)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)pst::parseRecurrence(bytes);
    (void)pst::parseTimeZoneDefinition(bytes);
    (void)pst::parseTimeZoneStruct(bytes);
    const auto blob = pst::PropValue::binary(bytes);
    for (const char* cls : {"IPM.Appointment", "IPM.Task"}) {
        pst::Message m;
        m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode(cls));
        m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode("x"));
        m.props.setNamed(pst::NamedProp{pst::PSETID_Appointment, uint32_t(0x8216)}, blob);
        m.props.setNamed(pst::NamedProp{pst::PSETID_Appointment, uint32_t(0x8260)}, blob);
        m.props.setNamed(pst::NamedProp{pst::PSETID_Task, uint32_t(0x8116)}, blob);
        eml::StringSink sink;
        if (!eml::writeMessage(m, sink))
            std::abort();
        check(sink.text());
    }
    return 0;
}
