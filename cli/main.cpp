// tarnwick: the command-line front end. One small class per verb; this file only picks the verb
// and turns Ctrl-C into the run's Stop.
#include "cli/convert_command.h"
#include "cli/list_command.h"

#include <atomic>
#include <iostream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lock-free, so the handler may store to it (the run tests it between items).
std::atomic<int> g_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_running.store(0);
    static const char note[] = "\ntarnwick: stopping after the item in hand (Ctrl-C again ends at once)\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, sizeof note - 1);
    ::signal(SIGINT, SIG_DFL);
}

const char* kUsage = R"(Usage: tarnwick COMMAND [options] ...

Turns Outlook data files (.pst, .ost) into .eml files, one per item, in a folder tree that
mirrors the mailbox.

Commands:
  convert -o DIR [options] FILE...   convert files (see 'tarnwick convert --help')
  list FILE... [--items] [--json]    show what files hold (see 'tarnwick list --help')
  help [COMMAND]                     show this help, or a command's

Options:
  -h, --help      show this help
  --version       show the version
)";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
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
        } else {
            std::cerr << "tarnwick: no command " << rest.front() << "\n";
            return cli::kExitUsage;
        }
        return cli::kExitOk;
    }
    if (verb == cli::ListCommand::kName) {
        return cli::ListCommand().Run(rest, console);
    }
    if (verb == cli::ConvertCommand::kName) {
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        return cli::ConvertCommand(g_running).Run(rest, console);
    }
    std::cerr << "tarnwick: unknown command " << verb << "\n" << kUsage;
    return cli::kExitUsage;
}
