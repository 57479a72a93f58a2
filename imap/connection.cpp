/*
 * Opens a socket to an IMAP server, puts TLS on it where the account asks or the server offers it,
 * logs in, and then exchanges tagged commands. Fill appends raw bytes to in_, ReadLine cuts lines
 * from it at inAt_, and ReadResponse files each response in untagged_ or, under its tag, in done_,
 * where Await picks it up. Because completions are filed by tag, several commands may be under way
 * and be awaited in another order than they were sent. Write and Fill go through TLS as soon as
 * ssl_ is set, so StartTls must run before any credentials are written.
 */
#include "imap/connection.h"

#include "pst/errno_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nettle/base64.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace imap {

namespace {

// A server line longer than this is no IMAP a client needs; a literal is bounded the same way,
// so a hostile server cannot make the run hold unbounded memory.
constexpr size_t kMaxLine = 1u << 20;
// Compared with the announced {n} before the literal's bytes are read, so an oversized one is
// refused without buffering it.
constexpr size_t kMaxLiteral = 64u << 20;
// A count of entries, not bytes: it bounds the untagged responses nobody has taken and also the
// completions nobody has awaited.
constexpr size_t kMaxUntagged = 1u << 20;

// Changes only a to z, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through unchanged.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

// The length macro counts the padding, and the raw encoder adds neither a line break nor a NUL, so
// the string is filled exactly: 4 bytes in give 8 characters out.
std::string Base64(std::string_view data) {
    std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
    base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    return out;
}

// Empties this thread's OpenSSL error queue while reading it, so an old error does not turn up in
// a later message. The result is empty when OpenSSL recorded nothing.
std::string SslErrors() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text;
}

Error Net(std::string text) { return Error{ErrorKind::Network, std::move(text)}; }

// "TAG OK [CODE] text" or "OK [CODE] text" after the tag: the status, code and text.
Completion ParseCompletion(std::string_view rest) {
    // "OK [APPENDUID 38505 3955] Done" gives the status "OK", the code "APPENDUID 38505 3955" and
    // the text "Done". A bare "OK" has no space, so the whole of it becomes the status and the
    // rest stays empty.
    Completion c;
    const size_t space = rest.find(' ');
    c.status = Upper(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        // A bracket that is never closed is no response code; it stays in the text.
        if (close != std::string_view::npos) {
            c.code = std::string(rest.substr(1, close - 1));
            rest = rest.substr(close + 1);
            if (rest.starts_with(' ')) {
                rest.remove_prefix(1);
            }
        }
    }
    c.text = std::string(rest);
    return c;
}

} // namespace

std::string Said(const Completion& c) {
    std::string text = c.status;
    if (!c.code.empty()) {
        text += " [" + c.code + "]";
    }
    if (!c.text.empty()) {
        text += " " + c.text;
    }
    return text;
}

// Puts a backslash before quotes and backslashes only, so a"b becomes "a\"b" with its outer
// quotes. Other bytes, UTF-8 included, go through as they are.
std::optional<std::string> Connection::Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // A line break would end the command early and turn the rest of the text into a command of
        // its own, and escaping cannot prevent that.
        if (c == '\r' || c == '\n' || c == '\0') {
            return std::nullopt;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Also runs for a connection that Open gave up halfway, so each handle is checked before its
// release. SSL_set_fd does not hand the socket over to OpenSSL, which is why the descriptor is
// closed here, after the TLS object that uses it.
Connection::~Connection() {
    if (ssl_ != nullptr) {
        // No close_notify exchange: the run may be ending because the peer is gone.
        SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
        SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Each early return drops the unique_ptr, and the destructor then releases whatever socket and TLS
// state exists by that point.
std::expected<std::unique_ptr<Connection>, Error> Connection::Open(const ConnectOptions& options) {
    std::unique_ptr<Connection> c(new Connection());
    c->host_ = options.account.host;
    if (auto made = c->Connect(options); !made) {
        return std::unexpected(made.error());
    }
    // With imaps the server greets inside TLS, so the handshake has to come before the first
    // ReadLine.
    if (options.account.implicitTls) {
        if (auto tls = c->StartTls(options); !tls) {
            return std::unexpected(tls.error());
        }
    }
    auto greeting = c->ReadLine();
    if (!greeting) {
        return std::unexpected(greeting.error());
    }
    if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH")) {
        return std::unexpected(Error{ErrorKind::Protocol, "the server did not greet: " + greeting->substr(0, 200)});
    }
    if (auto caps = c->Capabilities(); !caps) {
        return std::unexpected(caps.error());
    }
    if (!options.account.implicitTls) {
        // STARTTLS is taken whenever it is offered, even to a loopback host with plain text
        // allowed. Going on without it needs both the option and a loopback address.
        if (c->Has("STARTTLS")) {
            auto started = c->Command("STARTTLS");
            if (!started) {
                return std::unexpected(started.error());
            }
            if (started->status != "OK") {
                return std::unexpected(Error{ErrorKind::Tls, "the server refused STARTTLS: " + Said(*started)});
            }
            // Anything the server said before the handshake could have been injected.
            c->in_.clear();
            c->inAt_ = 0;
            c->untagged_.clear();
            if (auto tls = c->StartTls(options); !tls) {
                return std::unexpected(tls.error());
            }
            // The earlier list arrived in plain text. Login chooses its mechanism from caps_, so
            // the list is asked for again under TLS and replaces the old one.
            if (auto caps = c->Capabilities(); !caps) {
                return std::unexpected(caps.error());
            }
        } else if (!(options.allowPlaintextLoopback && IsLoopback(options.account.host))) {
            return std::unexpected(Error{ErrorKind::Tls,
                                         "the server offers no STARTTLS, and the password is not sent in plain "
                                         "text: use imaps:// or a server that offers STARTTLS"});
        }
    }
    // PREAUTH means that the session is already authenticated, so no credentials are sent.
    if (!greeting->starts_with("* PREAUTH")) {
        if (auto in = c->Login(options); !in) {
            return std::unexpected(in.error());
        }
    }
    // A server may announce other capabilities once the user is known, and the choice of literals
    // and of UTF-8 names depends on them.
    if (auto caps = c->Capabilities(); !caps) {
        return std::unexpected(caps.error());
    }
    if (c->Has("UTF8=ACCEPT")) {
        auto enabled = c->Command("ENABLE UTF8=ACCEPT");
        if (!enabled) {
            return std::unexpected(enabled.error());
        }
        // A refusal is not an error: utf8_ stays false and mailbox names travel in modified UTF-7.
        // The untagged answer to ENABLE is then dropped so that the first caller does not find it
        // among its own responses.
        c->utf8_ = enabled->status == "OK";
        (void)c->TakeUntagged();
    }
    return c;
}

// Tries the addresses in the order getaddrinfo gives them and keeps the first that connects. Only
// when none does is an error returned, with the reason of the last failed attempt.
std::expected<void, Error> Connection::Connect(const ConnectOptions& options) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.account.port);
    if (const int rc = ::getaddrinfo(options.account.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(Net("cannot find " + options.account.host + ": " + ::gai_strerror(rc)));
    }
    int err = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Set before connect, because on Linux the send timeout bounds the connection attempt too.
        // A receive that times out fails with EAGAIN, which Fill reports as a server that did not
        // answer. Zero seconds would mean waiting without limit.
        timeval timeout{options.timeoutSeconds, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Commands are often short; without this the kernel could hold one back until earlier data
        // is acknowledged.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = fd;
            break;
        }
        // Saved before close, which may overwrite errno.
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        return std::unexpected(Net("cannot connect to " + options.account.host + " port " + port + ": " +
                                   pst::errnoText(err)));
    }
    return {};
}

// Prepares the trusted certificates and the expected name first and shakes hands last, because
// OpenSSL checks both during SSL_connect. It needs a connected fd_; the objects it makes belong to
// the connection and are freed by the destructor, also after a failure.
std::expected<void, Error> Connection::StartTls(const ConnectOptions& options) {
    auto fail = [](std::string text) { return std::unexpected(Error{ErrorKind::Tls, std::move(text)}); };
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        return fail("cannot set up TLS: " + SslErrors());
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    const int loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                              : SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr);
    if (loaded != 1) {
        return fail("cannot load the certificates of " +
                    (options.caFile.empty() ? std::string("the system's store") : options.caFile) + ": " +
                    SslErrors());
    }
    // Without this a client handshake succeeds even when the certificate does not verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        return fail("cannot set up TLS: " + SslErrors());
    }
    // Lets SSL_read go on by itself after records that carry no application data, such as TLS 1.3
    // session tickets; Fill takes a result of zero or less for a broken connection.
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    const std::string& host = options.account.host;
    // Large enough for either address family. Only whether the text parses matters; the parsed
    // bytes are not used.
    in6_addr address{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
    // An address is compared with the IP entries of the certificate, and no server name is sent,
    // since SNI carries only DNS names.
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        // A wildcard must stand for a whole label: "*.host" may match, "im*.host" may not.
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_, host.c_str());
    }
    if (SSL_connect(ssl_) != 1) {
        // Separates a rejected certificate, where naming a CA file may help, from other handshake
        // failures such as a protocol mismatch or a dropped connection.
        const long verified = SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) {
            return fail("the certificate of " + host + " is not trusted: " +
                        X509_verify_cert_error_string(verified) +
                        (options.caFile.empty() ? " (--cafile names a private CA)" : ""));
        }
        const std::string why = SslErrors();
        return fail("the TLS handshake with " + host + " failed" + (why.empty() ? "" : ": " + why));
    }
    return {};
}

std::string Connection::TlsVersion() const {
    return ssl_ != nullptr ? std::string(SSL_get_version(ssl_)) : std::string();
}

// Replaces caps_ with what the server lists now. It takes the whole untagged list and drops the
// responses that are not capabilities, which is acceptable because only Open calls it, before a
// caller can have commands under way.
std::expected<void, Error> Connection::Capabilities() {
    auto done = Command("CAPABILITY");
    if (!done) {
        return std::unexpected(done.error());
    }
    if (done->status != "OK") {
        return std::unexpected(Error{ErrorKind::Protocol, "CAPABILITY failed: " + Said(*done)});
    }
    bool found = false;
    for (const Untagged& u : TakeUntagged()) {
        // 11 is the length of "CAPABILITY " with its space. The old set is cleared rather than
        // added to, so that a capability the server no longer lists does not linger.
        if (Upper(u.text.substr(0, 11)) == "CAPABILITY ") {
            caps_.clear();
            TakeCapabilities(std::string_view(u.text).substr(11));
            found = true;
        }
    }
    // An OK without a list would leave the previous set in place, so it counts as a protocol
    // error.
    if (!found) {
        return std::unexpected(Error{ErrorKind::Protocol, "the server listed no capabilities"});
    }
    return {};
}

// Adds to caps_ without clearing it; the callers do that first. Doubled spaces produce empty
// words, which are skipped.
void Connection::TakeCapabilities(std::string_view list) {
    while (!list.empty()) {
        const size_t space = list.find(' ');
        const std::string_view word = list.substr(0, space);
        if (!word.empty()) {
            caps_.insert(Upper(word));
        }
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
}

// Compares whole words: Has("APPENDLIMIT") is false when the server lists "APPENDLIMIT=1000",
// where Value gives "1000".
bool Connection::Has(std::string_view name) const { return caps_.contains(Upper(name)); }

// The value comes back in upper case, as the words are stored. When several words share the name,
// as with AUTH=, the first in sorted order is returned, so Has is the way to ask for a particular
// one.
std::string Connection::Value(std::string_view name) const {
    const std::string prefix = Upper(name) + "=";
    for (const std::string& cap : caps_) {
        if (cap.starts_with(prefix)) {
            return cap.substr(prefix.size());
        }
    }
    return {};
}

// Runs one SASL exchange. `response` is the credentials already in base64, and `onChallenge` is
// what to send if the server asks again after it has them.
std::expected<Completion, Error> Connection::Authenticate(const std::string& mechanism, const std::string& response,
                                                          const std::string& onChallenge) {
    const std::string tag = NextTag();
    // With SASL-IR the credentials travel in the command itself, which saves a round trip; they
    // then count as given, and the first go-ahead already gets onChallenge.
    const bool initial = Has("SASL-IR");
    if (auto sent = Write(tag + " AUTHENTICATE " + mechanism + (initial ? " " + response : "") + "\r\n"); !sent) {
        return std::unexpected(sent.error());
    }
    bool answered = initial;
    // Each response read uses up a round, untagged ones too. After the fourth, Await takes over,
    // and there a further go-ahead is a protocol error, so a server cannot keep the exchange
    // running forever.
    for (int round = 0; round < 4 && !done_.contains(tag); ++round) {
        bool continuation = false;
        if (auto read = ReadResponse(&continuation); !read) {
            return std::unexpected(read.error());
        }
        if (continuation) {
            // The first go-ahead asks for the credentials; a later one carries the server's
            // reason for a refusal, which the client must acknowledge before it hears NO.
            const std::string reply = answered ? onChallenge : response;
            answered = true;
            if (auto sent = Write(reply + "\r\n"); !sent) {
                return std::unexpected(sent.error());
            }
        }
    }
    return Await(tag);
}

// Picks the mechanism from the kind of secret and the announced capabilities: OAUTHBEARER before
// XOAUTH2 for a token, AUTH=PLAIN before LOGIN for a password. Base64 can carry any byte, while
// LOGIN needs quoted strings and so cannot take a line break or NUL.
std::expected<void, Error> Connection::Login(const ConnectOptions& options) {
    const std::string& user = options.account.user;
    const std::string& secret = options.credentials.secret;
    std::expected<Completion, Error> done;
    if (options.credentials.kind == Credentials::Kind::OAuthToken) {
        if (Has("AUTH=OAUTHBEARER")) {
            // The string is broken before "auth" because a hex escape swallows every hex digit
            // that follows: "\x01auth" would be read as \x1a and then "uth".
            const std::string gs2 = "n,a=" + user + ",\x01host=" + host_ + "\x01port=" +
                                    std::to_string(options.account.port) + "\x01" + "auth=Bearer " + secret +
                                    "\x01\x01";
            // The last argument answers the challenge in which the server explains a refusal;
            // XOAUTH2 gets an empty line there.
            done = Authenticate("OAUTHBEARER", Base64(gs2), "AQ==");
        } else if (Has("AUTH=XOAUTH2")) {
            done = Authenticate("XOAUTH2", Base64("user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01"), "");
        } else {
            return std::unexpected(Error{ErrorKind::Login, "the server offers neither OAUTHBEARER nor XOAUTH2"});
        }
    } else if (Has("AUTH=PLAIN")) {
        // PLAIN joins authorization identity, user and password with NULs; the first is left
        // empty, so the server derives it from the user. The NULs are built by count because a
        // "\0" literal would convert to an empty string. The "*" cancels the exchange if the
        // server sends another challenge.
        done = Authenticate("PLAIN", Base64(std::string(1, '\0') + user + std::string(1, '\0') + secret), "*");
    } else if (!Has("LOGINDISABLED")) {
        const auto quotedUser = Quoted(user);
        const auto quotedSecret = Quoted(secret);
        if (!quotedUser || !quotedSecret) {
            return std::unexpected(Error{ErrorKind::Login, "the user name or password holds a line break"});
        }
        done = Command("LOGIN " + *quotedUser + " " + *quotedSecret);
    } else {
        return std::unexpected(Error{ErrorKind::Login, "the server offers no way to log in with a password"});
    }
    // A broken connection keeps its own error kind; only an answer other than OK becomes a Login
    // error.
    if (!done) {
        return std::unexpected(done.error());
    }
    if (done->status != "OK") {
        return std::unexpected(Error{ErrorKind::Login, "the server refused the login of " + user + ": " + Said(*done)});
    }
    (void)TakeUntagged();
    return {};
}

std::string Connection::NextTag() {
    // Appended rather than "T" + number: GCC 12 at -O3 warns of an overlap it imagines there.
    std::string tag(1, 'T');
    // Tags run T1, T2, T3 and so on without repeating in a connection, which done_ relies on since
    // it is keyed by tag.
    tag += std::to_string(++tags_);
    return tag;
}

// Returns only when all the data has been accepted or the connection has failed. After a failure
// part of a command may already be out, so the connection cannot be used for another.
std::expected<void, Error> Connection::Write(std::string_view data) {
    while (!data.empty()) {
        // SSL_write takes its length as an int, so large data goes in pieces of at most 1 MiB: 2.5
        // MiB takes at least three turns.
        const int chunk = int(std::min<size_t>(data.size(), 1u << 20));
        ssize_t n = 0;
        if (ssl_ != nullptr) {
            n = SSL_write(ssl_, data.data(), chunk);
            if (n <= 0) {
                const int err = SSL_get_error(ssl_, int(n));
                // errno says something about the failure only for SSL_ERROR_SYSCALL; otherwise the
                // reason is in OpenSSL's queue.
                return std::unexpected(Net(err == SSL_ERROR_SYSCALL && errno != 0
                                               ? "the connection broke: " + pst::errnoText(errno)
                                               : "the connection broke: " + SslErrors()));
            }
        } else {
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by
            // default end the process. A send may take less than the chunk, and the loop offers
            // the remainder again.
            n = ::send(fd_, data.data(), size_t(chunk), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::unexpected(Net("the connection broke: " + pst::errnoText(errno)));
            }
        }
        data.remove_prefix(size_t(n));
    }
    return {};
}

// Blocks for one read of up to 16 KiB. Success means that at least one byte was added, so the
// loops that call it make progress.
std::expected<void, Error> Connection::Fill() {
    // A fully read buffer is cleared at no cost. Otherwise the read part is cut off only beyond 64
    // KiB, so that the unread tail is not moved for every few lines. Positions in in_ held by a
    // caller are invalid after this; only inAt_ is adjusted.
    if (inAt_ > 0 && inAt_ == in_.size()) {
        in_.clear();
        inAt_ = 0;
    } else if (inAt_ > (1u << 16)) {
        in_.erase(0, inAt_);
        inAt_ = 0;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = 0;
        if (ssl_ != nullptr) {
            // Cleared so that an EAGAIN left by an earlier call is not mistaken for a timeout of
            // this read.
            errno = 0;
            n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                const int err = SSL_get_error(ssl_, int(n));
                if (err == SSL_ERROR_ZERO_RETURN) {
                    return std::unexpected(Net("the server closed the connection"));
                }
                return std::unexpected(Net(errno == EAGAIN || errno == EWOULDBLOCK ? "the server did not answer in time"
                                           : errno != 0 ? "the connection broke: " + pst::errnoText(errno)
                                                        : "the connection broke"));
            }
        } else {
            n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                return std::unexpected(Net("the server closed the connection"));
            }
            if (n < 0) {
                return std::unexpected(Net(errno == EAGAIN || errno == EWOULDBLOCK ? "the server did not answer in time"
                                                                                   : "the connection broke: " +
                                                                                         pst::errnoText(errno)));
            }
        }
        in_.append(buffer, size_t(n));
        return {};
    }
}

std::expected<std::string, Error> Connection::ReadLine() {
    for (;;) {
        // The search starts again at inAt_ after every Fill, which also finds a line end split
        // over two reads. With "* OK hi\r\n" at the start of the buffer, the line is "* OK hi" and
        // inAt_ becomes 9.
        const size_t end = in_.find("\r\n", inAt_);
        if (end != std::string::npos) {
            std::string line = in_.substr(inAt_, end - inAt_);
            inAt_ = end + 2;
            return line;
        }
        // Reached only when the unread bytes hold no line end, so they are all part of one
        // unfinished line.
        if (in_.size() - inAt_ > kMaxLine) {
            return std::unexpected(Error{ErrorKind::Protocol, "the server sent a line too long for IMAP"});
        }
        if (auto filled = Fill(); !filled) {
            return std::unexpected(filled.error());
        }
    }
}

// Success does not say what arrived: callers look at the flag, at done_ for their tag, or at
// untagged_.
std::expected<void, Error> Connection::ReadResponse(bool* continuation) {
    *continuation = false;
    auto line = ReadLine();
    if (!line) {
        return std::unexpected(line.error());
    }
    if (line->starts_with("+")) {
        *continuation = true;
        return {};
    }
    if (line->starts_with("* ")) {
        Untagged u;
        u.text = line->substr(2);
        // A literal: {n} ends the line, n bytes follow, then the line goes on.
        while (u.text.ends_with('}')) {
            const size_t open = u.text.rfind('{');
            if (open == std::string::npos) {
                break;
            }
            size_t size = 0;
            // For a text ending in "{12}" this is "12": the braces are left out.
            const std::string digits = u.text.substr(open + 1, u.text.size() - open - 2);
            // Ten digits at most keep stoull from overflowing. A brace with anything else inside
            // is ordinary text.
            if (digits.empty() || digits.size() > 10 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                break;
            }
            size = std::stoull(digits);
            if (size > kMaxLiteral) {
                return std::unexpected(Error{ErrorKind::Protocol, "the server sent a literal too large"});
            }
            // The difference is worked out anew each time because Fill may cut the buffer and
            // reset inAt_.
            while (in_.size() - inAt_ < size) {
                if (auto filled = Fill(); !filled) {
                    return std::unexpected(filled.error());
                }
            }
            u.literals.push_back(in_.substr(inAt_, size));
            inAt_ += size;
            auto more = ReadLine();
            if (!more) {
                return std::unexpected(more.error());
            }
            u.text += *more;
        }
        if (Upper(u.text.substr(0, 3)) == "BYE") {
            // The server is leaving; the completion of whatever waits will not come.
            untagged_.push_back(std::move(u));
            return {};
        }
        if (untagged_.size() >= kMaxUntagged) {
            return std::unexpected(Error{ErrorKind::Protocol, "the server sent too many untagged responses"});
        }
        untagged_.push_back(std::move(u));
        return {};
    }
    const size_t space = line->find(' ');
    if (space == std::string::npos) {
        return std::unexpected(Error{ErrorKind::Protocol, "the server sent an unknown line: " + line->substr(0, 200)});
    }
    Completion c = ParseCompletion(std::string_view(*line).substr(space + 1));
    // A completion may carry a fresh list in its code, as servers often do after a login; it
    // replaces the old one.
    if (Upper(c.code.substr(0, 11)) == "CAPABILITY ") {
        caps_.clear();
        TakeCapabilities(std::string_view(c.code).substr(11));
    }
    if (done_.size() >= kMaxUntagged) {
        return std::unexpected(Error{ErrorKind::Protocol, "the server completed too many commands"});
    }
    // Filed whether or not anyone waits for it yet, so a completion that arrives while another tag
    // is awaited is kept for its own Await.
    done_[line->substr(0, space)] = std::move(c);
    return {};
}

// The command must not contain line breaks; outside text belongs in Quoted first. NO and BAD come
// back as a Completion, so a caller has to check the status: an Error means that no completion was
// obtained.
std::expected<Completion, Error> Connection::Command(const std::string& command) {
    const std::string tag = NextTag();
    if (auto sent = Write(tag + " " + command + "\r\n"); !sent) {
        return std::unexpected(sent.error());
    }
    return Await(tag);
}

std::expected<std::string, Error> Connection::SendWithLiteral(const std::string& head, std::string_view literal) {
    const std::string tag = NextTag();
    // LITERAL- allows literals without a go-ahead only up to 4096 bytes: at 4096 the data follows
    // at once, at 4097 the server is asked first.
    const bool plus = Has("LITERAL+") || (Has("LITERAL-") && literal.size() <= 4096);
    const std::string size = std::to_string(literal.size());
    if (plus) {
        // The size counts the literal's bytes alone; the final line end closes the command and
        // lies outside it. A 5-byte literal is announced as {5+}.
        std::string all = tag + " " + head + " {" + size + "+}\r\n";
        all.append(literal);
        all += "\r\n";
        if (auto sent = Write(all); !sent) {
            return std::unexpected(sent.error());
        }
        return tag;
    }
    if (auto sent = Write(tag + " " + head + " {" + size + "}\r\n"); !sent) {
        return std::unexpected(sent.error());
    }
    // Completions of earlier commands and untagged responses may arrive before the go-ahead;
    // ReadResponse files them, so nothing is lost to a later Await.
    for (;;) {
        bool continuation = false;
        if (auto read = ReadResponse(&continuation); !read) {
            return std::unexpected(read.error());
        }
        if (continuation) {
            break;
        }
        if (done_.contains(tag)) {
            return tag; // refused before the literal: Await gives the reason
        }
    }
    std::string rest(literal);
    rest += "\r\n";
    if (auto sent = Write(rest); !sent) {
        return std::unexpected(sent.error());
    }
    return tag;
}

std::expected<std::string, Error> Connection::SendWithLiterals(const std::string& head, const std::vector<Part>& parts) {
    // LITERAL- is not enough here, since a part may be larger than it allows.
    if (!Has("LITERAL+")) {
        return std::unexpected(Error{ErrorKind::Protocol, "the server takes no literals without a go-ahead"});
    }
    const std::string tag = NextTag();
    // Sent together with the first part, so `parts` must not be empty. Each later write starts
    // with the space that separates its words from the literal before.
    std::string words = tag + " " + head;
    for (const Part& part : parts) {
        words += " " + part.words + " {" + std::to_string(part.literal.size()) + "+}\r\n";
        // One write per part: a batch of messages is not copied into one more string, and a
        // part's words do not go out as a TLS record of their own.
        words.append(part.literal);
        if (auto sent = Write(words); !sent) {
            return std::unexpected(sent.error());
        }
        words.clear();
    }
    // Ends the command: only now does the server know that no further part follows.
    if (auto sent = Write("\r\n"); !sent) {
        return std::unexpected(sent.error());
    }
    return tag;
}

// Reads and files responses until the one for `tag` is there. A tag can be awaited once, because
// its entry is removed when found.
std::expected<Completion, Error> Connection::Await(const std::string& tag) {
    for (;;) {
        // Looked up before the check for BYE, so a completion that came before the server's
        // goodbye is still delivered.
        if (auto it = done_.find(tag); it != done_.end()) {
            Completion c = std::move(it->second);
            done_.erase(it);
            return c;
        }
        if (!untagged_.empty() && Upper(untagged_.back().text.substr(0, 3)) == "BYE") {
            return std::unexpected(Net("the server ended the connection: " + untagged_.back().text.substr(0, 300)));
        }
        bool continuation = false;
        if (auto read = ReadResponse(&continuation); !read) {
            return std::unexpected(read.error());
        }
        // SendWithLiteral and Authenticate consume the go-ahead they wait for, so one that arrives
        // here belongs to no pending data.
        if (continuation) {
            return std::unexpected(Error{ErrorKind::Protocol, "the server asked for data no command offers"});
        }
    }
}

// The swap leaves the list empty, which also restarts the count held against kMaxUntagged.
std::vector<Untagged> Connection::TakeUntagged() {
    std::vector<Untagged> out;
    out.swap(untagged_);
    return out;
}

} // namespace imap
