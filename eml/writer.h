#pragma once
// Writes one message from a store as an RFC 5322 / MIME file: headers kept from the original
// transport headers or composed from the properties, the best body (plain, HTML, or RTF
// de-encapsulated or kept), attachments streamed through base64, embedded messages as
// message/rfc822 recursively, and non-mail items as a readable card plus a vCard or iCalendar
// part. The output is 7-bit, CRLF throughout, and the same item always gives the same bytes:
// boundaries and generated Message-IDs derive from the item, dates from its properties and the
// zone in TZ.
#include "eml/error.h"
#include "eml/sink.h"
#include "pst/error.h"
#include "pst/message.h"

#include <cstdint>
#include <optional>

namespace eml {

struct Options {
    // Decodes 8-bit strings of items whose own code-page properties are absent or say "the
    // folder's" (PR_MESSAGE_CODEPAGE 0); the store's code page for an ANSI store.
    std::optional<uint32_t> storeCodePage;
    // Embedded messages nested deeper than this are noted, not expanded.
    int maxDepth = 32;
    // Problems that did not stop writing (eml/error.h). Lost: an attachment whose data was cut
    // short (its part holds what was read) or could not be opened at all (a text part says so in
    // its place), with the store's error as cause. Undecodable: a damaged RTF body and the like.
    // Note, not a loss: a header dropped, an embedded message nested too deeply, no date.
    // Unrendered, no loss either: content whole that the output cannot state and keeps as stored
    // (a recurrence in another calendar than the Gregorian), for the user to hear of.
    WarningSink warn;
};

// Streams the message to `out`; the first write error of the sink, or a read error of the
// message that leaves nothing sensible to write, is returned.
pst::Result<void> writeMessage(const pst::Message& message, Sink& out, const Options& options = {});

} // namespace eml
