// The node database in one file, over 700 lines because its parts share the page and block reads
// and the error helpers at its top: the header, the B-tree search (falling back to the index that
// pst/rebuild.cpp scans from the pages when a B-tree is broken), block and data-tree reads, whole and
// salvaged, and subnodes.
#include "pst/ndb.h"

#include "pst/bytes.h"
#include "pst/crypt.h"
#include "pst/layout.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <set>

#include <libdeflate.h>

namespace pst::ndb {
namespace {

// libdeflate inflates 4K-page files' compressed blocks two to three times as fast as zlib. Its
// decompressor keeps no state between calls, so each thread keeps one for good.
libdeflate_decompressor* inflater() {
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d)
        throw std::bad_alloc();
    return d.get();
}

using namespace layout;

constexpr int kMaxTreeDepth = 16;

Error corrupt(std::string msg, uint64_t bid = 0, uint64_t offset = 0) {
    return Error{ErrorCode::Corrupt, std::move(msg), 0, bid, offset};
}

Error shared(Error e) {
    e.shared = true;
    return e;
}

uint64_t alignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

} // namespace

std::unique_ptr<BlockBytes> BlockBuffers::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            auto b = std::move(spare_.back());
            spare_.pop_back();
            return b;
        }
    }
    return std::make_unique<BlockBytes>();
}

void BlockBuffers::give(std::unique_ptr<BlockBytes> buffer) {
    // Kept at its size: the next block is read over the old bytes, with no zeroing first.
    const std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpare)
        spare_.push_back(std::move(buffer));
}

BlockData Ndb::share(std::unique_ptr<BlockBytes> buffer) const {
    std::weak_ptr<BlockBuffers> home = buffers_;
    return BlockData(buffer.release(), [home = std::move(home)](const BlockBytes* b) {
        std::unique_ptr<BlockBytes> owned(const_cast<BlockBytes*>(b));
        if (auto pool = home.lock())
            pool->give(std::move(owned));
    });
}

uint32_t Ndb::maxBlockData() const {
    switch (format_) {
    case Format::Ansi:
        return 8192 - sizeof(BlockTrailerAnsi);
    case Format::Unicode:
        return 8192 - sizeof(BlockTrailerUnicode);
    case Format::Unicode4K:
        return 65536 - sizeof(BlockTrailer4K);
    }
    return 0;
}

struct Ndb::RebuildHolder {
    std::mutex lock;
    std::shared_ptr<const RebuiltIndex> index;
};

Result<std::shared_ptr<Ndb>> Ndb::open(std::shared_ptr<io::Source> source, WarningSink warn) {
    std::shared_ptr<Ndb> ndb(new Ndb(std::move(source), std::move(warn)));
    if (auto r = ndb->readHeader(); !r)
        return std::unexpected(r.error());
    ndb->rebuild_ = std::make_shared<RebuildHolder>();
    return ndb;
}

Result<std::shared_ptr<Ndb>> Ndb::another(WarningSink warn) const {
    auto src = source_->another();
    if (!src)
        return std::unexpected(src.error());
    auto other = open(std::move(*src), std::move(warn));
    if (other)
        (*other)->rebuild_ = rebuild_; // one scan per file, whichever reader needs it first
    return other;
}

const RebuiltIndex& Ndb::rebuilt() {
    const std::lock_guard hold(rebuild_->lock);
    if (!rebuild_->index) {
        auto built = rebuildIndex(*source_, format_);
        if (!built)
            warn(shared(built.error()));
        rebuild_->index = std::make_shared<const RebuiltIndex>(built ? std::move(*built) : RebuiltIndex{});
    }
    return *rebuild_->index;
}

void Ndb::toldRebuilt(uint8_t ptype, const Error& why) {
    bool& told = ptype == ptypeNBT ? toldNbt_ : toldBbt_;
    if (told)
        return;
    told = true;
    Error e = why;
    e.code = ErrorCode::Corrupt;
    e.nid = 0;
    e.message = std::string(ptype == ptypeNBT ? "node" : "block") + " b-tree unreadable (" + why.message +
                "); its entries are taken from the " + rebuilt().summary();
    warn(shared(std::move(e)));
}

Result<void> Ndb::readHeader() {
    std::vector<uint8_t> h(std::min<uint64_t>(source_->size(), sizeof(HeaderUnicode)));
    if (h.size() < sizeof(HeaderPrefix)) {
        return std::unexpected(Error{ErrorCode::NotPst, "file too small to be an outlook data file"});
    }
    if (auto r = source_->readAt(0, h); !r)
        return std::unexpected(r.error());
    auto prefix = *loadAt<HeaderPrefix>(h, 0);
    if (prefix.dwMagic != 0x4E444221) {
        return std::unexpected(Error{ErrorCode::NotPst, "not an outlook data file (no !BDN magic)"});
    }
    if (prefix.wMagicClient != 0x4D53 && prefix.wMagicClient != 0x4F53) {
        warn(shared(Error{ErrorCode::Corrupt, "unexpected client magic " + hex(prefix.wMagicClient)}));
    }
    uint8_t crypt = 0;
    // Both header layouts carry the same fields at different offsets and widths.
    auto take = [&](const auto& hd) {
        crypt = hd.bCryptMethod;
        nbtBid_ = hd.root.nbtBid, nbtIb_ = hd.root.nbtIb;
        bbtBid_ = hd.root.bbtBid, bbtIb_ = hd.root.bbtIb;
        if (hd.root.ibFileEof > source_->size())
            warn(shared(corrupt("file is shorter than its header says")));
    };
    if (prefix.wVer == 14 || prefix.wVer == 15) {
        format_ = Format::Ansi;
        auto hd = loadAt<HeaderAnsi>(h, 0);
        if (!hd)
            return std::unexpected(Error{ErrorCode::Corrupt, "truncated header"});
        take(*hd);
    } else if (prefix.wVer == 23 || prefix.wVer == 36) {
        format_ = prefix.wVer == 23 ? Format::Unicode : Format::Unicode4K;
        auto hd = loadAt<HeaderUnicode>(h, 0);
        if (!hd)
            return std::unexpected(Error{ErrorCode::Corrupt, "truncated header"});
        take(*hd);
        if (crypt::crc(std::span(h).subspan(8, kCrcFullBytes)) != hd->dwCRCFull)
            warn(shared(corrupt("header crc (full) mismatch")));
    } else {
        return std::unexpected(Error{ErrorCode::Unsupported,
                                     "unsupported file version (wVer " + std::to_string(prefix.wVer) + ")"});
    }
    if (crypt::crc(std::span(h).subspan(8, kCrcPartialBytes)) != prefix.dwCRCPartial) {
        warn(shared(corrupt("header crc (partial) mismatch")));
    }
    switch (crypt) {
    case 0:
        encryption_ = Encryption::None;
        break;
    case 1:
        encryption_ = Encryption::Permute;
        break;
    case 2:
        encryption_ = Encryption::Cyclic;
        break;
    default:
        return std::unexpected(
            Error{ErrorCode::Unsupported, "unsupported encryption method (bCryptMethod " + hex(crypt) + ")"});
    }
    return {};
}

Result<const Ndb::Page*> Ndb::page(uint64_t bid, uint64_t ib, uint8_t ptype, int depth) {
    static_assert(std::tuple_size_v<decltype(recent_)> == 2 * kMaxTreeDepth);
    Recent& recent = recent_[size_t(ptype == ptypeNBT ? 0 : kMaxTreeDepth) + size_t(depth)];
    if (recent.page && recent.ib == ib && recent.bid == bid && recent.ptype == ptype)
        return recent.page.get();
    // A cached page counts only as the page it was checked as: another tree may name the same
    // offset with another id or type.
    if (const auto* hit = pages_.get(ib)) {
        if ((*hit)->bid == bid && (*hit)->ptype == ptype) {
            recent = Recent{ib, bid, ptype, *hit};
            return hit->get();
        }
    }
    const unsigned size = pageSize();
    if (ib % 512 != 0)
        return std::unexpected(corrupt("b-tree page not on a page boundary", bid, ib));
    auto pg = std::make_shared<Page>();
    pg->bytes.resize(size);
    if (auto r = source_->readAt(ib, pg->bytes); !r) {
        Error e = r.error();
        e.bid = bid;
        return std::unexpected(e);
    }
    std::span<const uint8_t> b(pg->bytes);
    unsigned entriesSize = 0, crcBytes = 0;
    uint8_t pt = 0, ptRepeat = 0;
    uint64_t trailerBid = 0;
    uint32_t storedCrc = 0;
    if (format_ == Format::Ansi) {
        auto c = *loadAt<BTPageCountsSmall>(b, 496);
        auto t = *loadAt<PageTrailerAnsi>(b, 500);
        pg->cEnt = c.cEnt, pg->cbEnt = c.cbEnt, pg->cLevel = c.cLevel;
        pt = t.ptype, ptRepeat = t.ptypeRepeat, trailerBid = t.bid, storedCrc = t.dwCRC;
        entriesSize = 496, crcBytes = 500;
    } else if (format_ == Format::Unicode) {
        auto c = *loadAt<BTPageCountsSmall>(b, 488);
        auto t = *loadAt<PageTrailerUnicode>(b, 496);
        pg->cEnt = c.cEnt, pg->cbEnt = c.cbEnt, pg->cLevel = c.cLevel;
        pt = t.ptype, ptRepeat = t.ptypeRepeat, trailerBid = t.bid, storedCrc = t.dwCRC;
        entriesSize = 488, crcBytes = 496;
    } else {
        auto c = *loadAt<BTPageCounts4K>(b, 4056);
        auto t = *loadAt<PageTrailerUnicode>(b, 4072);
        pg->cEnt = c.cEnt, pg->cbEnt = c.cbEnt, pg->cLevel = c.cLevel;
        pt = t.ptype, ptRepeat = t.ptypeRepeat, trailerBid = t.bid, storedCrc = t.dwCRC;
        entriesSize = 4056, crcBytes = 4072;
    }
    if (pt != ptype && ptRepeat != ptype) {
        return std::unexpected(
            corrupt("b-tree page has type " + hex(pt) + ", expected " + hex(ptype), bid, ib));
    }
    if (trailerBid != bid) {
        return std::unexpected(corrupt("b-tree page carries id " + hex(trailerBid), bid, ib));
    }
    // The type is stored twice so that one damaged copy can be told; with the other copy and the
    // page's id as its parent names them, the page is the one sought, and every entry under it
    // is kept.
    if (pt != ptRepeat)
        warn(shared(corrupt("b-tree page type damaged (" + hex(pt) + " and " + hex(ptRepeat) + ")", bid, ib)));
    if (pg->cbEnt == 0 || uint64_t(pg->cEnt) * pg->cbEnt > entriesSize) {
        return std::unexpected(corrupt("b-tree page entry count does not fit the page", bid, ib));
    }
    if (crypt::crc(b.first(crcBytes)) != storedCrc) {
        warn(shared(corrupt("b-tree page crc mismatch", bid, ib)));
        pg->crcOk = false;
    }
    pg->bid = bid;
    pg->ptype = ptype;
    // A page already cached under this offset was checked as another id or type; replace it so
    // that the cache holds the page just checked.
    pages_.replace(ib, pg, size);
    recent = Recent{ib, bid, ptype, pg};
    return pg.get();
}

Result<Ndb::LeafEntry> Ndb::search(uint64_t rootBid, uint64_t rootIb, uint8_t ptype, uint64_t key,
                                   bool* leafSuspect) {
    const unsigned id = idSize();
    const unsigned btEntry = 3 * id;
    unsigned leafEntry = 0;
    if (ptype == ptypeNBT)
        leafEntry = ansi() ? sizeof(NBTEntryAnsi) : sizeof(NBTEntryUnicode);
    else
        leafEntry = ansi() ? sizeof(BBTEntryAnsi) : sizeof(BBTEntryUnicode);

    // A key missing under a page whose checksum fails may be one its damage hid: that is damage,
    // not absence, and lets the caller look for the key elsewhere.
    std::optional<Error> suspect;
    auto notFound = [&]() {
        if (suspect) {
            Error e = *suspect;
            e.message = std::string(ptype == ptypeNBT ? "node " : "block ") + hex(key) +
                        " not found below a damaged b-tree page (" + e.message + ")";
            return e;
        }
        return Error{ErrorCode::NotFound, std::string(ptype == ptypeNBT ? "node " : "block ") + hex(key) + " not found",
                     ptype == ptypeNBT ? key : 0, ptype == ptypeBBT ? key : 0, 0};
    };
    uint64_t bid = rootBid, ib = rootIb;
    int expectLevel = -1;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        auto pg = page(bid, ib, ptype, depth);
        if (!pg)
            return std::unexpected(pg.error());
        const Page& p = **pg;
        if (!p.crcOk && !suspect)
            suspect = corrupt("b-tree page crc mismatch", bid, ib);
        if (expectLevel >= 0 && int(p.cLevel) != expectLevel) {
            return std::unexpected(corrupt("b-tree page at level " + std::to_string(p.cLevel) +
                                               ", expected " + std::to_string(expectLevel),
                                           bid, ib));
        }
        if (p.cLevel >= kMaxTreeDepth)
            return std::unexpected(corrupt("b-tree deeper than allowed", bid, ib));
        if (p.cLevel == 0) {
            if (p.cbEnt < leafEntry)
                return std::unexpected(corrupt("b-tree leaf entries too small", bid, ib));
            for (Cursor e : Cursor(p.bytes).records(p.cEnt, p.cbEnt)) {
                uint64_t k = readId(e);
                if (ptype == ptypeBBT)
                    k &= ~uint64_t(1);
                if (k == key) {
                    if (leafSuspect != nullptr)
                        *leafSuspect = !p.crcOk;
                    LeafEntry out{};
                    const auto whole = e.at(0).bytes(leafEntry);
                    std::copy(whole.begin(), whole.end(), out.begin());
                    return out;
                }
            }
            return std::unexpected(notFound());
        }
        if (p.cbEnt < btEntry)
            return std::unexpected(corrupt("b-tree index entries too small", bid, ib));
        size_t chosen = 0; // one past the chosen entry: 0 while none is
        size_t i = 0;
        uint64_t prev = 0;
        for (Cursor e : Cursor(p.bytes).records(p.cEnt, p.cbEnt)) {
            uint64_t k = readId(e);
            if (i > 0 && k <= prev)
                return std::unexpected(corrupt("b-tree keys out of order", bid, ib));
            prev = k;
            if (k > key)
                break;
            chosen = ++i;
        }
        if (chosen == 0)
            return std::unexpected(notFound());
        Cursor e(p.bytes, (chosen - 1) * p.cbEnt + id); // past the key
        bid = readId(e);
        ib = readId(e);
        if (!e.ok())
            return std::unexpected(corrupt("b-tree index entry outside its page", bid, ib));
        expectLevel = int(p.cLevel) - 1;
    }
    return std::unexpected(corrupt("b-tree deeper than allowed", bid, ib));
}

Result<NodeEntry> Ndb::node(uint32_t nid) {
    return findNode(nid, nullptr);
}

Result<NodeEntry> Ndb::node(uint32_t nid, bool& entrySuspect) {
    entrySuspect = false;
    return findNode(nid, &entrySuspect);
}

Result<NodeEntry> Ndb::findNode(uint32_t nid, bool* entrySuspect) {
    auto e = search(nbtBid_, nbtIb_, ptypeNBT, nid, entrySuspect);
    if (!e) {
        Error err = e.error();
        err.nid = nid;
        // Not found is the tree's answer; anything else is a page that could not be read.
        if (err.code != ErrorCode::NotFound) {
            const auto [first, last] = rebuilt().nodesIn(nid, uint64_t(nid) + 1);
            if (const RebuiltNode* n = current(first, last)) {
                toldRebuilt(ptypeNBT, err);
                NodeEntry out;
                out.nid = n->nid, out.bidData = n->bidData, out.bidSub = n->bidSub, out.nidParent = n->nidParent;
                return out;
            }
        }
        return std::unexpected(err);
    }
    NodeEntry out;
    if (ansi()) {
        auto n = *loadAt<NBTEntryAnsi>(*e, 0);
        out.nid = n.nid, out.bidData = n.bidData, out.bidSub = n.bidSub, out.nidParent = n.nidParent;
    } else {
        auto n = *loadAt<NBTEntryUnicode>(*e, 0);
        out.nid = uint32_t(n.nid), out.bidData = n.bidData, out.bidSub = n.bidSub,
        out.nidParent = n.nidParent;
    }
    return out;
}

Result<BlockInfo> Ndb::blockInfo(uint64_t bid) {
    const uint64_t key = bid & ~uint64_t(1);
    auto e = search(bbtBid_, bbtIb_, ptypeBBT, key);
    if (!e) {
        if (e.error().code != ErrorCode::NotFound) {
            if (const RebuiltBlock* b = rebuilt().block(key)) {
                toldRebuilt(ptypeBBT, e.error());
                return BlockInfo{b->bid, b->ib, b->cbStored, b->cbInflated};
            }
        }
        return std::unexpected(e.error());
    }
    BlockInfo out;
    if (format_ == Format::Ansi) {
        auto b = *loadAt<BBTEntryAnsi>(*e, 0);
        out = {b.bid, b.ib, b.cb, b.cb};
    } else if (format_ == Format::Unicode) {
        auto b = *loadAt<BBTEntryUnicode>(*e, 0);
        out = {b.bid, b.ib, b.cb, b.cb};
    } else {
        auto b = *loadAt<BBTEntry4K>(*e, 0);
        out = {b.bid, b.ib, b.cbStored, b.cbInflated};
    }
    return out;
}

Result<BlockData> Ndb::block(uint64_t bid, Keep keep) {
    const uint64_t key = bid & ~uint64_t(1);
    if (const auto* hit = blocks_.get(key))
        return *hit;
    auto info = blockInfo(key);
    if (!info)
        return std::unexpected(info.error());
    const BlockInfo bi = *info;
    const uint32_t max = maxBlockData();
    if (bi.cbStored > max || bi.cbInflated > max) {
        return std::unexpected(corrupt("block larger than the format allows", key, bi.ib));
    }
    const unsigned trailerSize = format_ == Format::Ansi      ? sizeof(BlockTrailerAnsi)
                                 : format_ == Format::Unicode ? sizeof(BlockTrailerUnicode)
                                                              : sizeof(BlockTrailer4K);
    const unsigned align = format_ == Format::Unicode4K ? 512 : 64;
    if (bi.ib % align != 0)
        return std::unexpected(corrupt("block not on a block boundary", key, bi.ib));
    const uint64_t total = alignUp(uint64_t(bi.cbStored) + trailerSize, align);
    const bool compressed = bi.cbStored != bi.cbInflated;
    // A block stored as is is read straight into the buffer handed out, and cut to its payload;
    // a compressed one is read aside and inflated into it.
    std::unique_ptr<BlockBytes> data = buffers_->take();
    BlockBytes& stored = compressed ? scratch_ : *data;
    if (stored.size() < total)
        stored.resize(total);
    std::span<uint8_t> raw(stored.data(), total);
    if (auto r = source_->readAt(bi.ib, raw); !r) {
        Error err = r.error();
        err.bid = key;
        return std::unexpected(err);
    }
    std::span<const uint8_t> rs(raw);
    uint16_t tcb = 0, tsig = 0;
    uint64_t tbid = 0;
    uint32_t tcrc = 0;
    if (format_ == Format::Ansi) {
        auto t = *loadAt<BlockTrailerAnsi>(rs, total - trailerSize);
        tcb = t.cb, tsig = t.wSig, tbid = t.bid, tcrc = t.dwCRC;
    } else if (format_ == Format::Unicode) {
        auto t = *loadAt<BlockTrailerUnicode>(rs, total - trailerSize);
        tcb = t.cb, tsig = t.wSig, tbid = t.bid, tcrc = t.dwCRC;
    } else {
        auto t = *loadAt<BlockTrailer4K>(rs, total - trailerSize);
        tcb = t.cb, tsig = t.wSig, tbid = t.bid, tcrc = t.dwCRC;
    }
    if (tcb != bi.cbStored)
        return std::unexpected(corrupt("block trailer size disagrees with the bbt", key, bi.ib));
    // A damaged block is not cached, so that every object read through it hears of the damage.
    bool crcMismatch = crypt::crc(rs.first(bi.cbStored)) != tcrc;
    if ((tbid & ~uint64_t(1)) != key) {
        // The id field damaged: the size matches the tree's, and the signature, made of this
        // offset and the id sought, says the block is the one the tree names. It is read as a
        // damaged block (its checksum is told of too when it fails), never cached.
        if (tsig != crypt::signature(bi.ib, bi.bid))
            return std::unexpected(corrupt("block trailer carries id " + hex(tbid), key, bi.ib));
        warn(corrupt("block trailer carries id " + hex(tbid) + "; its size and signature are the block's", key,
                     bi.ib));
        if (crcMismatch)
            warn(corrupt("block crc mismatch", key, bi.ib));
        crcMismatch = true;
    } else if (crcMismatch) {
        warn(corrupt("block crc mismatch", key, bi.ib));
    }

    if (compressed) {
        data->resize(bi.cbInflated);
        // No actual-size out-parameter: a stream that inflates to anything but the stated size fails.
        if (libdeflate_zlib_decompress(inflater(), raw.data(), bi.cbStored, data->data(), bi.cbInflated,
                                       nullptr) != LIBDEFLATE_SUCCESS) {
            return std::unexpected(
                corrupt("compressed block does not inflate to its stated size", key, bi.ib));
        }
    } else {
        data->resize(bi.cbStored);
    }
    const bool internal = (key & 2) != 0;
    if (!internal) {
        if (encryption_ == Encryption::Permute)
            crypt::permuteDecode(*data);
        else if (encryption_ == Encryption::Cyclic)
            crypt::cyclic(*data, uint32_t(key));
    }
    BlockData out = share(std::move(data));
    // Charged at the buffer's capacity: a reused buffer keeps the size of the largest block it
    // held, so a small block can pin 8 KiB, and counting its payload let the cache grow with the store.
    if (!crcMismatch && (keep == Keep::Yes || compressed))
        blocks_.put(key, out, out->capacity() + 64);
    return out;
}

Result<void> Ndb::collectLeaves(uint64_t bid, int level, DataTree& out, uint64_t& declared) {
    auto blk = block(bid);
    if (!blk)
        return std::unexpected(blk.error());
    std::span<const uint8_t> b(**blk);
    auto x = loadAt<XBlockHeader>(b, 0);
    if (!x || x->btype != 1)
        return std::unexpected(corrupt("data tree block is not an xblock", bid));
    if (x->cLevel != level) {
        return std::unexpected(corrupt(
            "xblock at level " + std::to_string(x->cLevel) + ", expected " + std::to_string(level), bid));
    }
    const unsigned id = idSize();
    if (!fits(sizeof(XBlockHeader), uint64_t(x->cEnt) * id, b.size())) {
        return std::unexpected(corrupt("xblock entries overrun the block", bid));
    }
    declared = x->lcbTotal;
    // Each leaf takes at least one block slot, so no honest tree names more leaves than that.
    const uint64_t maxLeaves = fileSize() / (format_ == Format::Unicode4K ? 512 : 64) + 1;
    uint64_t sum = 0;
    Cursor ids(b, sizeof(XBlockHeader));
    for (unsigned i = 0; i < x->cEnt; ++i) {
        uint64_t child = readId(ids);
        if (level == 1) {
            if (child & 2)
                return std::unexpected(corrupt("xblock names an internal block " + hex(child), bid));
            if (out.bids.size() >= maxLeaves)
                return std::unexpected(corrupt("data tree larger than the file", bid));
            out.bids.push_back(child);
        } else {
            if (!(child & 2))
                return std::unexpected(corrupt("xxblock names a data block " + hex(child), bid));
            uint64_t childTotal = 0;
            if (auto r = collectLeaves(child, 1, out, childTotal); !r)
                return r;
            sum += childTotal;
        }
    }
    if (level == 2 && sum != x->lcbTotal) {
        return std::unexpected(corrupt("xxblock total size disagrees with its xblocks", bid));
    }
    return {};
}

Result<DataTree> Ndb::dataTree(uint64_t bidData) {
    DataTree out;
    if (bidData == 0)
        return out;
    if (!(bidData & 2)) {
        auto info = blockInfo(bidData);
        if (!info)
            return std::unexpected(info.error());
        out.bids.push_back(bidData);
        out.size = info->cbInflated;
        return out;
    }
    auto blk = block(bidData);
    if (!blk)
        return std::unexpected(blk.error());
    auto x = loadAt<XBlockHeader>(**blk, 0);
    if (!x || x->btype != 1 || (x->cLevel != 1 && x->cLevel != 2)) {
        return std::unexpected(corrupt("node data is neither a data block nor an xblock", bidData));
    }
    uint64_t declared = 0;
    if (auto r = collectLeaves(bidData, x->cLevel, out, declared); !r)
        return std::unexpected(r.error());
    out.size = declared;
    if (out.size > uint64_t(out.bids.size()) * maxBlockData()) {
        return std::unexpected(corrupt("xblock total size larger than its blocks can hold", bidData));
    }
    // Without compression a stream cannot hold more than the file; a tree that names the same
    // blocks over and over could otherwise make a small file claim gigabytes.
    if (format_ != Format::Unicode4K && out.size > fileSize()) {
        return std::unexpected(corrupt("data tree larger than the file", bidData));
    }
    return out;
}

void Ndb::salvageLeaves(uint64_t bid, int level, std::vector<uint64_t>& out, uint64_t maxLeaves) {
    auto blk = block(bid);
    if (!blk)
        return;
    std::span<const uint8_t> b(**blk);
    auto x = loadAt<XBlockHeader>(b, 0);
    if (!x || x->btype != 1 || x->cLevel != level)
        return;
    const unsigned id = idSize();
    const uint64_t room = b.size() > sizeof(XBlockHeader) ? (b.size() - sizeof(XBlockHeader)) / id : 0;
    const uint64_t n = std::min<uint64_t>(x->cEnt, room);
    Cursor ids(b, sizeof(XBlockHeader));
    for (uint64_t i = 0; i < n && out.size() < maxLeaves; ++i) {
        const uint64_t child = readId(ids);
        if (level == 1) {
            if (child & 2)
                return;
            out.push_back(child);
        } else {
            if (!(child & 2))
                return;
            const size_t before = out.size();
            salvageLeaves(child, 1, out, maxLeaves);
            if (out.size() == before)
                return; // the stream goes on past a hole: what follows would not be in its place
        }
    }
}

Result<DataTree> Ndb::dataTreeSalvaged(uint64_t bidData) {
    auto tree = dataTree(bidData);
    if (tree || tree.error().code != ErrorCode::Corrupt || !(bidData & 2))
        return tree;
    const Error why = tree.error();
    DataTree out;
    const uint64_t maxLeaves = fileSize() / (format_ == Format::Unicode4K ? 512 : 64) + 1;
    auto top = block(bidData);
    if (!top)
        return std::unexpected(why);
    auto x = loadAt<XBlockHeader>(**top, 0);
    if (!x || x->btype != 1 || (x->cLevel != 1 && x->cLevel != 2))
        return std::unexpected(why);
    salvageLeaves(bidData, x->cLevel, out.bids, maxLeaves);
    // The size is what the leaves hold, up to the first leaf the block tree does not know.
    for (size_t i = 0; i < out.bids.size(); ++i) {
        auto info = blockInfo(out.bids[i]);
        if (!info || info->cbInflated > maxBlockData()) {
            out.bids.resize(i);
            break;
        }
        out.size += info->cbInflated;
    }
    if (out.bids.empty())
        return std::unexpected(why);
    Error note = why;
    note.message += "; read as the " + std::to_string(out.size) + " bytes its blocks hold";
    warn(note);
    return out;
}

const RebuiltNode* Ndb::current(const RebuiltNode* first, const RebuiltNode* last) {
    // An entry left behind by an update names blocks that were freed with it; taking it would
    // turn "this page is damaged" into "this node's data is not found", which hides the damage
    // from the fallbacks that work round it (a folder's items found by their parent).
    for (const RebuiltNode* n = first; n != last; ++n) {
        if (blockInfo(n->bidData) && (n->bidSub == 0 || blockInfo(n->bidSub)))
            return n;
    }
    return nullptr;
}

void Ndb::visitRebuilt(uint64_t lo, uint64_t hi, Walk& walk, const Error& why) {
    auto [first, last] = rebuilt().nodesIn(std::max(lo, walk.next), hi);
    while (first != last) {
        const RebuiltNode* end = first;
        while (end != last && end->nid == first->nid)
            ++end;
        if (const RebuiltNode* n = current(first, end)) {
            toldRebuilt(ptypeNBT, why);
            NodeEntry out;
            out.nid = n->nid, out.bidData = n->bidData, out.bidSub = n->bidSub, out.nidParent = n->nidParent;
            walk.visit(out);
            walk.next = uint64_t(n->nid) + 1;
        }
        first = end;
    }
}

void Ndb::walkNodes(uint64_t bid, uint64_t ib, int depth, int expectLevel, uint64_t lo, uint64_t hi,
                    Walk& walk) {
    // A page met twice would make the walk a graph's; a page may only be below one parent.
    if (!walk.seen.insert(ib).second) {
        warn(corrupt("node b-tree names a page twice", bid, ib));
        return;
    }
    auto pg = page(bid, ib, ptypeNBT, depth);
    if (!pg) {
        warn(pg.error());
        visitRebuilt(lo, hi, walk, pg.error());
        return;
    }
    // Copied: deeper reads may replace the page in the cache.
    const std::shared_ptr<const Page> keep = std::make_shared<Page>(**pg);
    const Page& p = *keep;
    if ((expectLevel >= 0 && int(p.cLevel) != expectLevel) || p.cLevel >= kMaxTreeDepth) {
        const Error e = corrupt("b-tree page at level " + std::to_string(p.cLevel) + " where another was expected", bid, ib);
        warn(e);
        visitRebuilt(lo, hi, walk, e);
        return;
    }
    const unsigned id = idSize();
    if (p.cLevel == 0) {
        const unsigned leafEntry = ansi() ? sizeof(NBTEntryAnsi) : sizeof(NBTEntryUnicode);
        if (p.cbEnt < leafEntry) {
            const Error e = corrupt("b-tree leaf entries too small", bid, ib);
            warn(e);
            visitRebuilt(lo, hi, walk, e);
            return;
        }
        for (unsigned i = 0; i < p.cEnt; ++i) {
            const auto e = Cursor(p.bytes, size_t(i) * p.cbEnt).bytes(leafEntry);
            NodeEntry out;
            if (ansi()) {
                auto n = *loadAt<NBTEntryAnsi>(e, 0);
                out.nid = n.nid, out.bidData = n.bidData, out.bidSub = n.bidSub, out.nidParent = n.nidParent;
            } else {
                auto n = *loadAt<NBTEntryUnicode>(e, 0);
                out.nid = uint32_t(n.nid), out.bidData = n.bidData, out.bidSub = n.bidSub,
                out.nidParent = n.nidParent;
            }
            walk.visit(out);
            walk.next = std::max(walk.next, uint64_t(out.nid) + 1);
        }
        return;
    }
    if (p.cbEnt < 3 * id) {
        const Error e = corrupt("b-tree index entries too small", bid, ib);
        warn(e);
        visitRebuilt(lo, hi, walk, e);
        return;
    }
    for (unsigned i = 0; i < p.cEnt; ++i) {
        Cursor e(p.bytes, size_t(i) * p.cbEnt);
        // A child holds the keys from its own up to the next child's; the first and last take
        // their parent's bounds, so that a scan stands in for all a lost page could have held.
        const uint64_t key = readId(e);
        const uint64_t childLo = i == 0 ? lo : key;
        const uint64_t childBid = readId(e), childIb = readId(e);
        const uint64_t childHi = i + 1 < p.cEnt ? readId(e.at(size_t(i + 1) * p.cbEnt)) : hi;
        walkNodes(childBid, childIb, depth + 1, int(p.cLevel) - 1, childLo, childHi, walk);
    }
}

Result<void> Ndb::forEachNode(const std::function<void(const NodeEntry&)>& visit) {
    if (auto root = page(nbtBid_, nbtIb_, ptypeNBT, 0); !root && rebuilt().nodes.empty())
        return std::unexpected(root.error());
    Walk walk{visit, {}, 0};
    walkNodes(nbtBid_, nbtIb_, 0, -1, 0, std::numeric_limits<uint64_t>::max(), walk);
    return {};
}

Result<std::vector<BlockData>> Ndb::readBlocks(uint64_t bidData, uint64_t cap, Keep keep) {
    auto tree = dataTree(bidData);
    if (!tree)
        return std::unexpected(tree.error());
    if (tree->size > cap) {
        return std::unexpected(Error{
            ErrorCode::Limit, "stream of " + hex(tree->size) + " bytes exceeds the cap", 0, bidData, 0});
    }
    std::vector<BlockData> out;
    out.reserve(tree->bids.size());
    uint64_t total = 0;
    for (uint64_t b : tree->bids) {
        auto blk = block(b, keep);
        if (!blk)
            return std::unexpected(blk.error());
        total += (*blk)->size();
        if (total > tree->size)
            break;
        out.push_back(*blk);
    }
    if (total != tree->size) {
        return std::unexpected(corrupt("data tree blocks disagree with its total size", bidData));
    }
    return out;
}

Result<std::vector<uint8_t>> Ndb::readStream(uint64_t bidData, uint64_t cap) {
    std::vector<uint8_t> out;
    auto read = readStream(bidData, cap, [&](size_t n) {
        out.resize(n);
        return std::span<uint8_t>(out);
    });
    if (!read)
        return std::unexpected(read.error());
    return out;
}

Result<void> Ndb::readStream(uint64_t bidData, uint64_t cap,
                             const std::function<std::span<uint8_t>(size_t)>& into) {
    auto blocks = readBlocks(bidData, cap, Keep::No);
    if (!blocks)
        return std::unexpected(blocks.error());
    size_t total = 0;
    for (const auto& b : *blocks)
        total += b->size();
    uint8_t* out = into(total).data();
    for (const auto& b : *blocks) {
        if (b->empty())
            continue; // an empty vector may have no storage to copy from
        std::memcpy(out, b->data(), b->size());
        out += b->size();
    }
    return {};
}

Result<NodeRef> Ndb::subnode(uint64_t bidSub, uint32_t nid) {
    if (bidSub == 0) {
        return std::unexpected(
            Error{ErrorCode::NotFound, "subnode " + hex(nid) + " not found (no subnodes)", nid});
    }
    const unsigned id = idSize();
    const size_t headerSize = ansi() ? 4 : 8;
    uint64_t bid = bidSub;
    int expectLevel = -1;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        if (!(bid & 2))
            return std::unexpected(corrupt("subnode tree names a data block", bid));
        auto blk = block(bid);
        if (!blk)
            return std::unexpected(blk.error());
        std::span<const uint8_t> b(**blk);
        auto h = loadAt<SBlockHeader>(b, 0);
        if (!h || h->btype != 2 || h->cLevel > 1)
            return std::unexpected(corrupt("not a subnode block", bid));
        if (expectLevel >= 0 && h->cLevel != expectLevel) {
            return std::unexpected(corrupt("subnode block at the wrong level", bid));
        }
        const unsigned entrySize = h->cLevel == 0 ? 3 * id : 2 * id;
        if (!fits(headerSize, uint64_t(h->cEnt) * entrySize, b.size())) {
            return std::unexpected(corrupt("subnode entries overrun the block", bid));
        }
        const Records entries = Cursor(b, headerSize).records(h->cEnt, entrySize);
        if (h->cLevel == 0) {
            for (Cursor e : entries) {
                if (uint32_t(readId(e)) == nid) {
                    const uint64_t entryData = readId(e), entrySub = readId(e);
                    return NodeRef{nid, entryData, entrySub};
                }
            }
            return std::unexpected(
                Error{ErrorCode::NotFound, "subnode " + hex(nid) + " not found", nid, bid});
        }
        size_t chosen = 0; // one past the last entry at or before nid: 0 while none is
        size_t i = 0;
        for (Cursor e : entries) {
            if (readId(e) > nid)
                break;
            chosen = ++i;
        }
        if (chosen == 0)
            return std::unexpected(
                Error{ErrorCode::NotFound, "subnode " + hex(nid) + " not found", nid, bid});
        Cursor e(b, headerSize + (chosen - 1) * entrySize + id); // past the nid
        bid = readId(e);
        expectLevel = 0;
    }
    return std::unexpected(corrupt("subnode tree deeper than allowed", bid));
}

} // namespace pst::ndb
