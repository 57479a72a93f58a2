/*
 * Parses an IMAP account address into an Account, writes one back as an address, reads a password
 * from a file and tells whether a host is the local machine. ParseAccountUrl cuts the text at its
 * separators first and decodes the pieces afterwards, so an encoded separator stays part of a
 * name; Account::Url encodes the same pieces again. Failures come back as message text in
 * std::expected, and no state is kept between calls.
 */
#include "imap/account.h"

#include "pst/errno_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imap {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes once, from left to right: "%40" becomes 4 * 16 + 0 = 64, an '@'. The result can hold any
// byte, so control characters have to be looked for after this step.
std::expected<std::string, std::string> PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4", i + 2 is 2, equal to the size, and is
        // refused.
        if (i + 2 >= text.size()) {
            return std::unexpected(std::string("a '%' in the account address is not followed by two hex digits"));
        }
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(std::string("a '%' in the account address is not followed by two hex digits"));
        }
        out += char(hi * 16 + lo);
        // Moves to the second digit and the loop steps past it, so a decoded '%' is not read
        // again: "%2540" gives "%40".
        i += 2;
    }
    return out;
}

// keep lists characters that may stay as they are in one part of the address, besides letters,
// digits and "-._~". Bytes from 0x80 up also pass unchanged, which leaves UTF-8 names readable. A
// ':' in neither set is 0x3A and becomes "%3A".
std::string PercentEncode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and fail the u >= 0x80 test.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            std::string_view("-._~").find(c) != std::string_view::npos || keep.find(c) != std::string_view::npos ||
            u >= 0x80) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

bool HasControl(std::string_view text) {
    for (const char c : text) {
        // The cast matters for UTF-8: as negative chars its bytes would count as below 0x20 and be
        // refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

bool IsAccountUrl(std::string_view text) {
    return text.starts_with("imaps://") || text.starts_with("imap://");
}

std::expected<Account, std::string> ParseAccountUrl(std::string_view text) {
    Account account;
    if (text.starts_with("imaps://")) {
        text.remove_prefix(8);
    } else if (text.starts_with("imap://")) {
        account.implicitTls = false;
        account.port = 143;
        text.remove_prefix(7);
    } else {
        return std::unexpected(std::string("an account address starts with imaps:// or imap://"));
    }
    // The search runs on the undecoded text, so "%2F" in a user name or folder level does not
    // split it. Without a slash, substr takes the whole rest.
    const size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    // The user name may hold an '@' of its own (a mail address): the last one ends it.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return std::unexpected(std::string("the account address names no user (imaps://USER@HOST)"));
    }
    std::string_view userPart = authority.substr(0, at);
    // Tested before decoding, so a user name that really contains a colon can still be given with
    // "%3A".
    if (userPart.find(':') != std::string_view::npos) {
        // A password in the address would end up in shell histories and process lists.
        return std::unexpected(
            std::string("the account address must not hold a password: use --password-file or TARNWICK_IMAP_PASSWORD"));
    }
    auto user = PercentDecode(userPart);
    if (!user) {
        return std::unexpected(user.error());
    }
    account.user = std::move(*user);
    std::string_view hostPort = authority.substr(at + 1);
    std::string_view portText;
    // An IPv6 address has colons of its own; the brackets keep them apart from the one before the
    // port.
    if (hostPort.starts_with('[')) {
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(std::string("the account address has an unclosed '['"));
        }
        account.host = std::string(hostPort.substr(1, close - 1));
        std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return std::unexpected(std::string("the account address has text after its host"));
            }
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = hostPort.rfind(':');
        account.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
        }
    }
    if (account.host.empty()) {
        return std::unexpected(std::string("the account address names no host"));
    }
    // The second test catches "host:", whose empty port is an error rather than a request for the
    // default.
    if (!portText.empty() || hostPort.ends_with(':')) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The end check refuses "993x", which from_chars would read as 993, and the range check
        // keeps the cast to uint16_t from losing bits.
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
            return std::unexpected("the port \"" + std::string(portText) + "\" is not a number from 1 to 65535");
        }
        account.port = uint16_t(port);
    }
    while (!path.empty()) {
        const size_t next = path.find('/');
        auto level = PercentDecode(path.substr(0, next));
        if (!level) {
            return std::unexpected(level.error());
        }
        // Doubled and trailing slashes yield empty levels, which are dropped.
        if (!level->empty()) {
            account.prefix.push_back(std::move(*level));
        }
        path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
    }
    // Has to follow decoding, since "%0A" turns into a line break only there. It also keeps '\n'
    // out of the user and host that Identity joins with it.
    if (HasControl(account.user) || HasControl(account.host)) {
        return std::unexpected(std::string("the account address holds control characters"));
    }
    for (const std::string& level : account.prefix) {
        if (HasControl(level)) {
            return std::unexpected(std::string("the account address holds control characters"));
        }
    }
    return account;
}

std::string Account::Url() const {
    std::string url = implicitTls ? "imaps://" : "imap://";
    // Neither keep list holds '/', ':' or '%', so these are encoded and cannot be taken for
    // separators when the address is parsed again. A bare '@' may stay in the user, because the
    // parser splits at the last one.
    url += PercentEncode(user, "@+!$&'()*,;=");
    url += '@';
    // Puts back the brackets that ParseAccountUrl removed from an IPv6 host.
    url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    url += ':' + std::to_string(port);
    for (const std::string& level : prefix) {
        url += '/' + PercentEncode(level, " !$&'()*+,;=@");
    }
    return url;
}

// Leaves out the TLS mode and the prefix: accounts that differ only in those share one identity.
std::string Account::Identity() const {
    return user + '\n' + host + '\n' + std::to_string(port);
}

std::expected<std::string, std::string> ReadSecretFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, before the file type can be
    // checked. O_NOCTTY stops a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected("cannot open " + path + ": " + pst::errnoText(errno));
    }
    struct stat st {};
    std::string text;
    // Problems found after the open are collected here, so that each path reaches the single close
    // below.
    std::string refusal;
    // Asks about the open descriptor, not the path, so the checks and the reads concern the same
    // file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        refusal = "cannot read " + path + ": " + pst::errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = path + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        // The mask covers every group and other bit: 0640 leaves 040 and is refused, 0600 leaves
        // 0.
        refusal = path + " is not your own file: a secret is read only from a file that is";
    } else if ((st.st_mode & 077) != 0) {
        refusal = path + " may be read by others (chmod 600 " + path + ")";
    } else {
        char buffer[4096];
        // A secret is short; a file far larger is not one.
        while (text.size() < 64 * 1024) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                refusal = "cannot read " + path + ": " + pst::errnoText(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            text.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    if (!refusal.empty()) {
        return std::unexpected(refusal);
    }
    // Only the first line counts, with either line ending; spaces are kept. A file that starts
    // with a line break is therefore reported as empty.
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) {
        text.resize(end);
    }
    if (text.empty()) {
        return std::unexpected(path + " is empty");
    }
    return text;
}

// Does no name lookup: besides "localhost", only literal addresses can match, with IPv6 written
// without brackets, as ParseAccountUrl stores it.
bool IsLoopback(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // The whole 127 block is loopback, so only the top byte is compared, after conversion to
        // host order: 0x7F000001 >> 24 is 127.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace imap
