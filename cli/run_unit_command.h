#pragma once
// tarnwick run-unit PLAN INDEX: converts one unit of a plan (tarnwick plan). A unit that ran to
// its end is not run again; one that was killed picks up where it was, keeping the item files
// already made. Each run writes the unit's own log and JSON summary beside the plan.
#include "cli/console.h"

#include <atomic>
#include <span>
#include <string>

namespace cli {

class RunUnitCommand {
public:
    static constexpr const char* kName = "run-unit";
    static const char* Help();

    // `running` and `stoppedBy` as for ConvertCommand.
    explicit RunUnitCommand(std::atomic<int>& running, const std::atomic<int>* stoppedBy = nullptr);
    int Run(std::span<const std::string> args, Console& console);

private:
    std::atomic<int>& running_;
    const std::atomic<int>* stoppedBy_ = nullptr;
};

} // namespace cli
