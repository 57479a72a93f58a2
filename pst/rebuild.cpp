#include "pst/rebuild.h"

#include "pst/crypt.h"
#include "pst/cursor.h"

#include <algorithm>
#include <span>
#include <string>

namespace pst::ndb {
namespace {

constexpr uint8_t kPtypeBBT = 0x80;
constexpr uint8_t kPtypeNBT = 0x81;
constexpr uint64_t kChunk = uint64_t(1) << 20; // a multiple of every page size and block alignment
constexpr uint64_t kPageStep = 512;            // where the reader accepts a b-tree page

// Where things sit in one format's pages and blocks.
struct Geometry {
    bool ansi = false;
    unsigned pageSize = 512;
    unsigned countsAt = 488;  // cEnt, cEntMax, cbEnt, cLevel
    unsigned trailerAt = 496; // page trailer; the page's CRC covers the bytes before it
    bool wideCounts = false;  // 4 KiB pages: 2-byte cEnt and cEntMax
    unsigned nbtEntry = 32, bbtEntry = 24;
    unsigned blockAlign = 64, blockTrailer = 16, maxBlockData = 8176;
    bool inflatedInTrailer = false;
};

Geometry geometryOf(Format f) {
    Geometry g;
    switch (f) {
    case Format::Ansi:
        g.ansi = true;
        g.countsAt = 496, g.trailerAt = 500;
        g.nbtEntry = 16, g.bbtEntry = 12;
        g.blockTrailer = 12, g.maxBlockData = 8180;
        break;
    case Format::Unicode:
        break;
    case Format::Unicode4K:
        g.pageSize = 4096, g.countsAt = 4056, g.trailerAt = 4072, g.wideCounts = true;
        g.blockAlign = 512, g.blockTrailer = 24, g.maxBlockData = 65512, g.inflatedInTrailer = true;
        break;
    }
    return g;
}

// One tree's entries as found, several per key when old copies of a leaf survive in free space.
// How much a candidate is trusted, best first:
//   a leaf page whose checksum holds;
//   a block found by its own trailer, checksum and signature right (block tree only);
//   a leaf page whose checksum fails but whose signature holds;
//   a block found by its own trailer whose signature holds but whose checksum fails (the block
//   is read as damaged, as one the tree names would be).
// Within one rank the page with the higher id wins: page ids are handed out in increasing order,
// and updating a leaf writes a new page and frees the old one, whose bytes stay behind until the
// space is reused, so the higher id is the later word. Where a page sits does not count before
// that: a page moved whole (its signature, made with its offset, fails; its checksum holds) says
// what it said in its place, and an old page in its place must not outvote it. Among copies of
// one page, the one in its place, then the first in the file. The order is total, so the same
// file always gives the same index.
enum Rank : uint8_t {
    kTrailerDamaged = 0,
    kLeafDamaged = 1,
    kTrailer = 2,
    kLeafIntact = 3,
};

constexpr ptrdiff_t kMaxCopies = 8;

template <class E> struct Candidates {
    struct C {
        E entry;
        uint64_t pageBid;
        uint8_t rank;
        bool inPlace;
    };
    std::vector<C> list;
    bool capped = false;

    static uint64_t key(const RebuiltNode& n) { return n.nid; }
    static uint64_t key(const RebuiltBlock& b) { return b.bid; }
    // Which entries count as one: a node's copies are kept while they differ (which of them is
    // current depends on the blocks it names), a block's are one per id.
    static bool same(const RebuiltNode& a, const RebuiltNode& b) {
        return a.nid == b.nid && a.bidData == b.bidData && a.bidSub == b.bidSub && a.nidParent == b.nidParent;
    }
    static bool same(const RebuiltBlock& a, const RebuiltBlock& b) { return a.bid == b.bid; }

    void add(const E& e, uint64_t pageBid, uint8_t rank, bool inPlace) {
        if (capped)
            return;
        if (list.size() >= RebuiltIndex::kMaxEntries) {
            compact();
            // Mostly distinct keys: the file holds more than the index may, and what follows is
            // left out (the caller says so) rather than letting memory grow with the file.
            if (list.size() >= RebuiltIndex::kMaxEntries / 8 * 7) {
                capped = true;
                return;
            }
        }
        list.push_back(C{e, pageBid, rank, inPlace});
    }
    void compact() {
        std::stable_sort(list.begin(), list.end(), [](const C& a, const C& b) {
            if (key(a.entry) != key(b.entry))
                return key(a.entry) < key(b.entry);
            if (a.rank != b.rank)
                return a.rank > b.rank;
            if (a.pageBid != b.pageBid)
                return a.pageBid > b.pageBid;
            return a.inPlace && !b.inPlace;
        });
        // Copies of one entry sit together after the sort only when nothing else of their key
        // comes between; a node's distinct copies can, so each key's run is deduplicated whole.
        auto out = list.begin();
        for (auto run = list.begin(); run != list.end();) {
            auto end = run;
            while (end != list.end() && key(end->entry) == key(run->entry))
                ++end;
            const auto runStart = out;
            // The best few copies of a key are enough, and keep this linear in a hostile file.
            for (auto it = run; it != end && out - runStart < kMaxCopies; ++it) {
                if (std::none_of(runStart, out, [&](const C& k) { return same(k.entry, it->entry); }))
                    *out++ = *it;
            }
            run = end;
        }
        list.erase(out, list.end());
    }
    std::vector<E> take() {
        compact();
        std::vector<E> out;
        out.reserve(list.size());
        for (const C& c : list)
            out.push_back(c.entry);
        list = {};
        return out;
    }
};

class Scanner {
public:
    Scanner(Format f, uint64_t fileSize) : g_(geometryOf(f)), fileSize_(fileSize) {}

    // A B-tree leaf page at file offset `ib`; anything else is passed over.
    void page(std::span<const uint8_t> p, uint64_t ib) {
        Cursor t(p, g_.trailerAt);
        const uint8_t pt = t.u8(), ptRepeat = t.u8();
        // Both type bytes agree, or one is damaged and the signature below vouches for the page.
        uint8_t type = 0;
        if (pt == ptRepeat && (pt == kPtypeBBT || pt == kPtypeNBT))
            type = pt;
        else if (pt == kPtypeBBT || pt == kPtypeNBT)
            type = pt;
        else if (ptRepeat == kPtypeBBT || ptRepeat == kPtypeNBT)
            type = ptRepeat;
        if (type == 0)
            return;
        const uint16_t wSig = t.u16();
        uint32_t crc = 0;
        uint64_t bid = 0;
        if (g_.ansi)
            bid = t.u32(), crc = t.u32();
        else
            crc = t.u32(), bid = t.u64();
        if (!t.ok())
            return;
        const bool sigOk = wSig == crypt::signature(ib, bid);
        if (pt != ptRepeat && !sigOk)
            return;
        Cursor counts(p, g_.countsAt);
        const unsigned cEnt = g_.wideCounts ? counts.u16() : counts.u8();
        counts.skip(g_.wideCounts ? 2 : 1); // cEntMax
        const unsigned cbEnt = counts.u8(), cLevel = counts.u8();
        if (!counts.ok())
            return;
        // The entry size must be the tree's own: the format allows wider entries, but no writer
        // uses them, and it is what tells a leaf of one tree from a leaf of the other whose type
        // bytes are damaged. A node leaf's entries are wider than an index page's, so its size
        // alone tells a node leaf whose level byte is damaged; block leaves and index pages have
        // entries of one size, and there the level decides.
        const unsigned want = type == kPtypeNBT ? g_.nbtEntry : g_.bbtEntry;
        const bool leaf = cLevel == 0 || (type == kPtypeNBT && cbEnt == g_.nbtEntry);
        if (!leaf || cEnt == 0 || cbEnt != want || uint64_t(cEnt) * cbEnt > g_.countsAt)
            return;
        const bool crcOk = crypt::crc(p.first(g_.trailerAt)) == crc;
        if (!crcOk && !sigOk)
            return;
        const uint8_t rank = crcOk ? kLeafIntact : kLeafDamaged;
        ++leafPages_;
        for (unsigned i = 0; i < cEnt; ++i) {
            Cursor e(p, size_t(i) * cbEnt);
            if (type == kPtypeNBT)
                nodeEntry(e, bid, rank, sigOk);
            else
                blockEntry(e, bid, rank, sigOk);
        }
    }

    // A block whose trailer would end at file offset `end`; `window` holds the bytes from
    // `windowAt` up to `end` at least.
    void blockEndingAt(std::span<const uint8_t> window, uint64_t windowAt, uint64_t end) {
        if (end < windowAt + g_.blockTrailer)
            return;
        Cursor t(window, end - windowAt - g_.blockTrailer);
        const uint16_t cb = t.u16(), wSig = t.u16();
        uint32_t crc = 0;
        uint64_t bid = 0;
        if (g_.ansi)
            bid = t.u32(), crc = t.u32();
        else
            crc = t.u32(), bid = t.u64();
        const uint32_t inflated = g_.inflatedInTrailer ? t.skip(2).u16() : cb; // past wUnknown
        if (!t.ok() || cb == 0 || cb > g_.maxBlockData)
            return;
        const uint64_t total = (uint64_t(cb) + g_.blockTrailer + g_.blockAlign - 1) / g_.blockAlign * g_.blockAlign;
        if (end - windowAt < total)
            return;
        const uint64_t ib = end - total;
        // Ids 0 and 1 share key 0, which names no block: a trailer claiming either is noise.
        if ((bid & ~uint64_t(1)) == 0 || wSig != crypt::signature(ib, bid))
            return;
        const bool crcOk = crypt::crc(window.subspan(ib - windowAt, cb)) == crc;
        if (inflated == 0 || inflated > g_.maxBlockData)
            return;
        ++trailerBlocks_;
        blocks_.add(RebuiltBlock{bid & ~uint64_t(1), ib, cb, inflated}, 0, crcOk ? kTrailer : kTrailerDamaged, true);
    }

    RebuiltIndex finish() {
        RebuiltIndex out;
        out.capped = nodes_.capped || blocks_.capped;
        out.nodes = nodes_.take();
        out.blocks = blocks_.take();
        out.leafPages = leafPages_;
        out.trailerBlocks = trailerBlocks_;
        return out;
    }

private:
    void nodeEntry(Cursor e, uint64_t pageBid, uint8_t rank, bool inPlace) {
        RebuiltNode n;
        if (g_.ansi) {
            n.nid = e.u32(), n.bidData = e.u32(), n.bidSub = e.u32(), n.nidParent = e.u32();
        } else {
            const uint64_t wide = e.u64();
            if (wide > 0xFFFFFFFFu) // NIDs are zero-extended: the entry is damaged
                return;
            n.nid = uint32_t(wide), n.bidData = e.u64(), n.bidSub = e.u64(), n.nidParent = e.u32();
        }
        if (!e.ok() || n.nid == 0 || n.bidData == 0)
            return;
        nodes_.add(n, pageBid, rank, inPlace);
    }

    void blockEntry(Cursor e, uint64_t pageBid, uint8_t rank, bool inPlace) {
        RebuiltBlock b;
        if (g_.ansi) {
            b.bid = e.u32(), b.ib = e.u32(), b.cbStored = b.cbInflated = e.u16();
        } else if (!g_.inflatedInTrailer) {
            b.bid = e.u64(), b.ib = e.u64(), b.cbStored = b.cbInflated = e.u16();
        } else {
            b.bid = e.u64(), b.ib = e.u64(), b.cbStored = e.u16(), b.cbInflated = e.u16();
        }
        if (!e.ok())
            return;
        b.bid &= ~uint64_t(1);
        // An entry naming a place outside the file (past a cut) cannot be read: not worth keeping.
        if (b.bid == 0 || b.ib % g_.blockAlign != 0 || b.ib >= fileSize_ || b.cbStored > g_.maxBlockData ||
            b.cbInflated > g_.maxBlockData)
            return;
        blocks_.add(b, pageBid, rank, inPlace);
    }

    Geometry g_;
    uint64_t fileSize_;
    Candidates<RebuiltNode> nodes_;
    Candidates<RebuiltBlock> blocks_;
    uint64_t leafPages_ = 0, trailerBlocks_ = 0;
};

} // namespace

const RebuiltBlock* RebuiltIndex::block(uint64_t bid) const {
    const uint64_t key = bid & ~uint64_t(1);
    auto it = std::lower_bound(blocks.begin(), blocks.end(), key,
                               [](const RebuiltBlock& b, uint64_t k) { return b.bid < k; });
    return it != blocks.end() && it->bid == key ? &*it : nullptr;
}

std::pair<const RebuiltNode*, const RebuiltNode*> RebuiltIndex::nodesIn(uint64_t lo, uint64_t hi) const {
    auto first = std::lower_bound(nodes.begin(), nodes.end(), lo,
                                  [](const RebuiltNode& n, uint64_t k) { return n.nid < k; });
    auto last = std::lower_bound(first, nodes.end(), hi,
                                 [](const RebuiltNode& n, uint64_t k) { return n.nid < k; });
    return {nodes.data() + (first - nodes.begin()), nodes.data() + (last - nodes.begin())};
}

std::string RebuiltIndex::summary() const {
    size_t distinct = 0;
    for (size_t i = 0; i < nodes.size(); ++i)
        distinct += i == 0 || nodes[i].nid != nodes[i - 1].nid;
    std::string s = std::to_string(distinct) + " nodes and " + std::to_string(blocks.size()) +
                    " blocks found by scanning the file (" + std::to_string(leafPages) + " leaf pages, " +
                    std::to_string(trailerBlocks) + " blocks by their trailers)";
    if (capped)
        s += ", not all: the scan keeps at most " + std::to_string(kMaxEntries) + " entries per tree";
    return s;
}

Result<RebuiltIndex> rebuildIndex(io::Source& source, Format format) {
    const Geometry g = geometryOf(format);
    const uint64_t size = source.size();
    Scanner scan(format, size);
    // Each chunk is read with the largest block before it, so that a block ending in the chunk
    // is whole in the buffer however it straddles the previous one.
    const uint64_t behind = g.maxBlockData + g.blockTrailer + g.blockAlign;
    std::vector<uint8_t> buf;
    for (uint64_t pos = 0; pos < size; pos += kChunk) {
        const uint64_t lo = pos >= behind ? pos - behind : 0;
        const uint64_t hi = std::min(size, pos + kChunk);
        buf.resize(hi - lo);
        if (auto r = source.readAt(lo, buf); !r) {
            if (pos == 0)
                return std::unexpected(r.error());
            break; // what was read so far still counts
        }
        // The reader takes a page at any 512-byte boundary, and so does the scan: a 4 KiB page
        // need not start on a multiple of its size. Pages that straddle the previous chunk's end
        // start in the bytes read again from behind this one.
        const uint64_t firstPage = pos >= g.pageSize ? pos - g.pageSize + kPageStep : 0;
        for (uint64_t p = firstPage; p + g.pageSize <= hi; p += kPageStep)
            scan.page(std::span<const uint8_t>(buf).subspan(p - lo, g.pageSize), p);
        for (uint64_t end = pos + g.blockAlign; end <= hi; end += g.blockAlign)
            scan.blockEndingAt(buf, lo, end);
    }
    return scan.finish();
}

} // namespace pst::ndb
