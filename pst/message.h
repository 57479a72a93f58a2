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

// Well-known property ids ([MS-OXPROPS]). Only ids are listed; the type is the value's own.
namespace tag {
inline constexpr uint16_t MessageClass = 0x001A;
inline constexpr uint16_t Subject = 0x0037;
inline constexpr uint16_t ClientSubmitTime = 0x0039;
inline constexpr uint16_t SentRepresentingSearchKey = 0x003B;
inline constexpr uint16_t ReceivedByEntryId = 0x003F;
inline constexpr uint16_t ReceivedByName = 0x0040;
inline constexpr uint16_t SentRepresentingEntryId = 0x0041;
inline constexpr uint16_t SentRepresentingName = 0x0042;
inline constexpr uint16_t ReplyRecipientEntries = 0x004F;
inline constexpr uint16_t ReplyRecipientNames = 0x0050;
inline constexpr uint16_t SentRepresentingAddrType = 0x0064;
inline constexpr uint16_t SentRepresentingEmailAddress = 0x0065;
inline constexpr uint16_t ConversationTopic = 0x0070;
inline constexpr uint16_t ConversationIndex = 0x0071;
inline constexpr uint16_t TransportMessageHeaders = 0x007D;
inline constexpr uint16_t Importance = 0x0017;
inline constexpr uint16_t Priority = 0x0026;
inline constexpr uint16_t Sensitivity = 0x0036;
inline constexpr uint16_t SenderEntryId = 0x0C19;
inline constexpr uint16_t SenderName = 0x0C1A;
inline constexpr uint16_t SenderAddrType = 0x0C1E;
inline constexpr uint16_t SenderEmailAddress = 0x0C1F;
inline constexpr uint16_t RecipientType = 0x0C15;
inline constexpr uint16_t DisplayTo = 0x0E04;
inline constexpr uint16_t DisplayCc = 0x0E03;
inline constexpr uint16_t DisplayBcc = 0x0E02;
inline constexpr uint16_t MessageDeliveryTime = 0x0E06;
inline constexpr uint16_t MessageFlags = 0x0E07;
inline constexpr uint16_t MessageSize = 0x0E08;
inline constexpr uint16_t HasAttachments = 0x0E1B;
inline constexpr uint16_t Body = 0x1000;
inline constexpr uint16_t RtfCompressed = 0x1009;
inline constexpr uint16_t Html = 0x1013;
inline constexpr uint16_t InternetMessageId = 0x1035;
inline constexpr uint16_t InReplyToId = 0x1042;
inline constexpr uint16_t InternetReferences = 0x1039;
inline constexpr uint16_t InternetCodepage = 0x3FDE;
inline constexpr uint16_t MessageCodepage = 0x3FFD;
inline constexpr uint16_t DisplayName = 0x3001;
inline constexpr uint16_t AddrType = 0x3002;
inline constexpr uint16_t EmailAddress = 0x3003;
inline constexpr uint16_t CreationTime = 0x3007;
inline constexpr uint16_t LastModificationTime = 0x3008;
inline constexpr uint16_t EntryId = 0x0FFF;
inline constexpr uint16_t SmtpAddress = 0x39FE;
inline constexpr uint16_t ContentCount = 0x3602;
inline constexpr uint16_t ContentUnreadCount = 0x3603;
inline constexpr uint16_t Subfolders = 0x360A;
inline constexpr uint16_t ContainerClass = 0x3613;
inline constexpr uint16_t AttachDataBinary = 0x3701;  // also PR_ATTACH_DATA_OBJ (PT_OBJECT)
inline constexpr uint16_t AttachEncoding = 0x3702;
inline constexpr uint16_t AttachExtension = 0x3703;
inline constexpr uint16_t AttachFilename = 0x3704;
inline constexpr uint16_t AttachMethod = 0x3705;
inline constexpr uint16_t AttachLongFilename = 0x3707;
inline constexpr uint16_t AttachPathname = 0x3708;
inline constexpr uint16_t AttachRendering = 0x3709;
inline constexpr uint16_t AttachTag = 0x370A;
inline constexpr uint16_t RenderingPosition = 0x370B;
inline constexpr uint16_t AttachSize = 0x0E20;
inline constexpr uint16_t AttachLongPathname = 0x370D;
inline constexpr uint16_t AttachMimeTag = 0x370E;
inline constexpr uint16_t AttachContentId = 0x3712;
inline constexpr uint16_t AttachContentLocation = 0x3713;
inline constexpr uint16_t AttachFlags = 0x3714;
inline constexpr uint16_t AttachmentHidden = 0x7FFE;
inline constexpr uint16_t RecordKey = 0x0FF9;
}  // namespace tag

}  // namespace pst
