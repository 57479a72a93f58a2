#include "pst/io.h"

#include "pst/errno_text.h"
#include "pst/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pst::io {
namespace {

Error pastEnd(uint64_t offset, size_t n, uint64_t size) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "read of 0x%zx bytes past the end of the file (size 0x%llx)", n,
                  static_cast<unsigned long long>(size));
    return Error{ErrorCode::Corrupt, buf, 0, 0, offset};
}

// Blocks and pages are a few kilobytes each, so one pread apiece spent most of the reader's time
// entering the kernel. Small reads are served from read-ahead windows instead: a window that a
// read runs past is refilled from there, twice as large each time up to a limit, so a long
// stream costs few calls; a read elsewhere gets a small window of its own, so scattered B-tree
// pages neither cost a large copy nor evict the window a stream is using. Large reads go
// straight to the file.
class FileSource final : public Source {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    Result<std::shared_ptr<Source>> another() const override {
        // Not dup(): that would leave the copy open across an exec.
        int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(
                Error{ErrorCode::Io, std::string("cannot share the file: ") + errnoText(errno)});
        return std::make_shared<FileSource>(fd, size_);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<void> readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (!layout::fits(offset, out.size(), size_))
            return std::unexpected(pastEnd(offset, out.size(), size_));
        if (out.empty())
            return {};
        if (out.size() > kLargestBuffered)
            return readFile(offset, out);
        // A read takes its bytes from the window that holds its start and then from the next, so
        // a read across a window's end, or one just before a window, reads from the file only the
        // bytes no window holds: refilling from the read's own start read a page or more twice
        // for every block that crossed a window's end (1.5x the file, all told).
        while (!out.empty()) {
            Window* w = holding(offset);
            if (!w) {
                auto r = fill(offset, out.size());
                if (!r)
                    return std::unexpected(r.error());
                w = *r;
                if (offset - w->start >= w->length) {
                    // The file shrank under us: report it as an unbuffered read would have.
                    return std::unexpected(Error{ErrorCode::Io, "read failed: unexpected end of file", 0, 0,
                                                 std::max(offset, w->start + w->length)});
                }
            }
            w->lastUse = ++clock_;
            const size_t n = size_t(std::min<uint64_t>(out.size(), w->start + w->length - offset));
            std::memcpy(out.data(), w->bytes.get() + (offset - w->start), n);
            out = out.subspan(n);
            offset += n;
        }
        return {};
    }
    uint64_t size() const override { return size_; }

private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kLargestBuffered = 64 * 1024 + kPage; // a 4K-page file's largest block
    static constexpr size_t kFirstWindow = 8 * 1024;
    static constexpr size_t kLargestWindow = 256 * 1024;
    static constexpr size_t kWindows = 16;
    // How far past a window's end a read still counts as continuing it (blocks of one stream
    // may have small gaps between them).
    static constexpr size_t kContinues = 16 * 1024;

    struct Window {
        // As large as the largest fill so far: most windows only ever hold a few B-tree pages,
        // and giving each the largest size at once touched megabytes no read used.
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        uint64_t start = 0;
        size_t length = 0; // 0: empty
        uint64_t lastUse = 0;
    };

    Window* holding(uint64_t offset) {
        for (auto& cand : windows_) {
            if (offset >= cand.start && offset - cand.start < cand.length)
                return &cand;
        }
        return nullptr;
    }

    // Loads a window that starts at the page of `offset`, which no window holds, and holds the n
    // bytes from there unless the file or the next window ends it first: the one the read
    // continues, grown, or else the least recently used one, small.
    Result<Window*> fill(uint64_t offset, size_t n) {
        Window* w = nullptr;
        size_t want = kFirstWindow;
        for (auto& cand : windows_) {
            // A read that starts at, or just after, a window's end continues a stream.
            if (cand.length > 0 && offset >= cand.start && offset - cand.start < cand.length + kContinues) {
                w = &cand;
                want = std::min(cand.length * 2, kLargestWindow);
                break;
            }
        }
        if (!w) {
            w = &windows_[0];
            for (auto& cand : windows_) {
                if (cand.lastUse < w->lastUse)
                    w = &cand;
            }
        }
        w->length = 0;
        const uint64_t start = offset & ~uint64_t(kPage - 1);
        const uint64_t need = offset + n - start; // at most kLargestBuffered + kPage - 1
        want = std::max<size_t>(want, size_t(need + kPage - 1) & ~(kPage - 1));
        uint64_t end = std::min<uint64_t>(start + want, size_);
        for (const auto& cand : windows_) {
            // Windows start on pages, so one that starts after `start` starts after `offset` too.
            if (cand.length > 0 && cand.start > start)
                end = std::min(end, cand.start);
        }
        const size_t length = size_t(end - start);
        if (w->capacity < length) {
            w->bytes.reset(new uint8_t[length]); // no zero fill: every byte used is read first
            w->capacity = length;
        }
        size_t done = 0;
        while (done < length) {
            ssize_t got = ::pread(fd_, w->bytes.get() + done, length - done, off_t(start + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                return std::unexpected(Error{ErrorCode::Io,
                                             std::string("read failed: ") + errnoText(errno), 0, 0,
                                             std::max(offset, start + done)});
            }
            if (got == 0)
                break;
            done += size_t(got);
        }
        w->start = start;
        w->length = done;
        return w;
    }

    Result<void> readFile(uint64_t offset, std::span<uint8_t> out) {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::string why = n < 0 ? errnoText(errno) : "unexpected end of file";
                return std::unexpected(Error{ErrorCode::Io, "read failed: " + why, 0, 0, offset + done});
            }
            done += size_t(n);
        }
        return {};
    }

    int fd_;
    uint64_t size_;
    Window windows_[kWindows];
    uint64_t clock_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> b) : bytes_(std::move(b)) {}
    Result<void> readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (!layout::fits(offset, out.size(), bytes_->size()))
            return std::unexpected(pastEnd(offset, out.size(), bytes_->size()));
        if (!out.empty())
            std::memcpy(out.data(), bytes_->data() + offset, out.size());
        return {};
    }
    uint64_t size() const override { return bytes_->size(); }
    Result<std::shared_ptr<Source>> another() const override {
        return std::make_shared<MemorySource>(bytes_);
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

} // namespace

Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(
            Error{ErrorCode::Io, "cannot open " + path.string() + ": " + errnoText(errno)});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error{ErrorCode::Io, "not a regular file: " + path.string()});
    }
    return std::make_shared<FileSource>(fd, uint64_t(st.st_size));
}

std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes) {
    return std::make_shared<MemorySource>(
        std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()));
}

} // namespace pst::io
