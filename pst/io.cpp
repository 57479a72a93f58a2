#include "pst/io.h"

#include "pst/layout.h"

#include <cerrno>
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

class FileSource final : public Source {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<void> readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (!layout::fits(offset, out.size(), size_))
            return std::unexpected(pastEnd(offset, out.size(), size_));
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
    uint64_t size() const override { return size_; }

private:
    int fd_;
    uint64_t size_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
    Result<void> readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (!layout::fits(offset, out.size(), bytes_.size()))
            return std::unexpected(pastEnd(offset, out.size(), bytes_.size()));
        if (!out.empty())
            std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return {};
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace

Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path) {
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
    return std::make_shared<FileSource>(fd, uint64_t(st.st_size));
}

std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes) {
    return std::make_shared<MemorySource>(bytes);
}

} // namespace pst::io
