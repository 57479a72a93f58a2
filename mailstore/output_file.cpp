#include "mailstore/output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

namespace mailstore {

namespace fs = std::filesystem;

namespace {

pst::Error WriteError(const char* why) {
    return pst::Error{pst::ErrorCode::Io, std::string("write: ") + why};
}

// Puts `from` in place as `to` unless something is there already.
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

} // namespace

pst::Result<void> FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(WriteError(std::strerror(errno)));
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
            return std::unexpected(WriteError(n < 0 ? std::strerror(errno) : "no progress"));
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
    return Failure{"cannot create " + path.string() + ": " + std::strerror(err)};
}

fs::path DirectoryOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

Result<void> PublishNamed(const fs::path& path, const std::function<pst::Result<void>(FdSink&)>& write) {
    const fs::path dir = DirectoryOf(path);
    std::string temp = (dir / ".tarnwick-XXXXXX.part").string();
    const int fd = ::mkstemps(temp.data(), 5);
    if (fd < 0) {
        return std::unexpected(
            Failure{"cannot create a file in " + dir.string() + ": " + std::strerror(errno)});
    }
    FdSink sink(fd);
    auto written = write(sink);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        return std::unexpected(written
                                   ? Failure{"cannot write " + path.string() + ": " + std::strerror(errno)}
                                   : Failure{written.error().describe()});
    }
    if (const int err = RenameNoReplace(temp, path.string()); err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(CannotCreate(path, err));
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
    // The descriptor's entry under /proc links without privilege; the descriptor itself (an empty
    // path) only for a process that may look up any file, which is the way left without /proc.
    // linkat never replaces an existing name.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int err = errno;
    if (err != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return err;
    }
    return ::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

} // namespace mailstore
