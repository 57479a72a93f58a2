#pragma once
// The run's items into an IMAP account (engine/item_output.h over imap/mailbox_writer.h): every
// store folder becomes a mailbox below the account's prefix, every item is appended with the bytes
// of its .eml file, its flags and its date as the internal date. Where a file output names a
// directory, this one names the mailbox (the account's address and the mailbox's levels).
#include "container/message_buffer.h"
#include "engine/item_output.h"
#include "imap/mailbox_writer.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace imap {

class ImapOutput final : public engine::ItemOutput {
public:
    // Logs in (a refused login or an unsafe server is the error).
    static std::expected<std::unique_ptr<ImapOutput>, Error> Make(WriterOptions options, std::atomic<int>& running);

    std::string BeginFolder(const std::string& fileDirectory, const std::string& display,
                            const std::function<std::string()>& emlDirectory) override;
    engine::OutputSaved Save(mailstore::Item& item, const std::string& emlName, double oleDate) override;
    engine::OutputLost EndFolder() override;
    void EmptyFolder(const std::string& fileDirectory, const std::string& display) override;

    // What ended the upload, when it ended early.
    [[nodiscard]] const std::optional<Error>& Fatal() const { return writer_.Fatal(); }
    // Why folders could not be made or opened, in order.
    [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }
    // The account's address as summaries name it.
    [[nodiscard]] std::string Url() const { return url_; }

    ImapOutput(WriterOptions options, std::atomic<int>& running);

private:
    std::vector<std::string> Levels(const std::string& fileDirectory, const std::string& display);

    MailboxWriter writer_;
    container::MessageBuffer buffer_{{}, SIZE_MAX}; // never spills: it is sent whole
    std::string url_;
    bool prefixed_;
    bool skipDuplicates_;
    std::string label_;                                  // of the mailbox open
    std::string mailboxKey_;                             // its wire name
    uint64_t appended_ = 0;                              // items handed to it
    std::map<std::string, std::vector<std::string>> levels_; // file directory + display prefix -> levels
    std::map<std::string, std::set<std::string>> taken_;     // file directory + parent -> folded names
    std::map<std::string, uint32_t> occurrences_;            // mailbox + digest -> copies so far
    std::set<std::string> seen_;                             // duplicates skipped: messages of this run
    std::vector<std::string> problems_;
};

} // namespace imap
