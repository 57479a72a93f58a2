/*
 * Decodes the structures stored inside a node: a heap of small items, the B-tree (BTH) records
 * kept in that heap, and the property and table contexts built on both. Opening a context opens
 * its heap, checks the client signature, and copies the records or row index out of a Bth, which
 * is only a temporary view over the heap. Values are resolved afterwards from an hnid: 0 means no
 * bytes, five clear low bits name a heap item, and other ids name a subnode read through the Ndb.
 * Spans handed between these functions point into blocks owned by the heap or table, or into a
 * caller's holder, and decodeValue copies what must outlive them. The heap and the contexts keep a
 * pointer to the Ndb for later reads, so it must outlive them.
 */
#include "pst/ltp.h"

#include "pst/bytes.h"
#include "pst/cursor.h"
#include "pst/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pst::ltp {
namespace {

using namespace layout;

// Ties the error to the node being decoded, by nid and data bid; the last field stays 0.
Error corrupt(const ndb::NodeRef& node, std::string msg) {
    return Error{ErrorCode::Corrupt, std::move(msg), node.nid, node.bidData, 0};
}

} // namespace

// ---- heap ---------------------------------------------------------------------------------------

Result<Heap> Heap::open(ndb::Ndb& ndb, const ndb::NodeRef& node, uint8_t clientSig, uint64_t wholeUpTo) {
    // Stays empty unless the heap is larger than wholeUpTo yet within kMaxWholeValue. When set,
    // only the first block is read now and item() fetches the others as ids name them.
    std::optional<ndb::DataTree> onDemand;
    // A failure of dataTree is not reported here: onDemand stays empty and readBlocks below gives
    // the outcome. Trees over kMaxWholeValue take that path too, so the size limit is applied in
    // one place.
    if (wholeUpTo < kMaxWholeValue) {
        auto tree = ndb.dataTree(node.bidData);
        if (tree && tree->size > wholeUpTo && tree->size <= kMaxWholeValue && !tree->bids.empty())
            onDemand = std::move(*tree);
    }
    // The heap keeps its blocks for as long as it lives, so caching them as well only evicts the
    // tree blocks that every lookup reads again.
    Result<std::vector<ndb::BlockData>> blocks;
    if (onDemand) {
        auto first = ndb.block(onDemand->bids.front(), ndb::Ndb::Keep::No);
        if (first)
            blocks = std::vector<ndb::BlockData>{std::move(*first)};
        else
            blocks = std::unexpected(first.error());
    } else {
        blocks = ndb.readBlocks(node.bidData, kMaxWholeValue, ndb::Ndb::Keep::No);
    }
    if (!blocks) {
        // Errors from the block layer may carry no nid, so the heap's node is filled in; a nid
        // that is already set is kept.
        Error e = blocks.error();
        if (e.nid == 0)
            e.nid = node.nid;
        return std::unexpected(e);
    }
    // The header is read from front(), so at least one block has to exist.
    if (blocks->empty())
        return std::unexpected(corrupt(node, "heap has no data"));
    auto hdr = loadAt<HNHDR>(*blocks->front(), 0);
    if (!hdr || hdr->bSig != hnSig)
        return std::unexpected(corrupt(node, "heap signature missing"));
    // A clientSig of 0 accepts a heap of any client; otherwise a table's heap cannot be opened as
    // a property context, or the reverse.
    if (clientSig != 0 && hdr->bClientSig != clientSig) {
        return std::unexpected(
            corrupt(node, "heap holds client " + hex(hdr->bClientSig) + ", expected " + hex(clientSig)));
    }
    Heap h;
    h.node_ = node;
    h.userRoot_ = hdr->hidUserRoot;
    h.clientSig_ = hdr->bClientSig;
    // Summed before the blocks are moved away. The total is what Bth::forEach uses as its limit on
    // records.
    for (const auto& b : *blocks)
        h.bytes_ += b->size();
    h.blocks_ = std::move(*blocks);
    // With only the first block loaded, the sum above is too small, so the tree's full size
    // replaces it; otherwise a valid BTH could run out of budget. The resize leaves null entries
    // after block 0, which item() takes as "not read yet", and blocks_ and bids_ then share their
    // indexes.
    if (onDemand) {
        h.ndb_ = &ndb;
        h.bytes_ = onDemand->size;
        h.bids_ = std::move(onDemand->bids);
        h.blocks_.resize(h.bids_.size());
    }
    return h;
}

// Resolves a heap id to a view of the item's bytes. The low 5 bits must be 0, the next 11 hold a
// 1-based item index and the top 16 the block index: 0x00020040 is item 2 of block 2. The view
// points into a block that the heap keeps, so it stays valid while the heap holds that block.
Result<std::span<const uint8_t>> Heap::item(uint32_t hid) const {
    const uint32_t index = (hid >> 5) & 0x7FF;
    const uint32_t blockIndex = hid >> 16;
    // Index 0 must be refused here, because index - 1 below would wrap around.
    if ((hid & 0x1F) != 0 || index == 0)
        return std::unexpected(corrupt(node_, "bad heap id " + hex(hid)));
    if (blockIndex >= blocks_.size()) {
        return std::unexpected(corrupt(node_, "heap id " + hex(hid) + " names a missing block"));
    }
    // A null entry occurs only in a heap opened on demand, where ndb_ and bids_ are set. The block
    // is stored once read, so later items in it cost no further read and earlier views stay valid.
    if (!blocks_[blockIndex]) {
        auto read = ndb_->block(bids_[blockIndex], ndb::Ndb::Keep::No);
        if (!read) {
            Error e = read.error();
            if (e.nid == 0)
                e.nid = node_.nid;
            return std::unexpected(e);
        }
        blocks_[blockIndex] = std::move(*read);
    }
    std::span<const uint8_t> b(*blocks_[blockIndex]);
    Cursor c(b);
    // Each heap block begins with the offset of its own page map; in the first block this is
    // HNHDR's ibHnpm.
    const uint16_t ibHnpm = c.u16();
    if (!c.ok())
        return std::unexpected(corrupt(node_, "heap block too small"));
    auto pm = loadAt<HNPAGEMAP>(b, ibHnpm);
    if (!pm)
        return std::unexpected(corrupt(node_, "heap page map outside its block"));
    const size_t mapStart = size_t(ibHnpm) + sizeof(HNPAGEMAP);
    // The map has cAlloc + 1 offsets, since the last item needs an end as well as a start. The sum
    // is widened to 64 bits before the bounds check.
    if (!fits(mapStart, (uint64_t(pm->cAlloc) + 1) * 2, b.size())) {
        return std::unexpected(corrupt(node_, "heap page map overruns its block"));
    }
    if (index > pm->cAlloc)
        return std::unexpected(corrupt(node_, "heap id " + hex(hid) + " out of range"));
    // Item k runs from offset entry k - 1 to entry k, so item 1 uses entries 0 and 1. The two
    // reads below are separate declarators and therefore happen in order, start first.
    c.at(mapStart + 2 * (index - 1));
    const uint16_t start = c.u16(), end = c.u16();
    // Items lie before the page map, hence the limit of ibHnpm. Equal offsets are accepted and
    // give an empty item.
    if (!c.ok() || start > end || end > ibHnpm) {
        return std::unexpected(corrupt(node_, "heap item " + hex(hid) + " outside its block"));
    }
    return b.subspan(start, end - start);
}

// ---- BTH ----------------------------------------------------------------------------------------

Result<Bth> Bth::open(const Heap& heap, uint32_t hid) {
    auto it = heap.item(hid);
    if (!it)
        return std::unexpected(it.error());
    auto hdr = loadAt<BTHHEADER>(*it, 0);
    if (!hdr || hdr->bType != bTypeBTH)
        return std::unexpected(corrupt(heap.node(), "bth header missing"));
    if (hdr->cbKey != 2 && hdr->cbKey != 4 && hdr->cbKey != 8 && hdr->cbKey != 16) {
        return std::unexpected(corrupt(heap.node(), "bth key size " + std::to_string(hdr->cbKey)));
    }
    if (hdr->cbEnt == 0 || hdr->cbEnt > 32) {
        return std::unexpected(corrupt(heap.node(), "bth entry size " + std::to_string(hdr->cbEnt)));
    }
    // This also bounds the recursion of walk, which goes down one level per call.
    if (hdr->bIdxLevels > 8)
        return std::unexpected(corrupt(heap.node(), "bth deeper than allowed"));
    Bth b(heap);
    b.cbKey_ = hdr->cbKey;
    b.cbEnt_ = hdr->cbEnt;
    b.levels_ = hdr->bIdxLevels;
    b.root_ = hdr->hidRoot;
    return b;
}

// Visits one record array, recursing through index levels until level 0. Leaf records are key plus
// data, index records are key plus the 4-byte heap id of a child. With a 2-byte key and 6 bytes of
// data, a 24-byte leaf item holds 3 records; an empty item holds none and is no error.
Result<void> Bth::walk(uint32_t hid, unsigned level, const Visitor& visit, uint64_t& budget) const {
    auto it = heap_->item(hid);
    if (!it)
        return std::unexpected(it.error());
    const unsigned rec = level == 0 ? cbKey_ + cbEnt_ : cbKey_ + 4;
    if (it->size() % rec != 0)
        return std::unexpected(corrupt(heap_->node(), "bth record array size"));
    const size_t n = it->size() / rec;
    // A heap of N bytes holds fewer than N records: shared children cannot multiply the walk.
    if (n > budget)
        return std::unexpected(corrupt(heap_->node(), "bth names more records than its heap holds"));
    // The budget is passed by reference, so it is shared by the whole walk, index records
    // included, and does not start afresh for each child.
    budget -= n;
    for (size_t i = 0; i < n; ++i) {
        auto r = it->subspan(i * rec, rec);
        if (level == 0) {
            // The spans given to the visitor point into the heap block; a visitor that keeps
            // anything has to copy it.
            visit(r.first(cbKey_), r.subspan(cbKey_));
        } else if (auto w = walk(Cursor(r, cbKey_).u32(), level - 1, visit, budget); !w) {
            return w;
        }
    }
    return {};
}

Result<void> Bth::forEach(const Visitor& visit) const {
    // A root of 0 is an empty tree, not a bad heap id, so it succeeds without a visit.
    if (root_ == 0)
        return {};
    uint64_t budget = heap_->byteSize();
    return walk(root_, levels_, visit, budget);
}

// ---- values -------------------------------------------------------------------------------------

bool isKnownType(uint16_t type) {
    // The multi-value flag is masked off so that both forms of a type share one case; the second
    // group is accepted in single-valued form only.
    switch (type & ~MV_FLAG) {
    case PT_SHORT:
    case PT_LONG:
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_ERROR:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
    case PT_CLSID:
    case PT_STRING8:
    case PT_UNICODE:
    case PT_BINARY:
        return true;
    case PT_OBJECT:
    case PT_SVREID:
    case PT_SRESTRICT:
    case PT_ACTIONS:
        return !isMultiValued(type);
    default:
        return false;
    }
}

namespace {
// The value without the terminators a string may carry.
std::span<const uint8_t> stripString(uint16_t base, std::span<const uint8_t> b) {
    if (base == PT_UNICODE) {
        // An odd last byte cannot be half of a UTF-16 unit and is dropped first. The five bytes 41
        // 00 00 00 00 become four, then lose one zero pair, leaving 41 00. Both bytes of a unit
        // must be zero, so a character with one zero byte is kept.
        size_t n = b.size() & ~size_t(1);
        while (n >= 2 && b[n - 1] == 0 && b[n - 2] == 0)
            n -= 2;
        return b.first(n);
    }
    if (base == PT_STRING8) {
        size_t n = b.size();
        while (n >= 1 && b[n - 1] == 0)
            --n;
        return b.first(n);
    }
    return b;
}
} // namespace

// Turns raw bytes into a PropValue that owns its copy: single values go to data, multiple values
// to values. It knows neither the node nor the property, so its errors carry only the type and the
// caller adds the rest.
Result<PropValue> decodeValue(uint16_t type, std::span<const uint8_t> b) {
    const auto bad = [&](const char* why) {
        return std::unexpected(Error{ErrorCode::Corrupt, std::string(why) + " for type " + hex(type)});
    };
    PropValue v;
    v.type = type;
    const uint16_t base = type & ~MV_FLAG;
    if (!isMultiValued(type)) {
        size_t fixed = fixedSize(type);
        // Handled ahead of the other fixed sizes: one byte is enough, and any nonzero value
        // becomes 1.
        if (type == PT_BOOLEAN) {
            if (b.empty())
                return bad("empty value");
            v.data = {uint8_t(b[0] != 0)};
            return v;
        }
        if (fixed != 0) {
            // Longer input is accepted and only the first fixed bytes are kept.
            if (b.size() < fixed)
                return bad("value too short");
            v.data.assign(b.data(), fixed);
            return v;
        }
        const auto kept = stripString(base, b);
        v.data.assign(kept.data(), kept.size());
        return v;
    }
    const size_t fixed = fixedSize(base);
    // Fixed-size elements are stored back to back without a count, so the total size gives it: 12
    // bytes of 4-byte elements are 3 values, and empty input is none.
    if (fixed != 0 && base != PT_BOOLEAN) {
        if (b.size() % fixed != 0)
            return bad("multi-valued size not a multiple of its element");
        for (size_t i = 0; i < b.size(); i += fixed)
            v.values.emplace_back(b.begin() + ptrdiff_t(i), b.begin() + ptrdiff_t(i + fixed));
        return v;
    }
    if (base != PT_STRING8 && base != PT_UNICODE && base != PT_BINARY)
        return bad("unsupported multi-valued type");
    if (b.empty())
        return v;
    // Variable-size elements start with a count and that many offsets, measured from the start of
    // the value. For count 2, offsets 12 and 15 and a 20-byte value, the elements are bytes 12 to
    // 14 and 15 to 19.
    Cursor c(b);
    const uint32_t count = c.u32();
    if (!c.ok())
        return bad("multi-valued count missing");
    // Computed in 64 bits so a huge count cannot wrap. It also keeps the reserve below in
    // proportion to the bytes really present.
    if (uint64_t(count) * 4 + 4 > b.size())
        return bad("multi-valued count larger than its value");
    v.values.reserve(count);
    // Each value ends where the next begins; the last ends with the whole.
    uint32_t end = c.u32();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t start = end;
        end = i + 1 < count ? c.u32() : uint32_t(b.size());
        if (start > end || end > b.size())
            return bad("multi-valued offsets out of range");
        const auto kept = stripString(base, b.subspan(start, end - start));
        v.values.emplace_back(kept.begin(), kept.end());
    }
    return v;
}

// Finds where a value lies without reading a subnode's data: heap items are copied into the
// location, while for a subnode only its reference and total size are recorded. readLocation
// fetches the bytes later.
Result<ValueLocation> locateHnid(ndb::Ndb& ndb, const Heap& heap, uint32_t hnid) {
    ValueLocation loc;
    if (hnid == 0) {
        loc.kind = ValueLocation::Inline;
        return loc;
    }
    if ((hnid & 0x1F) == 0) {
        auto it = heap.item(hnid);
        if (!it)
            return std::unexpected(it.error());
        loc.kind = ValueLocation::HeapItem;
        loc.inlineBytes.assign(it->begin(), it->end());
        loc.size = it->size();
        return loc;
    }
    // The hnid is a subnode id here, looked up in the subnode tree of the heap's own node.
    auto sub = ndb.subnode(heap.node().bidSub, hnid);
    if (!sub)
        return std::unexpected(sub.error());
    auto tree = ndb.dataTree(sub->bidData);
    if (!tree)
        return std::unexpected(tree.error());
    loc.kind = ValueLocation::Subnode;
    loc.subnode = *sub;
    loc.size = tree->size;
    return loc;
}

Result<std::vector<uint8_t>> readLocation(ndb::Ndb& ndb, const ValueLocation& loc) {
    if (loc.kind != ValueLocation::Subnode)
        return loc.inlineBytes;
    return ndb.readStream(loc.subnode.bidData, kMaxWholeValue);
}

namespace {
// A variable-size value's bytes: a view of its heap item, or its subnode's stream read into
// `holder`. Either way the view lives as long as the heap and the holder do.
Result<std::span<const uint8_t>> hnidBytes(ndb::Ndb& ndb, const Heap& heap, uint32_t hnid,
                                           std::vector<uint8_t>& holder) {
    if (hnid == 0)
        return std::span<const uint8_t>();
    if ((hnid & 0x1F) == 0)
        return heap.item(hnid);
    auto loc = locateHnid(ndb, heap, hnid);
    if (!loc)
        return std::unexpected(loc.error());
    auto bytes = readLocation(ndb, *loc);
    if (!bytes)
        return std::unexpected(bytes.error());
    holder = std::move(*bytes);
    return std::span<const uint8_t>(holder);
}
} // namespace

// ---- property context ---------------------------------------------------------------------------

Result<PropertyContext> PropertyContext::open(ndb::Ndb& ndb, const ndb::NodeRef& node) {
    // The heap is moved into pc before the Bth is opened on it, since the Bth refers to the heap
    // it is given and the local one is empty after the move.
    auto heap = Heap::open(ndb, node, bTypePC);
    if (!heap)
        return std::unexpected(heap.error());
    PropertyContext pc(ndb, std::move(*heap));
    auto bth = Bth::open(pc.heap_, pc.heap_.userRoot());
    if (!bth)
        return std::unexpected(bth.error());
    // The callback below relies on these sizes: a 2-byte property id as key, then a 2-byte type
    // and a 4-byte hnid as data.
    if (bth->keySize() != 2 || bth->dataSize() != 6) {
        return std::unexpected(corrupt(node, "property context bth has the wrong record size"));
    }
    auto r = bth->forEach([&](std::span<const uint8_t> k, std::span<const uint8_t> d) {
        PcRecord rec;
        rec.id = Cursor(k).u16();
        Cursor data(d);
        rec.type = data.u16();
        rec.hnid = data.u32();
        pc.records_.push_back(rec);
    });
    if (!r)
        return std::unexpected(r.error());
    return pc;
}

// Scans in stored order, so the first record wins if an id occurs twice. The pointer refers to an
// element of records_; null means the property is absent.
const PcRecord* PropertyContext::find(uint16_t id) const {
    for (const auto& r : records_)
        if (r.id == id)
            return &r;
    return nullptr;
}

Result<ValueLocation> PropertyContext::locate(const PcRecord& r) const {
    const size_t fixed = fixedSize(r.type);
    // Fixed values of up to 4 bytes, and booleans, are stored in the hnid field itself, low byte
    // first. A 2-byte value with hnid 0x00000005 gives the bytes 05 00. value() makes the same
    // choice, so the two conditions have to stay alike.
    if (!isMultiValued(r.type) && fixed != 0 && (fixed <= 4 || r.type == PT_BOOLEAN)) {
        ValueLocation loc;
        loc.kind = ValueLocation::Inline;
        uint8_t raw[4];
        std::memcpy(raw, &r.hnid, 4);
        loc.inlineBytes.assign(raw, raw + (r.type == PT_BOOLEAN ? 1 : fixed));
        loc.size = loc.inlineBytes.size();
        return loc;
    }
    if (!isMultiValued(r.type) && fixed != 0) {
        // Fixed values over 4 bytes always sit in the heap.
        if ((r.hnid & 0x1F) != 0)
            return std::unexpected(corrupt(heap_.node(), "fixed-size value outside the heap"));
    }
    return locateHnid(*ndb_, heap_, r.hnid);
}

Result<PropValue> PropertyContext::value(const PcRecord& r) const {
    if (!isKnownType(r.type)) {
        return std::unexpected(
            corrupt(heap_.node(), "property " + hex(r.id) + " has unknown type " + hex(r.type)));
    }
    // Decoded straight from where the bytes lie (the record, the heap's block), so the value's
    // own buffer is its only copy.
    const size_t fixed = fixedSize(r.type);
    // raw and holder are declared outside the branches because bytes may point into either until
    // decodeValue has copied it.
    uint8_t raw[4];
    std::vector<uint8_t> holder;
    std::span<const uint8_t> bytes;
    if (!isMultiValued(r.type) && fixed != 0 && (fixed <= 4 || r.type == PT_BOOLEAN)) {
        std::memcpy(raw, &r.hnid, 4);
        bytes = std::span<const uint8_t>(raw, r.type == PT_BOOLEAN ? 1 : fixed);
    } else if (!isMultiValued(r.type) && fixed == 0 && (r.hnid & 0x1F) != 0) {
        // A value in a subnode (a body, most often) is read from its blocks straight into its
        // own buffer, not gathered into one first: a large body was copied three times.
        auto sub = ndb_->subnode(heap_.node().bidSub, r.hnid);
        if (!sub)
            return std::unexpected(sub.error());
        PropValue v;
        v.type = r.type;
        auto read =
            ndb_->readStream(sub->bidData, kMaxWholeValue, [&](size_t n) { return v.data.overwrite(n); });
        if (!read)
            return std::unexpected(read.error());
        // stripString returns a prefix of its input, so cutting the length removes the terminators
        // without another copy. This branch is single-valued, so the type carries no multi-value
        // flag to mask.
        v.data.truncate(stripString(r.type, v.data).size());
        return v;
    } else {
        if (!isMultiValued(r.type) && fixed != 0 && (r.hnid & 0x1F) != 0)
            return std::unexpected(corrupt(heap_.node(), "fixed-size value outside the heap"));
        // An hnid of 0 gives empty bytes here: an empty value for strings and binaries, but "value
        // too short" from decodeValue for a fixed-size type.
        auto b = hnidBytes(*ndb_, heap_, r.hnid, holder);
        if (!b)
            return std::unexpected(b.error());
        bytes = *b;
    }
    Result<PropValue> v = decodeValue(r.type, bytes);
    if (!v) {
        // decodeValue cannot tell whose value it was given, so the node and property id are added
        // here.
        Error e = v.error();
        e.nid = heap_.node().nid;
        e.message = "property " + hex(r.id) + ": " + e.message;
        return std::unexpected(e);
    }
    return v;
}

// ---- table context ------------------------------------------------------------------------------

Result<Table> Table::open(ndb::Ndb& ndb, const ndb::NodeRef& node, TableLimits limits) {
    auto heap = Heap::open(ndb, node, bTypeTC, limits.wholeHeapUpTo);
    if (!heap)
        return std::unexpected(heap.error());
    Table t(ndb, std::move(*heap));
    auto infoItem = t.heap_.item(t.heap_.userRoot());
    if (!infoItem)
        return std::unexpected(infoItem.error());
    auto info = loadAt<TCINFO>(*infoItem, 0);
    if (!info || info->bType != bTypeTC)
        return std::unexpected(corrupt(node, "table info missing"));
    if (!fits(sizeof(TCINFO), uint64_t(info->cCols) * sizeof(TCOLDESC), infoItem->size())) {
        return std::unexpected(corrupt(node, "table columns overrun their heap item"));
    }
    const auto& rgib = info->rgib;
    // The offsets mark the ends of successive parts of a row, the last being the cell existence
    // bits. Their order must hold before the subtraction below, which would otherwise go below
    // zero.
    if (!(rgib[0] <= rgib[1] && rgib[1] <= rgib[2] && rgib[2] <= rgib[3])) {
        return std::unexpected(corrupt(node, "table row layout offsets out of order"));
    }
    t.rowSize_ = rgib[TCI_bm];
    t.cebOffset_ = rgib[2];
    // One bit per column, rounded up to bytes: 9 columns need 2.
    if (t.rowSize_ - t.cebOffset_ < (info->cCols + 7u) / 8) {
        return std::unexpected(corrupt(node, "table cell existence block too small"));
    }
    for (unsigned i = 0; i < info->cCols; ++i) {
        // The optional is dereferenced unchecked because the whole column array was found to fit
        // above. The checks that follow let row() index the existence bits and cut out cells
        // without bounds checks of its own.
        auto c = *loadAt<TCOLDESC>(*infoItem, sizeof(TCINFO) + i * sizeof(TCOLDESC));
        if (c.iBit >= info->cCols || !fits(c.ibData, c.cbData, t.cebOffset_) ||
            (c.cbData != 1 && c.cbData != 2 && c.cbData != 4 && c.cbData != 8)) {
            return std::unexpected(corrupt(node, "table column " + hex(c.tag) + " outside the row"));
        }
        t.columns_.push_back({c.tag, c.ibData, c.cbData, c.iBit});
    }
    t.hnidRows_ = info->hnidRows;

    if (info->hidRowIndex != 0) {
        auto bth = Bth::open(t.heap_, info->hidRowIndex);
        if (!bth)
            return std::unexpected(bth.error());
        // The key is the 4-byte row id; the data is the row's position in the matrix, in 2 or 4
        // bytes.
        if (bth->keySize() != 4 || (bth->dataSize() != 2 && bth->dataSize() != 4)) {
            return std::unexpected(corrupt(node, "table row index has the wrong record size"));
        }
        auto r = bth->forEach([&](std::span<const uint8_t> k, std::span<const uint8_t> d) {
            // Counts every index record, including those the limits leave out, so it can exceed
            // rows_.size().
            ++t.storedRows_;
            const uint32_t index = uint32_t(Cursor(d).uN(d.size()));
            // rows_.size(): a damaged index may name one row many times.
            if (index < limits.maxRows && t.rows_.size() < limits.maxRows)
                t.rows_.push_back({Cursor(k).u32(), index});
        });
        if (!r)
            return std::unexpected(r.error());
    }
    // The tree yields rows in its own order. Sorting by matrix position lets a caller going
    // through row(0), row(1) and so on finish with one block before the next; rows with equal
    // positions keep their stored order.
    std::stable_sort(t.rows_.begin(), t.rows_.end(),
                     [](const RowRef& a, const RowRef& b) { return a.index < b.index; });

    // Locate the row matrix and check that every indexed row is inside it.
    uint64_t available = 0;
    // A row size of 0 would divide by zero below. Without a matrix, available stays 0 and the
    // final check refuses any indexed row.
    if (t.hnidRows_ != 0 && t.rowSize_ != 0) {
        if ((t.hnidRows_ & 0x1F) == 0) {
            auto rows = t.heap_.item(t.hnidRows_);
            if (!rows)
                return std::unexpected(rows.error());
            t.heapRows_ = *rows;
            available = rows->size() / t.rowSize_;
        } else {
            auto sub = ndb.subnode(node.bidSub, t.hnidRows_);
            if (!sub)
                return std::unexpected(sub.error());
            auto tree = ndb.dataTree(sub->bidData);
            if (!tree)
                return std::unexpected(tree.error());
            t.matrixBids_ = tree->bids;
            // Rows never straddle blocks: each block holds as many whole rows as fit in it.
            t.matrixFirstRow_.push_back(0);
            // Builds running totals with one more entry than there are blocks. For 100-byte rows
            // in blocks of 8176, 8176 and 1000 bytes, the entries are 0, 81, 162 and 172.
            for (uint64_t bid : t.matrixBids_) {
                auto bi = ndb.blockInfo(bid);
                if (!bi)
                    return std::unexpected(bi.error());
                available += bi->cbInflated / t.rowSize_;
                t.matrixFirstRow_.push_back(available);
            }
        }
    }
    // rowBytes relies on this check when it cuts a row out of heapRows_, where it tests nothing
    // itself.
    for (const auto& r : t.rows_) {
        if (r.index >= available) {
            return std::unexpected(
                corrupt(node, "table row index " + std::to_string(r.index) + " beyond its rows"));
        }
    }
    return t;
}

// The ids are in the same order as the positions row() takes, so entry i belongs to row(i).
std::vector<uint32_t> Table::rowIds() const {
    std::vector<uint32_t> out;
    out.reserve(rows_.size());
    for (const auto& r : rows_)
        out.push_back(r.id);
    return out;
}

// Returns one row by its matrix position, not its place in rows_. For a matrix in a subnode the
// view points into current_, which a later call may replace, so a caller that needs it longer must
// hold the block.
Result<std::span<const uint8_t>> Table::rowBytes(uint32_t index) {
    if (!heapRows_.empty())
        return heapRows_.subspan(size_t(index) * rowSize_, rowSize_);
    // The block is the one before the first total greater than index. With totals 0, 81, 162 and
    // 172, row 100 is in block 1 at offset (100 - 81) * 100 = 1900. Blocks too small for a row
    // repeat a total and are passed over. With no matrix at all the subtraction wraps to a huge
    // number, which the next check refuses.
    auto it = std::upper_bound(matrixFirstRow_.begin(), matrixFirstRow_.end(), uint64_t(index));
    const size_t blockIndex = size_t(it - matrixFirstRow_.begin()) - 1;
    if (blockIndex >= matrixBids_.size())
        return std::unexpected(corrupt(heap_.node(), "table row out of range"));
    if (blockIndex != currentBlock_) {
        auto blk = ndb_->block(matrixBids_[blockIndex]);
        if (!blk)
            return std::unexpected(blk.error());
        current_ = *blk;
        currentBlock_ = blockIndex;
    }
    const uint64_t offset = (index - matrixFirstRow_[blockIndex]) * uint64_t(rowSize_);
    // The row totals came from blockInfo, so the offset is checked again against the bytes
    // actually read.
    if (!fits(offset, rowSize_, current_->size()))
        return std::unexpected(corrupt(heap_.node(), "table row out of range"));
    return std::span<const uint8_t>(*current_).subspan(offset, rowSize_);
}

// Decodes the cells present in row i as pairs of tag and value. Failure to get the row itself is
// an error, but a cell that cannot be read or decoded is reported through warn and left out, so
// the other cells survive.
Result<std::vector<std::pair<uint32_t, PropValue>>> Table::row(size_t i) {
    if (i >= rows_.size())
        return std::unexpected(corrupt(heap_.node(), "table row out of range"));
    auto bytes = rowBytes(rows_[i].index);
    if (!bytes)
        return std::unexpected(bytes.error());
    // The row's block is held here (and by the table, or by its heap) while the cells are read:
    // reads below may drop it from the reader's cache, which does not free it.
    const ndb::BlockData hold = current_;
    const std::span<const uint8_t> row = *bytes;
    std::vector<std::pair<uint32_t, PropValue>> out;
    out.reserve(columns_.size());
    std::vector<uint8_t> holder;
    for (const auto& c : columns_) {
        // Existence bits run from the high bit down: iBit 10 is byte 1, mask 0x20. A clear bit
        // means the row has no such cell, whatever its bytes hold.
        if (!(row[cebOffset_ + c.iBit / 8] & (0x80 >> (c.iBit % 8))))
            continue;
        const uint16_t type = tagType(c.tag);
        if (!isKnownType(type))
            continue;
        auto cell = row.subspan(c.ibData, c.cbData);
        const size_t fixed = fixedSize(type);
        Result<PropValue> v;
        // Cells hold fixed values of up to 8 bytes directly, unlike property records, where the
        // limit is 4. Larger fixed values, strings, binaries and multi-valued types are reached
        // through a 4-byte hnid.
        if (!isMultiValued(type) && fixed != 0 && fixed <= 8) {
            v = decodeValue(type, cell);
        } else {
            if (c.cbData != 4) {
                ndb_->warn(corrupt(heap_.node(), "table cell of " + hex(c.tag) + " is not a heap reference"));
                continue;
            }
            // holder can be reused from cell to cell because decodeValue copies the bytes before
            // the next one is read.
            auto b = hnidBytes(*ndb_, heap_, Cursor(cell).u32(), holder);
            if (!b) {
                ndb_->warn(b.error());
                continue;
            }
            v = decodeValue(type, *b);
        }
        if (!v) {
            ndb_->warn(v.error());
            continue;
        }
        out.emplace_back(c.tag, std::move(*v));
    }
    return out;
}

} // namespace pst::ltp
