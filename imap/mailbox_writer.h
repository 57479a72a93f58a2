#pragma once
// The upload into one IMAP account, one mailbox at a time: open a mailbox (made when missing),
// append messages with their flags and internal date, end the mailbox. What a destination of the
// run needs of IMAP and nothing more, so the glue around it can change shape on its own.
//
// Appends are pipelined: up to a window of messages is on the way before the first answer is
// awaited, so the upload is bound by the server rather than by round trips. Where the server offers
// MULTIAPPEND (RFC 3502) and LITERAL+, a mailbox's messages go in batches, one command and one
// server transaction each; a batch the server refuses is sent again one message at a time, so
// each message's fate is its own. With several connections, the open mailbox's commands are
// dealt out over them in turn (APPEND needs no selected mailbox), so the server works on several
// at once; every decision and the journal stay in this one object, on one thread. Messages then
// reach the mailbox batch by batch in the order the server finishes them, not the store's. Every message is
// recorded in the mailbox's journal (imap/journal.h) as pending before it is sent and as
// confirmed once the server took it; where the journal does not know a message, or knows it only
// as pending, the mailbox itself is asked by Message-ID, so a run started again after a kill or a
// dropped connection puts every message there exactly once. A dropped connection is made again
// with a growing pause; a refused login, a full account or a connection that cannot be made again
// ends the upload (Fatal), and the run is stopped through its running flag.
#include "imap/account.h"
#include "imap/connection.h"
#include "imap/journal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace imap {

struct Message {
    std::string bytes;
    std::vector<std::string> flags; // wanted: \Seen, \Answered, \Flagged, \Draft, $Forwarded ...
    std::string date;               // the internal date, as ImapDate gives it
    std::string key;                // the same for the same message of the same run arguments
    std::string messageId;          // its Message-ID field, compacted; may be empty
    std::string digest;             // SHA-256 of `bytes`, lower-case hex; taken here when empty
    std::string name;               // what the log calls it
};

enum class Fate {
    Sent,         // on its way; a failure comes later from TakeFailures or EndMailbox
    AlreadyThere, // an earlier run put it there
    Duplicate,    // the mailbox holds its Message-ID, or without one its bytes, already (duplicates skipped)
    Failed,
};

struct Outcome {
    Fate fate = Fate::Failed;
    std::string name;
    std::string why;
};

struct WriterOptions {
    ConnectOptions connect;
    bool skipDuplicates = false;
    size_t window = 200;              // messages awaiting their answer, over all connections
    size_t windowBytes = 32u << 20;   // and their bytes
    size_t batch = 50;                // messages in one MULTIAPPEND
    size_t batchBytes = 1u << 20;     // and their bytes: a batch is sent once it holds either
    unsigned connections = 4;         // at once to the account, each its own server process
    std::vector<int> pauses = {1, 2, 4, 8, 16, 30}; // seconds before each new connection
};

class MailboxWriter {
public:
    // `running`: cleared by the user to stop the run, and by the writer when the upload must end.
    MailboxWriter(WriterOptions options, std::atomic<int>& running);
    ~MailboxWriter();

    // The first connection; a refused login or an unsafe server fails it.
    std::expected<void, Error> Start();
    // The name of the mailbox of `levels` below the account's prefix, as the server spells it.
    [[nodiscard]] std::string WireName(const std::vector<std::string>& levels) const;
    // `level` as a name of one level: the hierarchy separator and what servers refuse replaced.
    [[nodiscard]] std::string LevelName(const std::string& level) const;
    // Makes the mailbox of `levels` (and those above it) where missing.
    std::expected<void, Error> Create(const std::vector<std::string>& levels);
    // Makes and selects it, for the appends that follow.
    std::expected<void, Error> Open(const std::vector<std::string>& levels);
    Outcome Append(Message message);
    // The messages sent whose failure became known since the last call.
    std::vector<Outcome> TakeFailures();
    // Waits for every message sent to the mailbox; gives those that failed.
    std::vector<Outcome> EndMailbox();

    [[nodiscard]] const std::optional<Error>& Fatal() const { return fatal_; }

private:
    struct InFlight {
        std::string tag;
        std::vector<Message> messages; // one APPEND's, in order
        size_t lane = 0;               // 0: connection_, else extra_[lane - 1]
    };
    Connection* LaneConnection(size_t lane) const;
    void OpenLanes();
    void Apply(InFlight& settled, const Completion& done);
    std::expected<void, Error> Select();
    std::expected<void, Error> LearnMessageIds();
    // Whether the mailbox held, when opened, a message without Message-ID of exactly these bytes
    // that no message of this run has been matched with yet; takes it when so.
    std::expected<bool, Error> HeldWithoutId(const Message& message);
    void Flush(); // the batch gathered, on its way
    void Dispatch(std::vector<Message> messages);
    void Send(InFlight& flight);
    void Settle(); // the oldest command in flight
    void FailInFlight(const std::string& why);
    [[nodiscard]] bool Batching() const;
    bool Recover(const Error& why, size_t lane = 0);
    void End(Error why);
    std::vector<std::string> AllowedFlags(const std::vector<std::string>& wanted) const;

    WriterOptions options_;
    std::atomic<int>& running_;
    std::unique_ptr<Connection> connection_;           // selects the mailbox, asks it, appends
    std::vector<std::unique_ptr<Connection>> extra_;   // append only
    size_t nextLane_ = 0;
    char separator_ = '/';
    std::optional<Error> fatal_;
    std::vector<std::string> levels_; // of the mailbox open
    std::string mailbox_;             // its wire name
    std::optional<Journal> journal_;
    uint32_t uidValidity_ = 0;
    uint32_t exists_ = 0;
    std::optional<std::vector<std::string>> permanentFlags_;
    std::map<std::string, uint32_t> onServer_; // Message-ID -> copies the mailbox held when opened
    std::map<std::string, uint32_t> used_;     // Message-ID -> of those, taken for messages of this run
    std::map<std::string, uint32_t> added_;    // Message-ID -> copies this run confirmed since
    // Duplicates skipped: the messages without Message-ID the mailbox held when opened, by size
    // (RFC822.SIZE) -> UIDs; their digests once fetched; those matched with a message of this run.
    std::map<uint64_t, std::vector<uint32_t>> withoutId_;
    std::map<uint32_t, std::string> heldDigests_;
    std::set<uint32_t> matched_;
    std::vector<Message> batch_; // gathered for the next MULTIAPPEND
    size_t batchBytes_ = 0;
    std::deque<InFlight> inFlight_;
    size_t inFlightMessages_ = 0;
    size_t inFlightBytes_ = 0;
    std::vector<Outcome> failures_;
    std::set<std::string> created_;
    size_t recoveries_ = 0; // connections made again since the last confirmed message
};

// `unixSeconds` as an IMAP date-time in local time ("01-Jan-2020 10:00:00 +0100").
[[nodiscard]] std::string ImapDate(int64_t unixSeconds);

} // namespace imap
