/*
 * Prepares mail items ahead of the thread that asks for them, so that take can hand over finished
 * work. begin sets up a list of item numbers and returns a ticket; threads running Work claim
 * indexes in order and let PrepareNext read and compose each item into memory or an unnamed file.
 * The list, its window, the spare pieces and the current form are shared under mutex_, which is
 * let go while an item is prepared. work_ wakes the threads that prepare, ready_ the one waiting
 * in take. A call with a ticket other than the current list's changes nothing.
 */
#include "mailstore/lookahead.h"

#include "mailstore/item_fields.h"

#include <algorithm>
#include <functional>
#include <new>

namespace mailstore {

namespace {

// Collects a composed file in pieces up to a cap; past it the writer is told to stop, and the
// item is composed again later straight into its file.
class CappedSink final : public eml::Sink {
public:
    CappedSink(size_t cap, std::function<std::string()> piece) : cap_(cap), piece_(std::move(piece)) {}
    pst::Result<void> write(std::string_view bytes) override {
        // file_.size never passes cap_, so the subtraction cannot wrap. With a cap of 10 and 7
        // held, a write of 3 fits and one of 4 is refused before any of its bytes is kept.
        if (bytes.size() > cap_ - file_.size) {
            return std::unexpected(pst::Error{pst::ErrorCode::Io, "larger than composed ahead"});
        }
        file_.size += bytes.size();
        while (!bytes.empty()) {
            // Every piece but the last is filled to exactly kPiece; a write that overruns the last
            // one continues in a new piece.
            if (file_.pieces.empty() || file_.pieces.back().size() == ComposedFile::kPiece) {
                file_.pieces.push_back(piece_());
            }
            std::string& last = file_.pieces.back();
            const size_t n = std::min(bytes.size(), ComposedFile::kPiece - last.size());
            last.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        return {};
    }
    ComposedFile& file() { return file_; }

private:
    size_t cap_;
    std::function<std::string()> piece_;
    ComposedFile file_;
};

} // namespace

// The threads start in the body, once the stores, options and limits they read are in place, and
// sleep until begin gives them a list.
Lookahead::Lookahead(std::vector<std::unique_ptr<pst::Store>> readers, std::unique_ptr<pst::Store> own,
                     eml::Options options, SaveHint willSave, LookaheadLimits limits)
    : readers_(std::move(readers)), own_(std::move(own)), options_([&] {
          // Each item collects its own (Prepare).
          options.warn = {};
          return std::move(options);
      }()),
      willSave_(std::move(willSave)), limits_(limits) {
    workers_.reserve(readers_.size());
    for (const std::unique_ptr<pst::Store>& reader : readers_) {
        // The thread holds the store's own address, not its place in readers_, so grow may make
        // the vector reallocate under running threads.
        workers_.emplace_back([this, store = reader.get()] { Work(*store); });
    }
}

// stopping_ is set under the lock so that no worker can miss it between testing its condition and
// falling asleep. An item in progress is finished before join returns, and its result is discarded
// because the list is dropped.
Lookahead::~Lookahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_) {
            current_->dropped = true;
        }
    }
    work_.notify_all();
    ready_.notify_all();
    for (std::thread& t : workers_) {
        t.join();
    }
}

void Lookahead::grow(std::unique_ptr<pst::Store> reader) {
    pst::Store* store = reader.get();
    std::lock_guard lock(mutex_);
    readers_.push_back(std::move(reader));
    workers_.emplace_back([this, store] { Work(*store); });
}

// The list replaced is only marked dropped: a thread still preparing from it holds its own
// shared_ptr and throws the result away afterwards. A from past the end is clamped, which leaves
// nothing to claim.
uint64_t Lookahead::begin(std::vector<uint32_t> nids, size_t from) {
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (current_) {
            current_->dropped = true;
        }
        current_ = std::make_shared<List>();
        current_->ticket = ticket = ++lastTicket_;
        current_->nids = std::move(nids);
        current_->next = current_->consumed = std::min(from, current_->nids.size());
    }
    work_.notify_all();
    return ticket;
}

void Lookahead::end(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->ticket == ticket) {
        current_->dropped = true;
        current_.reset();
    }
}

// Called with mutex_ held. With itemsAhead 8 and a start at 0, indexes 0 to 7 can be claimed, and
// take(0) opens index 8. held counts finished items only, so those in progress can carry it past
// bytesAhead.
bool Lookahead::Claimable() const {
    if (!current_) {
        return false;
    }
    const List& list = *current_;
    return list.next < list.nids.size() && list.next < list.consumed + limits_.itemsAhead &&
           list.held < limits_.bytesAhead;
}

void Lookahead::Release(List& list, std::map<size_t, Slot>::iterator slot) {
    list.held -= slot->second.cost;
    list.byIndex.erase(slot);
}

// An empty answer means the caller does the item itself: the ticket is stale, no entry exists for
// the index, or its preparation failed. Skipping moves the window along: with next at 3, take(5)
// sets both consumed and next to 6, so items 3 and 4 are never prepared.
std::optional<Prepared> Lookahead::take(uint64_t ticket, size_t index) {
    std::unique_lock lock(mutex_);
    if (!current_ || current_->ticket != ticket) {
        return std::nullopt;
    }
    std::shared_ptr<List> list = current_;
    // Whatever lies before this index is passed over: the engine goes forward.
    while (!list->byIndex.empty() && list->byIndex.begin()->first < index) {
        Release(*list, list->byIndex.begin());
    }
    list->consumed = std::max(list->consumed, index + 1);
    auto slot = list->byIndex.find(index);
    if (slot == list->byIndex.end()) {
        // No worker has it: the item does its own work and the workers go on behind it.
        list->next = std::max(list->next, index + 1);
        work_.notify_all();
        return std::nullopt;
    }
    // The lock is released inside this loop, yet slot stays valid: std::map keeps iterators
    // through insertions and through the erasure of other entries.
    while (!slot->second.ready && !list->dropped) {
        // Waiting would leave a core idle and cost a sleep and a wake-up per item: this thread
        // prepares the next item itself (the one it waits for is in a worker's hands).
        if (own_ && current_ == list && Claimable()) {
            PrepareNext(lock, *own_);
        } else {
            ready_.wait(lock);
        }
    }
    std::optional<Prepared> value;
    if (slot->second.ready) {
        value = std::move(slot->second.value);
    }
    if (!list->dropped) {
        Release(*list, slot);
    }
    lock.unlock();
    work_.notify_all();
    return value;
}

// A directory that refused a file is not set again for this list; without a directory, items are
// composed in memory.
void Lookahead::writeTo(uint64_t ticket, const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->ticket == ticket && current_->dir != dir && current_->refused != dir) {
        current_->dir = dir;
    }
}

void Lookahead::refuse(uint64_t ticket, const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->ticket == ticket) {
        current_->refused = dir;
        if (current_->dir == dir) {
            current_->dir.reset();
        }
    }
}

void Lookahead::formAs(std::shared_ptr<const MessageForm> form, const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    // Setting the same form and directory again must not replace form_, as that would lose its
    // refused mark and have each item try the directory anew.
    if (form_.form != form || form_.dir != dir) {
        form_ = Form{std::move(form), dir};
    }
}

// Takes mutex_ itself, as Piece does, so neither may be called with the lock held. At most a
// quarter of bytesAhead is kept: where that limit equals 64 pieces, 16 stay and the rest are
// freed.
void Lookahead::recycle(ComposedFile file) {
    std::lock_guard lock(mutex_);
    for (std::string& piece : file.pieces) {
        // Pieces kept for reuse are memory held whether or not anything is composed again.
        if ((spare_.size() + 1) * ComposedFile::kPiece > limits_.bytesAhead / 4) {
            break;
        }
        piece.clear();
        spare_.push_back(std::move(piece));
    }
}

std::string Lookahead::Piece() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::string piece = std::move(spare_.back());
            spare_.pop_back();
            return piece;
        }
    }
    std::string piece;
    piece.reserve(ComposedFile::kPiece);
    return piece;
}

namespace {

// The item a worker of this thread is preparing; its reader's warnings go there.
thread_local Prepared* tl_preparing = nullptr;

// Reports beyond kMaxDamageReports are only counted. They are not stored for comparison, so a
// repeat of one of them is counted again.
void KeepDamage(Prepared& item, const pst::Error& e) {
    if (e.severity == pst::Severity::Note) {
        return; // a note on the form of the output, not lost content
    }
    for (const pst::Error& seen : item.damage) {
        if (seen.message == e.message && seen.nid == e.nid && seen.bid == e.bid && seen.offset == e.offset) {
            return; // the same block read again
        }
    }
    if (item.damage.size() < kMaxDamageReports) {
        item.damage.push_back(e);
    } else {
        ++item.moreDamage;
    }
}

// Sets the thread's current item for one scope. The destructor resets to null rather than to an
// earlier item, so these must not be nested on a thread.
struct Preparing {
    explicit Preparing(Prepared& item) { tl_preparing = &item; }
    ~Preparing() { tl_preparing = nullptr; }
    Preparing(const Preparing&) = delete;
    Preparing& operator=(const Preparing&) = delete;
};

} // namespace

// The sink captures nothing and finds the item through the calling thread's tl_preparing, so one
// sink can serve several readers. A warning raised while its thread prepares nothing is dropped.
pst::WarningSink Lookahead::ReaderSink() {
    return [](const pst::Error& e) {
        if (tl_preparing != nullptr) {
            KeepDamage(*tl_preparing, e);
        }
    };
}

// Composes the message through the form's filter, into an unnamed file or else into memory. The
// file is created before the filter is started, so when creation fails the filter is still fresh
// for the memory path. A failure while writing gives false without a second attempt.
bool Lookahead::Formed(const pst::Message& message, const eml::Options& options, const Form& form, bool& refused,
                       Prepared& out) {
    FormedMessage formed;
    formed.filter = form.form->Filter();
    if (!formed.filter) {
        return false;
    }
    if (!form.dir.empty() && !form.refused) {
        if (auto file = UnnamedFile::Create(form.dir)) {
            FdSink sink(file->fd());
            formed.filter->Start(sink);
            if (!eml::writeMessage(message, *formed.filter, options) || !formed.filter->Finish()) {
                return false;
            }
            formed.file = std::move(*file);
            out.formed = std::move(formed);
            out.formedWith = form.form;
            return true;
        }
        refused = true;
    }
    // The output writes the kept bytes itself; a message too large to hold is composed by the item,
    // streaming.
    CappedSink sink(limits_.largestComposed, [this] { return Piece(); });
    formed.filter->Start(sink);
    if (!eml::writeMessage(message, *formed.filter, options) || !formed.filter->Finish()) {
        recycle(std::move(sink.file()));
        return false;
    }
    formed.pieces = std::move(sink.file().pieces);
    formed.size = sink.file().size;
    out.formed = std::move(formed);
    out.formedWith = form.form;
    return true;
}

// Runs without mutex_, on a worker or on the thread inside take. Empty means the message could not
// be loaded or something threw; when only composing fails, the item still comes back with its
// text, date and marks.
std::optional<Prepared> Lookahead::Prepare(pst::Store& store, uint32_t nid, const std::filesystem::path* dir,
                                           bool& refused, const Form& form) {
    try {
        Prepared out;
        // Set before the message is loaded, so that damage met while loading is kept too.
        const Preparing preparing(out);
        eml::Options options = options_;
        options.warn = [&out](const eml::Warning& w) { KeepDamage(out, eml::asItemError(w)); };
        auto message = store.message(nid);
        if (!message) {
            return std::nullopt;
        }
        out.text = ItemText(*message);
        out.date = ItemDate(*message);
        out.marks = MarksOf(*message);
        // The hint is called without a lock and possibly from several threads at once, so it must
        // bear that.
        if (willSave_ && !willSave_(out.date)) {
            return out;
        }
        if (form.form) {
            bool formRefused = false;
            (void)Formed(*message, options, form, formRefused, out);
            if (formRefused) {
                std::lock_guard lock(mutex_);
                // formAs may have set another form or directory meanwhile; the refusal belongs
                // only to the pair this item was prepared with.
                if (form_.form == form.form && form_.dir == form.dir) {
                    form_.refused = true;
                }
            }
            return out;
        }
        if (dir != nullptr) {
            auto file = UnnamedFile::Create(*dir);
            if (file) {
                FdSink sink(file->fd());
                if (eml::writeMessage(*message, sink, options)) {
                    out.file = std::move(*file);
                }
                return out;
            }
            refused = true;
        }
        CappedSink sink(limits_.largestComposed, [this] { return Piece(); });
        if (eml::writeMessage(*message, sink, options)) {
            out.eml = std::move(sink.file());
        } else {
            recycle(std::move(sink.file()));
        }
        return out;
    } catch (...) {
        // Whatever a worker meets (memory, or anything a reader, the writer or the hint throws)
        // is the item's, never the process's: the item tries again on the engine's thread,
        // streaming, and reports what it meets there.
        return std::nullopt;
    }
}

void Lookahead::Work(pst::Store& store) {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stopping_ || Claimable(); });
        if (stopping_) {
            return;
        }
        PrepareNext(lock, store);
    }
}

// Expects the lock held and Claimable true, and returns with the lock held again. The empty entry
// goes in before unlocking, so that take finds the item under way and waits instead of doing it
// twice. Directory and form are copied because both may change while the lock is free.
void Lookahead::PrepareNext(std::unique_lock<std::mutex>& lock, pst::Store& store) {
    std::shared_ptr<List> list = current_;
    const size_t index = list->next++;
    const uint32_t nid = list->nids[index];
    list->byIndex.emplace(index, Slot{});
    const std::optional<std::filesystem::path> dir = list->dir;
    const Form form = form_;
    lock.unlock();
    bool refused = false;
    std::optional<Prepared> value = Prepare(store, nid, dir ? &*dir : nullptr, refused, form);
    lock.lock();
    // Only the directory that was tried is marked refused; one set by writeTo in the meantime
    // stays.
    if (refused && list->dir == dir) {
        list->refused = std::exchange(list->dir, std::nullopt);
    }
    if (list->dropped) {
        return;
    }
    auto slot = list->byIndex.find(index);
    if (slot == list->byIndex.end()) {
        return; // passed over while it was being prepared
    }
    // Only bytes held in memory should weigh on the window: a plain item written to its unnamed
    // file, or one that failed, costs 0.
    slot->second.cost = value && value->eml ? value->eml->size : value && value->formed ? value->formed->size : 0;
    slot->second.value = std::move(value);
    slot->second.ready = true;
    list->held += slot->second.cost;
    ready_.notify_all();
}

} // namespace mailstore
