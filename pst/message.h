#pragma once
// A message as the rest of the product sees it: its properties, recipients and attachments.
// Bodies sit in the property bag (they are small enough to hold); attachment contents do not:
// they are opened as streams on demand, so an attachment of any size costs one block of memory.
// The reader fills these from a file; tests and the PST writer build them in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pst/error.h"
#include "pst/props.h"
#include "pst/tags.h"

namespace pst {

// Sequential reader over a large value (an attachment's data, a big body).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads up to out.size() bytes; 0 at the end. An error leaves the stream unusable.
    virtual Result<size_t> read(std::span<uint8_t> out) = 0;
    virtual uint64_t size() const = 0;
};

// A stream over bytes held in memory (tests, the writer, small values).
std::unique_ptr<ByteStream> memoryStream(Bytes bytes);

struct Message;

struct Attachment {
    PropertyBag props;  // everything but the data itself (PR_ATTACH_DATA_BIN / _OBJ)
    uint64_t dataSize = 0;
    // Opens the by-value data (PR_ATTACH_DATA_BIN) as a stream; empty when there is none.
    std::function<Result<std::unique_ptr<ByteStream>>()> openData;
    // Loads the embedded message of an ATTACH_EMBEDDED_MSG attachment.
    std::function<Result<Message>()> openEmbedded;
};

struct Message {
    PropertyBag props;
    std::vector<PropertyBag> recipients;  // rows of the recipient table, in table order
    std::vector<Attachment> attachments;  // rows of the attachment table, in table order
    uint32_t nid = 0;                     // the node it came from (0 for an embedded message)
};

}  // namespace pst
