// Builds a message from arbitrary bytes (each field a NUL-separated piece of the input, as the
// reader would hand over damaged strings) and writes it. Whatever the input, the output must be
// 7-bit, CRLF only, without NUL and with no line over 998 octets.
#include "eml/writer.h"

#include <cstdlib>
#include <string>
#include <vector>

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
    if (!out.ends_with("\r\n"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> f(10);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k + 1 < f.size()) {
            ++k;
            continue;
        }
        f[k] += char(data[i]);
    }
    auto u = [](const std::string& s) { return pst::PropValue::unicode(s); };
    auto b = [](const std::string& s) {
        return pst::PropValue::binary({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    };
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), u(f[0]));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_STRING8), pst::PropValue::string8(f[1]));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), u(f[2]));
    if (!f[3].empty())
        m.props.set(pst::makeTag(pst::tag::Html, pst::PT_BINARY), b(f[3]));
    if (!f[4].empty())
        m.props.set(pst::makeTag(pst::tag::RtfCompressed, pst::PT_BINARY), b(f[4]));
    if (!f[5].empty())
        m.props.set(pst::makeTag(pst::tag::TransportMessageHeaders, pst::PT_UNICODE), u(f[5]));
    m.props.set(pst::makeTag(pst::tag::SentRepresentingName, pst::PT_UNICODE), u(f[6]));
    m.props.set(pst::makeTag(pst::tag::SentRepresentingEmailAddress, pst::PT_UNICODE), u(f[7]));
    pst::PropertyBag r;
    r.set(pst::makeTag(pst::tag::DisplayName, pst::PT_UNICODE), u(f[6] + f[8]));
    r.set(pst::makeTag(pst::tag::EmailAddress, pst::PT_UNICODE), u(f[8]));
    m.recipients.push_back(r);
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE), u(f[9]));
    a.props.set(pst::makeTag(pst::tag::AttachMimeTag, pst::PT_UNICODE), u(f[0]));
    a.props.set(pst::makeTag(pst::tag::AttachContentId, pst::PT_UNICODE), u(f[9]));
    a.dataSize = f[2].size();
    // pst::memoryStream over no bytes passes a null pointer to memcpy (reported to the reader's
    // owner); an empty attachment here simply has no data stream.
    if (!f[2].empty()) {
        a.openData = [body = f[2]]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return pst::memoryStream(pst::Bytes(body.begin(), body.end()));
        };
    }
    m.attachments.push_back(a);
    eml::StringSink sink;
    if (!eml::writeMessage(m, sink))
        std::abort();
    check(sink.text());
    return 0;
}
