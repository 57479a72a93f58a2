#pragma once
// One item's message, composed once and held until its destination takes it: in memory up to a
// bound, beyond it in an unnamed file of the output folder that vanishes with the process. The
// digest that finds duplicates and the header fields a container needs (Message-ID, From) are
// taken on the same stream as it is written, so nothing is read back from a file that was
// published, and no message is staged under a name.
#include "beneath/output_root.h"
#include "container/message_file.h"
#include "eml/sink.h"
#include "mailstore/mailstore.h"
#include "container/mboxrd.h"
#include "mailstore/message_form.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace container {

class MessageBuffer final : public eml::Sink {
public:
    // `spillDir`: where a message larger than the memory bound goes (the output folder). A message
    // that must be whole in memory anyway (an IMAP literal) takes no bound.
    explicit MessageBuffer(std::filesystem::path spillDir, size_t memoryBound = 16u << 20)
        : spillDir_(std::move(spillDir)), memoryBound_(memoryBound) {}

    // Starts a new message; with `digest`, its SHA-256 is taken as it is written.
    void Reset(bool digest);
    pst::Result<void> write(std::string_view bytes) override;

    uint64_t size() const { return size_; }
    // The digest (lower-case hex, when asked for), the Message-ID and the From field.
    MessageFacts Facts();
    // Hands the message to `each` in order; stops at the first false. Fails when a spilled part
    // cannot be read back.
    pst::Result<void> ForEach(const std::function<bool(std::string_view)>& each) const;

private:
    pst::Result<void> Spill();

    std::filesystem::path spillDir_;
    size_t memoryBound_;
    std::vector<std::string> pieces_; // in memory; pieces past `used_` are spare capacity
    size_t used_ = 0;
    beneath::Fd spill_; // an unnamed file once the message outgrew memory
    uint64_t size_ = 0;
    FactsTaker facts_;
};

// The filter an output puts on each message's stream (mailstore/message_form.h), on whichever
// thread composes it: the message's facts as MessageBuffer takes them, and its bytes passed on as
// they are or in their mboxrd form (the body of an mbox entry, its separator line left to the
// output, which wants the From field first).
class MessageTap final : public mailstore::MessageFilter {
public:
    MessageTap(bool digest, bool mboxrd) : facts_(digest), mboxrd_(mboxrd) {}
    void Start(eml::Sink& next) override { next_ = &next; }
    pst::Result<void> write(std::string_view bytes) override;
    pst::Result<void> Finish() override;
    // The digest (when asked for), the Message-ID and the From field; once.
    [[nodiscard]] MessageFacts Facts() { return facts_.Facts(); }

private:
    FactsTaker facts_;
    bool mboxrd_;
    MboxrdEncoder encoder_;
    std::string held_; // mboxrd bytes not yet passed on
    eml::Sink* next_ = nullptr;
};

class TapForm final : public mailstore::MessageForm {
public:
    TapForm(bool digest, bool mboxrd) : digest_(digest), mboxrd_(mboxrd) {}
    std::unique_ptr<mailstore::MessageFilter> Filter() const override {
        return std::make_unique<MessageTap>(digest_, mboxrd_);
    }

private:
    bool digest_;
    bool mboxrd_;
};

// Composes `item`'s message into `buffer` (its digest taken when `digest`); asked twice, as every
// call on the store is, before it counts as failed, unless the failure is one that repeats.
mailstore::Answer<bool> ComposeInto(mailstore::Item& item, MessageBuffer& buffer, bool digest);

} // namespace container
