#pragma once
// The leaf entries of the node and block B-trees, found by reading a file from front to back
// instead of down from the roots its header names. A file cut before its B-tree roots, or one
// whose root or intermediate pages are damaged, keeps most of its leaf pages and blocks; the NDB
// layer falls back on this index for the keys its own walk cannot reach.
//
// Evidence taken: B-tree leaf pages (ptype, level, entry size, and a checksum or signature that
// holds) and blocks whose own trailer carries the signature of its id and offset (those whose
// checksum fails rank last, and are read as damaged blocks). One pass over
// the file, read in large chunks; at most kMaxEntries entries are kept per tree, so a hostile
// file costs bounded time and memory.
#include "pst/error.h"
#include "pst/format.h"
#include "pst/io.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pst::ndb {

struct RebuiltNode {
    uint32_t nid = 0;
    uint32_t nidParent = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0;
};

struct RebuiltBlock {
    uint64_t bid = 0; // with the low bit cleared, as keys are compared
    uint64_t ib = 0;
    uint32_t cbStored = 0;
    uint32_t cbInflated = 0;
};

struct RebuiltIndex {
    // By nid; a nid may have several entries (old copies of a leaf survive in free space), best
    // first. An old entry names blocks that were freed with it: the reader takes the first
    // whose blocks the block tree still knows.
    std::vector<RebuiltNode> nodes;
    std::vector<RebuiltBlock> blocks; // by bid, one entry per bid
    uint64_t leafPages = 0;           // leaf pages of either tree that were read
    uint64_t trailerBlocks = 0;       // blocks found by their own trailer
    bool capped = false;              // entries were left out to keep within kMaxEntries

    const RebuiltBlock* block(uint64_t bid) const;
    // The entries with lo <= nid < hi, in nid order, best first within a nid.
    std::pair<const RebuiltNode*, const RebuiltNode*> nodesIn(uint64_t lo, uint64_t hi) const;
    std::string summary() const; // "n nodes and m blocks found by scanning the file ..."

    static constexpr size_t kMaxEntries = size_t(1) << 20;
};

// Reads the whole of `source` once. Fails only when the file cannot be read at all.
[[nodiscard]] Result<RebuiltIndex> rebuildIndex(io::Source& source, Format format);

} // namespace pst::ndb
