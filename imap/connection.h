#pragma once
// One IMAP4rev1 connection (RFC 3501), over TLS from the first byte (imaps) or after STARTTLS
// (RFC 2595), logged in with SASL PLAIN (RFC 4616), LOGIN, XOAUTH2 or OAUTHBEARER (RFC 7628).
// Certificates are checked against the system's store (or a given CA file) and the host name or
// address; a connection that cannot be made safe is refused, never downgraded. Commands are sent
// with tags of their own, and their completions may be awaited later, so appends can be
// pipelined with non-synchronizing literals (RFC 7888). Whatever the server sends is bounded.
#include "imap/account.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace imap {

enum class ErrorKind {
    Network,   // the connection broke or timed out: worth a new one
    Tls,       // no safe connection can be made: retrying does not help
    Login,     // the server refused the credentials
    Refused,   // a command was answered NO or BAD
    OverQuota, // the account is full
    Protocol,  // the server said something that is not IMAP
    Stopped,   // the run was stopped while waiting
};

struct Error {
    ErrorKind kind = ErrorKind::Network;
    std::string text;
};

struct Completion {
    std::string status; // OK, NO or BAD
    std::string code;   // the response code without its brackets, e.g. "APPENDUID 38505 3955"
    std::string text;   // the human-readable rest
};

struct Untagged {
    std::string text;                  // without "* ", literals replaced by their "{n}" markers
    std::vector<std::string> literals; // in order
};

class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, Error> Open(const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether the server announced `name` (any letter case), e.g. "LITERAL+".
    [[nodiscard]] bool Has(std::string_view name) const;
    // The value of a capability NAME=VALUE (e.g. APPENDLIMIT), or "".
    [[nodiscard]] std::string Value(std::string_view name) const;
    // Mailbox names travel as UTF-8 (RFC 6855) instead of modified UTF-7.
    [[nodiscard]] bool Utf8Names() const { return utf8_; }
    // The TLS protocol the connection settled on ("TLSv1.3"); empty before a handshake.
    [[nodiscard]] std::string TlsVersion() const;

    // Sends `command` (without tag or line end) and waits for its completion.
    std::expected<Completion, Error> Command(const std::string& command);
    // Sends `head` followed by `literal` as its last argument; gives the command's tag. Without
    // LITERAL+ it waits for the server's go-ahead before the literal.
    std::expected<std::string, Error> SendWithLiteral(const std::string& head, std::string_view literal);
    // Sends `head` followed by each part's words and its literal, all non-synchronizing (LITERAL+
    // only: a server that must say go-ahead for each would cost a round trip per part); gives the
    // command's tag. What a MULTIAPPEND (RFC 3502) needs.
    struct Part {
        std::string words; // before the literal, e.g. `(\Seen) "01-Jan-2020 10:00:00 +0100"`
        std::string_view literal;
    };
    std::expected<std::string, Error> SendWithLiterals(const std::string& head, const std::vector<Part>& parts);
    // Waits for the completion of the command of `tag`.
    std::expected<Completion, Error> Await(const std::string& tag);
    // The untagged responses read since the last call.
    std::vector<Untagged> TakeUntagged();

    // `text` as an IMAP quoted string; nullopt when it cannot be one (line breaks, NUL).
    [[nodiscard]] static std::optional<std::string> Quoted(std::string_view text);

private:
    Connection() = default;
    std::expected<void, Error> Connect(const ConnectOptions& options);
    std::expected<void, Error> StartTls(const ConnectOptions& options);
    std::expected<void, Error> Login(const ConnectOptions& options);
    std::expected<void, Error> Capabilities();
    void TakeCapabilities(std::string_view list);
    std::expected<void, Error> Write(std::string_view data);
    std::expected<void, Error> Fill();
    std::expected<std::string, Error> ReadLine();
    // One response: an untagged one is kept, a completion filed under its tag; "+": continuation.
    std::expected<void, Error> ReadResponse(bool* continuation);
    std::string NextTag();
    std::expected<Completion, Error> Authenticate(const std::string& mechanism, const std::string& response,
                                                  const std::string& onChallenge);

    int fd_ = -1;
    ::ssl_ctx_st* ctx_ = nullptr;
    ::ssl_st* ssl_ = nullptr;
    std::string in_;
    size_t inAt_ = 0;
    uint64_t tags_ = 0;
    std::set<std::string> caps_; // upper case
    bool utf8_ = false;
    std::vector<Untagged> untagged_;
    std::map<std::string, Completion> done_;
    std::string host_;
};

// What the server said, for a message: "NO [OVERQUOTA] Quota exceeded".
[[nodiscard]] std::string Said(const Completion& c);

} // namespace imap
