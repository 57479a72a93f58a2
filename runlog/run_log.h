#pragma once
// The run log: one UTF-16LE text file per start of the program, named after the moment it was
// created, that the pages and the conversion run append to. Nothing reads it back.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace runlog {

// The texts the callers show: the status line after a successful creation (followed by the
// log's full path) and the message box after a failed one.
inline constexpr std::string_view kCreatedPrefix = "Log Created in path: ";
inline constexpr std::string_view kCannotCreateText = "Log File Cannot be created";

struct LocalTime {
    int year = 0;
    int month = 0; // 1-12
    int day = 0;   // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};
using Clock = std::function<LocalTime()>;
[[nodiscard]] LocalTime SystemLocalTime();

// "log_D-M-YYYY-h-m-s.txt": day first, no leading zeros (log_5-1-2025-14-7-9.txt). A
// `duplicate` above 1 goes before the extension: log_5-1-2025-14-7-9_2.txt.
[[nodiscard]] std::string LogFileName(const LocalTime& t, int duplicate = 1);

// The folder of the running executable; empty when it cannot be read.
[[nodiscard]] std::filesystem::path ProgramFolder();
// $XDG_DATA_HOME, else ~/.local/share, then VelkoraTarnwick; empty when neither is known.
[[nodiscard]] std::filesystem::path UserDataFolder();
// $XDG_STATE_HOME, else ~/.local/state, then VelkoraTarnwick; empty when neither is known.
[[nodiscard]] std::filesystem::path UserStateFolder();
// Whether `folder` is one of the system's program folders (/usr/bin, /usr/local/bin, ... and the
// bin folder of the prefix this build installs into), where no run of the program writes a log,
// not even one by root.
[[nodiscard]] bool IsSystemProgramFolder(const std::filesystem::path& folder);

// Where the log goes and which clock names it. The log is made in programFolder; where that
// fails (an installed program's folder is not the user's to write) in fallbackFolder, which is
// created when missing. An empty folder is skipped.
struct Placement {
    std::filesystem::path programFolder;
    std::filesystem::path fallbackFolder;
    Clock clock;
};
// The desktop program's: beside the program, else the user data folder; an installed program
// (its folder a system program folder) goes straight to the user data folder.
[[nodiscard]] Placement DefaultPlacement();
// The command line's: the user state folder, where logs of command-line tools are looked for.
[[nodiscard]] Placement CommandLinePlacement();

// The text of a run log's bytes: its UTF-16LE code units, the byte-order mark first; an odd
// last byte (a log cut short) is left out.
[[nodiscard]] std::u16string ReadLogText(std::string_view bytes);

class RunLog {
public:
    RunLog() = default; // closed
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Closes the log if it is open, then creates a new file and writes the byte-order mark and
    // the header. A name already taken (another start in the same second) is never reused: the
    // file gets a suffix, log_D-M-YYYY-h-m-s_2.txt, _3, ... Gives the full path, or why neither
    // folder would take the file; after a failure the log stays closed.
    [[nodiscard]] std::expected<std::filesystem::path, std::string>
    CreateLog(const Placement& placement = DefaultPlacement());

    // The UTF-8 text as UTF-16LE code units, then CR LF. Does nothing while the log is closed.
    void AppendLine(std::string_view utf8);
    // The UTF-8 text as UTF-16LE code units, adding nothing. Does nothing while closed.
    void WriteText(std::string_view utf8);
    // Text of another run log (ReadLogText), as it is: the lines of runs put together into one
    // log. Does nothing while closed.
    void WriteLogText(std::u16string_view units);

    // Writes out what the buffer holds and closes the file. False when any write since the log
    // was created did not reach the disk (a full disk, say); the log is closed either way.
    bool CloseLog();

    // Writes out what the buffer holds, so that a viewer opened on the file meanwhile reads every
    // line so far. False when the log is closed or the write failed.
    bool Flush();

    [[nodiscard]] bool IsOpen() const;
    // The full path of the open log, and of the last one after closing; empty before a
    // creation and after a failed one.
    [[nodiscard]] std::filesystem::path Path() const;

private:
    void WriteUnits(std::u16string_view units); // caller holds mutex_
    bool CloseLocked();

    // The pages, the tasks and the worker write from different threads, one at a time by the
    // running flag. The lock is taken anyway: it keeps a line's two writes together and makes a
    // close at exit safe against a worker that is still finishing its last line, for the price
    // of an uncontended lock next to buffered I/O.
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    bool writeFailed_ = false;
    std::vector<unsigned char> bytes_; // reused, so a line costs no allocation once warm
};

} // namespace runlog
