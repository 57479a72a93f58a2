#pragma once
// What the conversion run needs of the page that started it. The run never touches a widget: the
// options page implements this by posting each call to the GUI thread and waiting for it, the
// command line on the terminal, the tests with a recorder. Every call completes before the run goes
// on, so an implementation may assume the calls arrive one at a time and in order.
#include "engine/item_output.h"
#include "filter/local_date_time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace filter {
class DateRangeSet;
}
namespace runlog {
class RunLog;
}
namespace mailstore {
class Session;
}

namespace engine {

struct UnitScope;

class ConvertPage {
public:
    virtual ~ConvertPage() = default;

    // Status line (control 1065). UTF-8; the texts may end in CR LF and a blank, as the run log's do.
    virtual void SetStatusText(const std::string& text) = 0;

    // Progress bar (control 1032): its position, and its range from `lower` to `upper`.
    virtual void SetProgressPos(int64_t pos) = 0;
    virtual void SetProgressRange(int64_t lower, int64_t upper) = 0;

    // Progress timer (id 1000, 100 ms): the page moves the bar by itself on each tick while the run
    // counts a store's items, since the count gives no progress of its own.
    virtual void StartProgressTimer() = 0;
    virtual void StopProgressTimer() = 0;

    // Run-start page update: show Stop and the bar, lock the output path and the date controls.
    virtual void RunStartUpdate() = 0;
    // Run-end page update: clear the running flag first, then unlock what the start update locked.
    virtual void RunEndUpdate() = 0;

    // A modal message (information icon, OK, caption "Velkora Tarnwick v1.0"); returns once the
    // user has answered it.
    virtual void ShowMessage(const std::string& text) = 0;

    // Items of the whole run handled so far (saved, filtered out, skipped or failed) and the items
    // counted so far, after each item. Pages with a bar of their own per folder may ignore it; the
    // command line draws its run-wide bar and rate from it.
    virtual void ItemsProgress(uint64_t done, uint64_t counted) {
        (void)done;
        (void)counted;
    }
};

// Makes the one session of a run; nullptr when none can be made.
using SessionFactory = std::function<std::unique_ptr<mailstore::Session>()>;

// Everything one run reads. The references must outlive the run; nothing in them may change while
// it runs except the running flag (the page locks what could change the date ranges).
struct ConvertJob {
    std::vector<std::string> files; // the file list's rows, column 0: full paths, UTF-8
    std::string m_strDesPath;       // the output folder; a separator is appended when missing
    const filter::DateRangeSet& dateRanges;
    runlog::RunLog& log;
    // m_running: 1 while the run may go on. Stop stores 0; the run stores 0 when it ends.
    std::atomic<int>& running;
    // The product passes mailstore::CreatePstSession (mailstore/pst_session.h); tests a fake.
    SessionFactory createSession;
    // Where the run's start time comes from; empty: the system clock.
    filter::NowSource now = {};
    // A unit of a plan (engine/unit_scope.h): one file, a fixed output directory, some of its
    // folders, resumable. nullptr: the ordinary run.
    const UnitScope* unit = nullptr;
    // Where the items go; null: one .eml file each, as the desktop program writes them.
    ItemOutput* output = nullptr;
    // Each file's output directory keeps a record of what the run is and what it made
    // (engine/resume_record.h), so that a later run given `resume` can take it up.
    bool keepRecord = true;
    // A directory an earlier run of the same file, output form and date filter left is taken up
    // again: its complete items are kept and only the rest are written.
    bool resume = false;
};

} // namespace engine
