#pragma once
// tarnwick plan -o DIR [options] FILE...: cuts a conversion into units that a scheduler runs
// one by one, anywhere (tarnwick run-unit), and writes the plan into DIR (tarnwick-plan.json).
// Each file's output folder is claimed now, by the rules a conversion uses, so the units never
// race for a name.
#include "cli/console.h"
#include "filter/local_date_time.h"

#include <span>
#include <string>

namespace cli {

class PlanCommand {
public:
    static constexpr const char* kName = "plan";
    static const char* Help();

    explicit PlanCommand(filter::NowSource now = {});
    int Run(std::span<const std::string> args, Console& console);

private:
    filter::NowSource now_;
};

} // namespace cli
