#pragma once
// Where a written message goes. The writer streams into a sink and stops at the first error the
// sink reports, so a full disk or a closed pipe reaches the caller instead of a short file. The
// product's files go through mailstore::FdSink, which never replaces a file.
#include "pst/error.h"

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

} // namespace eml
