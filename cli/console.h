#pragma once
// The streams a command writes to, so tests can run a command in-process and read what it said.
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace cli {

struct Console {
    std::ostream& out;          // results: listings, summaries, JSON
    std::ostream& err;          // progress, messages, errors
    bool errIsTerminal = false; // draw a progress bar on err instead of plain lines
};

// Exit codes of every verb.
enum ExitCode : int {
    kExitOk = 0,         // every item saved (list: every file read)
    kExitItemErrors = 1, // some items could not be read or saved, or a file broke off
    kExitUsage = 2,      // bad usage or bad input: a missing file, not a PST file, ...
    kExitOutput = 3,     // the output took no more (disk or quota full, read-only, failing): stopped
    kExitStopped = 130,  // stopped by Ctrl-C; by another signal: 128 + its number
};

// Names of folders, items, stores and files come from files anyone may have made. On a terminal
// their control characters would be obeyed (an escape sequence that hides the rest of the screen,
// a bidi override that reverses what follows), so what reaches a terminal shows them instead:
// C0 controls, DEL, C1 controls (U+0080 to U+009F) and the bidi embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) as \uXXXX, each byte that is not part of UTF-8 as
// \udcXX, as the JSON writer spells a name that is not UTF-8. Inside a JSON string these are
// escapes JSON knows, so a JSON document shown this way is still the same document.
// `keepLineEnds` lets '\n' through: the program's own lines end with it.
[[nodiscard]] std::string VisibleText(std::string_view text, bool keepLineEnds = false);

// A stream buffer that passes everything on that way.
class ControlPassing : public std::streambuf {
public:
    // The program's own terminal controls (the progress line's return and erase), as they are.
    virtual void PutControl(std::string_view sequence) = 0;
};

// Shows what is written through it on `terminal` as VisibleText does, keeping line ends. Nothing
// is held back but the start of a UTF-8 sequence whose end has not come yet, so it may share
// `terminal` with other writers without reordering them.
class TerminalText final : public ControlPassing {
public:
    explicit TerminalText(std::streambuf* terminal) : terminal_(terminal) {}
    ~TerminalText() override;
    TerminalText(const TerminalText&) = delete;
    TerminalText& operator=(const TerminalText&) = delete;

    void PutControl(std::string_view sequence) override;

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void Pass(std::string_view bytes, bool final);

    std::streambuf* terminal_;
    std::string pending_; // an unfinished UTF-8 sequence, at most three bytes
};

// Writes the program's own terminal control `sequence` on `stream`: as it is, past a
// ControlPassing buffer when the stream has one.
void PutControl(std::ostream& stream, std::string_view sequence);

} // namespace cli
