// The original transport header block of an item, as the writer keeps it: split into fields,
// checked line by line, and address fields checked against RFC 5322 syntax, so kept headers with
// legacy DNs or bare names never reach readers as broken syntax.
#include "eml/compose.h"

#include <algorithm>
#include <string>
#include <vector>

namespace eml::detail {
namespace {

// Whether an address-list field value follows RFC 5322 (groups allowed, obsolete forms not):
// kept original headers with legacy DNs or bare names must not reach readers as broken syntax.
class AddressListCheck {
public:
    explicit AddressListCheck(std::string_view v) { tokenize(v); }
    bool valid() {
        if (!ok_ || toks_.empty())
            return false;
        if (!address())
            return false;
        while (peek(',')) {
            ++pos_;
            if (!address())
                return false;
        }
        return pos_ == toks_.size();
    }

private:
    static bool isSpecial(char c) {
        return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
    }
    static bool isAtomChar(char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && !isSpecial(c);
    }
    void tokenize(std::string_view v) {
        size_t i = 0;
        while (i < v.size() && ok_) {
            const char c = v[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i;
            } else if (c == '(') {
                // Comments nest, and a backslash hides the next character from the count. One left
                // open runs i to the end or past it, which clears ok_.
                int depth = 0;
                for (; i < v.size(); ++i) {
                    if (v[i] == '\\') {
                        ++i;
                    } else if (v[i] == '(') {
                        ++depth;
                    } else if (v[i] == ')' && --depth == 0) {
                        break;
                    }
                }
                ok_ = i < v.size();
                ++i;
            } else if (c == '"' || c == '[') {
                const char close = c == '"' ? '"' : ']';
                size_t j = i + 1;
                // The step of 2 over an escaped character can carry j past the end; the test after
                // the loop treats that as an unclosed string.
                while (j < v.size() && v[j] != close)
                    j += v[j] == '\\' ? 2 : 1;
                ok_ = j < v.size();
                toks_.push_back(c == '"' ? 'q' : 'l');
                i = j + 1;
            } else if (std::string_view("<>@,;:.").find(c) != std::string_view::npos) {
                toks_.push_back(c);
                ++i;
            } else if (isAtomChar(c)) {
                while (i < v.size() && isAtomChar(v[i]))
                    ++i;
                toks_.push_back('a');
            } else {
                // Reached by control and 8-bit bytes outside quotes, and by a stray closing
                // bracket or backslash.
                ok_ = false;
            }
        }
    }
    bool peek(char k) const { return pos_ < toks_.size() && toks_[pos_] == k; }
    bool take(char k) {
        if (!peek(k))
            return false;
        ++pos_;
        return true;
    }
    bool word() { return take('a') || take('q'); }
    // Each dot needs an atom after it, so "a..b" fails. Like the other rules, it leaves pos_ where
    // it failed; a caller with an alternative to try must rewind.
    bool dotAtom() {
        if (!take('a'))
            return false;
        while (take('.'))
            if (!take('a'))
                return false;
        return true;
    }
    bool addrSpec() {
        if (!take('q') && !dotAtom())
            return false;
        if (!take('@'))
            return false;
        return take('l') || dotAtom();
    }
    bool mailbox() {
        const size_t start = pos_;
        if (addrSpec() && (pos_ == toks_.size() || peek(',') || peek(';')))
            return true;
        pos_ = start;
        while (word()) {
        }
        return take('<') && addrSpec() && take('>');
    }
    // What is no mailbox may be a group: a name, a colon, mailboxes separated by commas, and a
    // semicolon. "undisclosed-recipients:;" passes as an empty group. Members are mailboxes, so
    // groups do not nest.
    bool address() {
        const size_t start = pos_;
        if (mailbox())
            return true;
        pos_ = start;
        if (!word())
            return false;
        while (word()) {
        }
        if (!take(':'))
            return false;
        if (take(';'))
            return true;
        if (!mailbox())
            return false;
        while (take(','))
            if (!mailbox())
                return false;
        return take(';');
    }
    std::vector<char> toks_; // 'a' atom, 'q' quoted string, 'l' domain literal, or the special itself
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace

namespace {

// Empty when the line has no colon, starts with one, or has a blank, control or 8-bit byte before
// it: "Subject : x" has no name. The result points into line.
std::string_view nameOf(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    for (char c : line.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return {};
    }
    return line.substr(0, colon);
}

} // namespace

std::string fieldName(std::string_view line) {
    return std::string(nameOf(line));
}

// Gives the fields in their stored order, repeated names included, or nullopt when nothing in the
// text marks it as a mail header.
std::optional<std::vector<RawField>> parseTransportHeaders(std::string_view raw) {
    std::string text = normalizeText(raw, " ");
    if (size_t blank = text.find("\r\n\r\n"); blank != std::string::npos)
        text.resize(blank + 2);
    // Lines are looked at in place; only the fields made of them are copied.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos)
            e = text.size();
        // These views point into text, which must not change from here on.
        lines.push_back(std::string_view(text).substr(pos, e - pos));
        pos = e + 2;
    }
    size_t first = 0;
    while (first < lines.size() && lines[first].empty())
        ++first;
    // A first line that is no field is skipped, such as "From a@b Mon 10:00", whose blanks before
    // the colon leave it without a name.
    if (first < lines.size() && nameOf(lines[first]).empty())
        ++first;
    std::vector<RawField> fields;
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty())
            break;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        const std::string_view name = continuation ? std::string_view() : nameOf(line);
        // A line that is neither a field nor folded is taken as a continuation that lost its
        // indent: "Subject: a" followed by "b c" becomes one field, with a space put before "b c".
        // Before the first field there is nothing to join, so the line is dropped.
        if (continuation || name.empty()) {
            if (fields.empty())
                continue;
            std::string& t = fields.back().text;
            t += continuation ? "\r\n" : "\r\n ";
            t += line;
        } else {
            fields.push_back({std::string(name), std::string(line)});
        }
    }
    // One of these names must occur, or any text with colons in it would pass for headers.
    static const char* evidence[] = {"from", "date", "received", "message-id", "subject"};
    bool sane = std::any_of(fields.begin(), fields.end(), [](const RawField& f) {
        return std::any_of(std::begin(evidence), std::end(evidence),
                           [&](const char* e) { return equalsIgnoreCase(f.name, e); });
    });
    if (!sane)
        return std::nullopt;
    return fields;
}

// Names the fields that describe the structure of the original body rather than the message. The
// comparison is exact, so the caller must lower the case first: "Content-Type" gives false.
bool isMimeStructureField(std::string_view lowerName) {
    static const char* dropped[] = {
        "mime-version",        "content-type",         "content-transfer-encoding",
        "content-disposition", "content-id",           "content-description",
        "content-md5",         "content-length",       "content-location",
        "content-base",        "x-ms-tnef-correlator", "x-ms-has-attach"};
    return std::any_of(std::begin(dropped), std::end(dropped), [&](const char* d) { return lowerName == d; });
}

// Also compares exactly, against lower-case names.
bool isAddressField(std::string_view lowerName) {
    for (const char* n : {"from", "to", "cc", "bcc", "reply-to", "sender"})
        if (lowerName == n)
            return true;
    return false;
}

// The unfolded value of a raw field (after "Name:"), whitespace collapsed.
std::string unfoldedValue(const RawField& f) {
    // The 1 skips the colon; the min keeps substr from throwing if text is shorter than the name
    // and colon.
    const std::string_view v = std::string_view(f.text).substr(std::min(f.name.size() + 1, f.text.size()));
    std::string out;
    out.reserve(v.size());
    bool space = false;
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of blanks is written only once a visible character follows, which drops it at both
        // ends and turns a fold such as CR LF tab into one space.
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// A kept field as lines that pass the checks: 7-bit, no control characters, each line ≤ 998.
std::optional<std::string> keptField(const RawField& f) {
    bool clean = true;
    size_t lineLen = 0;
    for (char ch : f.text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\r' || ch == '\n') {
            lineLen = 0;
            continue;
        }
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F || ++lineLen > kMaxLine)
            clean = false;
    }
    if (!clean)
        return std::nullopt;
    // A continuation line of blanks only would end the header block early.
    size_t pos = 0;
    // Looks at the line after each CRLF, up to the next one or the end. Text that already ends in
    // CRLF is refused too, because the line after it is empty.
    while ((pos = f.text.find("\r\n", pos)) != std::string::npos) {
        size_t e = f.text.find("\r\n", pos + 2);
        std::string_view line =
            std::string_view(f.text).substr(pos + 2, (e == std::string::npos ? f.text.size() : e) - pos - 2);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return std::nullopt;
        pos += 2;
    }
    return f.text + "\r\n";
}

// An empty or blank value is not valid, as it yields no tokens.
bool isValidAddressList(std::string_view value) {
    return AddressListCheck(value).valid();
}

} // namespace eml::detail
