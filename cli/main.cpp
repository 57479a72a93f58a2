// tarnwick: the command-line front end. One small class per verb; this file only picks the verb
// and turns Ctrl-C into the run's Stop.
#include "cli/console.h"
#include "cli/convert_command.h"
#include "cli/list_command.h"
#include "cli/plan_command.h"
#include "cli/report_command.h"
#include "cli/run_unit_command.h"

#include <atomic>
#include <iostream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lock-free, so the handlers may store to them (the run tests the flag between items).
std::atomic<int> g_running{0};
std::atomic<int> g_stoppedBy{0}; // the signal that stopped the run
static_assert(std::atomic<int>::is_always_lock_free);

// Ctrl-C, a closed terminal (SIGHUP) and a polite kill (SIGTERM) all end the run as Stop does:
// after the item in hand, with the summary and a complete log. The same signal again ends the
// program at once.
extern "C" void OnStopSignal(int signal) {
    g_stoppedBy.store(signal);
    g_running.store(0);
    static const char interrupt[] =
        "\ntarnwick: stopping after the item in hand (Ctrl-C again ends at once)\n";
    static const char other[] = "\ntarnwick: stopping after the item in hand\n";
    [[maybe_unused]] const ssize_t n = signal == SIGINT
                                           ? ::write(STDERR_FILENO, interrupt, sizeof interrupt - 1)
                                           : ::write(STDERR_FILENO, other, sizeof other - 1);
    ::signal(signal, SIG_DFL);
}

const char* kUsage = R"(Usage: tarnwick COMMAND [options] ...

Turns Outlook data files (.pst, .ost) into .eml files, one per item, in a folder tree that
mirrors the mailbox.

Commands:
  convert -o DIR [options] FILE...   convert files (see 'tarnwick convert --help')
  list FILE... [--items] [--json]    show what files hold (see 'tarnwick list --help')
  plan -o DIR [options] FILE...      cut a conversion into units for a cluster
  run-unit PLAN INDEX                convert one unit of a plan
  report PLAN                        sum up a plan's units, name those not done
  help [COMMAND]                     show this help, or a command's

Options:
  -h, --help      show this help
  --version       show the version
)";

// Puts a TerminalText between a standard stream and its terminal for as long as it lives.
class ShownOnTerminal {
public:
    ShownOnTerminal(std::ostream& stream, int fd)
        : stream_(stream), terminal_(stream.rdbuf()), text_(terminal_), active_(::isatty(fd) == 1) {
        if (active_) {
            stream_.rdbuf(&text_);
        }
    }
    ~ShownOnTerminal() {
        if (active_) {
            stream_.flush();
            stream_.rdbuf(terminal_);
        }
    }
    ShownOnTerminal(const ShownOnTerminal&) = delete;
    ShownOnTerminal& operator=(const ShownOnTerminal&) = delete;

private:
    std::ostream& stream_;
    std::streambuf* terminal_;
    cli::TerminalText text_;
    bool active_;
};

} // namespace

int main(int argc, char** argv) {
    // Past a file size limit (ulimit -f) a write then fails with EFBIG, which the save reports
    // like a full disk, instead of the signal ending the run in the middle of a log line.
    ::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> words(argv + 1, argv + argc);
    // Whatever a command prints may hold names from a store: a terminal shows their controls.
    const ShownOnTerminal shownOut(std::cout, STDOUT_FILENO);
    const ShownOnTerminal shownErr(std::cerr, STDERR_FILENO);
    cli::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    if (words.empty()) {
        std::cerr << kUsage;
        return cli::kExitUsage;
    }
    const std::string verb = words.front();
    const std::span<const std::string> rest(words.data() + 1, words.size() - 1);
    if (verb == "-h" || verb == "--help" || (verb == "help" && rest.empty())) {
        std::cout << kUsage;
        return cli::kExitOk;
    }
    if (verb == "--version") {
        std::cout << "tarnwick (Velkora Tarnwick) 1.0\n";
        return cli::kExitOk;
    }
    if (verb == "help") {
        if (rest.front() == cli::ListCommand::kName) {
            std::cout << cli::ListCommand::Help();
        } else if (rest.front() == cli::ConvertCommand::kName) {
            std::cout << cli::ConvertCommand::Help();
        } else if (rest.front() == cli::PlanCommand::kName) {
            std::cout << cli::PlanCommand::Help();
        } else if (rest.front() == cli::RunUnitCommand::kName) {
            std::cout << cli::RunUnitCommand::Help();
        } else if (rest.front() == cli::ReportCommand::kName) {
            std::cout << cli::ReportCommand::Help();
        } else {
            std::cerr << "tarnwick: no command " << rest.front() << "\n";
            return cli::kExitUsage;
        }
        return cli::kExitOk;
    }
    if (verb == cli::ListCommand::kName) {
        return cli::ListCommand().Run(rest, console);
    }
    if (verb == cli::PlanCommand::kName) {
        return cli::PlanCommand().Run(rest, console);
    }
    if (verb == cli::ReportCommand::kName) {
        return cli::ReportCommand().Run(rest, console);
    }
    if (verb == cli::ConvertCommand::kName || verb == cli::RunUnitCommand::kName) {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
            ::sigaction(signal, &action, nullptr);
        }
        if (verb == cli::RunUnitCommand::kName) {
            return cli::RunUnitCommand(g_running, &g_stoppedBy).Run(rest, console);
        }
        return cli::ConvertCommand(g_running, {}, {}, &g_stoppedBy).Run(rest, console);
    }
    std::cerr << "tarnwick: unknown command " << verb << "\n" << kUsage;
    return cli::kExitUsage;
}
