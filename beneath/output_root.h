#pragma once
// Where a run may write: the output folder it was given, opened once, and every file and folder
// beneath it reached from that descriptor without following a link. Whoever else can write into
// the output folder (it may sit in a shared scratch folder, or have been made by another user) can
// swap a folder of it for a link at any moment; a link is then refused, never followed, so nothing
// the run makes can land outside the folder, and nothing outside it is replaced or removed.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace beneath {

// An open file descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens the directory `path` that a user named (made with its missing levels when `create`). Each
// level is looked up without following links, except links that this user or root made: a link
// that anyone else planted (in a shared folder such as /tmp) is refused with ELOOP. Gives errno.
std::expected<Fd, int> OpenUserDirectory(const std::filesystem::path& path, bool create);

// The output folder of a run, opened once for the run's lifetime. While it lives, every file and
// directory made at a path under it (through the functions below) is made relative to it; a path
// under it that would step out of it (a link, "..") is refused with EXDEV or ELOOP. Scopes may
// nest and several runs may hold them at once.
class OutputRootScope {
public:
    // `create`: make the folder with its missing levels. Opening can fail (error()); every write
    // under the folder then fails with that error, rather than going by path.
    explicit OutputRootScope(const std::filesystem::path& dir, bool create = true);
    ~OutputRootScope();
    OutputRootScope(const OutputRootScope&) = delete;
    OutputRootScope& operator=(const OutputRootScope&) = delete;

    int error() const { return error_; }

private:
    std::filesystem::path key_;
    int error_ = 0;
};

// Whether `path` lies in an output folder of a live scope.
bool UnderOutputRoot(const std::filesystem::path& path);

// A file's directory, open, and the file's name in it.
struct Place {
    Fd dir;
    std::string name;
};

// The directory `dir`, opened beneath the output folder that holds it without following any link
// (O_PATH). While any scope lives, a path outside every output folder is refused (EXDEV); with none
// (a test's scratch folder), it is opened as a user names it.
std::expected<Fd, int> OpenDirectoryBeneath(const std::filesystem::path& dir);

// The directory that holds `path`, opened as above, and the last level of `path`.
std::expected<Place, int> PlaceOf(const std::filesystem::path& path);

// Makes the directory `path` (its parent must be there): 0, EEXIST when anything holds that name
// (a file, a link, a directory), or errno.
int MakeDirectory(const std::filesystem::path& path);

// Makes the directory `path` with its missing levels, none of them followed if a link: 0 or errno.
int MakeDirectories(const std::filesystem::path& path);

// Removes the file `path` (never a directory): 0 or errno.
int RemoveFile(const std::filesystem::path& path);

// Removes the plain files directly in the directory `dir` whose names `remove` accepts (never a
// directory, never what a link points to). Gives how many went.
size_t RemoveFilesIn(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& remove);

// Removes the empty directory `path`: 0 or errno.
int RemoveDirectory(const std::filesystem::path& path);

// Opens the file `path` with `flags` (O_NOFOLLOW is added; with O_CREAT, `mode`): a descriptor or
// errno.
std::expected<Fd, int> OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Sets the times of `path`, a link not followed: 0 or errno.
int SetTimes(const std::filesystem::path& path, const struct timespec times[2]);

// What a failure to make `path` with errno `err` says: "cannot create PATH: WHY"; a refused link
// is named as such rather than as the kernel words it ("too many levels of symbolic links").
std::string CannotCreateText(const std::filesystem::path& path, int err);

// What `path` is, its last level not followed: 0 or errno.
int StatNoFollow(const std::filesystem::path& path, struct stat& st);

} // namespace beneath
