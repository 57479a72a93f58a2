#include "pst/io.h"

#include "pst/errno_text.h"
#include "pst/layout.h"
#include "pst/mixed_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <tsl/robin_map.h>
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
// entering the kernel. Small reads are served from a cache of the file's recent bytes in aligned
// chunks instead. A miss reads the chunks the read needs and no chunk held already, in one
// preadv; when the chunk before it is held, the read continues a stream and takes twice as many
// chunks as the read that brought that one, up to a limit, so a long stream costs few calls. The
// chunks stay until the least recently used go, so a read near an earlier one finds its bytes
// even when other reads came in between. Read-ahead windows that were replaced whole, 16 of them,
// read 62 MB from the sample corpus for the 35 MB of pages its reads needed (an OST of small
// compressed blocks: 10.7 MB for 2.7 MB); this reads 38 MB in half the calls. Large reads go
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
        const uint64_t last = (offset + out.size() - 1) / kChunk;
        while (!out.empty()) {
            const uint64_t chunk = offset / kChunk;
            uint32_t s = find(chunk);
            if (s == kNone) {
                auto r = fill(chunk, last, offset);
                if (!r)
                    return std::unexpected(r.error());
                s = *r;
            }
            use(s);
            const Slot& slot = slots_[s];
            const size_t at = size_t(offset - chunk * kChunk);
            if (at >= slot.length) {
                // The file shrank under us: report it as an unbuffered read would have.
                return std::unexpected(Error{ErrorCode::Io, "read failed: unexpected end of file", 0, 0,
                                             chunk * kChunk + slot.length});
            }
            const size_t n = std::min(out.size(), slot.length - at);
            std::memcpy(out.data(), slot.bytes + at, n);
            out = out.subspan(n);
            offset += n;
        }
        return {};
    }
    uint64_t size() const override { return size_; }

private:
    static constexpr size_t kChunk = 8 * 1024;
    static constexpr uint32_t kChunks = 256;      // 2 MiB of the file, at most
    static constexpr size_t kCacheBytes = kChunks * kChunk;
    static constexpr uint32_t kLongestFill = 32;  // chunks a stream reads at once, at most: 256 KiB
    static constexpr size_t kLargestBuffered = 64 * 1024 + 4096; // a 4K-page file's largest block
    static constexpr uint32_t kNone = ~uint32_t(0);

    struct Slot {
        uint8_t* bytes = nullptr; // kChunk bytes of cache_
        uint64_t chunk = 0;
        uint32_t length = 0; // what the file gave: less than kChunk only at its end
        uint32_t fill = 1;   // chunks of the read that brought it
        uint32_t newer = kNone, older = kNone; // the order of use, of the slots the index holds
    };

    uint32_t find(uint64_t chunk) const {
        // Most reads continue in the chunk the last one used.
        if (newest_ != kNone && slots_[newest_].chunk == chunk)
            return newest_;
        const auto it = index_.find(chunk);
        return it == index_.end() ? kNone : it->second;
    }
    void unlink(uint32_t s) {
        Slot& slot = slots_[s];
        (slot.newer == kNone ? newest_ : slots_[slot.newer].older) = slot.older;
        (slot.older == kNone ? oldest_ : slots_[slot.older].newer) = slot.newer;
        slot.newer = slot.older = kNone;
    }
    void linkNewest(uint32_t s) {
        Slot& slot = slots_[s];
        slot.older = newest_;
        slot.newer = kNone;
        (newest_ == kNone ? oldest_ : slots_[newest_].newer) = s;
        newest_ = s;
    }
    void use(uint32_t s) {
        if (s != newest_) {
            unlink(s);
            linkNewest(s);
        }
    }
    // A slot for new bytes: a spare one, a fresh one while there are fewer than kChunks, else the
    // least recently used, which leaves the index. Unlinked: the caller links it or spares it.
    uint32_t take() {
        if (!spare_.empty()) {
            const uint32_t s = spare_.back();
            spare_.pop_back();
            return s;
        }
        if (slots_.size() < kChunks) {
            if (!cache_) {
                // One block, aligned to its size: the system may give it one huge page, where
                // 256 chunks of their own cost 512 page faults (10 us each on the machine this
                // was measured on, 5 ms for a file, more than the reads it saved). No zero
                // fill: every byte used is read first.
                cache_.reset(static_cast<uint8_t*>(std::aligned_alloc(kCacheBytes, kCacheBytes)));
                if (!cache_)
                    throw std::bad_alloc();
                slots_.reserve(kChunks);
            }
            slots_.emplace_back();
            slots_.back().bytes = cache_.get() + (slots_.size() - 1) * kChunk;
            return uint32_t(slots_.size() - 1);
        }
        const uint32_t s = oldest_;
        unlink(s);
        index_.erase(slots_[s].chunk);
        return s;
    }

    // Reads chunk `first` and, of those after it up to `last` (the read's own) or as far as a
    // continued stream reaches, the ones no slot holds, stopping at the first one held and at the
    // end of the file. Gives the slot of `first`.
    Result<uint32_t> fill(uint64_t first, uint64_t last, uint64_t offset) {
        uint32_t fill = 1;
        if (first > 0) {
            if (const uint32_t before = find(first - 1); before != kNone)
                fill = std::min(slots_[before].fill * 2, kLongestFill);
        }
        const uint64_t want = std::max<uint64_t>(last - first + 1, fill);
        const uint64_t chunks = (size_ + kChunk - 1) / kChunk;
        uint32_t ids[kLongestFill];
        struct iovec iov[kLongestFill];
        uint32_t k = 0;
        while (k < want && first + k < chunks && (k == 0 || find(first + k) == kNone)) {
            ids[k] = take();
            iov[k] = {slots_[ids[k]].bytes, kChunk};
            ++k;
        }
        const uint64_t start = first * kChunk;
        iov[k - 1].iov_len = size_t(std::min<uint64_t>(start + k * kChunk, size_) - start - (k - 1) * kChunk);
        size_t done = 0;
        uint32_t at = 0; // the first iovec not yet filled
        while (at < k) {
            ssize_t got = ::preadv(fd_, iov + at, int(k - at), off_t(start + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int err = errno;
                spare_.insert(spare_.end(), ids, ids + k);
                return std::unexpected(Error{ErrorCode::Io, std::string("read failed: ") + errnoText(err), 0,
                                             0, std::max(offset, start + done)});
            }
            if (got == 0)
                break;
            done += size_t(got);
            for (size_t left = size_t(got); left > 0 && at < k;) {
                if (left >= iov[at].iov_len) {
                    left -= iov[at].iov_len;
                    iov[at].iov_len = 0;
                    ++at;
                } else {
                    iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
                    iov[at].iov_len -= left;
                    left = 0;
                }
            }
        }
        // Linked last to first, so that `first` is the newest; the slots of chunks the file no
        // longer holds are spared.
        for (uint32_t i = k; i-- > 0;) {
            Slot& slot = slots_[ids[i]];
            const size_t from = size_t(i) * kChunk;
            if (done <= from) {
                spare_.push_back(ids[i]);
                continue;
            }
            slot.chunk = first + i;
            slot.length = uint32_t(std::min(done - from, kChunk));
            slot.fill = std::max(fill, k);
            index_[slot.chunk] = ids[i];
            linkNewest(ids[i]);
        }
        if (done == 0)
            return std::unexpected(Error{ErrorCode::Io, "read failed: unexpected end of file", 0, 0, offset});
        return ids[0];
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
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> cache_; // made at the first small read
    std::vector<Slot> slots_;
    std::vector<uint32_t> spare_; // slots that hold nothing (a read came up short)
    tsl::robin_map<uint64_t, uint32_t, MixedKey> index_; // chunk -> slot
    uint32_t newest_ = kNone, oldest_ = kNone;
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
