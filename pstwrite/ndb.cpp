/*
 * Writes a PST file's node database front to back: blocks leave through a forward-only buffer
 * while their index records stay in memory. StreamWriter cuts a byte stream into blocks for Ndb,
 * which joins them with dataTree; subnodeTree and node then tie the resulting BIDs to NIDs. Errors
 * collect in one slot instead of stopping the caller. finish comes last: it sorts the records,
 * builds both B-trees, flushes the buffer, then writes maps and header and sets the file size. The
 * damage options spoil chosen fields along the way.
 */
#include "pstwrite/ndb.h"

#include "pst/errno_text.h"
#include "pstwrite/bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace pstwrite {
namespace {

constexpr uint64_t kFirstAMap = 0x4400;
constexpr uint64_t kAMapSpan = 0x3E000; // 496 * 8 slots of 64 bytes
constexpr uint64_t kDListOffset = 0x4200;
constexpr uint64_t kPastEof = 0x7FFF0000; // beyond every file this writer makes for damage
constexpr size_t kBufferLimit = 8u << 20;

constexpr uint8_t ptypeBBT = 0x80, ptypeNBT = 0x81, ptypePMap = 0x83, ptypeAMap = 0x84, ptypeDL = 0x86;

// Folds the low 32 bits of offset XOR BID into 16 by XORing the two halves: ib 0x52400 with bid 8
// gives 0x52408, then 0x5 ^ 0x2408 = 0x240D. It depends on the offset, so space must be allocated
// before a trailer can be filled in.
uint16_t signature(uint64_t ib, uint64_t bid) {
    auto v = static_cast<uint32_t>(ib ^ bid);
    return static_cast<uint16_t>((v >> 16) ^ (v & 0xFFFF));
}

uint64_t amapStart(uint64_t n) {
    return kFirstAMap + n * kAMapSpan;
}
// An interval opens with its AMap page; every eighth also holds a PMap page right after it.
uint64_t reservedBytes(uint64_t n) {
    return n % 8 == 0 ? 1024 : 512;
}

// Reads errno at the moment of the call, so nothing that may change errno should come between the
// failed system call and this.
pst::Error ioError(const std::string& what, uint64_t offset = 0) {
    return pst::Error{pst::ErrorCode::Io, what + ": " + pst::errnoText(errno), 0, 0, offset};
}

} // namespace

// ---------------------------------------------------------------------------------------------

StreamWriter::StreamWriter(Ndb& ndb) : ndb_(ndb) {}

// Fills pending_ up to the block limit and flushes as soon as it is full, so pending_ has room on
// entry to each round and the loop advances. With a limit of 100 and 90 bytes pending, 25 new
// bytes complete one block with 10 and leave 15 pending.
void StreamWriter::append(std::span<const uint8_t> bytes) {
    const size_t max = ndb_.geometry().maxBlockData();
    while (!bytes.empty()) {
        size_t n = std::min(bytes.size(), max - pending_.size());
        pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        total_ += n;
        if (pending_.size() == max)
            flush();
    }
}

// Closes the current block early, so the next append starts a new one. Nothing pending means no
// block, which keeps empty blocks out of the stream.
void StreamWriter::endBlock() {
    if (!pending_.empty())
        flush();
}

// bids_ and sizes_ grow in step; dataTree pairs them by index to add up the totals.
void StreamWriter::flush() {
    bids_.push_back(ndb_.dataBlock(pending_));
    sizes_.push_back(static_cast<uint32_t>(pending_.size()));
    pending_.clear();
}

// Returns the BID that stands for the whole stream, or 0 when nothing was appended.
uint64_t StreamWriter::finish() {
    endBlock();
    if (bids_.empty())
        return 0;
    return ndb_.dataTree(bids_, sizes_);
}

// ---------------------------------------------------------------------------------------------

Ndb::Ndb(const Options& options, std::filesystem::path spoolFile)
    : options_(options), path_(std::move(spoolFile)) {
    geo_.unicode = options.format != pst::Format::Ansi;
    // Highest NID index per type, indexed by the low five bits of a NID. These are floors: node()
    // raises an entry but does not lower it, and header() stores the table.
    rgnid_.fill(0x400);
    rgnid_[0x03] = 0x4000;
    rgnid_[0x04] = 0x10000;
    rgnid_[0x08] = 0x8000;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        fail(ioError("cannot create " + path_.string()));
        return;
    }
    // Interval 0 opens with its AMap and PMap pages; data starts right after them.
    amaps_.emplace_back();
    amaps_[0].fill(0);
    // The first free byte is 0x4400 + 1024 = 0x4800. The buffer starts at the same offset, so
    // everything below it has to be written separately in finish.
    end_ = kFirstAMap + reservedBytes(0);
    bufStart_ = end_;
}

Ndb::~Ndb() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Keeps the first error, since later ones are often just its consequences.
void Ndb::fail(pst::Error e) {
    if (!error_)
        error_ = std::move(e);
}

// Steps of 4 leave the two low bits free, and bit 1 marks an internal block. Both kinds draw on
// one counter, so they cannot collide: with the counter at 8, a data block gets 8 and an internal
// one after it gets 12 | 2 = 14.
uint64_t Ndb::nextBid(bool internal) {
    uint64_t b = nextB_;
    nextB_ += 4;
    return internal ? (b | 2) : b;
}

// Hands out the next aligned range and marks its 64-byte slots in the interval's map, highest bit
// first. With end_ at 0x4840, a 512-byte page goes to 0x4A00: slots 24 to 31, so byte 3 of the map
// becomes 0xFF, and the skipped gap stays marked free. Sizes must be multiples of 64, or the last
// partial slot goes unmarked, and must fit in one interval beside its map pages.
uint64_t Ndb::allocate(uint64_t size, uint64_t align) {
    uint64_t pos = alignUp(end_, align);
    for (;;) {
        uint64_t n = (pos - kFirstAMap) / kAMapSpan;
        while (amaps_.size() <= n) {
            amaps_.emplace_back();
            amaps_.back().fill(0);
        }
        uint64_t start = amapStart(n);
        pos = std::max(pos, start + reservedBytes(n));
        // Nothing straddles two intervals, so each AMap describes whole blocks and pages.
        if (pos + size > start + kAMapSpan) {
            // Jump to the next interval and go round again: its map may not exist yet, and its own
            // map pages have to be skipped too.
            pos = start + kAMapSpan;
            continue;
        }
        auto& bits = amaps_[n];
        for (uint64_t s = (pos - start) / 64; s < (pos + size - start) / 64; ++s)
            bits[s / 8] = static_cast<uint8_t>(bits[s / 8] | (0x80 >> (s % 8)));
        end_ = pos + size;
        return pos;
    }
}

// Calls must come in the order of the allocations. The bytes are appended at the buffer's end, so
// an offset inside the buffered range would not land where it was allocated.
void Ndb::put(uint64_t ib, std::span<const uint8_t> bytes) {
    // Allocation only moves forward, so every write lands at or after the buffer's end; the
    // holes (map pages, alignment) are filled with zeros and the maps overwritten at the end.
    uint64_t at = ib - bufStart_;
    if (buffer_.size() < at)
        buffer_.resize(at, 0);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() >= kBufferLimit)
        flushBuffer();
}

void Ndb::flushBuffer() {
    // Without a file the bytes are dropped, but bufStart_ still advances so that offsets computed
    // by put stay correct.
    if (fd_ < 0 || buffer_.empty()) {
        bufStart_ += buffer_.size();
        buffer_.clear();
        return;
    }
    size_t done = 0;
    // pwrite may accept only part of the buffer, so the loop carries on from the first unwritten
    // byte. After an earlier error nothing more is written and the buffer is just emptied.
    while (done < buffer_.size() && !failed()) {
        ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, off_t(bufStart_ + done));
        if (n <= 0) {
            fail(ioError("cannot write " + path_.string(), bufStart_ + done));
            break;
        }
        done += size_t(n);
    }
    bufStart_ += buffer_.size();
    buffer_.clear();
}

// Lays out data, zero padding and a trailer that ends on a 64-byte boundary. With a 16-byte
// trailer, 100 bytes of data take 128 bytes and the trailer starts at 112. The order matters: the
// CRC covers the encoded data without padding, and the signature needs the allocated offset.
uint64_t Ndb::writeBlock(Bytes data, uint64_t bid, bool encode) {
    const size_t cb = data.size();
    const size_t total = alignUp(cb + geo_.blockTrailer(), 64);
    const uint64_t ib = allocate(total, 64);
    data.resize(total, 0);
    if (encode)
        encodeBlock(options_.encryption, bid, std::span(data).first(cb));
    uint32_t crc = pstCrc(std::span(data).first(cb));
    // Only data blocks can be the target; an internal block leaves the request standing for the
    // next data block. The BID is kept for every kind of damage, because finish and buildTree use
    // it later to find the block's index entry.
    if (encode && damageNextBlock_) {
        damageNextBlock_ = false;
        damagedBlockBid_ = bid;
        if (options_.damage == Damage::BadBlockCrc || options_.damage == Damage::BadNameMapCrc)
            crc ^= 0x00010000;
    }
    const size_t t = total - geo_.blockTrailer();
    put16(data, t, static_cast<uint16_t>(cb));
    put16(data, t + 2, signature(ib, bid));
    // The two formats store the CRC and the BID in opposite order, and the BID is 8 bytes in one
    // and 4 in the other.
    if (geo_.unicode) {
        put32(data, t + 4, crc);
        put64(data, t + 8, bid);
    } else {
        put32(data, t + 4, static_cast<uint32_t>(bid));
        put32(data, t + 8, crc);
    }
    put(ib, data);
    // Records the unpadded size. Entries arrive in writing order and are sorted by BID in finish.
    bbt_.push_back({bid, ib, static_cast<uint16_t>(cb)});
    return bid;
}

uint64_t Ndb::dataBlock(std::span<const uint8_t> data) {
    return writeBlock(Bytes(data.begin(), data.end()), nextBid(false), true);
}

// Internal blocks carry the tree structure and are stored without encoding, unlike data blocks.
uint64_t Ndb::internalBlock(Bytes data) {
    return writeBlock(std::move(data), nextBid(true), false);
}

// Writes one block per part, so the parts' boundaries survive as block boundaries; each part must
// fit in a block.
uint64_t Ndb::blocks(const std::vector<Bytes>& parts) {
    std::vector<uint64_t> bids;
    std::vector<uint32_t> sizes;
    for (const Bytes& p : parts) {
        bids.push_back(dataBlock(p));
        sizes.push_back(static_cast<uint32_t>(p.size()));
    }
    return dataTree(bids, sizes);
}

// Returns one BID for a list of blocks: the block itself if there is just one, else an xblock,
// else an xxblock over several xblocks. With a fanout of 3, seven blocks become xblocks of 3, 3
// and 1 under one xxblock. Two levels are the limit, so more than fanout × fanout blocks is an
// error.
uint64_t Ndb::dataTree(const std::vector<uint64_t>& bids, const std::vector<uint32_t>& sizes) {
    if (bids.size() == 1)
        return bids[0];
    const size_t fan = geo_.xblockFanout();
    auto xblock = [&](uint8_t level, std::span<const uint64_t> children, uint64_t total) {
        Bytes b{0x01, level};
        b.resize(8 + children.size() * geo_.idSize(), 0);
        put16(b, 2, static_cast<uint16_t>(children.size()));
        // Only the first level-1 block gets the wrong total. The flag also tells finish whether
        // there was an xblock to damage at all.
        if (level == 1 && !xblockSeen_) {
            xblockSeen_ = true;
            if (options_.damage == Damage::BadXBlockTotal)
                ++total;
        }
        put32(b, 4, static_cast<uint32_t>(total));
        for (size_t i = 0; i < children.size(); ++i)
            putId(b, 8 + i * geo_.idSize(), children[i], geo_.unicode);
        return internalBlock(std::move(b));
    };
    std::vector<uint64_t> xbids, xsizes;
    for (size_t i = 0; i < bids.size(); i += fan) {
        size_t n = std::min(fan, bids.size() - i);
        uint64_t total = 0;
        for (size_t k = i; k < i + n; ++k)
            total += sizes[k];
        xbids.push_back(xblock(1, std::span(bids).subspan(i, n), total));
        xsizes.push_back(total);
    }
    if (xbids.size() == 1)
        return xbids[0];
    if (xbids.size() > fan) {
        fail({pst::ErrorCode::Limit, "stream too long for an xxblock"});
        return 0;
    }
    uint64_t total = 0;
    for (uint64_t s : xsizes)
        total += s;
    // The total field has 32 bits, so a longer stream would be stored with a wrapped length.
    if (total > 0xFFFFFFFFull)
        fail({pst::ErrorCode::Limit, "stream longer than 4 gib"});
    return xblock(2, xbids, total);
}

// Returns 0 for no entries, the single leaf's BID if all fit in it, else an inner block over the
// leaves. There is one inner level at most.
uint64_t Ndb::subnodeTree(std::vector<SubnodeEntry> entries) {
    if (entries.empty())
        return 0;
    // Each leaf is keyed by its first NID, which is its lowest only because of this sort.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.nid < b.nid; });
    const size_t hdr = geo_.subnodeHeader(), idw = geo_.idSize();
    const size_t maxLeaf = (geo_.maxBlockData() - hdr) / geo_.slEntry();
    const size_t maxInner = (geo_.maxBlockData() - hdr) / geo_.siEntry();
    std::vector<std::pair<uint32_t, uint64_t>> leaves;
    for (size_t i = 0; i < entries.size(); i += maxLeaf) {
        size_t n = std::min(maxLeaf, entries.size() - i);
        Bytes b{0x02, 0x00};
        b.resize(hdr + n * geo_.slEntry(), 0);
        put16(b, 2, static_cast<uint16_t>(n));
        for (size_t k = 0; k < n; ++k) {
            const SubnodeEntry& e = entries[i + k];
            size_t at = hdr + k * geo_.slEntry();
            putId(b, at, e.nid, geo_.unicode);
            putId(b, at + idw, e.bidData, geo_.unicode);
            putId(b, at + 2 * idw, e.bidSub, geo_.unicode);
        }
        leaves.emplace_back(entries[i].nid, internalBlock(std::move(b)));
    }
    if (leaves.size() == 1)
        return leaves[0].second;
    if (leaves.size() > maxInner) {
        fail({pst::ErrorCode::Limit, "too many subnodes under one node"});
        return 0;
    }
    Bytes b{0x02, 0x01};
    b.resize(hdr + leaves.size() * geo_.siEntry(), 0);
    put16(b, 2, static_cast<uint16_t>(leaves.size()));
    for (size_t k = 0; k < leaves.size(); ++k) {
        putId(b, hdr + k * geo_.siEntry(), leaves[k].first, geo_.unicode);
        putId(b, hdr + k * geo_.siEntry() + idw, leaves[k].second, geo_.unicode);
    }
    return internalBlock(std::move(b));
}

// Nodes may be added in any order, as finish sorts them. NID 0x8025 splits into type 5 and index
// 0x401, and raises that type's entry to 0x401 if it was lower.
void Ndb::node(uint32_t nid, uint64_t bidData, uint64_t bidSub, uint32_t nidParent) {
    nbt_.push_back({nid, bidData, bidSub, nidParent});
    uint32_t type = nid & 0x1F, index = nid >> 5;
    rgnid_[type] = std::max(rgnid_[type], index);
}

// ---------------------------------------------------------------------------------------------

void Ndb::sealPage(Bytes& page, uint8_t ptype, uint64_t bid, uint64_t ib, bool sig) {
    const size_t t = geo_.unicode ? 496 : 500;
    page[t] = ptype;
    page[t + 1] = ptype;
    put16(page, t + 2, sig ? signature(ib, bid) : 0);
    uint32_t crc = pstCrc(std::span(page).first(t));
    if (geo_.unicode) {
        put32(page, t + 4, crc);
        put64(page, t + 8, bid);
    } else {
        put32(page, t + 4, static_cast<uint32_t>(bid));
        put32(page, t + 8, crc);
    }
}

// Builds a B-tree from the leaves up and returns the root's BID and offset. Entries must be
// sorted, with keys matching them by index. In the Unicode format 45 BBT entries give leaves of
// 20, 20 and 5, then a root with three entries.
std::pair<uint64_t, uint64_t> Ndb::buildTree(uint8_t ptype, std::vector<Bytes> entries,
                                             std::vector<uint64_t> keys, size_t entrySize, size_t maxLeaf) {
    const bool nbt = ptype == ptypeNBT;
    const size_t idw = geo_.idSize();
    const size_t btEntry = 3 * idw, maxInner = geo_.unicode ? 20 : 41;
    // The four count bytes sit behind the entry area: 20 BBT entries of 24 bytes end at 480, below
    // 488; 31 ANSI NBT entries of 16 bytes end exactly at 496.
    const size_t countAt = geo_.unicode ? 488 : 496;
    struct Ref {
        uint64_t key, bid, ib;
    };
    std::vector<Ref> level;
    uint8_t cLevel = 0;
    bool damageLevel = options_.damage == (nbt ? Damage::NbtWrongLevel : Damage::BbtWrongLevel);
    bool damageCount = nbt && options_.damage == Damage::BadPageCount;
    bool cycle = options_.damage == (nbt ? Damage::NbtCycle : Damage::BbtCycle);
    size_t perPage = maxLeaf, size = entrySize;
    for (;;) {
        std::vector<Ref> up;
        const size_t count = entries.size();
        for (size_t i = 0; i < count; i += perPage) {
            size_t n = std::min(perPage, count - i);
            const bool root = count <= perPage;
            Bytes page(512, 0);
            for (size_t k = 0; k < n; ++k)
                std::memcpy(page.data() + k * size, entries[i + k].data(), entries[i + k].size());
            uint64_t bid = nextP_++;
            uint64_t ib = allocate(512, 512);
            page[countAt] = static_cast<uint8_t>(n);
            page[countAt + 1] = static_cast<uint8_t>(perPage);
            page[countAt + 2] = static_cast<uint8_t>(size);
            page[countAt + 3] = cLevel;
            if (cLevel == 0 && i == 0 && damageLevel)
                page[countAt + 3] = 1;
            if (cLevel == 0 && i == 0 && damageCount)
                page[countAt] = static_cast<uint8_t>(perPage + 1);
            // Points the root's last entry back at the root itself. This happens before sealing,
            // so the page's CRC still matches. In a one-level tree the root holds leaf records
            // rather than child references, hence the error.
            if (root && cycle) {
                if (cLevel == 0)
                    fail({pst::ErrorCode::Limit, "b-tree has one level: no room for a cycle"});
                size_t last = (n - 1) * size + idw;
                putId(page, last, bid, geo_.unicode);
                putId(page, last + idw, ib, geo_.unicode);
            }
            sealPage(page, ptype, bid, ib, true);
            const auto holds = [&](uint64_t key) {
                return cLevel == 0 && std::find(keys.begin() + ptrdiff_t(i), keys.begin() + ptrdiff_t(i + n),
                                                key) != keys.begin() + ptrdiff_t(i + n);
            };
            // From here on the page is changed after sealing, so the stored CRC no longer matches
            // or the trailer itself is altered. The byte flipped here is the CRC's first, at
            // trailer offset 4 in Unicode and 8 in ANSI.
            if ((root && nbt && options_.damage == Damage::BadPageCrc) ||
                (nbt && options_.damage == Damage::NameMapNbtLeafCrc &&
                 holds(0x61 /* the name-to-id map */)) ||
                (!nbt && options_.damage == Damage::NameMapBbtLeafCrc && holds(damagedBlockBid_)))
                page[geo_.unicode ? 500 : 508] ^= 0x01;
            if (root && !nbt && options_.damage == Damage::BadBbtRoot)
                std::fill(page.begin(), page.end(), uint8_t(0));
            if (cLevel == 0 && i == 0 && nbt && options_.damage == Damage::BadPageType)
                page[(geo_.unicode ? 496 : 500) + 1] ^= 0x5A; // ptypeRepeat
            put(ib, page);
            // The lowest key on the page becomes its key one level up.
            up.push_back({keys[i], bid, ib});
        }
        if (up.size() == 1)
            return {up[0].bid, up[0].ib};
        entries.clear();
        keys.clear();
        for (const Ref& r : up) {
            Bytes e(btEntry, 0);
            putId(e, 0, r.key, geo_.unicode);
            putId(e, idw, r.bid, geo_.unicode);
            putId(e, 2 * idw, r.ib, geo_.unicode);
            entries.push_back(std::move(e));
            keys.push_back(r.key);
        }
        ++cLevel;
        perPage = maxInner;
        size = btEntry;
    }
}

// Prepares the AMap, PMap and density list pages, and totals the free space for the header. They
// go to pendingPages_ because their offsets lie behind the write buffer. eof must be an interval
// boundary.
void Ndb::writeMaps(uint64_t eof) {
    const uint64_t intervals = (eof - kFirstAMap) / kAMapSpan;
    while (amaps_.size() < intervals) {
        amaps_.emplace_back();
        amaps_.back().fill(0);
    }
    const size_t bitsAt = geo_.unicode ? 0 : 4;
    uint64_t freeTotal = 0;
    std::vector<std::pair<uint32_t, uint32_t>> freeByPage; // (free slots, AMap index)
    for (uint64_t n = 0; n < intervals; ++n) {
        auto& bits = amaps_[n];
        // allocate skips the map pages without marking them, so they are marked here: 16 slots
        // where a PMap follows the AMap, otherwise 8.
        for (uint64_t s = 0; s < reservedBytes(n) / 64; ++s)
            bits[s / 8] = static_cast<uint8_t>(bits[s / 8] | (0x80 >> (s % 8)));
        uint32_t freeSlots = 0;
        for (uint8_t b : bits)
            freeSlots += 8 - static_cast<uint32_t>(__builtin_popcount(b));
        freeTotal += uint64_t(freeSlots) * 64;
        if (freeSlots > 0)
            freeByPage.emplace_back(freeSlots, static_cast<uint32_t>(n));
        Bytes page(512, 0);
        std::memcpy(page.data() + bitsAt, bits.data(), bits.size());
        sealPage(page, ptypeAMap, amapStart(n), amapStart(n), false);
        pendingPages_.emplace_back(amapStart(n), std::move(page));
        if (n % 8 == 0) {
            Bytes pmap(512, 0);
            std::fill(pmap.begin() + static_cast<ptrdiff_t>(bitsAt),
                      pmap.begin() + static_cast<ptrdiff_t>(bitsAt + 496), 0xFF);
            sealPage(pmap, ptypePMap, amapStart(n) + 512, amapStart(n) + 512, false);
            pendingPages_.emplace_back(amapStart(n) + 512, std::move(pmap));
        }
    }
    amapFree_ = freeTotal;
    // Density list: the AMap pages with room, roomiest first, as Outlook keeps it.
    std::stable_sort(freeByPage.begin(), freeByPage.end(),
                     [](auto& a, auto& b) { return a.first > b.first; });
    const size_t maxEntries = geo_.unicode ? 119 : 120;
    if (freeByPage.size() > maxEntries)
        freeByPage.resize(maxEntries);
    Bytes dl(512, 0);
    dl[0] = 0x01; // DFL_BACKFILL_COMPLETE
    dl[1] = static_cast<uint8_t>(freeByPage.size());
    put32(dl, 4, static_cast<uint32_t>(intervals - 1));
    // Packs the AMap index into the low 20 bits and the free slots into the upper 12: 100 free
    // slots in map 3 give 0x06400003.
    for (size_t i = 0; i < freeByPage.size(); ++i)
        put32(dl, 8 + 4 * i,
              (freeByPage[i].second & 0xFFFFF) | (std::min<uint32_t>(freeByPage[i].first, 0xFFF) << 20));
    sealPage(dl, ptypeDL, nextP_++, kDListOffset, true);
    pendingPages_.emplace_back(kDListOffset, std::move(dl));
}

Bytes Ndb::header(uint64_t eof, std::pair<uint64_t, uint64_t> nbt, std::pair<uint64_t, uint64_t> bbt) {
    Bytes h(geo_.unicode ? 564 : 512, 0);
    std::memcpy(h.data(), "!BDN", 4);
    h[8] = 'S';
    h[9] = 'M';
    put16(h, 0x0A, geo_.unicode ? 23 : 14);
    put16(h, 0x0C, 19);
    h[0x0E] = 1;
    h[0x0F] = 1;
    const uint8_t crypt = options_.encryption == pst::Encryption::None      ? 0
                          : options_.encryption == pst::Encryption::Permute ? 1
                                                                            : 2;
    // eof lies on an interval boundary, so the division is exact: 0x42400 means one interval,
    // whose AMap is at 0x4400.
    const uint64_t amapLast = amapStart((eof - kFirstAMap) / kAMapSpan - 1);
    size_t root;
    if (geo_.unicode) {
        put64(h, 0x20, nextP_);
        put32(h, 0x28, 1);
        for (size_t i = 0; i < 32; ++i)
            put32(h, 0x2C + 4 * i, rgnid_[i]);
        root = 0xB4;
        std::fill(h.begin() + 0x100, h.begin() + 0x200, 0xFF);
        h[0x200] = 0x80;
        h[0x201] = crypt;
        put64(h, 0x204, nextB_);
    } else {
        put32(h, 0x18, static_cast<uint32_t>(nextB_));
        put32(h, 0x1C, static_cast<uint32_t>(nextP_));
        put32(h, 0x20, 1);
        for (size_t i = 0; i < 32; ++i)
            put32(h, 0x24 + 4 * i, rgnid_[i]);
        root = 0xA4;
        std::fill(h.begin() + 0xCC, h.begin() + 0x1CC, 0xFF);
        h[0x1CC] = 0x80;
        h[0x1CD] = crypt;
    }
    // The fields from here are eof, last AMap, free bytes, a zero, then BID and offset of the NBT
    // root and of the BBT root, each one ID wide.
    const size_t w = geo_.idSize();
    putId(h, root + 4, eof, geo_.unicode);
    putId(h, root + 4 + w, amapLast, geo_.unicode);
    putId(h, root + 4 + 2 * w, amapFree_, geo_.unicode);
    putId(h, root + 4 + 3 * w, 0, geo_.unicode);
    putId(h, root + 4 + 4 * w, nbt.first, geo_.unicode);
    putId(h, root + 4 + 5 * w, nbt.second, geo_.unicode);
    putId(h, root + 4 + 6 * w, bbt.first, geo_.unicode);
    putId(h, root + 4 + 7 * w, bbt.second, geo_.unicode);
    h[root + 4 + 8 * w] = 0x02; // VALID_AMAP2: the maps describe every block and page exactly
    // Computed once the fields are filled in. It covers bytes 8 to 478, and the Unicode CRC below
    // covers 8 to 523, ending just before its own field at 0x20C. Neither includes the value
    // stored at 4, so damaging that one leaves the second CRC valid.
    uint32_t partial = pstCrc(std::span(h).subspan(8, 471));
    if (options_.damage == Damage::BadHeaderCrc)
        partial ^= 0x01;
    put32(h, 4, partial);
    if (geo_.unicode)
        put32(h, 0x20C, pstCrc(std::span(h).subspan(8, 516)));
    return h;
}

pst::Result<void> Ndb::finish() {
    if (finished_)
        return {};
    finished_ = true;
    std::sort(nbt_.begin(), nbt_.end(), [](auto& a, auto& b) { return a.nid < b.nid; });
    std::sort(bbt_.begin(), bbt_.end(), [](auto& a, auto& b) { return a.bid < b.bid; });
    // After sorting, equal NIDs are neighbours, so one pass finds them.
    for (size_t i = 1; i < nbt_.size(); ++i)
        if (nbt_[i].nid == nbt_[i - 1].nid)
            fail({pst::ErrorCode::Corrupt, "two nodes with one nid", nbt_[i].nid});
    // A requested damage that found no target is an error, so the caller does not get an intact
    // file in place of a damaged one.
    if (options_.damage == Damage::BlockPastEof && damagedBlockBid_ == 0)
        fail({pst::ErrorCode::NotFound, "no message block to damage"});
    if (options_.damage == Damage::BadXBlockTotal && !xblockSeen_)
        fail({pst::ErrorCode::NotFound, "no xblock to damage"});
    if (nbt_.empty() || bbt_.empty())
        fail({pst::ErrorCode::NotFound, "nothing to write"});
    const bool u = geo_.unicode;
    const size_t idw = geo_.idSize();

    std::vector<Bytes> entries;
    std::vector<uint64_t> keys;
    for (const NbtEntry& e : nbt_) {
        Bytes b(u ? 32 : 16, 0);
        putId(b, 0, e.nid, u);
        putId(b, idw, e.bidData, u);
        putId(b, 2 * idw, e.bidSub, u);
        put32(b, 3 * idw, e.parent);
        entries.push_back(std::move(b));
        keys.push_back(e.nid);
    }
    auto nbtRoot = buildTree(ptypeNBT, std::move(entries), std::move(keys), u ? 32 : 16, u ? 15 : 31);
    entries.clear();
    keys.clear();
    for (const BbtEntry& e : bbt_) {
        Bytes b(u ? 24 : 12, 0);
        putId(b, 0, e.bid, u);
        uint64_t ib = e.ib;
        // Only the index entry moves; the block and its trailer stay as written.
        if (options_.damage == Damage::BlockPastEof && e.bid == damagedBlockBid_)
            ib = kPastEof;
        putId(b, idw, ib, u);
        put16(b, 2 * idw, e.cb);
        put16(b, 2 * idw + 2, 1);
        entries.push_back(std::move(b));
        keys.push_back(e.bid);
    }
    auto bbtRoot = buildTree(ptypeBBT, std::move(entries), std::move(keys), u ? 24 : 12, u ? 20 : 41);
    // The buffer must be out before the maps are written, because it holds zeros where the map
    // pages belong and would overwrite them.
    flushBuffer();
    if (failed())
        return std::unexpected(*error_);

    // Outlook grows a file by whole AMap intervals; the unused tail is free space in the last map.
    const uint64_t used = end_;
    // The - 1 keeps a file that ends exactly on a boundary from growing: used 0x42400 stays at eof
    // 0x42400, while 0x42800 rounds up to 0x80400.
    const uint64_t eof = amapStart((used - 1 - kFirstAMap) / kAMapSpan + 1);
    // Has to run before header, which stores the free total computed here and the page counter
    // that the density list advances.
    writeMaps(eof);
    Bytes h = header(eof, nbtRoot, bbtRoot);
    auto writeAt = [&](uint64_t ib, std::span<const uint8_t> bytes) {
        if (::pwrite(fd_, bytes.data(), bytes.size(), off_t(ib)) != ssize_t(bytes.size()))
            fail(ioError("cannot write " + path_.string(), ib));
    };
    for (const auto& [ib, bytes] : pendingPages_)
        writeAt(ib, bytes);
    pendingPages_.clear();
    writeAt(0, h);
    // The size is set after all writes, since a write past the cut would extend the file again.
    // The truncating options leave the full eof in the header, so the file is shorter than it
    // states.
    uint64_t size = eof;
    if (options_.damage == Damage::Truncated)
        size = alignUp(used / 2, 512);
    else if (options_.damage == Damage::TruncatedTail)
        size = used;
    else if (options_.damage == Damage::TruncatedAtNbtRoot)
        size = nbtRoot.second;
    if (::ftruncate(fd_, off_t(size)) != 0)
        fail(ioError("cannot size " + path_.string()));
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    if (failed())
        return std::unexpected(*error_);
    return {};
}

} // namespace pstwrite
