#pragma once
// How an item's file reaches the output folder: written completely first, out of sight, then put
// in place under its name only if nothing has that name. A failed or interrupted write never
// leaves a short file under a final name, and no save ever replaces a file.
#include "eml/sink.h"
#include "mailstore/mailstore.h"
#include "beneath/output_root.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailstore {

// A sink over an open file descriptor; it neither opens nor closes it.
class FdSink final : public eml::Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    pst::Result<void> write(std::string_view bytes) override;
    // A file composed in pieces, in as few system calls as the pieces allow.
    pst::Result<void> write(const std::vector<std::string>& pieces);

private:
    int fd_;
};

// Puts the file `from` in place as `to` unless something is there already: 0, or errno (EEXIST
// when the name is taken).
int RenameNoReplace(const std::string& from, const std::string& to);

// A failure of writing a message: the output's when the write itself failed, else what the
// writer met while composing it (a stream of the store that could not be read).
Failure FailureOfWriting(const pst::Error& e);

// What a save says when it cannot put a file at `path` (errno `err`).
Failure CannotCreate(const std::filesystem::path& path, int err);

// The directory a file at `path` goes into.
std::filesystem::path DirectoryOf(const std::filesystem::path& file);

// Writes a file under a temporary name beside `path` (".tarnwick-XXXXXX.part") and renames it
// when complete, for file systems without unnamed files. The temporary file is locked while it is
// written; a crash can leave it behind, and the first one made in a directory by this process
// removes the ones there that no live process holds (RemoveLeftovers). Under a claimed output
// folder (OutputClaim), the first one also marks that folder.
Result<void> PublishNamed(const std::filesystem::path& path,
                          const std::function<pst::Result<void>(FdSink&)>& write);

// Removes the temporary files in `dir` that runs which died while writing them left behind: those
// whose lock can be taken, so a file another live run is writing stays. Gives how many went.
size_t RemoveLeftovers(const std::filesystem::path& dir);

// A file under a temporary name in a directory (".tarnwick-XXXXXX.part"), for file systems without
// unnamed files: written first, then named. It is locked as long as it is open, however long that
// is (an mbox file fills for a whole folder), so no sweep takes it from a live run; the first one
// made in a directory sweeps that directory, and the first under a claimed folder marks the claim.
// Closed without a name, it goes.
class NamedTemporary {
public:
    // Fails with errno.
    static std::expected<NamedTemporary, int> Create(const std::filesystem::path& dir);
    NamedTemporary(NamedTemporary&& other) noexcept
        : path_(std::move(other.path_)), dir_(std::move(other.dir_)), name_(std::move(other.name_)),
          fd_(std::exchange(other.fd_, -1)), named_(other.named_) {}
    NamedTemporary& operator=(NamedTemporary&& other) noexcept;
    NamedTemporary(const NamedTemporary&) = delete;
    NamedTemporary& operator=(const NamedTemporary&) = delete;
    ~NamedTemporary();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Gives the file the name `to` unless that name is taken (EEXIST): 0 or errno. It stays locked
    // until it is closed, so no sweep can take it between its last byte and its name.
    int Name(const std::string& to);
    // Closes it (unnamed, it goes): 0, or the errno of a write some file systems report only here.
    int Close();

private:
    NamedTemporary(std::string path, beneath::Fd dir, std::string name, int fd)
        : path_(std::move(path)), dir_(std::move(dir)), name_(std::move(name)), fd_(fd) {}
    std::string path_;
    beneath::Fd dir_;   // the directory it was made in, as it was then
    std::string name_; // its name there
    int fd_ = -1;
    bool named_ = false;
};

// Files of a run that a kill leaves behind under names other than the temporary ones above (a
// Maildir's tmp/ entries) are about to be made in `dir`: the claimed folder above it is marked as
// the first temporary file marks it, so that a later run sweeps its tree should this run die.
void MarkClaimedTree(const std::filesystem::path& dir);

// A lock marker `name` in `dir` that this process holds until it closes the descriptor given, for
// working folders a run makes for itself; -1 when none can be made or another live run holds it.
[[nodiscard]] int TakeRunMarker(const std::filesystem::path& dir, const char* name);

// Whether `dir` holds a marker `name` that no live run holds: the run that made it died.
[[nodiscard]] bool HasDeadRunMarker(const std::filesystem::path& dir, const char* name);

// The output folder of one store, claimed by this run while it saves the store's items under it.
//
// A run that dies while writing temporary files leaves them behind, and a later run seldom writes
// into the same directories: each run makes a fresh numbered folder. So the first temporary file
// made under a claimed folder also makes a marker at its top, ".tarnwick-run.lock", locked as long
// as the claim lives and removed when it ends; a marker that is there but not locked says that a
// run died writing that tree. Making a claim sweeps the trees such markers head, but only inside
// the run's output folder (OutputRootScope): the folder itself (a run pointed at an earlier output,
// a unit run again) and the folders beside it there (the earlier outputs of the same file, which the
// new run passed over); never a folder above it, which is not the run's. A marker counts only when
// it is this user's plain file, and it is held for the whole sweep. The sweep removes only files of
// this user's with the names it gives, whose own lock it can take, so none that a live process
// holds; on file systems with unnamed files there are neither temporary files nor markers, and the
// sweep costs a look at the folders beside.
class OutputClaim {
public:
    explicit OutputClaim(std::filesystem::path dir);
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

private:
    friend struct ClaimRegistry;
    void SweepBeside(const std::filesystem::path& absolute);
    std::filesystem::path dir_;
    int marker_ = -1; // made by the first temporary file under dir_
    bool tried_ = false;
};

// The name of the marker of a claimed folder whose run writes temporary files.
inline constexpr const char* kRunMarker = ".tarnwick-run.lock";

// Removes the temporary files that dead runs left in the tree of `dir` (also the messages left in
// the tmp/ of its Maildirs under the names Maildir output gives them) and, when no live run holds
// it, its marker; follows no links. Gives how many files went.
size_t RemoveLeftoversBelow(const std::filesystem::path& dir);

// Writes a file for `path` and gives it that name once it is complete: as an unnamed file where
// the file system has them, else under a temporary name beside `path`. `write` may be called a
// second time, when an unnamed file cannot be named there.
Result<void> Publish(const std::filesystem::path& path,
                     const std::function<pst::Result<void>(FdSink&)>& write);

// A file with no name yet, in a directory's file system. It is written before the name it will
// have is known, and disappears by itself if it never gets one: when it is closed unnamed, and
// also when the process dies, so nothing half-done is ever left in the output folder.
class UnnamedFile {
public:
    // Fails with errno, e.g. EOPNOTSUPP on a file system that has no unnamed files.
    static std::expected<UnnamedFile, int> Create(const std::filesystem::path& dir);
    UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UnnamedFile& operator=(UnnamedFile&& other) noexcept;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();

    int fd() const { return fd_; }
    // Gives the file the name `path` unless that name is taken (EEXIST). 0 or errno; EXDEV when
    // `path` is on another file system.
    int Name(const std::filesystem::path& path) const;

private:
    explicit UnnamedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace mailstore
