// Scans the input as a whole file for B-tree leaf pages and blocks, as the reader does when a
// tree cannot be walked from its root, in the format the header's version names (Unicode when it
// names none). Besides crashes and runaway allocation, an index that breaks its own promises
// (sorted, one entry per block id, nothing outside the file) is a finding: the NDB layer's
// lookups into it rely on them.
#include "pst/io.h"
#include "pst/rebuild.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

pst::Format formatOf(const uint8_t* data, size_t size) {
    if (size < 12)
        return pst::Format::Unicode;
    const unsigned wVer = data[10] | unsigned(data[11]) << 8;
    if (wVer == 14 || wVer == 15)
        return pst::Format::Ansi;
    return wVer == 36 ? pst::Format::Unicode4K : pst::Format::Unicode;
}

#define REQUIRE(ok)                                                                                \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            std::fprintf(stderr, "broken: %s\n", #ok);                                             \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pst::ndb;
    auto source = pst::io::memorySource(std::span<const uint8_t>(data, size));
    auto built = rebuildIndex(*source, formatOf(data, size));
    if (!built)
        return 0;
    const RebuiltIndex& index = *built;
    REQUIRE(index.nodes.size() <= RebuiltIndex::kMaxEntries && index.blocks.size() <= RebuiltIndex::kMaxEntries);
    for (size_t i = 0; i < index.blocks.size(); ++i) {
        const RebuiltBlock& b = index.blocks[i];
        REQUIRE(b.bid != 0);
        REQUIRE((b.bid & 1) == 0 && b.ib < size);
        REQUIRE(i == 0 || index.blocks[i - 1].bid < b.bid);
        REQUIRE(index.block(b.bid) == &b && index.block(b.bid | 1) == &b);
    }
    for (size_t i = 0; i < index.nodes.size(); ++i) {
        const RebuiltNode& n = index.nodes[i];
        REQUIRE(n.nid != 0 && n.bidData != 0);
        REQUIRE(i == 0 || index.nodes[i - 1].nid <= n.nid);
        const auto [first, last] = index.nodesIn(n.nid, uint64_t(n.nid) + 1);
        REQUIRE(first <= &n && &n < last);
    }
    REQUIRE(!index.summary().empty());
    return 0;
}
