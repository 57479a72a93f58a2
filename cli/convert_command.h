#pragma once
// tarnwick convert [options] FILE...: the conversion run of the desktop program, from the command
// line. Same output tree, same run log, same date filter; progress on stderr, a summary on stdout.
#include "cli/console.h"
#include "cli/input_check.h"
#include "engine/convert_page.h"
#include "filter/local_date_time.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cli {

struct ConvertSettings;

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

    // Makes the run one unit of a plan (tarnwick run-unit): `unit` must outlive Run.
    void SetUnit(const engine::UnitScope* unit) { unit_ = unit; }

private:
    struct Checked;
    struct Finished;

    // The steps of a run: parse (the settings), validate, execute, report. Each step that can
    // refuse the run gives a value or what refused it.
    int Convert(std::span<const std::string> args, Console& console);
    std::expected<Checked, Refusal> Validate(const ConvertSettings& settings) const;
    std::expected<Finished, int> Execute(const ConvertSettings& settings, Checked& checked, Console& console);
    int StoppedCode() const;

    // The factory of the run: the product's session with `threads` workers, the code page
    // `codePage` and recovery of unlisted items when they are given.
    engine::SessionFactory CreateSession(std::optional<unsigned> threads,
                                         std::optional<uint32_t> codePage, bool recover) const;

    std::atomic<int>& running_;
    bool productSession_ = false;
    engine::SessionFactory createSession_;
    filter::NowSource now_;
    const std::atomic<int>* stoppedBy_ = nullptr;
    const engine::UnitScope* unit_ = nullptr;
};

} // namespace cli
