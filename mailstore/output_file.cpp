#include "mailstore/output_file.h"

#include "pst/errno_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace mailstore {

namespace fs = std::filesystem;

namespace {

pst::Error WriteError(const std::string& why) {
    return pst::Error{pst::ErrorCode::Io, std::string("write: ") + why};
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link fails just the same when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

namespace {

constexpr std::string_view kPartPrefix = ".tarnwick-";
constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kPartRandom = 6; // the XXXXXX of mkstemps

bool IsPartName(std::string_view name) {
    if (name.size() != kPartPrefix.size() + kPartRandom + kPartSuffix.size() ||
        !name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) {
        return false;
    }
    const std::string_view random = name.substr(kPartPrefix.size(), kPartRandom);
    return std::ranges::all_of(random, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The name Maildir output gives a message in tmp/: SECONDS.M MICROS P PID Q COUNT .HOST.
bool IsMaildirTmpName(std::string_view name) {
    const size_t dot = name.find('.');
    const size_t m = name.find('M'), p = name.find('P'), q = name.find('Q');
    if (dot == std::string_view::npos || m != dot + 1 || p == std::string_view::npos ||
        q == std::string_view::npos || p < m || q < p) {
        return false;
    }
    const size_t host = name.find('.', q);
    return host != std::string_view::npos && host + 1 < name.size() && AllDigits(name.substr(0, dot)) &&
           AllDigits(name.substr(m + 1, p - m - 1)) && AllDigits(name.substr(p + 1, q - p - 1)) &&
           AllDigits(name.substr(q + 1, host - q - 1));
}

// An open file description lock, not a process one: it conflicts with any other open of the file,
// in this process too, and the kernel drops it with the last descriptor, so a run that dies holds
// nothing. A write lock needs a descriptor open for writing; the sweep only reads.
bool LockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A temporary file in `dir`, locked, its name in `temp`; -1 with errno when none can be made. A
// sweep by another run may take the file in the moment between its creation and its lock and
// remove it; such a file has lost its name, and another one is made.
int CreateLockedPart(const fs::path& dir, std::string& temp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = (dir / (std::string(kPartPrefix) + std::string(kPartRandom, 'X') + std::string(kPartSuffix)))
                   .string();
        const int fd = ::mkostemps(temp.data(), int(kPartSuffix.size()), O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        struct stat st {};
        if (LockWhole(fd, F_WRLCK) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            return fd;
        }
        ::close(fd);
    }
    errno = EBUSY;
    return -1;
}

// Sweeps `dir` once per process, before the first temporary file this process makes there.
void SweepOnce(const fs::path& dir) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(dir.string()).second) {
            return;
        }
    }
    RemoveLeftovers(dir);
}

// Whether `dir` holds the marker of a run that is no more: one whose lock can be taken.
bool HasDeadMarker(const fs::path& dir, const char* name = kRunMarker) {
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && LockWhole(fd, F_RDLCK);
    ::close(fd);
    return dead;
}

// Removes the files in `dir` named as `ours` says whose lock can be taken: no live process holds
// them. Gives how many went.
size_t RemoveLockable(const fs::path& dir, bool (*ours)(std::string_view)) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return 0;
    }
    const int dirFd = ::dirfd(stream);
    size_t removed = 0;
    while (const dirent* entry = ::readdir(stream)) {
        if (!ours(entry->d_name)) {
            continue;
        }
        // Non-blocking, so a FIFO under such a name cannot stall the run; it is no regular file
        // and stays.
        const int fd =
            ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held {
        }, named{};
        // Only while the lock is ours, and only the very file that was locked: the name may have
        // been taken by a new file in between.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && LockWhole(fd, F_RDLCK) &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            ::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(stream);
    return removed;
}

// The messages a Maildir output left in tmp/ between writing them and moving them into cur/. Only
// in the tree of a run that died: they are not locked while a live run holds them.
size_t RemoveMaildirLeftovers(const fs::path& tmp) {
    return RemoveLockable(tmp, IsMaildirTmpName);
}

// Deep enough for any output tree the engine makes; a deeper one is not ours to walk.
constexpr int kMaxSweepDepth = 256;

} // namespace

// The claims alive in this process; the first temporary file under one marks it.
struct ClaimRegistry {
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<OutputClaim*>& Claims() {
        static std::vector<OutputClaim*> claims;
        return claims;
    }
    // The folders this process has claimed, as absolute paths: no dead run's marker is in them.
    static std::set<fs::path>& Ours() {
        static std::set<fs::path> ours;
        return ours;
    }
    static bool IsOurs(const fs::path& dir) {
        std::lock_guard lock(Mutex());
        return Ours().contains(dir);
    }

    static void Mark(const fs::path& dir) {
        const std::string where = dir.lexically_normal().string();
        std::lock_guard lock(Mutex());
        for (OutputClaim* claim : Claims()) {
            const std::string top = claim->dir_.string();
            if (!claim->tried_ && where.starts_with(top) &&
                (where.size() == top.size() || where[top.size()] == '/' || top.ends_with('/'))) {
                claim->tried_ = true;
                claim->marker_ = MakeMarker(claim->dir_);
            }
        }
    }

    // The marker of `top`, locked; -1 when none can be made or another live run holds it (then
    // the tree is marked all the same). A marker left by a dead run is taken over; the claim has
    // swept its tree already.
    static int MakeMarker(const fs::path& top, const char* name = kRunMarker) {
        const fs::path marker = top / name;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd < 0) {
                return -1;
            }
            struct stat st {};
            if (LockWhole(fd, F_WRLCK) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) {
                return fd;
            }
            // A sweep that is removing the marker of a dead run holds it for a moment; a live run
            // of the same folder holds it for good.
            ::close(fd);
            ::usleep(1000);
        }
        return -1;
    }
};

OutputClaim::OutputClaim(fs::path dir) : dir_(dir.lexically_normal()) {
    if (!dir_.has_filename() && dir_.has_parent_path()) {
        dir_ = dir_.parent_path();
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir_, ec);
    const bool located = !ec;
    if (located) {
        // The folder and those above it: a run pointed at an earlier output, or into one.
        fs::path at = absolute;
        for (int level = 0; level < kMaxSweepDepth; ++level) {
            if (HasDeadMarker(at)) {
                RemoveLeftoversBelow(at);
            }
            if (!at.has_relative_path()) {
                break;
            }
            at = at.parent_path();
        }
        // The folders beside it: earlier outputs of the same file, and of others. Those this
        // process claimed are passed over: a run of many files would otherwise look into each
        // output before it again for every file (N² lookups).
        const fs::path parent = absolute.parent_path();
        for (fs::directory_iterator it(parent, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path() != absolute && !ClaimRegistry::IsOurs(it->path()) && it->is_directory(ec) && !it->is_symlink(ec) &&
                HasDeadMarker(it->path())) {
                RemoveLeftoversBelow(it->path());
            }
        }
    }
    std::lock_guard lock(ClaimRegistry::Mutex());
    ClaimRegistry::Claims().push_back(this);
    if (located) {
        ClaimRegistry::Ours().insert(absolute);
    }
}

OutputClaim::~OutputClaim() {
    {
        std::lock_guard lock(ClaimRegistry::Mutex());
        std::erase(ClaimRegistry::Claims(), this);
    }
    if (marker_ >= 0) {
        // Only the very file this claim made: a sweep may have taken an orphaned name meanwhile.
        struct stat held {
        }, named{};
        const fs::path marker = dir_ / kRunMarker;
        if (::fstat(marker_, &held) == 0 && ::lstat(marker.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            ::unlink(marker.c_str());
        }
        ::close(marker_);
    }
}

size_t RemoveLeftovers(const fs::path& dir) {
    return RemoveLockable(dir, IsPartName);
}

size_t RemoveLeftoversBelow(const fs::path& dir) {
    size_t removed = RemoveLeftovers(dir);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it.depth() >= kMaxSweepDepth) {
            it.disable_recursion_pending();
        }
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            removed += RemoveLeftovers(it->path());
            if (it->path().filename() == "tmp" &&
                fs::is_directory(fs::symlink_status(it->path().parent_path() / "cur"))) {
                removed += RemoveMaildirLeftovers(it->path());
            }
        }
    }
    // The marker goes last, and only while no run holds it: a run that takes it over meanwhile
    // keeps it.
    const fs::path marker = dir / kRunMarker;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && LockWhole(fd, F_RDLCK) &&
            ::lstat(marker.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlink(marker.c_str());
        }
        ::close(fd);
    }
    return removed;
}

pst::Result<void> FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(WriteError(pst::errnoText(errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

pst::Result<void> FdSink::write(const std::vector<std::string>& pieces) {
    std::vector<iovec> chunks;
    chunks.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        if (!piece.empty()) {
            chunks.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
    }
    for (size_t at = 0; at < chunks.size();) {
        const int count = static_cast<int>(std::min<size_t>(chunks.size() - at, IOV_MAX));
        const ssize_t n = ::writev(fd_, chunks.data() + at, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(WriteError(n < 0 ? pst::errnoText(errno) : "no progress"));
        }
        // A short write leaves `at` on the chunk it stopped in, advanced past what went out.
        for (size_t done = static_cast<size_t>(n); done > 0;) {
            const size_t step = std::min(done, chunks[at].iov_len);
            chunks[at].iov_base = static_cast<char*>(chunks[at].iov_base) + step;
            chunks[at].iov_len -= step;
            done -= step;
            if (chunks[at].iov_len == 0) {
                ++at;
            }
        }
    }
    return {};
}

Failure CannotCreate(const fs::path& path, int err) {
    return Failure{"cannot create " + path.string() + ": " + pst::errnoText(err)};
}

fs::path DirectoryOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

std::expected<NamedTemporary, int> NamedTemporary::Create(const fs::path& dir) {
    SweepOnce(dir);
    ClaimRegistry::Mark(dir);
    std::string temp;
    const int fd = CreateLockedPart(dir, temp);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return NamedTemporary(std::move(temp), fd);
}

NamedTemporary& NamedTemporary::operator=(NamedTemporary&& other) noexcept {
    if (this != &other) {
        (void)Close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        named_ = other.named_;
    }
    return *this;
}

NamedTemporary::~NamedTemporary() {
    (void)Close();
}

int NamedTemporary::Name(const std::string& to) {
    const int err = RenameNoReplace(path_, to);
    named_ = err == 0;
    return err;
}

int NamedTemporary::Close() {
    if (fd_ < 0) {
        return 0;
    }
    // Unlinked while still locked, so the name cannot have passed to another file meanwhile.
    if (!named_) {
        ::unlink(path_.c_str());
    }
    const int err = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
    return err;
}

void MarkClaimedTree(const fs::path& dir) {
    ClaimRegistry::Mark(dir);
}

int TakeRunMarker(const fs::path& dir, const char* name) {
    return ClaimRegistry::MakeMarker(dir, name);
}

bool HasDeadRunMarker(const fs::path& dir, const char* name) {
    return HasDeadMarker(dir, name);
}

Result<void> PublishNamed(const fs::path& path, const std::function<pst::Result<void>(FdSink&)>& write) {
    const fs::path dir = DirectoryOf(path);
    auto temp = NamedTemporary::Create(dir);
    if (!temp) {
        return std::unexpected(
            Failure{"cannot create a file in " + dir.string() + ": " + pst::errnoText(temp.error())});
    }
    FdSink sink(temp->fd());
    auto written = write(sink);
    if (!written) {
        return std::unexpected(Failure{written.error().describe()});
    }
    if (const int err = temp->Name(path.string()); err != 0) {
        return std::unexpected(CannotCreate(path, err));
    }
    if (const int err = temp->Close(); err != 0) {
        // Some file systems report a failed write only here; the file under its name is not whole.
        ::unlink(path.c_str());
        return std::unexpected(Failure{"cannot write " + path.string() + ": " + pst::errnoText(err)});
    }
    return {};
}

Result<void> Publish(const fs::path& path, const std::function<pst::Result<void>(FdSink&)>& write) {
    auto file = UnnamedFile::Create(DirectoryOf(path));
    if (!file) {
        return PublishNamed(path, write);
    }
    FdSink sink(file->fd());
    if (auto written = write(sink); !written) {
        return std::unexpected(Failure{written.error().describe()});
    }
    const int err = file->Name(path);
    if (err == 0) {
        return {};
    }
    if (err == EEXIST) {
        return std::unexpected(CannotCreate(path, err));
    }
    return PublishNamed(path, write);
}

std::expected<UnnamedFile, int> UnnamedFile::Create(const fs::path& dir) {
    // The same permissions as a file from mkstemp, which the named path gives.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return UnnamedFile(fd);
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UnnamedFile::~UnnamedFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int UnnamedFile::Name(const fs::path& path) const {
    // The descriptor itself (an empty path) links only for a process that may look up any file;
    // its entry under /proc links without privilege, at the cost of two more path walks for every
    // file (a sixth of the time naming a file takes). Which of the two this process may use is
    // learnt from the first file that either names. linkat never replaces an existing name.
    enum : int { kUnknown, kDescriptor, kProc };
    static std::atomic<int> way{kUnknown};
    const int known = way.load(std::memory_order_relaxed);
    if (known != kProc) {
        if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
            way.store(kDescriptor, std::memory_order_relaxed);
            return 0;
        }
        // Without the privilege the call fails as if the descriptor named nothing (ENOENT), the
        // same error a missing folder gives: only a link through /proc that works tells them apart.
        const int err = errno;
        if (err != ENOENT && err != EPERM) {
            return err;
        }
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (known == kUnknown) {
            way.store(kProc, std::memory_order_relaxed);
        }
        return 0;
    }
    return errno;
}

} // namespace mailstore
