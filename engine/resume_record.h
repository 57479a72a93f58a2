#pragma once
// What every run leaves in a file's output directory so that a later run of the same file given
// --resume, after a kill or a full disk, can go on where it ended instead of starting over in a
// new one:
// - what the run is (the input file by path, size and modification time, the output's form, the
//   date filter), written whole or not at all, so a run of another file, form or filter never
//   takes the directory for its own;
// - what it made: one line per item file, "DEV:INODE:SIZE:MTIME_NS  NAME", appended once the file
//   is whole, so a file found at an item's name is kept only when the list holds it as it is now.
//   A file swapped in at the name has another inode (or device); one rewritten in place another
//   size or modification time. Nothing is read back to vouch for a file, so keeping the list
//   costs a stat per item, not a second read of the output. The change time is left out: naming
//   a file (a link from an unnamed one, a rename from tmp/ to cur/) changes it, and a file is
//   listed before it takes its name where a kill between the two must not leave it unlisted.
//   A line cut short by a kill has no line end and is passed over, as are lines of any other
//   form (an older list's digests): their files are made again.
// A plan's unit keeps the same list of what it made (cli/plan.h), beside the plan.
#include "beneath/output_root.h"

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace filter {
class DateRangeSet;
}

namespace engine {

inline constexpr const char* kResumeRunName = ".tarnwick-resume";
inline constexpr const char* kResumeItemsName = ".tarnwick-items.sha256";

// A list of files and what identifies each ("DEV:INODE:SIZE:MTIME_NS  NAME\n"); a plan's unit
// keeps the same list. A name may carry a second part after a tab: the file an item became when
// it is not at the name the .eml tree gives it (a Maildir message, whose name the delivery gives).
class ItemRecord {
public:
    [[nodiscard]] static std::string Line(const std::string& name, const std::string& identity);
    // Lines that are not whole or not of this form are passed over; a later line of a name wins.
    void Read(const std::string& text);
    void Add(const std::string& name, const std::string& identity) { identities_[name] = identity; }
    [[nodiscard]] const std::string* Find(const std::string& name) const;
    [[nodiscard]] size_t Size() const { return identities_.size(); }
    [[nodiscard]] const std::map<std::string, std::string>& Entries() const { return identities_; }
    [[nodiscard]] std::string Text() const;
    // One write a call, so that lines appended as files are made stay whole.
    [[nodiscard]] static bool Append(int fd, const std::string& text);

private:
    std::map<std::string, std::string> identities_;
};

// What identifies the regular file at `path` as the list holds it (its last level not followed,
// and beneath the output folder while a run holds it); nullopt when there is no such file.
[[nodiscard]] std::optional<std::string> FileIdentity(const std::string& path);
// The same of the file open as `fd` (one not named yet, say).
[[nodiscard]] std::optional<std::string> FileIdentity(int fd);

// The record of one file's output directory, kept while that file is converted. Held open and
// locked, so that two runs resuming at once never both take the same directory.
class OutputRecord {
public:
    // What a run of `file` is, as the record holds it: `form` names the output's form ("eml",
    // "mbox", ...), `ranges` the date filter.
    [[nodiscard]] static std::string Identity(const std::string& file, const std::string& form,
                                              const filter::DateRangeSet& ranges);
    // The record of `dir` (no separator at the end) when it holds `identity` and no live run holds
    // it: the items it lists are taken up. nullptr otherwise.
    [[nodiscard]] static std::unique_ptr<OutputRecord> Resume(const std::string& dir, const std::string& identity);
    // A new record in `dir`, which this run just made: lists nothing yet.
    [[nodiscard]] static std::expected<std::unique_ptr<OutputRecord>, std::string> Start(const std::string& dir,
                                                                                         const std::string& identity);
    OutputRecord(const OutputRecord&) = delete;
    OutputRecord& operator=(const OutputRecord&) = delete;
    ~OutputRecord();

    // Whether the directory was made by an earlier run.
    [[nodiscard]] bool Resumed() const { return resumed_; }
    [[nodiscard]] const std::string& Directory() const { return dir_; }

    // Whether the file the record lists for item `key` (a path in the directory as the .eml tree
    // or the container names the item) is at `made` as it was when it was made.
    // `made` empty: at `key` itself.
    [[nodiscard]] bool Vouches(const std::string& key, const std::string& made = {}) const;
    // The file the record lists for item `key`, a path in the directory; nullopt when none.
    [[nodiscard]] std::optional<std::string> MadeFor(const std::string& key) const;
    // Item `key` is whole at `made` (empty: at `key`): what identifies it is appended. A file that
    // is not there, or a path outside the directory, is not listed (it is then made again on
    // resume). `content`: where the same file is now, when it is listed before it takes its name.
    void Made(const std::string& key, const std::string& made = {}, const std::string& content = {});
    // The same, of the file that will be at `made`, identified already (by FileIdentity(fd)).
    void MadeAs(const std::string& key, const std::string& made, const std::string& identity);

    // Writes out the lines held back (see Add).
    void Flush();

private:
    OutputRecord(std::string dir, beneath::Fd journal, bool resumed);
    // Lists `line`. A line of a file that has its name already may wait for a few more: lost to a
    // kill, it only has that file made again. One listed before its file takes its name (a
    // Maildir message) is written at once, so no message is ever named that the list lacks.
    void Add(const std::string& line, bool beforeNamed);
    // What identifies the file at `path`: looked up in its folder, held open from one item to the
    // next of the same folder, rather than walked to from the output folder each time.
    [[nodiscard]] std::optional<std::string> IdentityAt(const std::string& path);
    // `path` relative to the directory; nullopt when it lies elsewhere or cannot be listed.
    [[nodiscard]] std::optional<std::string> Relative(const std::string& path) const;
    static std::expected<std::unique_ptr<OutputRecord>, std::string>
    Open(const std::string& dir, const std::string& identity, bool resumed);

    std::string dir_; // ends in a separator
    beneath::Fd journal_;
    bool resumed_ = false;
    std::map<std::string, std::pair<std::string, std::string>> items_; // key -> made, identity
    std::string pending_;    // lines not written yet
    std::string statFolder_; // the folder statFd_ holds open
    beneath::Fd statFd_;
};

} // namespace engine
