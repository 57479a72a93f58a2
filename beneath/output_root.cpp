/*
 * Performs file operations inside registered output folders by working from open directory
 * descriptors, so that a link placed in such a folder cannot lead a write elsewhere. An
 * OutputRootScope opens its folder once, accepting trusted links on the way, and enters it in a
 * process-wide list guarded by a mutex. Each later operation finds the innermost entry for its
 * path, opens the parent directory below it without following links, and acts on the last name
 * relative to that descriptor. Failures travel as errno values. The scope must exist before the
 * operations it is to confine; with no scope held, paths are opened in the ordinary way.
 */
#include "beneath/output_root.h"

#include "pst/errno_text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace beneath {

namespace fs = std::filesystem;

// The descriptor held so far is closed first, and the source is left at -1 so that its destructor
// closes nothing. Without the self-check, a self-move would close the descriptor and then keep its
// number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// O_PATH gives a descriptor that serves as a base for the *at calls without needing read
// permission on the directory, but it cannot be used to list entries.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// A link that this user or root made says where the user's data is (a home folder moved to another
// disk); one that someone else made in a folder they may write is theirs to point anywhere.
bool TrustedLink(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Opens an absolute path level by level from "/", deciding about each link itself. Take
// /home/u/out where u links to /data/u: the open of "u" fails, the link is read, and the walk
// restarts on /data/u/out with links raised by one. A relative target is joined to `where`, the
// link-free path reached so far.
std::expected<Fd, int> Walk(fs::path path, bool create, int links) {
    Fd at(::open("/", kDirFlags));
    if (!at) {
        return std::unexpected(errno);
    }
    fs::path where = "/";
    const fs::path relative = path.relative_path();
    const std::vector<fs::path> levels(relative.begin(), relative.end());
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string level = levels[i].string();
        if (level.empty() || level == ".") {
            continue;
        }
        if (level == "..") {
            // `where` holds no link, so its parent is the parent on disk.
            where = where.parent_path();
            at = Fd(::open(where.c_str(), kDirFlags | O_NOFOLLOW));
            if (!at) {
                return std::unexpected(errno);
            }
            continue;
        }
        int fd = ::openat(at.get(), level.c_str(), kDirFlags | O_NOFOLLOW);
        // EEXIST is accepted because another process may create the level between the open and the
        // mkdir; the second open then checks that it really is a directory.
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at.get(), level.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(errno);
            }
            fd = ::openat(at.get(), level.c_str(), kDirFlags | O_NOFOLLOW);
        }
        if (fd >= 0) {
            at = Fd(fd);
            where /= level;
            continue;
        }
        // Saved because fstatat may overwrite errno. Anything other than a link, such as a plain
        // file in the way, is reported with this first error.
        const int err = errno;
        struct stat st {};
        if (::fstatat(at.get(), level.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            return std::unexpected(err);
        }
        if (!TrustedLink(st) || ++links > kMaxLinks) {
            return std::unexpected(ELOOP);
        }
        // The spare byte reveals truncation: for a recorded size of 7 the buffer holds 8, so a
        // result of 8 means the link changed after the fstatat, and EAGAIN is returned.
        std::string target(size_t(st.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(at.get(), level.c_str(), target.data(), target.size());
        if (n < 0 || size_t(n) >= target.size()) {
            return std::unexpected(n < 0 ? errno : EAGAIN);
        }
        target.resize(size_t(n));
        fs::path rest = fs::path(target).is_absolute() ? fs::path(target) : where / target;
        for (size_t k = i + 1; k < levels.size(); ++k) {
            rest /= levels[k];
        }
        // The count is carried into the restart, so the limit covers the whole lookup and a cycle
        // of links ends in ELOOP.
        return Walk(rest.lexically_normal(), create, links);
    }
    return at;
}

// One registered output folder. Its descriptor keeps naming the same directory even if that is
// renamed; `error` is nonzero when the folder could not be opened. Shared ownership lets an
// operation finish after the scope has left the list.
struct Root {
    std::string key; // absolute, normal, no separator at the end unless it is "/"
    Fd fd;
    int error = 0;
};

std::mutex& RootsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hold RootsMutex() whenever this list is read or changed.
std::vector<std::shared_ptr<Root>>& Roots() {
    static std::vector<std::shared_ptr<Root>> roots;
    return roots;
}

// The key is purely textual: "/out/./a/" becomes "/out/a", but links are not resolved. A path
// therefore matches a folder only when both are spelled through the same directories.
std::string KeyOf(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    std::string key = absolute.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

// The innermost output folder that holds `path`, and the path below it ("" for the folder itself).
// While a run holds an output folder, a path outside every such folder gets a root that refuses
// it; with none held (a test's scratch folder), none is found.
std::pair<std::shared_ptr<Root>, std::string> RootOf(const fs::path& path) {
    std::lock_guard lock(RootsMutex());
    if (Roots().empty()) {
        return {};
    }
    const std::string key = KeyOf(path);
    std::shared_ptr<Root> best;
    for (const auto& root : Roots()) {
        const std::string& top = root->key;
        // The separator test keeps "/outside" from matching "/out". "/" needs its own case because
        // it already ends in the separator.
        const bool under = key == top || (key.starts_with(top) && (top == "/" || key[top.size()] == '/'));
        if (under && (!best || top.size() > best->key.size())) {
            best = root;
        }
    }
    if (!best) {
        static const auto outside = std::make_shared<Root>(Root{"", Fd(), EXDEV});
        return {outside, {}};
    }
    // For "/out/a/b" under "/out" this leaves "/a/b", and the loop makes it "a/b"; a leading slash
    // would make openat ignore the root descriptor.
    std::string rest = key.substr(std::min(key.size(), best->key.size()));
    while (!rest.empty() && rest.front() == '/') {
        rest.erase(rest.begin());
    }
    return {best, rest};
}

// Lower kernels lack openat2: the same walk a level at a time.
std::expected<Fd, int> OpenLevelsNoFollow(int top, const std::string& rest) {
    // Reopening "." yields a separate descriptor that the caller can own and close while the
    // root's stays open. An empty `rest` returns just this one.
    Fd at(::openat(top, ".", kDirFlags));
    if (!at) {
        return std::unexpected(errno);
    }
    for (const fs::path& part : fs::path(rest)) {
        const std::string level = part.string();
        if (level.empty() || level == ".") {
            continue;
        }
        if (level == "..") {
            return std::unexpected(EXDEV);
        }
        at = Fd(::openat(at.get(), level.c_str(), kDirFlags | O_NOFOLLOW));
        if (!at) {
            return std::unexpected(errno);
        }
    }
    return at;
}

std::expected<Fd, int> OpenBeneath(const Root& root, const std::string& rest) {
    if (root.error != 0) {
        return std::unexpected(root.error);
    }
    // The kernel rejects an empty path with ENOENT, so the folder itself is opened through ".".
    if (rest.empty()) {
        return OpenLevelsNoFollow(root.fd.get(), rest);
    }
    open_how how{};
    how.flags = kDirFlags;
    // Refuses a link at any level, the last included, and any step that would leave the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root.fd.get(), rest.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return Fd(int(fd));
        }
        if (errno == ENOSYS) {
            return OpenLevelsNoFollow(root.fd.get(), rest);
        }
        // The kernel could not rule out a race with a rename; another look settles it.
        if (errno != EAGAIN) {
            break;
        }
    }
    return std::unexpected(errno);
}

// `path` without separators at its end: a directory named "dir/" is placed as "dir".
fs::path WithoutTrailingSeparator(fs::path path) {
    // "/a/dir/" has an empty filename, so its parent is "/a/dir". The second condition stops at
    // "/", which is its own parent and would loop forever.
    while (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

std::expected<Fd, int> OpenUserDirectory(const fs::path& path, bool create) {
    if (path.empty()) {
        return std::unexpected(ENOENT);
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return std::unexpected(ec.value());
    }
    return Walk(absolute.lexically_normal(), create, 0);
}

// A folder that fails to open is registered all the same, so operations below it return that error
// instead of falling through to an outer folder or to unconfined access.
OutputRootScope::OutputRootScope(const fs::path& dir, bool create) : key_(KeyOf(dir)) {
    auto root = std::make_shared<Root>();
    root->key = key_.string();
    if (auto opened = OpenUserDirectory(dir, create)) {
        root->fd = std::move(*opened);
    } else {
        root->error = opened.error();
    }
    error_ = root->error;
    std::lock_guard lock(RootsMutex());
    Roots().push_back(std::move(root));
}

OutputRootScope::~OutputRootScope() {
    std::lock_guard lock(RootsMutex());
    auto& roots = Roots();
    // The latest of this key: scopes of one folder end in the reverse order of their start.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
        if ((*it)->key == key_.string()) {
            // A reverse iterator's base() points one element past the one it denotes, hence the
            // step forward before converting for erase.
            roots.erase(std::next(it).base());
            break;
        }
    }
}

bool UnderOutputRoot(const fs::path& path) {
    const auto root = RootOf(path).first;
    return root != nullptr && root->error != EXDEV;
}

// Without a held scope this is a plain open that follows links.
std::expected<Fd, int> OpenDirectoryBeneath(const fs::path& dir) {
    auto [root, rest] = RootOf(dir);
    if (!root) {
        Fd fd(::open(dir.empty() ? "." : dir.c_str(), kDirFlags));
        if (!fd) {
            return std::unexpected(errno);
        }
        return fd;
    }
    return OpenBeneath(*root, rest);
}

// Splits "/out/a/f.txt" into an open descriptor for "/out/a" and the name "f.txt", which need not
// exist. The parent must lie in an output folder too, so with only "/out" held, asking for "/out"
// itself yields EXDEV.
std::expected<Place, int> PlaceOf(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(EINVAL);
    }
    auto dir = OpenDirectoryBeneath(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return Place{std::move(*dir), name.string()};
}

// Creates one level; an existing entry gives EEXIST, unlike in MakeDirectories.
int MakeDirectory(const fs::path& path) {
    auto place = PlaceOf(WithoutTrailingSeparator(path));
    if (!place) {
        return place.error();
    }
    return ::mkdirat(place->dir.get(), place->name.c_str(), 0777) == 0 ? 0 : errno;
}

int MakeDirectories(const fs::path& path) {
    auto [root, rest] = RootOf(path);
    if (!root) {
        std::error_code ec;
        fs::create_directories(path, ec);
        return ec ? ec.value() : 0;
    }
    if (root->error != 0) {
        return root->error;
    }
    Fd at(::openat(root->fd.get(), ".", kDirFlags));
    for (const fs::path& part : fs::path(rest)) {
        const std::string level = part.string();
        if (!at) {
            return errno;
        }
        if (level.empty() || level == ".") {
            continue;
        }
        if (level == "..") {
            return EXDEV;
        }
        // EEXIST may also mean a file or a link; the open that follows rejects both, and the next
        // pass or the final return reports it.
        if (::mkdirat(at.get(), level.c_str(), 0777) != 0 && errno != EEXIST) {
            return errno;
        }
        at = Fd(::openat(at.get(), level.c_str(), kDirFlags | O_NOFOLLOW));
    }
    return at ? 0 : errno;
}

int RemoveFile(const fs::path& path) {
    auto place = PlaceOf(path);
    if (!place) {
        return place.error();
    }
    return ::unlinkat(place->dir.get(), place->name.c_str(), 0) == 0 ? 0 : errno;
}

// Returns how many files were removed; a directory that cannot be opened or listed counts as 0,
// and entries that fail are skipped.
size_t RemoveFilesIn(const fs::path& dir, const std::function<bool(std::string_view)>& remove) {
    auto opened = OpenDirectoryBeneath(dir);
    if (!opened) {
        return 0;
    }
    // The O_PATH descriptor cannot be read, so a readable one is opened from it. Once fdopendir
    // succeeds the stream owns that descriptor and closedir closes it.
    const int listing = ::openat(opened->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (stream == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = ::readdir(stream)) {
        struct stat st {};
        // The callback sees every name, "." and ".." included; the type check then spares
        // directories and links.
        if (remove(entry->d_name) && ::fstatat(opened->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && ::unlinkat(opened->get(), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(stream);
    return removed;
}

// The directory must be empty, or the kernel's error is returned.
int RemoveDirectory(const fs::path& path) {
    auto place = PlaceOf(WithoutTrailingSeparator(path));
    if (!place) {
        return place.error();
    }
    return ::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// O_NOFOLLOW is added to the caller's flags so that a link as the last name is not followed
// either; `mode` matters only when the flags create a file.
std::expected<Fd, int> OpenFile(const fs::path& path, int flags, mode_t mode) {
    auto place = PlaceOf(path);
    if (!place) {
        return std::unexpected(place.error());
    }
    Fd fd(::openat(place->dir.get(), place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return std::unexpected(errno);
    }
    return fd;
}

// If the last name is a link, the link's own times change, not its target's.
int SetTimes(const fs::path& path, const struct timespec times[2]) {
    auto place = PlaceOf(path);
    if (!place) {
        return place.error();
    }
    return ::utimensat(place->dir.get(), place->name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string CannotCreateText(const fs::path& path, int err) {
    if (err == ELOOP || err == EXDEV) {
        return "cannot create " + path.string() +
               ": a folder on its way is a link, and links are not followed in the output folder";
    }
    return "cannot create " + path.string() + ": " + pst::errnoText(err);
}

// Describes a link itself rather than its target; `st` is meaningful only when 0 is returned.
int StatNoFollow(const fs::path& path, struct stat& st) {
    auto place = PlaceOf(WithoutTrailingSeparator(path));
    if (!place) {
        return place.error();
    }
    return ::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

} // namespace beneath
