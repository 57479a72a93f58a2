#pragma once
// The form an output other than the .eml tree takes its messages in (Item::Formed), so that the
// workers that compose items ahead of the engine (mailstore/lookahead.h) also do the output's own
// work on each message: its digest and header facts, its mboxrd quoting, the writing of its file.
// The engine's thread then only looks the message up and puts it in place.
//
// The output's work is a filter on the composed stream: the composed bytes go in, the bytes the
// output keeps go on, and what the filter learnt stays with it until the output reads it back.
// The output makes the filter; mailstore only runs it, so this layer knows nothing of containers.
#include "eml/sink.h"
#include "mailstore/output_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

class MessageFilter : public eml::Sink {
public:
    // Where the kept bytes go; called once, before the first write.
    virtual void Start(eml::Sink& next) = 0;
    // The message is whole: whatever was held back goes on.
    [[nodiscard]] virtual pst::Result<void> Finish() = 0;
};

// Made by an output and shared with the threads that compose ahead: one per output, alive as long
// as any item formed with it.
class MessageForm {
public:
    virtual ~MessageForm() = default;
    // A fresh filter for one message; called on any thread at once.
    [[nodiscard]] virtual std::unique_ptr<MessageFilter> Filter() const = 0;
};

// One item's message, composed through a form's filter.
struct FormedMessage {
    std::unique_ptr<MessageFilter> filter; // finished: what it learnt
    // The kept bytes: in memory (pieces of up to 64 KiB, in order), or written to a file without a
    // name that the output names, or drops by letting it go.
    std::vector<std::string> pieces;
    uint64_t size = 0;
    std::optional<UnnamedFile> file;
};

} // namespace mailstore
