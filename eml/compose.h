#pragma once
// Internal to eml/: the pieces the writer is assembled from, shared by its files. An entity is
// composed as a small tree of parts (headers plus a body that writes itself) and then written
// through Out in one pass, so a large attachment streams from the store to the sink.
//   transport_headers.cpp  the original header block: parsing, address-list syntax, kept lines
//   headers.cpp            the top-level header block, composed from properties or kept
//   attachments.cpp        one part per attachment, embedded messages recursively
//   reports.cpp            delivery and read reports as multipart/report
//   writer.cpp             bodies, multipart structure, clear-signed entities, assembly
#include "eml/item.h"
#include "eml/mime.h"
#include "eml/writer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Returns the error of a Result<void> expression from the enclosing function.
#define EML_TRY(expr)                                                                                        \
    do {                                                                                                     \
        if (auto r_ = (expr); !r_)                                                                           \
            return std::unexpected(std::move(r_.error()));                                                   \
    } while (0)

namespace eml::detail {

using pst::Result;

// PR_ATTACH_METHOD values.
inline constexpr uint32_t kMethodNone = 0, kMethodByValue = 1, kMethodEmbedded = 5, kMethodOle = 6,
                          kMethodWebRef = 7;
inline constexpr size_t kBlock = 57 * 1024; // base64 input per read: whole lines

// Buffers small writes so a sink sees blocks, and remembers nothing else: the first error ends
// the message.
class Out {
public:
    explicit Out(Sink& sink) : sink_(sink) { buf_.reserve(kFlushAt); }
    Result<void> put(std::string_view s) {
        // A piece as large as the buffer goes to the sink as it is, not copied through it first.
        if (s.size() >= kFlushAt) {
            EML_TRY(flush());
            return sink_.write(s);
        }
        if (buf_.size() + s.size() > buf_.capacity())
            EML_TRY(flush());
        buf_.append(s);
        if (buf_.size() >= kFlushAt)
            return flush();
        return {};
    }
    // Lets an encoder write straight into the buffer, adding at most `room` bytes: what the buffer
    // holds goes out first if they would not fit, so that it is never grown by copying it.
    template <class F> Result<void> fill(size_t room, F f) {
        if (!buf_.empty() && buf_.size() + room > buf_.capacity())
            EML_TRY(flush());
        f(buf_);
        if (buf_.size() >= kFlushAt)
            return flush();
        return {};
    }
    Result<void> flush() {
        if (buf_.empty())
            return {};
        auto r = sink_.write(buf_);
        buf_.clear();
        return r;
    }

private:
    // Most items fit whole, so a file is one write: at 64 KiB, a store of 5,000 items of ~58 KB
    // each took 8,655 writes and 4-6% more time; 1 MiB bought nothing more.
    static constexpr size_t kFlushAt = 256u << 10;
    Sink& sink_;
    std::string buf_;
};

struct Part {
    std::vector<std::string> headers; // folded lines with CRLF
    std::string multipart;            // "mixed", "alternative", "related"; empty for a leaf
    std::string boundary;
    std::vector<Part> children;
    std::function<Result<void>(Out&)> body; // a leaf's content, ending in CRLF unless empty
    bool verbatim = false;                  // body is a whole entity, its own headers included
};

struct Context {
    const Options& options;
    int depth = 0;
    std::string identity; // K: the item's deterministic key
    bool topLevel = true;
};

// Warnings (eml/error.h): a note on the form of the output, content read but not usable, and
// content the store could not give.
void note(const Context& ctx, std::string message);
void unrendered(const Context& ctx, std::string message);
void warn(const Context& ctx, std::string message);
void lost(const Context& ctx, std::string what, const pst::Error& cause);
// Appends the folded field, or notes that it had to be dropped.
void addHeader(std::vector<std::string>& out, const HeaderField& f, const Context& ctx);

// ----- transport headers (transport_headers.cpp) -----

struct RawField {
    std::string name;
    std::string text; // the whole field as stored, lines joined with CRLF, no final CRLF
};
// The name of a header line ("Name: value"), empty when the line starts no field.
std::string fieldName(std::string_view line);
// The fields of a stored header block; nothing when it does not look like one.
std::optional<std::vector<RawField>> parseTransportHeaders(std::string_view raw);
bool isMimeStructureField(std::string_view lowerName);
bool isAddressField(std::string_view lowerName);
// Whether an address-list field value follows RFC 5322 (groups allowed, obsolete forms not).
bool isValidAddressList(std::string_view value);
std::string unfoldedValue(const RawField& f);
std::optional<std::string> keptField(const RawField& f);

// ----- headers (headers.cpp) -----

// K: search key, entry id, node id, else a digest of every tagged property.
std::string itemIdentity(const pst::Message& m);
// The instant of the Date header, by the kind's order of time properties.
std::optional<uint64_t> dateOf(const Item& item, ItemKind kind);
// The top-level header block: the original one kept where the item has it, else composed from
// the properties; MIME-Version and the rest of the MIME structure are the caller's.
std::vector<std::string> messageHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                        std::optional<uint64_t> date);

// ----- attachments (attachments.cpp) -----

struct AttachmentPlan {
    std::vector<Part> related; // referenced by the HTML body: multipart/related beside it
    std::vector<Part> other;   // multipart/mixed after the body
};
AttachmentPlan planAttachments(const Item& item, const Context& ctx, const std::optional<std::string>& html,
                               const std::optional<std::string>& rtfBody);
// A vCard or iCalendar part of a non-mail item.
Part extraPart(const ExtraPart& e);
bool isAsciiToken(std::string_view s);

// The attachment's bytes as base64 lines; a store that cannot give them all costs what is missing.
Result<void> streamBase64(const pst::Attachment& a, Out& out, const Context& ctx);

// ----- reports (reports.cpp) -----

enum class ReportKind { None, Delivery, NonDelivery, Read, NotRead };
ReportKind reportKind(std::string_view messageClass);
// The machine-readable part of a report (message/delivery-status or
// message/disposition-notification), or nothing when the item holds too little to state one.
std::optional<Part> reportStatusPart(const Item& item, ReportKind kind, const Context& ctx);
// The original message's header fields, as text/rfc822-headers, when the report keeps them.
std::optional<Part> originalHeadersPart(const Item& item, const Context& ctx);
// What the report says, for a report stored without a body of its own.
std::string reportSummary(const Item& item, ReportKind kind);

// ----- assembly (writer.cpp) -----

Part textPart(std::string_view subtype, std::string content, std::vector<std::string> extraParams = {});
// An entity's parts, and the headers of the message it is (the caller writes them first).
Result<Part> composeEntity(const pst::Message& m, const Context& ctx, std::vector<std::string>& topHeaders);
Result<void> writeEntity(const Part& part, Out& out);

} // namespace eml::detail
