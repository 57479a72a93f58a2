#pragma once
// tarnwick list FILE... [--items] [--json]: what a PST or OST file holds, read straight from the
// reader: the store's name, format and encryption, and every folder below the top of the personal
// folders with its path and item count; --items adds each item's class, subject, times, sender
// and attachments.
#include "cli/console.h"

#include <span>
#include <string>

namespace cli {

class ListCommand {
public:
    static constexpr const char* kName = "list";
    static const char* Help();
    // `args` are the words after "list". 0 when every file was read whole; 1 when some folder or
    // item could not be read; 2 for bad usage or a file that is missing, not a PST file, or
    // unreadable.
    int Run(std::span<const std::string> args, Console& console);
};

} // namespace cli
