#pragma once
// Files of one run converted at once, told in the order of the list. Each file's log texts and
// page calls are its own: the first file of the list that is not done yet (the head) passes them
// straight on; the others hold theirs until they become the head, and hand over the summary of
// their file when they are done. So the run log and the summary are those of a run that takes one
// file after the other, byte for byte, however many files are converted at once; the page shows
// the head file's progress, and the items of every file in its run-wide count.
#include "engine/convert_page.h"
#include "engine/convert_run.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace runlog {
class RunLog;
}

namespace engine {

class FileOrder {
public:
    // Log text held for files behind the head, at most: past it they wait for the head to move.
    static constexpr size_t kHeldLogBytes = 4u << 20;

    // `files`: the summaries of the files, in list order, as they are done.
    FileOrder(ConvertPage& page, runlog::RunLog& log, size_t rows, std::vector<FileSummary>& files);

    // Claims the next row of the list; nullopt when none is left or `running` says stop. `claim`
    // runs for it under the order's lock, so what it claims (the output directory) is claimed
    // in list order.
    std::optional<size_t> Next(const std::function<bool()>& running, const std::function<void(size_t)>& claim);
    // The file of row `row` is done; its summary follows those of the rows before it.
    void Done(size_t row, FileSummary summary);

    void Log(size_t row, const std::string& text);
    // A page call of row `row`. `perItem`: one of a series (the bar's position, the status of
    // each item) of which only the last counts once the file is shown.
    void Status(size_t row, const std::string& text, bool perItem);
    void Position(size_t row, int64_t pos);
    void Range(size_t row, int64_t lower, int64_t upper);
    void Timer(size_t row, bool on);

    // Run-wide item progress, for every file alike.
    void Counted(uint64_t items);
    void ItemDone();

    // Threads the run may still use (those of lanes that ran out of files); the caller takes all.
    // Threads held back are given out with the first threads given after them.
    void GiveThreads(unsigned n);
    void HoldThreads(unsigned n);
    [[nodiscard]] unsigned TakeThreads();

private:
    struct Call {
        enum class Kind { Status, ItemStatus, Position, Range, TimerOn, TimerOff } kind;
        std::string text;
        int64_t a = 0;
        int64_t b = 0;
    };
    struct Held {
        std::string log;
        std::vector<Call> calls;
        std::optional<size_t> lastStatus, lastPosition; // per-item calls since the last other one
        std::optional<FileSummary> summary;             // set when done
    };

    bool IsHead(size_t row) const { return row == head_; }
    void Hold(size_t row, Call call, bool perItem);
    void Replay(const Call& call);
    void Advance(); // moves the head past the rows that are done, showing what they held

    ConvertPage& page_;
    runlog::RunLog& log_;
    std::vector<FileSummary>& files_;
    std::mutex mutex_;
    std::condition_variable moved_; // the head moved
    size_t next_ = 0;               // the next row to claim
    size_t rows_;
    size_t head_ = 0;
    std::map<size_t, Held> held_; // rows claimed and not yet shown, from head_ on
    size_t heldBytes_ = 0;
    uint64_t done_ = 0;
    uint64_t counted_ = 0;
    std::atomic<unsigned> spareThreads_ = 0;
    std::atomic<unsigned> heldThreads_ = 0;
};

} // namespace engine
