#pragma once
// Serialisation pieces of RFC 5322 / MIME: header fields that fold themselves and never carry a
// raw control character, RFC 2047 encoded words, RFC 2231 parameters, dates, and the step-by-step
// transfer encoders. Everything here produces 7-bit, CRLF-terminated text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace eml {

inline constexpr size_t kFoldWidth = 78;
inline constexpr size_t kMaxLine = 998;
// A token longer than this is encoded or refused rather than risking a line over kMaxLine.
inline constexpr size_t kMaxToken = 900;

// Replaces CR, LF, other C0/C1 controls and DEL by a space and ill-formed UTF-8 by U+FFFD.
std::string headerSafe(std::string_view utf8);

// One header field, folded as it is built: tokens are never split, folds go only where a token
// is preceded by whitespace, and encoded words are cut on character boundaries to fit the line.
class HeaderField {
public:
    explicit HeaderField(std::string_view name);
    // An unbreakable token, after a space (a fold point) or glued to what precedes it.
    void atom(std::string_view token, bool spaceBefore = true);
    // Unstructured text (Subject, Thread-Topic, X-...): plain words stay plain, the minimal run of
    // words that need it becomes encoded words.
    void text(std::string_view utf8);
    // A display name or keyword: atoms, a quoted string or encoded words, whichever is valid.
    void phrase(std::string_view utf8);
    // The value as encoded words (UTF-8, B or Q, whichever is shorter).
    void encoded(std::string_view utf8);
    // The field with CRLF, or nothing when a line would pass kMaxLine (the caller drops it).
    std::optional<std::string> finish() const;
    bool empty() const { return !hasValue_; }

private:
    void fold();
    std::string out_;
    size_t lineLen_ = 0;
    size_t nameLen_ = 0;
    bool hasValue_ = false;
};

// RFC 2231 parameter: ASCII as `; name="v"`, or when long as plain numbered sections
// (`name*0="…"; name*1="…"`); anything else as `; name*=utf-8''…`, numbered when long.
void addParameter(HeaderField& field, std::string_view name, std::string_view utf8Value);
// The form many readers take from Content-Type's `name`: ASCII as one quoted value, anything
// else as RFC 2047 words in quotes.
void addEncodedWordParameter(HeaderField& field, std::string_view name, std::string_view utf8Value);
// A quoted parameter value that is plain ASCII (boundaries, types, dates).
void addQuotedParameter(HeaderField& field, std::string_view name, std::string_view asciiValue);

// RFC 5322 date-time in the zone of the TZ environment; empty for the "no date" sentinels and
// for years a date-time cannot hold.
std::optional<std::string> formatDate(uint64_t fileTime);
// UTC as "YYYYMMDDTHHMMSSZ" (iCalendar) or "YYYY-MM-DD" (vCard dates); same limits.
std::optional<std::string> formatUtcBasic(uint64_t fileTime);
std::optional<std::string> formatIsoDate(uint64_t fileTime);
std::optional<int64_t> unixTime(uint64_t fileTime);

// Line ends to CRLF; trailing NULs removed, interior NULs replaced by `nulReplacement`.
std::string normalizeText(std::string_view text, std::string_view nulReplacement);

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };
TransferEncoding chooseEncoding(std::string_view crlfText);
const char* encodingName(TransferEncoding e);
std::string encodeQuotedPrintable(std::string_view crlfText);
std::string encodeBase64Lines(std::string_view bytes);
std::string base64(std::string_view bytes); // one line, no breaks

// Base64 fed in pieces of any size, written as 76-character CRLF lines; holds at most 2 bytes
// and one partial line between calls.
class Base64Encoder {
public:
    void feed(std::span<const uint8_t> bytes, std::string& out);
    void finish(std::string& out);
    // At most how many characters feeding n bytes, or finishing (n = 0), adds.
    static constexpr size_t maxAdded(size_t n) {
        const size_t chars = (n / 3 + 2) * 4;
        return chars + (chars / 76 + 2) * 2;
    }

private:
    void quad(const uint8_t* b, size_t n, std::string& out);
    uint8_t pending_[3] = {};
    size_t pendingLen_ = 0;
    size_t lineLen_ = 0;
};

std::string sha256Hex(std::string_view bytes);
// Whether `s` may be a MIME token (type, subtype).
bool isToken(std::string_view s);
std::string toLower(std::string_view s);
// toLower(a) == toLower(b), without making either.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

} // namespace eml
