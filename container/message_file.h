#pragma once
// What the containers need to know of a message the .eml writer made: its content digest, and two
// header fields of its top level, found without parsing the rest.
#include <nettle/sha2.h>
#include <optional>
#include <string>
#include <string_view>

namespace container {

struct MessageFacts {
    std::string digest;    // SHA-256 of every byte, lower-case hex; empty unless asked for
    std::string messageId; // the Message-ID field, unfolded, blanks and controls removed
    std::string from;      // the From field, unfolded
};

// The Message-ID and From fields of a header block (no digest).
[[nodiscard]] MessageFacts FactsOfHeader(std::string_view header);

// The SHA-256 `ctx` has taken, in lower-case hex; ends `ctx`.
[[nodiscard]] std::string HexDigest(sha256_ctx& ctx);

// A header is read up to this much; the fields the containers want come first in practice, and
// a message whose header runs on beyond it has them in what was read or not at all.
inline constexpr size_t kMaxHeader = 1u << 20;

// Takes a message's facts on its stream as it goes by, in pieces of any size: the digest of
// every byte (when asked for) and the header block, up to its blank line or kMaxHeader.
class FactsTaker {
public:
    explicit FactsTaker(bool digest = false) { Reset(digest); }
    void Reset(bool digest);
    void Take(std::string_view bytes);
    // Ends the digest: called once per message.
    [[nodiscard]] MessageFacts Facts();

private:
    std::optional<sha256_ctx> sha_;
    std::string header_;
    bool headerDone_ = false;
};

// The fields of a header block (CR LF or LF lines, up to its blank line): the value of the first
// field named `name` (any letter case), folded lines joined; empty when there is none.
[[nodiscard]] std::string HeaderValue(std::string_view header, std::string_view name);

} // namespace container
