#pragma once
// An IMAP account as the command line names it (imaps://USER@HOST[:PORT][/PREFIX], or imap://...,
// which must be upgraded with STARTTLS), and the secret that opens it. The secret never appears in
// anything this module says: errors name the account by Account::Url, which holds no secret.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

struct Account {
    bool implicitTls = true; // imaps://; false: imap:// with STARTTLS (or plain text to loopback)
    std::string user;        // percent-decoded
    std::string host;        // without the brackets of an IPv6 address
    uint16_t port = 993;
    std::vector<std::string> prefix; // the levels below which the store's folders go, UTF-8

    // The account as logs and summaries name it; a mailbox path follows it after a '/'.
    [[nodiscard]] std::string Url() const;
    // What tells this account's journals from another's.
    [[nodiscard]] std::string Identity() const;
};

[[nodiscard]] bool IsAccountUrl(std::string_view text);
[[nodiscard]] std::expected<Account, std::string> ParseAccountUrl(std::string_view text);

struct Credentials {
    enum class Kind { Password, OAuthToken };
    Kind kind = Kind::Password;
    std::string secret;
};

// The first line of a file that holds a password or a token. Refused when the file is not the
// user's own or when its group or others may read it, as ssh refuses a key file.
[[nodiscard]] std::expected<std::string, std::string> ReadSecretFile(const std::string& path);

// Whether `host` names this machine's loopback interface (127.0.0.0/8, ::1, localhost).
[[nodiscard]] bool IsLoopback(const std::string& host);

struct ConnectOptions {
    Account account;
    Credentials credentials;
    std::string caFile;             // empty: the system's certificate store
    bool allowPlaintextLoopback = false; // imap:// to a loopback address without TLS, for tests
    int timeoutSeconds = 120;
};

} // namespace imap
