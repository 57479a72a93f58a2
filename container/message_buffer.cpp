#include "container/message_buffer.h"

#include "container/message_file.h"
#include "pst/errno_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace container {

namespace {

constexpr size_t kPiece = 64u << 10;

pst::Error SpillError(const std::string& what, int err) {
    pst::Error e{pst::ErrorCode::Io, what + ": " + pst::errnoText(err)};
    e.side = pst::Side::Output;
    e.osError = err;
    return e;
}

// An unnamed file in `dir`: O_TMPFILE, else a file made under a fresh name and unlinked at once
// (a crash in between leaves a hidden ".tarnwick-spill-*" file, which is all such a file system allows).
std::expected<beneath::Fd, int> AnonymousFile(const std::filesystem::path& dir) {
    auto opened = beneath::OpenDirectoryBeneath(dir);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    beneath::Fd fd(::openat(opened->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) {
        return fd;
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name =
            ".tarnwick-spill-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = beneath::Fd(
            ::openat(opened->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::unlinkat(opened->get(), name.c_str(), 0);
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return std::unexpected(errno);
}

pst::Result<void> WriteAllAt(int fd, std::string_view bytes, uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(SpillError("write", n < 0 ? errno : EIO));
        }
        bytes.remove_prefix(size_t(n));
        at += uint64_t(n);
    }
    return {};
}

} // namespace

void MessageBuffer::Reset(bool digest) {
    used_ = 0;
    for (std::string& piece : pieces_) {
        piece.clear();
    }
    spill_ = beneath::Fd();
    size_ = 0;
    facts_.Reset(digest);
}

pst::Result<void> MessageBuffer::write(std::string_view bytes) {
    facts_.Take(bytes);
    if (!spill_ && size_ + bytes.size() > memoryBound_) {
        if (auto spilled = Spill(); !spilled) {
            return spilled;
        }
    }
    if (spill_) {
        auto written = WriteAllAt(spill_.get(), bytes, size_);
        if (written) {
            size_ += bytes.size();
        }
        return written;
    }
    size_ += bytes.size();
    while (!bytes.empty()) {
        if (used_ == pieces_.size()) {
            pieces_.emplace_back().reserve(kPiece);
        }
        std::string& piece = pieces_[used_];
        const size_t take = std::min(bytes.size(), kPiece - piece.size());
        piece.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (piece.size() == kPiece) {
            ++used_;
        }
    }
    return {};
}

// What memory holds goes to the file first; everything after it is appended there.
pst::Result<void> MessageBuffer::Spill() {
    auto file = AnonymousFile(spillDir_);
    if (!file) {
        return std::unexpected(SpillError("cannot make a file in " + spillDir_.string(), file.error()));
    }
    uint64_t at = 0;
    for (size_t i = 0; i < pieces_.size() && at < size_; ++i) {
        if (auto written = WriteAllAt(file->get(), pieces_[i], at); !written) {
            return written;
        }
        at += pieces_[i].size();
        pieces_[i].clear();
    }
    used_ = 0;
    spill_ = std::move(*file);
    return {};
}

MessageFacts MessageBuffer::Facts() {
    return facts_.Facts();
}

pst::Result<void> MessageBuffer::ForEach(const std::function<bool(std::string_view)>& each) const {
    if (!spill_) {
        for (const std::string& piece : pieces_) {
            if (piece.empty()) {
                break;
            }
            if (!each(piece)) {
                break;
            }
        }
        return {};
    }
    thread_local std::string chunk(256u << 10, '\0');
    for (uint64_t at = 0; at < size_;) {
        const ssize_t n =
            ::pread(spill_.get(), chunk.data(), std::min<uint64_t>(chunk.size(), size_ - at), off_t(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(SpillError("read", n < 0 ? errno : EIO));
        }
        if (!each(std::string_view(chunk.data(), size_t(n)))) {
            break;
        }
        at += uint64_t(n);
    }
    return {};
}

pst::Result<void> MessageTap::write(std::string_view bytes) {
    facts_.Take(bytes);
    if (!mboxrd_) {
        return next_->write(bytes);
    }
    encoder_.Feed(bytes, held_);
    if (held_.size() < kPiece) {
        return {};
    }
    auto written = next_->write(held_);
    held_.clear();
    return written;
}

pst::Result<void> MessageTap::Finish() {
    if (!mboxrd_) {
        return {};
    }
    encoder_.Finish(held_);
    auto written = next_->write(held_);
    held_.clear();
    return written;
}

mailstore::Answer<bool> ComposeInto(mailstore::Item& item, MessageBuffer& buffer, bool digest) {
    mailstore::Answer<bool> answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        buffer.Reset(digest);
        auto written = item.WriteMessage(buffer);
        if (written) {
            answer.value = true;
            answer.failed = false;
            return answer;
        }
        answer.failed = true;
        answer.why = written.error().message;
        answer.failure = written.error();
        if (mailstore::WillRepeat(answer.failure)) {
            break;
        }
    }
    return answer;
}

} // namespace container
