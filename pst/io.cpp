#include "pst/io.h"

#include "pst/layout.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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
                Error{ErrorCode::Io, std::string("cannot share the file: ") + std::strerror(errno)});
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
        Window* w = nullptr;
        for (auto& cand : windows_) {
            if (offset >= cand.start && offset - cand.start + out.size() <= cand.length) {
                w = &cand;
                break;
            }
        }
        if (!w) {
            auto r = fill(offset, out.size());
            if (!r)
                return std::unexpected(r.error());
            w = *r;
            if (offset - w->start + out.size() > w->length) {
                // The file shrank under us: report it as an unbuffered read would have.
                return std::unexpected(Error{ErrorCode::Io, "read failed: unexpected end of file", 0, 0,
                                             std::max(offset, w->start + w->length)});
            }
        }
        w->lastUse = ++clock_;
        std::memcpy(out.data(), w->bytes.get() + (offset - w->start), out.size());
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
        std::unique_ptr<uint8_t[]> bytes; // kLargestWindow bytes once used
        uint64_t start = 0;
        size_t length = 0; // 0: empty
        uint64_t lastUse = 0;
    };

    // Loads a window that holds [offset, offset + n), n <= kLargestBuffered, as far as the file
    // goes: the one the read continues, grown, or else the least recently used one, small.
    Result<Window*> fill(uint64_t offset, size_t n) {
        Window* w = nullptr;
        size_t want = kFirstWindow;
        for (auto& cand : windows_) {
            // No window holds the whole read: one it starts in, or just after, is being streamed.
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
        if (!w->bytes)
            w->bytes.reset(new uint8_t[kLargestWindow]); // no zero fill: every byte used is read first
        w->length = 0;
        const uint64_t start = offset & ~uint64_t(kPage - 1);
        const uint64_t need = offset + n - start; // at most kLargestBuffered + kPage - 1
        want = std::max<size_t>(want, size_t(need + kPage - 1) & ~(kPage - 1));
        want = size_t(std::min<uint64_t>(want, size_ - start));
        size_t done = 0;
        while (done < want) {
            ssize_t got = ::pread(fd_, w->bytes.get() + done, want - done, off_t(start + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                return std::unexpected(Error{ErrorCode::Io,
                                             std::string("read failed: ") + std::strerror(errno), 0, 0,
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
                std::string why = n < 0 ? std::strerror(errno) : "unexpected end of file";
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

// What the SIGBUS handler needs to tell a fault of this thread's copy from any other: the bytes
// being copied, and where to return to.
struct CopyGuard {
    sigjmp_buf back;
    const uint8_t* from;
    size_t n;
};
// Set only around the copy. An atomic, with signal fences around the copy, so the compiler can
// neither drop the store (nothing but the handler reads it) nor move the copy out from between.
thread_local std::atomic<CopyGuard*> tCopying{nullptr};
struct sigaction gPrevious {};

void onSigbus(int sig, siginfo_t* info, void* context) {
    CopyGuard* g = tCopying.load(std::memory_order_relaxed);
    const auto* at = static_cast<const uint8_t*>(info->si_addr);
    // si_code > 0: raised by the kernel for a fault, not sent by kill() or raise().
    if (g && info->si_code > 0 && at >= g->from && size_t(at - g->from) < g->n) {
        tCopying.store(nullptr, std::memory_order_relaxed);
        // SA_NODEFER left SIGBUS unblocked, so jumping without restoring a signal mask is safe
        // and sigsetjmp need not save one (which would cost a system call per read).
        siglongjmp(g->back, 1);
    }
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction)
            gPrevious.sa_sigaction(sig, info, context);
        return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(sig);
        return;
    }
    if (gPrevious.sa_handler == SIG_IGN && info->si_code <= 0)
        return; // a sent signal that the process ignored before
    // The default action: a fault happens again on return and now ends the process; a sent
    // signal is raised again (not blocked, thanks to SA_NODEFER).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (info->si_code <= 0)
        ::raise(sig);
}

bool installSigbusHandler() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_sigaction = onSigbus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &gPrevious) == 0;
    }();
    return installed;
}

struct Mapping {
    const uint8_t* base;
    size_t length;
    Mapping(const uint8_t* b, size_t n) : base(b), length(n) {}
    ~Mapping() { ::munmap(const_cast<uint8_t*>(base), length); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
};

// Sources made by another() share the mapping; none of them keeps any state of its own, and
// the descriptor was closed once the mapping was made (the mapping keeps the file open).
class MappedSource final : public Source {
public:
    explicit MappedSource(std::shared_ptr<const Mapping> m) : map_(std::move(m)) {}
    Result<void> readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (!layout::fits(offset, out.size(), map_->length))
            return std::unexpected(pastEnd(offset, out.size(), map_->length));
        if (out.empty())
            return {};
        CopyGuard guard;
        guard.from = map_->base + offset;
        guard.n = out.size();
        if (sigsetjmp(guard.back, 0) != 0) {
            return std::unexpected(
                Error{ErrorCode::Io, "read failed: the file was cut short while it was read", 0, 0, offset});
        }
        tCopying.store(&guard, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(out.data(), guard.from, out.size());
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tCopying.store(nullptr, std::memory_order_relaxed);
        return {};
    }
    uint64_t size() const override { return map_->length; }
    Result<std::shared_ptr<Source>> another() const override { return std::make_shared<MappedSource>(map_); }

private:
    std::shared_ptr<const Mapping> map_;
};

// Files past this size are read, not mapped: on a 64-bit system no store comes near it, while a
// 32-bit address space could not hold a large mapping next to the rest of the program.
constexpr uint64_t kLargestMapping = sizeof(void*) >= 8 ? uint64_t(1) << 44 : uint64_t(256) << 20;

// Null when the file cannot be mapped, for the caller to read it instead.
std::shared_ptr<Source> mapFile(int fd, uint64_t size) {
    if (size == 0 || size > kLargestMapping || !installSigbusHandler())
        return nullptr;
    void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // No madvise(): on this reader's access pattern neither MADV_SEQUENTIAL, MADV_WILLNEED,
    // MADV_RANDOM nor populating the whole mapping changed the time; fault-around already maps
    // 16 pages per fault.
    return std::make_shared<MappedSource>(
        std::make_shared<const Mapping>(static_cast<const uint8_t*>(p), size_t(size)));
}

} // namespace

Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path, FileAccess access) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(
            Error{ErrorCode::Io, "cannot open " + path.string() + ": " + std::strerror(errno)});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error{ErrorCode::Io, "not a regular file: " + path.string()});
    }
    if (access == FileAccess::Map) {
        if (auto mapped = mapFile(fd, uint64_t(st.st_size))) {
            ::close(fd);
            return mapped;
        }
    }
    return std::make_shared<FileSource>(fd, uint64_t(st.st_size));
}

std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes) {
    return std::make_shared<MemorySource>(
        std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()));
}

} // namespace pst::io
