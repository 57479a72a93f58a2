#pragma once
// The mboxrd form of one message in an mbox file (the separator line, LF line ends, "From " lines
// quoted), and what the separator line is made of.
//
// mboxrd quotes every line that reads "From " after any number of '>' with one more '>', and its
// readers take one '>' off such lines, so a message's "From " and ">From " lines both come back
// as they were. CR LF becomes LF, as mbox readers expect; a lone CR stays.
#include "filter/local_date_time.h"

#include <string>
#include <string_view>

namespace container {

// Turns the bytes of one message, fed in pieces, into its mboxrd body.
class MboxrdEncoder {
public:
    // Appends the converted form of `bytes` to `out`.
    void Feed(std::string_view bytes, std::string& out);
    // Ends the message: what was held back, a line end if the message has no last one, and the
    // blank line that ends every message of the file. The encoder is then ready for the next.
    void Finish(std::string& out);

private:
    void Emit(std::string_view bytes, std::string& out);
    bool cr_ = false;       // a CR was read and not yet written: part of CR LF or alone
    bool lineStart_ = true; // only '>' seen on the line so far, if anything
    size_t matched_ = 0;    // bytes of "From " matched after the '>'s, held back
    bool lastLf_ = true;    // what was written last ends a line
};

// The separator line: "From SENDER DATE\n", DATE in the form of asctime ("Thu Dec 17 08:32:07
// 2026"). A sender that is no single token of printable ASCII becomes MAILER-DAEMON; an invalid
// date, the start of 1970.
[[nodiscard]] std::string SeparatorLine(std::string_view sender, const filter::LocalDateTime& date);

// The address of a From header's value: the last <...> in it, else the whole value when it is an
// address; empty when there is none ("undisclosed-sender: ;").
[[nodiscard]] std::string EnvelopeSender(std::string_view fromValue);

} // namespace container
