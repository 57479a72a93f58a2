/*
 * Lets several files be converted at once while the log, the page and the summaries come out in
 * list order. A row is claimed with Next, reports through the calls that take its number, and ends
 * with Done. Reports of the head row go straight out; those of later rows gather in held_ until
 * Advance reaches them. One mutex guards all of this but the two thread counters, and it stays
 * locked during the calls to the log, the page and `claim`, so none of these may call back into a
 * locking method here.
 */
#include "engine/file_order.h"

#include "runlog/run_log.h"

#include <utility>

namespace engine {

FileOrder::FileOrder(ConvertPage& page, runlog::RunLog& log, size_t rows, std::vector<FileSummary>& files)
    : page_(page), log_(log), files_(files), rows_(rows) {}

std::optional<size_t> FileOrder::Next(const std::function<bool()>& running,
                                      const std::function<void(size_t)>& claim) {
    std::lock_guard lock(mutex_);
    if (next_ >= rows_ || !running()) {
        return std::nullopt;
    }
    const size_t row = next_++;
    held_[row];
    claim(row);
    return row;
}

void FileOrder::Done(size_t row, FileSummary summary) {
    std::lock_guard lock(mutex_);
    held_[row].summary = std::move(summary);
    Advance();
}

// Must run with mutex_ locked. It goes on through rows that finished early: if rows 1 and 2 are
// done when row 0 ends, one call pushes summary 0, shows and pushes 1, then 2, and leaves head_ at
// 3.
void FileOrder::Advance() {
    while (true) {
        auto head = held_.find(head_);
        if (head == held_.end() || !head->second.summary) {
            return;
        }
        files_.push_back(std::move(*head->second.summary));
        held_.erase(head);
        ++head_;
        moved_.notify_all();
        auto now = held_.find(head_);
        if (now == held_.end()) {
            return;
        }
        // What the new head did while it waited, as if it had been shown all along.
        Held& shown = now->second;
        log_.WriteText(shown.log);
        heldBytes_ -= shown.log.size();
        for (const Call& call : shown.calls) {
            Replay(call);
        }
        shown.log = std::string();
        shown.calls = std::vector<Call>();
    }
}

void FileOrder::Log(size_t row, const std::string& text) {
    std::unique_lock lock(mutex_);
    // Waiting bounds the memory held whatever the files hold; the head never waits, so it moves.
    moved_.wait(lock, [&] { return IsHead(row) || heldBytes_ < kHeldLogBytes; });
    // The row may have become the head during the wait. Advance has then written its held log
    // under the same lock, so this text still follows it.
    if (IsHead(row)) {
        log_.WriteText(text);
        return;
    }
    held_[row].log += text;
    heldBytes_ += text.size();
}

void FileOrder::Replay(const Call& call) {
    switch (call.kind) {
    case Call::Kind::Status:
    case Call::Kind::ItemStatus:
        page_.SetStatusText(call.text);
        break;
    case Call::Kind::Position:
        page_.SetProgressPos(call.a);
        break;
    case Call::Kind::Range:
        page_.SetProgressRange(call.a, call.b);
        break;
    case Call::Kind::TimerOn:
        page_.StartProgressTimer();
        break;
    case Call::Kind::TimerOff:
        page_.StopProgressTimer();
        break;
    }
}

void FileOrder::Hold(size_t row, Call call, bool perItem) {
    std::lock_guard lock(mutex_);
    if (IsHead(row)) {
        Replay(call);
        return;
    }
    Held& held = held_[row];
    // Positions 1 and 2, an item status, then position 3 leave two held calls: position 3 in the
    // first slot, the status in the second. A Range after them makes the next position a new
    // entry.
    std::optional<size_t>& last = call.kind == Call::Kind::Position ? held.lastPosition : held.lastStatus;
    if (perItem && last) {
        held.calls[*last] = std::move(call);
        return;
    }
    if (!perItem) {
        // A series ends at any other call: its last member stays where it stands.
        held.lastPosition.reset();
        held.lastStatus.reset();
    }
    held.calls.push_back(std::move(call));
    if (perItem) {
        last = held.calls.size() - 1;
    }
}

void FileOrder::Status(size_t row, const std::string& text, bool perItem) {
    Hold(row, Call{perItem ? Call::Kind::ItemStatus : Call::Kind::Status, text, 0, 0}, perItem);
}

void FileOrder::Position(size_t row, int64_t pos) {
    Hold(row, Call{Call::Kind::Position, {}, pos, 0}, true);
}

void FileOrder::Range(size_t row, int64_t lower, int64_t upper) {
    Hold(row, Call{Call::Kind::Range, {}, lower, upper}, false);
}

void FileOrder::Timer(size_t row, bool on) {
    Hold(row, Call{on ? Call::Kind::TimerOn : Call::Kind::TimerOff, {}, 0, 0}, false);
}

void FileOrder::Counted(uint64_t items) {
    std::lock_guard lock(mutex_);
    counted_ += items;
}

void FileOrder::ItemDone() {
    std::lock_guard lock(mutex_);
    ++done_;
    page_.ItemsProgress(done_, counted_);
}

void FileOrder::GiveThreads(unsigned n) {
    // The exchange empties the held count in one step, so two callers cannot both hand it out.
    // From zero, HoldThreads(3) and then GiveThreads(2) leave 5 to take.
    spareThreads_ += n + heldThreads_.exchange(0);
}

void FileOrder::HoldThreads(unsigned n) {
    heldThreads_ += n;
}

unsigned FileOrder::TakeThreads() {
    // Asked after every item: a load first, so the usual answer costs no write.
    return spareThreads_.load(std::memory_order_relaxed) == 0 ? 0 : spareThreads_.exchange(0);
}

} // namespace engine
