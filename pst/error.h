#pragma once
// Errors of the PST layers are values: what failed, where (node, block, file offset), and a
// message in lower case with hex values, e.g. "block 0x1a4 at 0x4400: bad signature".
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace pst {

enum class ErrorCode {
    Io,           // the file could not be opened or read
    NotPst,       // no "!BDN" magic: not an Outlook data file
    Unsupported,  // a variant this reader refuses (unknown version or encryption byte)
    Corrupt,      // a structure fails a check (bounds, level, signature, count, cycle)
    NotFound,     // a node, block or property that should exist does not
    Limit,        // a sane cap was reached (depth, size): what lies beyond it is not read
    Writer,       // the writer's own word on the message it wrote (its severity says what it costs)
};

// What a problem costs the output.
enum class Severity {
    Lost,       // content the output does not have (unreadable, cut short, refused past a cap)
    Note,       // the form of the output, not its content (a header left out by design)
    Unrendered, // content whole, kept as stored because the output has no form for it
};

// Where a problem lies.
enum class Side {
    Store,  // the file's structures
    Item,   // one item's own content
    Output, // where the items are written (a full disk, a refused write)
};

struct Error {
    ErrorCode code = ErrorCode::Corrupt;
    std::string message;
    uint64_t nid = 0;     // 0 when no node is involved
    uint64_t bid = 0;     // 0 when no block is involved
    uint64_t offset = 0;  // file offset, 0 when unknown
    // About a structure every object is reached through (the header, a b-tree page) rather than
    // the object being read when it was met.
    bool shared = false;
    Severity severity = Severity::Lost;
    Side side = Side::Store;
    int osError = 0; // errno of a failed system call, 0 when none

    [[nodiscard]] std::string describe() const;  // message plus the ids and offset in hex
};

template <class T> using Result = std::expected<T, Error>;

// Problems that need not stop reading (a bad CRC, say) go here; the default ignores them.
using WarningSink = std::function<void(const Error&)>;

}  // namespace pst
