#pragma once
// One run as its front end asks for it: what to read, where the items go and in which form, which
// items, and how. The command line fills it from its words (and a plan's units from the plan), the
// desktop program from its pages; run/ turns it into a running conversion. An option of a run is
// a field here, read where it takes effect.
#include "engine/unit_scope.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// How the items are kept in a folder output. Maildir writes folder names in modified UTF-7, as
// IMAP servers keep them; MaildirUtf8 in UTF-8.
enum class OutputFormat { Eml, Mbox, Maildir, MaildirUtf8 };

// How to reach an IMAP account given as the output (imaps://USER@HOST...). The secret is never
// held here: it comes from a file, the environment or a prompt when the account is opened.
struct AccountOptions {
    std::optional<std::string> passwordFile;
    std::optional<std::string> oauthTokenFile;
    std::optional<std::string> caFile; // trusted instead of the system's store
    bool allowPlaintextLoopback = false;
    // Connections the upload uses at once; none given: the account output's default.
    std::optional<unsigned> connections;
};

struct RunOptions {
    std::vector<std::string> files;         // named: full paths, UTF-8
    std::vector<std::string> searchFolders; // every PST file below them is converted too
    // The output folder, or an IMAP account's address (imap://, imaps://).
    std::string output;
    OutputFormat format = OutputFormat::Eml;
    AccountOptions account;
    // The date filter as it was given: a predefined period (its number or its name), or days
    // FROM..TO (YYYY-MM-DD); the front end builds the range set for the run's moment.
    std::optional<std::string> period;
    std::vector<std::string> ranges;
    // Threads beside the run's own; none given: the session's default for this machine.
    std::optional<unsigned> threads;
    // The code page of ANSI files that name none; none given: learnt from the file's items.
    std::optional<uint32_t> codePage;
    bool recover = false;        // also the items no folder lists any more
    bool skipDuplicates = false; // not an item whose message the output already holds
    // One unit of a plan (engine/unit_scope.h) rather than whole files.
    std::optional<UnitScope> unit;
    // Go on from where an earlier run into the same output ended.
    bool resume = false;
    // Where the run log goes; none: where the front end puts its logs.
    std::optional<std::string> logFolder;
};

} // namespace engine
