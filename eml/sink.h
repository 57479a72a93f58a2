#pragma once
// Where a written message goes. The writer streams into a sink and stops at the first error the
// sink reports, so a full disk or a closed pipe reaches the caller instead of a short file.
#include "pst/error.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace eml {

class Sink {
public:
    virtual ~Sink() = default;
    virtual pst::Result<void> write(std::string_view bytes) = 0;
};

// Collects everything in memory (tests, small embedded uses).
class StringSink final : public Sink {
public:
    pst::Result<void> write(std::string_view bytes) override {
        text_.append(bytes);
        return {};
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Writes a file. finish() flushes and closes it and reports a late error (a full disk often
// shows only there); a sink destroyed without finish() closes the file and drops the error.
class FileSink final : public Sink {
public:
    static pst::Result<FileSink> create(const std::filesystem::path& path);
    FileSink(FileSink&& other) noexcept;
    FileSink& operator=(FileSink&&) = delete;
    ~FileSink() override;
    pst::Result<void> write(std::string_view bytes) override;
    pst::Result<void> finish();

private:
    FileSink(std::FILE* f, std::filesystem::path p) : file_(f), path_(std::move(p)) {}
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
};

} // namespace eml
