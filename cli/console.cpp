/*
 * Turns text into a form a terminal cannot act on, and puts a stream buffer in front of a terminal
 * that does so for whatever is written through it. VisibleText handles a complete string, while
 * TerminalText gets its text in pieces and keeps a sequence cut off at the end of one piece in
 * pending_ until the next arrives. Both go through AppendVisible, whose `final` flag tells whether
 * more bytes can follow. PutControl is the way round this for the program's own sequences.
 */
#include "cli/console.h"

#include "pst/text/utf8.h"

namespace cli {

namespace {

void AppendEscape(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

// True for a code point that is to be spelled as an escape, not for one that passes unchanged.
bool Shown(char32_t cp, bool keepLineEnds) {
    if (cp == U'\n') {
        return !keepLineEnds;
    }
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the UTF-8 sequence that the bytes from `i` to the end begin without finishing,
// or 0 when they are not such a beginning.
size_t UnfinishedSequence(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C0, C1 and F5 to FF begin no valid sequence, so they give 0 and are escaped at once instead
    // of being held back.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n <= s.size()) {
        return 0;
    }
    for (size_t k = i + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// Appends `text` to `out` made visible; gives how many bytes it took, fewer than all when the
// text ends inside a sequence that more bytes may still finish (never when `final`).
size_t AppendVisible(std::string& out, std::string_view text, bool keepLineEnds, bool final) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = pst::text::utf8SequenceLength(text, i);
        if (n == 0) {
            if (!final && UnfinishedSequence(text, i) != 0) {
                // The caller has to offer the bytes from here again with what follows: E2 82
                // waits, and a later AC completes the euro sign.
                return i;
            }
            // One byte is taken at a time, so a valid character right after a stray byte is still
            // recognised.
            AppendEscape(out, 0xDC00u + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t cp = pst::text::utf8CodePoint(text, i, n);
        if (Shown(cp, keepLineEnds)) {
            AppendEscape(out, unsigned(cp));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return i;
}

} // namespace

std::string VisibleText(std::string_view text, bool keepLineEnds) {
    std::string out;
    out.reserve(text.size());
    AppendVisible(out, text, keepLineEnds, true);
    return out;
}

TerminalText::~TerminalText() {
    // With no more bytes to come, a sequence still held is written as stray bytes instead of being
    // lost.
    if (!pending_.empty()) {
        Pass({}, true);
        terminal_->pubsync();
    }
}

void TerminalText::Pass(std::string_view bytes, bool final) {
    std::string text = std::move(pending_);
    text.append(bytes);
    std::string out;
    out.reserve(text.size());
    const size_t taken = AppendVisible(out, text, true, final);
    pending_ = text.substr(taken);
    terminal_->sputn(out.data(), std::streamsize(out.size()));
}

void TerminalText::PutControl(std::string_view sequence) {
    terminal_->sputn(sequence.data(), std::streamsize(sequence.size()));
}

int TerminalText::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    Pass({&ch, 1}, false);
    return c;
}

std::streamsize TerminalText::xsputn(const char* s, std::streamsize n) {
    Pass({s, size_t(n)}, false);
    return n;
}

int TerminalText::sync() {
    return terminal_->pubsync();
}

void PutControl(std::ostream& stream, std::string_view sequence) {
    if (auto* passing = dynamic_cast<ControlPassing*>(stream.rdbuf())) {
        passing->PutControl(sequence);
    } else {
        stream << sequence;
    }
}

} // namespace cli
