#pragma once
// Internal to eml/: read access to one item's properties with its code-page chain, and the
// renderings of non-mail items (the card text, vCard and iCalendar) the writer places in MIME.
#include "eml/writer.h"
#include "pst/message.h"
#include "pst/text/strings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eml::detail {

struct Mailbox {
    std::string name;    // display name, UTF-8, may be empty
    std::string address; // addr-spec, ASCII; empty for a name-only (group) entry
};

class Item {
public:
    Item(const pst::Message& message, const Options& options);

    const pst::Message& message() const { return msg_; }
    const std::vector<uint32_t>& codePages() const { return strings_.chain(); }

    // Strings of either width as UTF-8, trailing NULs removed; 8-bit ones through the chain.
    std::optional<std::string> str(const pst::PropertyBag& bag, uint16_t id) const;
    std::optional<std::string> str(uint16_t id) const { return str(msg_.props, id); }
    std::string text(const pst::PropValue& v) const;
    std::vector<std::string> strings(const pst::PropValue* v) const; // single or multi-valued
    const pst::PropValue* named(const pst::Guid& set, uint32_t lid) const;
    const pst::PropValue* named(const pst::Guid& set, std::u16string_view name) const;
    std::optional<std::string> namedStr(const pst::Guid& set, uint32_t lid) const;
    std::optional<int64_t> namedInt(const pst::Guid& set, uint32_t lid) const;
    std::optional<bool> namedBool(const pst::Guid& set, uint32_t lid) const;
    std::optional<uint64_t> namedTime(const pst::Guid& set, uint32_t lid) const;
    std::vector<std::string> categories() const;

    // The "From" person (sent-representing, else sender) and a recipient row as mailboxes.
    std::optional<Mailbox> fromMailbox() const;
    std::optional<Mailbox> senderMailbox() const;
    // The person the item was delivered to (PR_RECEIVED_BY_*).
    std::optional<Mailbox> receivedByMailbox() const;
    Mailbox recipientMailbox(const pst::PropertyBag& row) const;
    // A one-off entry id's name and address.
    std::optional<Mailbox> oneOff(std::span<const uint8_t> entryId) const;

private:
    const pst::Message& msg_;
    pst::text::StringDecoder strings_;
};

// Address helpers: an addr-spec after stripping decoration, or nothing when invalid.
std::optional<std::string> cleanAddress(std::string_view raw);
std::string imcea(std::string_view type, std::string_view address);

enum class ItemKind { Mail, Meeting, Contact, Appointment, Task, Note, Journal, DistList };
ItemKind classify(std::string_view messageClass);

// A part the non-mail renderings add: a vCard or an iCalendar object.
struct ExtraPart {
    std::string contentType; // e.g. "text/vcard", "text/calendar"
    std::string method;      // iCalendar METHOD for the Content-Type parameter, or empty
    std::string fileName;    // empty for an inline alternative
    std::string content;     // UTF-8, CRLF
};

struct Rendering {
    std::string cardText;               // "Label: value" lines, CRLF; empty for mail
    bool cardAfterBody = false;         // notes: the text is the note, the card comes after
    std::optional<ExtraPart> calendar;  // last alternative of multipart/alternative
    std::vector<ExtraPart> attachments; // vCards
    std::vector<std::string> warnings;  // content kept raw because it is damaged, and why
    // Content that is whole but has no rendering here (a recurrence in a calendar iCalendar does
    // not hold): kept raw, a note rather than a loss.
    std::vector<std::string> unrendered;
};

// `date` is the item's Date header instant (DTSTAMP), `identity` the deterministic item key.
Rendering renderItem(const Item& item, ItemKind kind, std::optional<uint64_t> date,
                     std::string_view identity);

} // namespace eml::detail
