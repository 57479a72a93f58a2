#include "mailstore/output_file.h"

#include "pst/errno_text.h"

#include <sys/random.h>
#include <ctime>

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

using beneath::Fd;
using beneath::OpenDirectoryBeneath;
using beneath::PlaceOf;
using beneath::UnderOutputRoot;

namespace fs = std::filesystem;

namespace {

pst::Error WriteError(int err) {
    pst::Error e{pst::ErrorCode::Io, std::string("write: ") + pst::errnoText(err)};
    e.side = pst::Side::Output;
    e.osError = err;
    return e;
}

} // namespace

Failure FailureOfWriting(const pst::Error& e) {
    Failure f{e.describe()};
    f.kind = e.code == pst::ErrorCode::Io ? FailureKind::Io : FailureKind::Damaged;
    f.side = e.side == pst::Side::Output ? FailureSide::Output : FailureSide::Item;
    f.osError = e.osError;
    return f;
}

namespace {

Failure OutputFailed(std::string message, int err) {
    Failure f{std::move(message), FailureKind::Io};
    f.side = FailureSide::Output;
    f.osError = err;
    return f;
}

// Moves `fromName` in `fromDir` to `toName` in `toDir` unless that name is taken: 0 or errno.
int RenameAtNoReplace(int fromDir, const char* fromName, int toDir, const char* toName) {
    if (::renameat2(fromDir, fromName, toDir, toName, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link fails just the same when the name is taken.
    if (::linkat(fromDir, fromName, toDir, toName, 0) != 0) {
        return errno;
    }
    ::unlinkat(fromDir, fromName, 0);
    return 0;
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
    auto source = PlaceOf(from);
    if (!source) {
        return source.error();
    }
    auto target = PlaceOf(to);
    if (!target) {
        return target.error();
    }
    return RenameAtNoReplace(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str());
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

// Only what this product could have made: a plain file of this user's with no other name. What
// anyone else made, or linked in under one of our names, is theirs.
bool MadeByThisUser(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

std::string RandomPartName() {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kPartRandom];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // No entropy yet: the clock and a counter still make clashes rare, and O_EXCL catches them.
        static std::atomic<uint64_t> counter{0};
        uint64_t v = uint64_t(::time(nullptr)) * 0x9E3779B97F4A7C15ull + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = (v >> 8) | (v << 56);
        }
    }
    std::string name(kPartPrefix);
    for (unsigned char b : bytes) {
        name += kLetters[b % kLetters.size()];
    }
    name += kPartSuffix;
    return name;
}

// A temporary file in the directory `dir`, locked, its name in `name`; -1 with errno when none can be
// made. Made only where no name is (O_EXCL, no link followed), so nothing there is ever opened or
// truncated. A sweep by another run may take the file in the moment between its creation and its
// lock and remove it; such a file has lost its name, and another one is made.
int CreateLockedPart(int dir, std::string& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = RandomPartName();
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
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

// A directory opened for reading its entries, reached as `dir` (an O_PATH descriptor) names it.
Fd OpenForListing(int at, const char* name) {
    return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The marker `name` in `dir` when a run that is no more left it: this user's plain file whose lock
// can be taken. The lock is kept (a write lock, so no other run takes the marker over or sweeps the
// same tree meanwhile) as long as the descriptor given is open; none when the marker is live or not ours.
Fd TakeDeadMarker(int dir, const char* name) {
    Fd fd(::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !MadeByThisUser(st) || !LockWhole(fd.get(), F_WRLCK)) {
        return {};
    }
    return fd;
}

// Removes the entries of the directory `dirFd` named as `ours` says that this user made and whose
// lock can be taken: no live process holds them. Gives how many went.
size_t RemoveLockable(int dirFd, bool (*ours)(std::string_view)) {
    Fd listing = OpenForListing(dirFd, ".");
    if (!listing) {
        return 0;
    }
    DIR* stream = ::fdopendir(listing.release());
    if (stream == nullptr) {
        return 0;
    }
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
        if (::fstat(fd, &held) == 0 && MadeByThisUser(held) && LockWhole(fd, F_RDLCK) &&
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

// Deep enough for any output tree the engine makes; a deeper one is not ours to walk.
constexpr int kMaxSweepDepth = 256;

bool IsDirectoryAt(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The leftovers of dead runs in the tree of the directory `dir`: temporary files, and the messages
// a Maildir output left in tmp/ between writing them and moving them into cur/. Reached through
// descriptors, never following a link, so the walk stays inside the tree it was given.
size_t SweepTree(int dir, int depth) {
    size_t removed = RemoveLockable(dir, IsPartName);
    if (depth >= kMaxSweepDepth) {
        return removed;
    }
    Fd listing = OpenForListing(dir, ".");
    DIR* stream = listing ? ::fdopendir(listing.release()) : nullptr;
    if (stream == nullptr) {
        return removed;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
            continue;
        }
        Fd sub(::openat(dir, entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            continue;
        }
        if (name == "tmp" && IsDirectoryAt(dir, "cur")) {
            removed += RemoveLockable(sub.get(), IsMaildirTmpName);
        }
        removed += SweepTree(sub.get(), depth + 1);
    }
    ::closedir(stream);
    return removed;
}

// Sweeps the tree of `dir` when it holds the marker of a dead run of this user's: the marker is
// held for the sweep and removed after it. Gives how many files went.
size_t SweepIfDead(int dir) {
    Fd marker = TakeDeadMarker(dir, kRunMarker);
    if (!marker) {
        return 0;
    }
    const size_t removed = SweepTree(dir, 0);
    // Only the very file that was held: nothing else takes a name we hold the lock of, but the
    // check costs nothing.
    struct stat held {
    }, named{};
    if (::fstat(marker.get(), &held) == 0 && ::fstatat(dir, kRunMarker, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        ::unlinkat(dir, kRunMarker, 0);
    }
    return removed;
}

// Sweeps `dir` once per process, before the first temporary file this process makes there.
void SweepOnce(const fs::path& dir, int dirFd) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(dir.lexically_normal().string()).second) {
            return;
        }
    }
    RemoveLockable(dirFd, IsPartName);
}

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
    // swept its tree already. Anything of that name that is not this user's plain file is left
    // alone, and no marker is made.
    static int MakeMarker(const fs::path& top, const char* name = kRunMarker) {
        auto dir = OpenDirectoryBeneath(top);
        if (!dir) {
            return -1;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int fd = ::openat(dir->get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd < 0) {
                return -1;
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !MadeByThisUser(st)) {
                ::close(fd);
                return -1;
            }
            if (LockWhole(fd, F_WRLCK) && st.st_nlink > 0) {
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
    // Only inside the run's own output folder: the folder itself (a run pointed at an earlier
    // output of the same file, or a unit run again), and the folders beside it there (earlier
    // outputs of the same file, which the new run passed over). Never above it: what lies there
    // is not this run's, whatever markers it holds.
    if (located && UnderOutputRoot(absolute)) {
        if (auto own = OpenDirectoryBeneath(absolute)) {
            SweepIfDead(own->get());
        }
        if (UnderOutputRoot(absolute.parent_path())) {
            SweepBeside(absolute);
        }
    }
    std::lock_guard lock(ClaimRegistry::Mutex());
    ClaimRegistry::Claims().push_back(this);
    if (located) {
        ClaimRegistry::Ours().insert(absolute);
    }
}

void OutputClaim::SweepBeside(const fs::path& absolute) {
    auto parent = OpenDirectoryBeneath(absolute.parent_path());
    if (!parent) {
        return;
    }
    Fd listing = OpenForListing(parent->get(), ".");
    DIR* stream = listing ? ::fdopendir(listing.release()) : nullptr;
    if (stream == nullptr) {
        return;
    }
    // The output folder itself, or the folder of an earlier output the run was pointed into.
    SweepIfDead(parent->get());
    const std::string self = absolute.filename().string();
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == self ||
            (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
            continue;
        }
        // Those this process claimed are passed over: a run of many files would otherwise look
        // into each output before it again for every file (N² lookups).
        if (ClaimRegistry::IsOurs(absolute.parent_path() / name)) {
            continue;
        }
        Fd sub(::openat(parent->get(), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (sub && ::fstat(sub.get(), &st) == 0 && st.st_uid == ::geteuid()) {
            SweepIfDead(sub.get());
        }
    }
    ::closedir(stream);
}

OutputClaim::~OutputClaim() {
    {
        std::lock_guard lock(ClaimRegistry::Mutex());
        std::erase(ClaimRegistry::Claims(), this);
    }
    if (marker_ >= 0) {
        // Only the very file this claim made: a sweep may have taken an orphaned name meanwhile.
        if (auto dir = OpenDirectoryBeneath(dir_)) {
            struct stat held {
            }, named{};
            if (::fstat(marker_, &held) == 0 && ::fstatat(dir->get(), kRunMarker, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                ::unlinkat(dir->get(), kRunMarker, 0);
            }
        }
        ::close(marker_);
    }
}

size_t RemoveLeftovers(const fs::path& dir) {
    auto opened = OpenDirectoryBeneath(dir);
    return opened ? RemoveLockable(opened->get(), IsPartName) : 0;
}

size_t RemoveLeftoversBelow(const fs::path& dir) {
    auto opened = OpenDirectoryBeneath(dir);
    if (!opened) {
        return 0;
    }
    // The marker is held while the tree is swept, and goes last, only while no run holds it.
    Fd marker = TakeDeadMarker(opened->get(), kRunMarker);
    const size_t removed = SweepTree(opened->get(), 0);
    if (marker) {
        ::unlinkat(opened->get(), kRunMarker, 0);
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
            return std::unexpected(WriteError(errno));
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
            return std::unexpected(WriteError(n < 0 ? errno : EIO));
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
    return OutputFailed(beneath::CannotCreateText(path, err), err);
}

fs::path DirectoryOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

std::expected<NamedTemporary, int> NamedTemporary::Create(const fs::path& dir) {
    auto opened = OpenDirectoryBeneath(dir);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    SweepOnce(dir, opened->get());
    ClaimRegistry::Mark(dir);
    std::string name;
    const int fd = CreateLockedPart(opened->get(), name);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return NamedTemporary((dir / name).string(), std::move(*opened), std::move(name), fd);
}

NamedTemporary& NamedTemporary::operator=(NamedTemporary&& other) noexcept {
    if (this != &other) {
        (void)Close();
        path_ = std::move(other.path_);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        fd_ = std::exchange(other.fd_, -1);
        named_ = other.named_;
    }
    return *this;
}

NamedTemporary::~NamedTemporary() {
    (void)Close();
}

int NamedTemporary::Name(const std::string& to) {
    auto place = PlaceOf(to);
    if (!place) {
        return place.error();
    }
    const int err = RenameAtNoReplace(dir_.get(), name_.c_str(), place->dir.get(), place->name.c_str());
    named_ = err == 0;
    return err;
}

int NamedTemporary::Close() {
    if (fd_ < 0) {
        return 0;
    }
    // Unlinked while still locked, so the name cannot have passed to another file meanwhile.
    if (!named_) {
        ::unlinkat(dir_.get(), name_.c_str(), 0);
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
    auto opened = OpenDirectoryBeneath(dir);
    return opened && bool(TakeDeadMarker(opened->get(), name));
}

Result<void> PublishNamed(const fs::path& path, const std::function<pst::Result<void>(FdSink&)>& write) {
    const fs::path dir = DirectoryOf(path);
    auto temp = NamedTemporary::Create(dir);
    if (!temp) {
        return std::unexpected(
            OutputFailed("cannot create a file in " + dir.string() + ": " + pst::errnoText(temp.error()), temp.error()));
    }
    FdSink sink(temp->fd());
    auto written = write(sink);
    if (!written) {
        return std::unexpected(FailureOfWriting(written.error()));
    }
    if (const int err = temp->Name(path.string()); err != 0) {
        return std::unexpected(CannotCreate(path, err));
    }
    if (const int err = temp->Close(); err != 0) {
        // Some file systems report a failed write only here; the file under its name is not whole.
        ::unlink(path.c_str());
        return std::unexpected(OutputFailed("cannot write " + path.string() + ": " + pst::errnoText(err), err));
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
        return std::unexpected(FailureOfWriting(written.error()));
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
    auto opened = OpenDirectoryBeneath(dir);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // The same permissions as a file from mkstemp, which the named path gives.
    const int fd = ::openat(opened->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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
    auto place = PlaceOf(path);
    if (!place) {
        return place.error();
    }
    const int dir = place->dir.get();
    const char* name = place->name.c_str();
    // The descriptor itself (an empty path) links only for a process that may look up any file;
    // its entry under /proc links without privilege, at the cost of two more path walks for every
    // file (a sixth of the time naming a file takes). Which of the two this process may use is
    // learnt from the first file that either names. linkat never replaces an existing name.
    enum : int { kUnknown, kDescriptor, kProc };
    static std::atomic<int> way{kUnknown};
    const int known = way.load(std::memory_order_relaxed);
    if (known != kProc) {
        if (::linkat(fd_, "", dir, name, AT_EMPTY_PATH) == 0) {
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
    if (::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) {
        if (known == kUnknown) {
            way.store(kProc, std::memory_order_relaxed);
        }
        return 0;
    }
    return errno;
}

} // namespace mailstore
