#include "container/message_file.h"

#include "pst/errno_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nettle/sha2.h>
#include <optional>
#include <unistd.h>

namespace container {

namespace {

constexpr size_t kChunk = 256u << 10;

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

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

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

std::expected<MessageFacts, std::string> ReadMessageFile(const std::filesystem::path& path, bool digest,
                                                          const std::function<void(std::string_view)>& each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::unexpected("cannot open " + path.string() + ": " + pst::errnoText(errno));
    }
    const Closer closer{fd};
    std::optional<sha256_ctx> ctx;
    if (digest) {
        sha256_init(&ctx.emplace());
    }
    std::string header;
    bool headerDone = false;
    // One buffer per thread: a fresh one for every message costs a page fault per 4 KiB of it.
    thread_local std::string buffer(kChunk, '\0');
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected("cannot read " + path.string() + ": " + pst::errnoText(errno));
        }
        if (n == 0) {
            break;
        }
        const std::string_view piece(buffer.data(), size_t(n));
        if (ctx) {
            sha256_update(&*ctx, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
        }
        if (each) {
            each(piece);
        }
        if (!headerDone) {
            // Looked for from a little before the new piece, so a blank line split across two
            // pieces is found.
            const size_t from = header.size() >= 3 ? header.size() - 3 : 0;
            header.append(piece.substr(0, std::min(piece.size(), kMaxHeader - header.size())));
            const size_t crlf = header.find("\r\n\r\n", from);
            const size_t lf = header.find("\n\n", from);
            if (crlf != std::string::npos || lf != std::string::npos || header.size() >= kMaxHeader) {
                headerDone = true;
                header.resize(std::min({header.size(), crlf == std::string::npos ? header.size() : crlf + 2,
                                        lf == std::string::npos ? header.size() : lf + 1}));
            }
        }
        if (headerDone && !ctx && !each) {
            break;
        }
    }
    MessageFacts facts = FactsOfHeader(header);
    if (ctx) {
        facts.digest = HexDigest(*ctx);
    }
    return facts;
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

} // namespace container
