#pragma once
// tarnwick convert [options] FILE...: the conversion run of the desktop program, from the command
// line. Same output tree, same run log, same date filter; progress on stderr, a summary on stdout.
#include "cli/console.h"
#include "cli/input_check.h"
#include "engine/convert_page.h"
#include "engine/convert_run.h"
#include "engine/run_options.h"
#include "filter/local_date_time.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cli {

// What the command line asks for: the run's options, and what convert itself is to do.
struct ConvertSettings {
    engine::RunOptions run;
    bool help = false;
    bool json = false;
};

// The words of a convert command line (or the options a plan gives its units) as settings, each
// option's value checked on its own. -h stops the reading there.
[[nodiscard]] std::expected<ConvertSettings, Refusal> ParseConvertSettings(std::span<const std::string> args);

class ConvertCommand {
public:
    static constexpr const char* kName = "convert";
    static const char* Help();

    // `running` is the run's flag: the caller sets it to 0 to stop (Ctrl-C). `createSession` and
    // `now` default to the product's session and the system clock. `stoppedBy`, when given, holds
    // the signal that stopped the run; the exit code is then 128 + its number.
    ConvertCommand(std::atomic<int>& running, engine::SessionFactory createSession = {},
                   filter::NowSource now = {}, const std::atomic<int>* stoppedBy = nullptr);

    // `args` are the words after "convert". Exit codes: see cli/console.h. With --json, bad usage
    // or input (exit 2) also gives a JSON object: {"error": what was said on stderr, "exit_code": 2}.
    int Run(std::span<const std::string> args, Console& console);

    static constexpr unsigned kMaxThreads = 64;

    // What a run of convert gave: its exit code, and its summary (with its exit code, output, log
    // and rejected files) when it went through; none when it was refused or stopped before it
    // converted, which has been said on the console's stderr.
    struct Outcome {
        int code = 0;
        std::optional<engine::RunSummary> summary;
    };
    // The run of `options`, validated, executed and its exit code found, as convert runs it; the
    // summary is not printed. A unit of a plan (tarnwick run-unit) is run this way.
    Outcome RunWith(const engine::RunOptions& options, Console& console);

private:
    struct Checked;

    // The steps of a run: parse (the settings), validate, execute, report. Each step that can
    // refuse the run gives a value or what refused it.
    int Convert(std::span<const std::string> args, Console& console);
    std::expected<Checked, Refusal> Validate(const engine::RunOptions& options) const;
    std::expected<engine::RunSummary, int> Execute(const engine::RunOptions& options, Checked& checked,
                                                   Console& console);
    int StoppedCode() const;

    std::atomic<int>& running_;
    engine::SessionFactory createSession_; // empty: the product's, as the options ask
    filter::NowSource now_;
    const std::atomic<int>* stoppedBy_ = nullptr;
};

} // namespace cli
