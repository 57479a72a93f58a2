#pragma once
// Items prepared ahead of the engine. The engine takes a folder's items one at a time, in order,
// and each one is read, composed and written before the next is touched; on a machine with more
// than one core, workers read and compose the next items (each with its own reader over the same
// file) while the engine writes the one in hand.
//
// Once the engine has saved one item of a folder, workers also write the next items' files into
// the same directory, as files without a name (mailstore/output_file.h); saving such an item only
// names its file. Until then, and where the file system has no unnamed files, they compose into
// memory and the engine writes.
//
// An output that takes messages as streams (mbox, Maildir, --skip-duplicates) names its form
// instead (formAs): workers then run each composed message through the form's filter, into
// memory or into a file without a name in the form's directory, and the output takes the result.
//
// Preparing ahead is only ever a shortcut: whatever a worker could not prepare (a read error, a
// composed file larger than the cap, an item the run will not save, an item no worker reached)
// is done by the item itself, on the engine's thread, exactly as without workers. Composition is
// deterministic, so the files are the same byte for byte either way.
#include "eml/writer.h"
#include "mailstore/message_form.h"
#include "mailstore/output_file.h"
#include "pst/store.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mailstore {

// A composed file in pieces of at most kPiece bytes. Pieces go back to the workers once written
// and are filled again: a fresh buffer of a few MB per file costs a page fault for every 4 KiB
// of it and a copy each time it grows, which made composing ahead slower than not doing it.
struct ComposedFile {
    static constexpr size_t kPiece = 64u << 10;
    std::vector<std::string> pieces;
    size_t size = 0;
};

// Damage reports kept for one item; a file damaged all over could otherwise give one for every
// block read.
inline constexpr size_t kMaxDamageReports = 32;

// What a worker learnt about one item.
struct Prepared {
    std::string text;                // ItemText
    double date = 0;                 // ItemDate
    ItemMarks marks;                 // MarksOf
    std::optional<ComposedFile> eml; // composed into memory
    std::optional<UnnamedFile> file; // or composed and written, waiting for its name
    std::optional<FormedMessage> formed; // or composed through an output's filter
    std::shared_ptr<const MessageForm> formedWith;
    // What could not be read while it was read and composed (the reader's warnings and the
    // writer's losses; not the writer's notes, code Limit), and how many more there were.
    std::vector<pst::Error> damage;
    size_t moreDamage = 0;
};

struct LookaheadLimits {
    size_t itemsAhead = 32;            // prepared but not yet taken, per worker pool
    size_t bytesAhead = 16u << 20;     // composed text held at once; a quarter as spare pieces
    size_t largestComposed = 8u << 20; // a larger file is composed by the item, streaming
};

class Lookahead {
public:
    // Whether the run will save an item of this date; items it will not save are not composed.
    using SaveHint = std::function<bool(double date)>;

    // One worker per reader; each reader is another Store over the file the items come from.
    // `own` is one more, for the thread that calls take(): while the item it asks for is still
    // being prepared, that thread prepares the next one rather than sleep (without it, it waits).
    // The readers must be opened with ReaderSink(), which gives their warnings to the item their
    // thread is preparing.
    Lookahead(std::vector<std::unique_ptr<pst::Store>> readers, std::unique_ptr<pst::Store> own,
              eml::Options options, SaveHint willSave, LookaheadLimits limits = {});
    static pst::WarningSink ReaderSink();
    ~Lookahead();
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;

    // Starts preparing these items in order, from index `from` on, and drops whatever was held
    // for an earlier list. Returns the list's ticket for take() and end().
    uint64_t begin(std::vector<uint32_t> nids, size_t from = 0);
    // The item at `index` (0-based) of the list `ticket`, waiting for the worker that holds it.
    // nullopt when no worker prepared it; the caller then does the work itself.
    std::optional<Prepared> take(uint64_t ticket, size_t index);
    // Drops the list if it is still the current one.
    void end(uint64_t ticket);
    // The engine saved an item of the list `ticket` in `dir`: workers may write the files of the
    // items after it there.
    void writeTo(uint64_t ticket, const std::filesystem::path& dir);
    // A file written ahead could not be named in `dir`: workers stop writing files there.
    void refuse(uint64_t ticket, const std::filesystem::path& dir);
    // From now on items are composed through `form`'s filter, into files without a name in `dir`
    // when it is not empty, else into memory (for every list, until the next call).
    void formAs(std::shared_ptr<const MessageForm> form, const std::filesystem::path& dir);
    // Takes back the pieces of a composed file once it is written, for the workers to fill again.
    void recycle(ComposedFile file);
    // One more worker, reading through `reader` (opened as the constructor's are). Called from the
    // thread that owns the lookahead, never while it is being destroyed.
    void grow(std::unique_ptr<pst::Store> reader);
    [[nodiscard]] size_t workers() const { return workers_.size(); }

private:
    struct Slot {
        bool ready = false;
        std::optional<Prepared> value;
        size_t cost = 0;
    };
    struct List {
        uint64_t ticket = 0;
        std::vector<uint32_t> nids;
        size_t next = 0;     // the next index a worker claims
        size_t consumed = 0; // indexes below this were taken or passed over
        size_t held = 0;     // bytes of composed text in ready slots
        bool dropped = false;
        std::optional<std::filesystem::path> dir;     // where workers write files
        std::optional<std::filesystem::path> refused; // a directory without unnamed files
        std::map<size_t, Slot> byIndex;
    };

    void Work(pst::Store& store);
    bool Claimable() const;
    // Claims the next item of the current list and prepares it with `store`, unlocked meanwhile.
    void PrepareNext(std::unique_lock<std::mutex>& lock, pst::Store& store);
    struct Form {
        std::shared_ptr<const MessageForm> form;
        std::filesystem::path dir;
        bool refused = false; // dir has no files without a name
    };
    std::optional<Prepared> Prepare(pst::Store& store, uint32_t nid, const std::filesystem::path* dir,
                                    bool& refused, const Form& form);
    // Composes `message` through the form's filter; false when it could not (the item then does).
    bool Formed(const pst::Message& message, const eml::Options& options, const Form& form, bool& refused,
                Prepared& out);
    std::string Piece(); // an empty piece with room for kPiece bytes
    void Release(List& list, std::map<size_t, Slot>::iterator slot);

    std::vector<std::unique_ptr<pst::Store>> readers_;
    const std::unique_ptr<pst::Store> own_;
    const eml::Options options_;
    const SaveHint willSave_;
    const LookaheadLimits limits_;

    std::mutex mutex_;
    std::condition_variable work_;  // a slot can be claimed, or stop
    std::condition_variable ready_; // a slot became ready
    std::shared_ptr<List> current_;
    Form form_;
    std::vector<std::string> spare_; // written pieces, at most a quarter of bytesAhead of them
    uint64_t lastTicket_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace mailstore
