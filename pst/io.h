#pragma once
// Byte I/O under the NDB layer: positioned reads with 64-bit offsets from a file or from memory.
// No memory mapping: mapped pages count as resident memory, and a multi-gigabyte store must be
// readable in a small, fixed amount of it. Short reads are errors here, so nothing above this
// layer ever sees a partial page or block.
#include "pst/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace pst::io {

// A source is used by one reader at a time, like the NDB above it: the file source keeps
// read-ahead buffers.
class Source {
public:
    virtual ~Source() = default;
    // Fills `out` entirely from `offset`, or fails (a range past the end is Corrupt, not Io).
    [[nodiscard]] virtual Result<void> readAt(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual uint64_t size() const = 0;
};

[[nodiscard]] Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path);
// Keeps its own copy of the bytes, so the caller's buffer may go away.
std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes);

} // namespace pst::io
