#pragma once
// Byte I/O under the NDB layer: positioned reads with 64-bit offsets from a file or from memory.
// Short reads are errors here, so nothing above this layer ever sees a partial page or block.
//
// With FileAccess::Map a file is read through a read-only shared mapping: a read is then one
// copy out of the page cache, with no system call, where a pread copied every byte twice (into a
// read-ahead window, then out of it) and entered the kernel for each window. Mapped pages that
// were read count as resident memory of the process, but they are clean file pages that the
// kernel reclaims under pressure like any other page cache, so a multi-gigabyte store still
// needs no more than a small, fixed amount of memory of its own. Where mapping fails (an empty
// file, a file system that refuses it, a file too large for the address space) the file is read
// with pread through read-ahead windows instead.
//
// A file cut short while mapped makes any access to a page past its new end raise SIGBUS (bytes
// past the new end but in its last page read as zeros, which the checks above this layer catch
// like any other damage). The first mapped source installs, once for the whole process, a SIGBUS
// handler (SA_SIGINFO | SA_NODEFER) that checks a thread-local pointer set only while readAt
// copies from a mapping: when the faulting address lies in the range that copy reads, the handler
// long-jumps back into that readAt, which then fails with an Io error, as a pread of a shrunk file
// would. Every other SIGBUS goes on to the handler that was installed before (a sanitizer's, say)
// or, when there was none, gets the default action, so real faults still end the process. The
// guard is per thread, so any number of threads may read mapped sources at once. Code that
// installs its own SIGBUS handler later should pass on the signals it does not own, as this one
// does.
#include "pst/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace pst::io {

// A source is used by one reader at a time, like the NDB above it: the file source keeps
// read-ahead buffers. Sources made by another() may be used on other threads at the same time.
class Source {
public:
    virtual ~Source() = default;
    // Fills `out` entirely from `offset`, or fails (a range past the end is Corrupt, not Io).
    [[nodiscard]] virtual Result<void> readAt(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual uint64_t size() const = 0;
    // An independent source over the same open file (or the same bytes): the same mapping, or a
    // duplicate of the descriptor, never the path opened again, which may by now name another
    // file. It has its own read-ahead buffers, so it may be used on another thread while this one
    // is in use.
    [[nodiscard]] virtual Result<std::shared_ptr<Source>> another() const = 0;
};

// Read is the default: on the paravirtualised machine this reader is measured on (bench/pst), a
// whole read through the mapping took 1.3 to 2 times as long as through pread, nearly all of it in
// the user-space copy from first-touched pages. Faults were not the cost: fault-around maps 16
// pages per fault (18,000 faults for 0.98 GB), and populating the whole mapping up front removed
// them without making the read faster; no madvise() advice changed it either. The likely cause is
// that the hypervisor makes a miss in the guest's 4 KiB page tables costly, where the kernel copies
// through its own large pages. Map is there for machines where that is not so.
enum class FileAccess {
    Read, // pread through read-ahead windows
    Map,  // a mapping where one can be made, else Read
};

[[nodiscard]] Result<std::shared_ptr<Source>> openFile(const std::filesystem::path& path,
                                                       FileAccess access = FileAccess::Read);
// Keeps its own copy of the bytes, so the caller's buffer may go away.
std::shared_ptr<Source> memorySource(std::span<const uint8_t> bytes);

} // namespace pst::io
