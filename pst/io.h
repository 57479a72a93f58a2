#pragma once
// Byte I/O under the NDB layer: positioned reads with 64-bit offsets from a file or from memory.
// Short reads are errors here, so nothing above this layer ever sees a partial page or block.
//
// Files are read with pread into a cache of their recent bytes, not through a mapping: on the
// machine this reader is measured on (bench/pst), copying out of a mapping took 1.3 to 2 times as
// long, and a file cut short under a mapping raises SIGBUS where a pread simply comes up short,
// which here fails the read with an Io error.
#include "pst/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace pst::io {

// A source is used by one reader at a time, like the NDB above it: the file source keeps a cache
// of the file's recent bytes. Sources made by another() may be used on other threads at once.
class Source {
public:
    virtual ~Source() = default;
    // Fills `out` entirely from `offset`, or fails (a range past the end is Corrupt, not Io).
    [[nodiscard]] virtual Result<void> readAt(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual uint64_t size() const = 0;
    // An independent source over the same open file (or the same bytes): a duplicate of the
    // descriptor, never the path opened again, which may by now name another file. It has its own
    // cache, so it may be used on another thread while this one is in use.
    [[nodiscard]] virtual Result<std::shared_ptr<Source>> another() const = 0;
};

[[nodiscard]] Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path);
// Keeps its own copy of the bytes, so the caller's buffer may go away.
std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes);

} // namespace pst::io
