#pragma once
// Runs a check script (Dovecot and the mail programs' checks, started from a scratch folder by the
// script itself through tests/dovecot_server.py) and passes on what it says to the test's output.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/wait.h>

namespace checks {

// Exit status of the shell `command` (0 passed, 77 a program missing, else failed), or -1 when it
// did not exit; its output goes to `said` and is printed.
inline int RunScript(const std::string& command, const std::filesystem::path& said) {
    const int status = std::system((command + " > '" + said.string() + "' 2>&1").c_str());
    std::ifstream in(said);
    for (std::string line; std::getline(in, line);) {
        std::cout << line << "\n";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace checks
