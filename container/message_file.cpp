#include "container/message_file.h"

#include <algorithm>
#include <nettle/sha2.h>

namespace container {

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string Compact(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c > ' ' && c < 0x7f) {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string HeaderValue(std::string_view header, std::string_view name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        end = end == std::string_view::npos ? header.size() : end;
        std::string_view line = header.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break; // the end of the header
        }
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameNoCase(line.substr(0, colon), name)) {
            std::string value(line.substr(colon + 1));
            // Continuation lines begin with a blank; the line break is taken out, the blank stays.
            for (at = end + 1; at < header.size() && (header[at] == ' ' || header[at] == '\t');) {
                size_t next = header.find('\n', at);
                next = next == std::string_view::npos ? header.size() : next;
                std::string_view more = header.substr(at, next - at);
                if (!more.empty() && more.back() == '\r') {
                    more.remove_suffix(1);
                }
                value += more;
                at = next + 1;
            }
            const size_t first = value.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first);
        }
        at = end + 1;
    }
    return {};
}

MessageFacts FactsOfHeader(std::string_view header) {
    MessageFacts facts;
    facts.messageId = Compact(HeaderValue(header, "Message-ID"));
    facts.from = HeaderValue(header, "From");
    return facts;
}

std::string HexDigest(sha256_ctx& ctx) {
    uint8_t md[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof md, md);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < sizeof md; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

void FactsTaker::Reset(bool digest) {
    sha_.reset();
    if (digest) {
        sha256_init(&sha_.emplace());
    }
    header_.clear();
    headerDone_ = false;
}

void FactsTaker::Take(std::string_view bytes) {
    if (sha_) {
        sha256_update(&*sha_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    }
    if (!headerDone_) {
        const size_t from = header_.size() >= 3 ? header_.size() - 3 : 0;
        header_.append(bytes.substr(0, std::min(bytes.size(), kMaxHeader - header_.size())));
        const size_t crlf = header_.find("\r\n\r\n", from), lf = header_.find("\n\n", from);
        if (crlf != std::string::npos || lf != std::string::npos || header_.size() >= kMaxHeader) {
            headerDone_ = true;
            header_.resize(std::min({header_.size(), crlf == std::string::npos ? header_.size() : crlf + 2,
                                     lf == std::string::npos ? header_.size() : lf + 1}));
        }
    }
}

MessageFacts FactsTaker::Facts() {
    MessageFacts facts = FactsOfHeader(header_);
    if (sha_) {
        facts.digest = HexDigest(*sha_);
        sha_.reset();
    }
    return facts;
}

} // namespace container
