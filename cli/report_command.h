#pragma once
// tarnwick report PLAN: the one summary of a planned run (tarnwick plan, run-unit). It adds up
// the units' summaries per file and folder, names every unit that is missing, failed or did not
// run to its end, and writes the run log of the whole archive, files in the plan's order.
#include "cli/console.h"

#include <span>
#include <string>

namespace cli {

class ReportCommand {
public:
    static constexpr const char* kName = "report";
    static const char* Help();

    // With --json, a refusal (exit 2) also gives {"error": what was said on stderr, "exit_code": 2}.
    int Run(std::span<const std::string> args, Console& console);

private:
    int Report(std::span<const std::string> args, Console& console);
};

} // namespace cli
