#include "container/mboxrd.h"

#include <algorithm>
#include <cstring>

namespace container {

namespace {

constexpr std::string_view kFrom = "From ";
constexpr size_t kMaxAddress = 254; // an addr-spec's limit (RFC 5321's path less its brackets)

bool PrintableToken(std::string_view s) {
    return !s.empty() && s.size() <= kMaxAddress &&
           std::ranges::all_of(s, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Where the line that goes on at `from` ends (its CR or LF), or the end of `bytes`: two memchr
// scans, the second only as far as the first found, where find_first_of goes a byte at a time.
size_t LineEnd(std::string_view bytes, size_t from) {
    const char* begin = bytes.data() + from;
    const size_t rest = bytes.size() - from;
    const void* cr = std::memchr(begin, '\r', rest);
    const size_t crAt = cr != nullptr ? size_t(static_cast<const char*>(cr) - begin) : rest;
    const void* lf = std::memchr(begin, '\n', crAt);
    return from + (lf != nullptr ? size_t(static_cast<const char*>(lf) - begin) : crAt);
}

} // namespace

void MboxrdEncoder::Emit(std::string_view bytes, std::string& out) {
    if (!bytes.empty()) {
        out.append(bytes);
        lastLf_ = bytes.back() == '\n';
    }
}

void MboxrdEncoder::Feed(std::string_view bytes, std::string& out) {
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (cr_) {
            cr_ = false;
            if (c == '\n') {
                Emit("\n", out);
                lineStart_ = true;
                ++i;
                continue;
            }
            Emit("\r", out);
        }
        if (lineStart_) {
            if (c == '>' && matched_ == 0) {
                // A '>' written now is the same as one put in front later: ">>From " quoted is
                // ">>>From ", so only the "From " part needs holding back.
                Emit(">", out);
                ++i;
                continue;
            }
            if (c == kFrom[matched_]) {
                ++i;
                if (++matched_ == kFrom.size()) {
                    Emit(">From ", out);
                    matched_ = 0;
                    lineStart_ = false;
                }
                continue;
            }
            Emit(kFrom.substr(0, matched_), out);
            matched_ = 0;
            lineStart_ = false;
        }
        // Within a line: everything up to its end goes as it is.
        const size_t stop = LineEnd(bytes, i);
        Emit(bytes.substr(i, stop - i), out);
        i = stop;
        if (i < bytes.size()) {
            if (bytes[i] == '\r') {
                cr_ = true;
            } else {
                Emit("\n", out);
                lineStart_ = true;
            }
            ++i;
        }
    }
}

void MboxrdEncoder::Finish(std::string& out) {
    if (cr_) {
        Emit("\r", out);
    }
    Emit(kFrom.substr(0, matched_), out);
    if (!lastLf_) {
        Emit("\n", out);
    }
    Emit("\n", out);
    *this = MboxrdEncoder{};
}

std::string SeparatorLine(std::string_view sender, const filter::LocalDateTime& date) {
    std::string line = "From ";
    line += PrintableToken(sender) ? sender : std::string_view("MAILER-DAEMON");
    line += ' ';
    // %e pads the day with a blank, as asctime does.
    line += date.IsValid() ? date.Format("%a %b %e %H:%M:%S %Y") : std::string("Thu Jan  1 00:00:00 1970");
    line += '\n';
    return line;
}

std::string EnvelopeSender(std::string_view fromValue) {
    const size_t open = fromValue.rfind('<');
    if (open != std::string_view::npos) {
        const size_t close = fromValue.find('>', open);
        if (close != std::string_view::npos) {
            const std::string_view address = fromValue.substr(open + 1, close - open - 1);
            return PrintableToken(address) && address.find('@') != std::string_view::npos ? std::string(address)
                                                                                          : std::string();
        }
    }
    const std::string_view bare = Trim(fromValue);
    return PrintableToken(bare) && bare.find('@') != std::string_view::npos && bare.find(';') == std::string_view::npos
               ? std::string(bare)
               : std::string();
}

} // namespace container
