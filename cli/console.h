#pragma once
// The streams a command writes to, so tests can run a command in-process and read what it said.
#include <ostream>

namespace cli {

struct Console {
    std::ostream& out;          // results: listings, summaries, JSON
    std::ostream& err;          // progress, messages, errors
    bool errIsTerminal = false; // draw a progress bar on err instead of plain lines
};

// Exit codes of every verb.
enum ExitCode : int {
    kExitOk = 0,         // every item saved (list: every file read)
    kExitItemErrors = 1, // some items could not be read or saved, or a file broke off
    kExitUsage = 2,      // bad usage or bad input: a missing file, not a PST file, ...
    kExitOutput = 3,     // the output took no more (disk or quota full, read-only, failing): stopped
    kExitStopped = 130,  // stopped by Ctrl-C; by another signal: 128 + its number
};

} // namespace cli
