/*
 * Writes bytes to a file through C stdio and turns a failed call into an Io error with the path
 * and the system's reason. stdio buffers, so a full disk may show only in finish, whose result
 * matters as much as that of write. A null handle means closed or moved from.
 */
#include "eml/sink.h"

#include <cerrno>
#include <cstring>

namespace eml {
namespace {
pst::Error ioError(const std::filesystem::path& path, const char* what, int err) {
    return pst::Error{pst::ErrorCode::Io,
                      std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}
} // namespace

pst::Result<FileSink> FileSink::create(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::unexpected(ioError(path, "cannot create", errno));
    return FileSink(f, path);
}

FileSink::FileSink(FileSink&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
    other.file_ = nullptr;
}

FileSink::~FileSink() {
    if (file_)
        std::fclose(file_);
}

pst::Result<void> FileSink::write(std::string_view bytes) {
    if (!file_)
        return std::unexpected(pst::Error{pst::ErrorCode::Io, "write after close: " + path_.string()});
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        return std::unexpected(ioError(path_, "cannot write", errno));
    }
    return {};
}

pst::Result<void> FileSink::finish() {
    if (!file_)
        return {};
    const bool flushed = std::fflush(file_) == 0;
    // Saved before fclose, which may overwrite errno.
    const int err = errno;
    const bool closed = std::fclose(file_) == 0;
    // Cleared even when fclose fails, since the handle is gone then too and the destructor must
    // not close it again.
    file_ = nullptr;
    if (!flushed || !closed)
        return std::unexpected(ioError(path_, "cannot write", flushed ? errno : err));
    return {};
}

} // namespace eml
