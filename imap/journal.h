#pragma once
// What an account's mailbox was confirmed to hold, kept between runs so a run started again sends
// only what the mailbox lacks. One file per account and mailbox under
// $XDG_STATE_HOME/VelkoraTarnwick/imap/ (~/.local/state/...), bound to the mailbox's UIDVALIDITY:
// a mailbox made anew (another UIDVALIDITY) starts a new journal. Each message is recorded as
// pending before it is sent and as confirmed once the server took it, so after a kill only the
// pending ones need asking the server about. A torn last line (a kill while writing) is ignored.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace imap {

class Journal {
public:
    // The journal of `mailbox` (as the server names it) of the account of `identity`.
    static std::expected<Journal, std::string> Open(const std::string& identity, const std::string& mailbox,
                                                    uint32_t uidValidity);
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Whether there was no journal of this mailbox as it is: gone, never made, or of a mailbox
    // that has since been made anew.
    [[nodiscard]] bool Fresh() const { return fresh_; }
    [[nodiscard]] bool Confirmed(const std::string& key) const { return confirmed_.contains(key); }
    [[nodiscard]] bool Pending(const std::string& key) const { return pending_.contains(key); }
    [[nodiscard]] bool AnyPending() const { return !pending_.empty(); }
    void MarkPending(const std::string& key);
    void MarkConfirmed(const std::string& key, uint32_t uid);

    // The folder of the journals.
    [[nodiscard]] static std::filesystem::path Folder();

private:
    Journal() = default;
    void Line(const std::string& line);
    int fd_ = -1;
    bool fresh_ = true;
    std::set<std::string> confirmed_;
    std::set<std::string> pending_;
};

} // namespace imap
