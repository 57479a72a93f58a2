/*
 * Builds PST files in memory in three stages. PcBuilder and TcBuilder turn properties and table
 * rows into heap bytes, and hand values too large for a heap item to the caller as extra subnodes.
 * Those bytes and subnodes form a tree of NodeSpec, which sampleStore fills with one standard
 * store. MiniPst::build then writes each node's blocks, the node and block B-trees over them and,
 * last, the header, because each stage needs the ids and offsets the one before it produced. The
 * State made for one build holds the growing file and its id counters, so a MiniPst is left
 * unchanged and can be built again.
 */
#pragma once
// A deliberately small PST builder for the reader's own tests: enough of the format to write a
// store, folders, tables, messages, attachments and named properties in every variant, and to
// record where each page and block went so one test can damage one field. It writes each
// structure once, front to back: no allocation maps, no density list (the reader needs neither).
#include "pst/crypt.h"
#include "pst/format.h"
#include "pst/layout.h"
#include "pst/message.h"
#include "pst/props.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace pst::testing {

using Buf = std::vector<uint8_t>;

// Writes the low n bytes of v, least significant first, growing the buffer with zeros when the
// field ends past it. Existing bytes outside the field stay, which lets a caller append
// placeholders and patch a header field later.
inline void putLe(Buf& b, size_t off, uint64_t v, unsigned n) {
    if (b.size() < off + n)
        b.resize(off + n);
    for (unsigned i = 0; i < n; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}
inline void appendLe(Buf& b, uint64_t v, unsigned n) {
    putLe(b, b.size(), v, n);
}

// A node or subnode: its byte stream and its own subnodes.
struct NodeSpec {
    // The low five bits are the node's type, the rest its index. Entries are sorted by the whole
    // number when written, so nodes and subnodes may be added in any order.
    uint32_t nid = 0;
    // Plain bytes, neither encoded nor split: writeStream and writeBlock do both. Empty data gets
    // no block, and the node's entry then carries data id 0.
    Buf data;
    uint32_t nidParent = 0;
    // Written recursively by writeNode, so a subnode can have subnodes of its own, as the
    // attachment holding an embedded message does.
    std::vector<NodeSpec> subnodes;
    // When set, the node's entry points at these blocks instead of its own (aliasing tests).
    std::optional<std::pair<uint64_t, uint64_t>> overrideBids;
};

// ---- LTP --------------------------------------------------------------------------------------

// A one-block heap: HNHDR, the items, then the page map. Item i (0-based) has HID (i + 1) << 5.
inline Buf buildHeap(const std::vector<Buf>& items, uint8_t clientSig, uint32_t userRoot) {
    // Room for the 12-byte header, patched at the end once the page map's offset is known. The
    // first item therefore starts at offset 12.
    Buf b(12);
    std::vector<uint16_t> offs;
    for (const auto& it : items) {
        offs.push_back(uint16_t(b.size()));
        b.insert(b.end(), it.begin(), it.end());
    }
    // One offset more than there are items, so that an item's size is the difference between two
    // neighbours. Taken before the padding byte, which thus belongs to no item: items of 8 and 5
    // bytes give offsets 12, 20 and 25, one byte of padding, and the map at 26.
    offs.push_back(uint16_t(b.size()));
    if (b.size() % 2)
        b.push_back(0);
    const size_t ibHnpm = b.size();
    appendLe(b, items.size(), 2); // cAlloc
    appendLe(b, 0, 2);            // cFree
    for (uint16_t o : offs)
        appendLe(b, o, 2);
    putLe(b, 0, ibHnpm, 2);   // ibHnpm
    b[2] = layout::hnSig;     // bSig
    b[3] = clientSig;         // bClientSig
    putLe(b, 4, userRoot, 4); // hidUserRoot
    putLe(b, 8, 0, 4);        // rgbFillLevel
    return b;
}
// The low five bits stay zero, which tells a heap id from a subnode id in fields that may hold
// either. Index 0 gives 0x20, index 1 gives 0x40. The block part in the upper 16 bits is 0, as the
// heap has a single block.
inline uint32_t hidOf(size_t index) {
    return uint32_t(index + 1) << 5;
}

// Types of at most four bytes, which fit the value field of a property record. Other types put a
// heap or subnode id there instead.
inline bool inlineInPc(uint16_t type) {
    return type == PT_SHORT || type == PT_LONG || type == PT_FLOAT || type == PT_ERROR || type == PT_BOOLEAN;
}
// A table cell may be eight bytes wide, so 8-byte types such as PT_SYSTIME sit in the row itself,
// though in a property context they need a heap item. Multi-valued types vary in length and go
// through an id.
inline bool inlineInRow(uint16_t type) {
    return inlineInPc(type) || (fixedSize(type) == 8 && !isMultiValued(type));
}

// Values larger than a heap item go to subnodes with NIDs from this counter.
struct SubnodeIds {
    // Starts at 0x201F. The low five bits are 0x1F, not zero, so the number can't be taken for a
    // heap id, and steps of 0x20 keep them so: 0x201F, 0x203F, 0x205F. Share one counter among the
    // builders of a node, or two large values could get the same nid.
    uint32_t next = 0x1F + (0x100 << 5);
    uint32_t take() {
        uint32_t n = next;
        next += 0x20;
        return n;
    }
};

struct PcBuilder {
    // The map's order is also the order of the records, which the B-tree on heap needs sorted by
    // property id. Setting a tag again replaces its value; the same id under two types would give
    // two records with one key.
    std::map<uint32_t, Buf> props; // tag -> stored bytes
    void set(uint32_t tag, Buf v) { props[tag] = std::move(v); }
    void setUnicode(uint16_t id, std::string_view s) { set(makeTag(id, PT_UNICODE), utf8ToUtf16le(s)); }
    void setLong(uint16_t id, uint32_t v) {
        Buf b;
        appendLe(b, v, 4);
        set(makeTag(id, PT_LONG), b);
    }

    // The PC's heap bytes; values over 3580 bytes become subnodes appended to `subnodes`.
    Buf build(std::vector<NodeSpec>& subnodes, SubnodeIds& ids) const {
        // Items 0 and 1 are held for the B-tree header and its records, filled in at the end.
        // Their ids are thus known in advance, and the first value gets item 2, id 0x60.
        std::vector<Buf> items(2);
        Buf records;
        for (const auto& [tag, v] : props) {
            const uint16_t type = tagType(tag);
            uint32_t hnid = 0;
            if (inlineInPc(type)) {
                // Short values are padded with zeros to the four bytes of the field: a PT_BOOLEAN
                // stored as the single byte 1 becomes 01 00 00 00.
                Buf tmp = v;
                tmp.resize(4, 0);
                std::memcpy(&hnid, tmp.data(), 4);
            } else if (v.size() > 3580) {
                // The record holds the subnode's nid in place of a heap id. A value of exactly
                // 3580 bytes still goes into the heap; sampleStore's 3000-character body takes
                // 6000 bytes in UTF-16 and comes here.
                NodeSpec sub;
                sub.nid = ids.take();
                sub.data = v;
                hnid = sub.nid;
                subnodes.push_back(std::move(sub));
            } else if (!v.empty() || fixedSize(type) != 0) {
                // The id must be taken before the push, while items.size() is still the index the
                // value will get. An empty value of variable size skips this and keeps id 0,
                // meaning no data.
                hnid = hidOf(items.size());
                items.push_back(v);
            }
            appendLe(records, tagId(tag), 2);
            appendLe(records, type, 2);
            appendLe(records, hnid, 4);
        }
        // Keys of 2 bytes, entries of 6 (type and value field), and no index levels, so the root
        // is the record array itself. With no properties the root is 0.
        Buf bth{layout::bTypeBTH, 2, 6, 0};
        appendLe(bth, records.empty() ? 0 : hidOf(1), 4);
        items[0] = bth;
        items[1] = records;
        return buildHeap(items, layout::bTypePC, hidOf(0));
    }
};

// Collects a table's columns and rows and lays them out as a heap: item 0 describes the columns,
// item 1 is the row index's header, item 2 its records. Cell values follow, and the row matrix
// comes last.
struct TcBuilder {
    std::vector<uint32_t> columns; // tags, without the row id and version columns
    struct Row {
        uint32_t id;
        // Cells are looked up by the tags in columns, so one under another tag is not written. A
        // column without a cell here stays absent in that row: its presence bit is clear.
        std::map<uint32_t, Buf> cells;
    };
    std::vector<Row> rows;
    // Must match the store's format, because it sets the width of the row numbers in the index;
    // sampleStore's tcNode sets it.
    bool ansi = false;

    Buf build(std::vector<NodeSpec>& subnodes, SubnodeIds& ids) const {
        struct Col {
            uint32_t tag;
            uint16_t ib;
            uint8_t cb;
            uint8_t bit;
        };
        // The row id and row version columns, present in each table at fixed places: offsets 0 and
        // 4, presence bits 0 and 1. The caller's columns follow from offset 8 and bit 2.
        std::vector<Col> cols{{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}};
        // A cell that can't hold its value holds a four-byte heap or subnode id.
        auto cellSize = [](uint32_t tag) -> uint8_t {
            uint16_t t = tagType(tag);
            if (!inlineInRow(t))
                return 4;
            return uint8_t(std::max<size_t>(fixedSize(t), 1));
        };
        uint16_t off = 8;
        uint8_t bit = 2;
        uint16_t rgib[4];
        // Cells are placed widest first, giving the groups whose ends rgib records. Three 4-byte
        // columns take offsets 8, 12 and 16, so the 4-, 2- and 1-byte groups all end at 20, where
        // the presence bits start. Presence bits are numbered in this order, not in tag order.
        for (uint8_t want : {8, 4, 2, 1}) {
            for (uint32_t tag : columns) {
                if (cellSize(tag) != want)
                    continue;
                cols.push_back({tag, off, want, bit++});
                off = uint16_t(off + want);
            }
            if (want == 4)
                rgib[0] = off;
            if (want == 2)
                rgib[1] = off;
            if (want == 1)
                rgib[2] = off;
        }
        // One presence bit per column, rounded up to whole bytes. With five columns, including the
        // two fixed ones, and cells ending at 20, the row is 21 bytes long.
        const uint16_t rowSize = uint16_t(off + (cols.size() + 7) / 8);
        rgib[3] = rowSize;

        std::vector<Buf> items(3);
        Buf matrix;
        for (const auto& r : rows) {
            Buf row(rowSize, 0);
            putLe(row, 0, r.id, 4);
            row[off] |= 0xC0; // row id and version exist
            for (const auto& c : cols) {
                auto it = r.cells.find(c.tag);
                if (it == r.cells.end())
                    continue;
                // Bits count from the high end of each byte. A row with the two fixed columns and
                // bits 2, 3 and 4 set ends up with 0xF8; without the last cell it is 0xF0.
                row[off + c.bit / 8] |= uint8_t(0x80 >> (c.bit % 8));
                const uint16_t t = tagType(c.tag);
                if (inlineInRow(t)) {
                    // Copies no more than the cell's width. A shorter value leaves zeros behind
                    // it, so it can't run into the next cell.
                    std::memcpy(row.data() + c.ib, it->second.data(),
                                std::min<size_t>(c.cb, it->second.size()));
                } else if (it->second.size() > 3580) {
                    NodeSpec sub;
                    sub.nid = ids.take();
                    sub.data = it->second;
                    putLe(row, c.ib, sub.nid, 4);
                    subnodes.push_back(std::move(sub));
                } else {
                    putLe(row, c.ib, hidOf(items.size()), 4);
                    items.push_back(it->second);
                }
            }
            matrix.insert(matrix.end(), row.begin(), row.end());
        }
        uint32_t hnidRows = 0;
        if (!rows.empty()) {
            // The matrix can be added only now, as its rows hold the ids of the cell items pushed
            // while it was being made. It is one heap item, so a test's rows must together fit in
            // the heap's block.
            hnidRows = hidOf(items.size());
            items.push_back(matrix);
        }
        // Column descriptors are stored in tag order, while each keeps the offset and bit given by
        // the layout above. Sorting cols itself would be harmless by this point, but the copy
        // keeps the two orders apart.
        std::vector<Col> sorted = cols;
        std::sort(sorted.begin(), sorted.end(), [](const Col& a, const Col& b) { return a.tag < b.tag; });
        Buf info{layout::bTypeTC, uint8_t(cols.size())};
        for (uint16_t v : rgib)
            appendLe(info, v, 2);
        appendLe(info, hidOf(1), 4); // hidRowIndex
        appendLe(info, hnidRows, 4); // hnidRows
        appendLe(info, 0, 4);        // hidIndex
        for (const auto& c : sorted) {
            appendLe(info, c.tag, 4);
            appendLe(info, c.ib, 2);
            info.push_back(c.cb);
            info.push_back(c.bit);
        }
        items[0] = info;
        // The row index maps a 4-byte row id to the row's place in the matrix, stored in 2 bytes
        // for ANSI and 4 otherwise.
        const unsigned idxEnt = ansi ? 2 : 4;
        Buf bth{layout::bTypeBTH, 4, uint8_t(idxEnt), 0};
        appendLe(bth, rows.empty() ? 0 : hidOf(2), 4);
        items[1] = bth;
        std::vector<std::pair<uint32_t, uint32_t>> index;
        for (uint32_t i = 0; i < rows.size(); ++i)
            index.emplace_back(rows[i].id, i);
        // Keys must ascend, but the matrix keeps the order of rows. In the sample's contents table
        // the rows are kMsg1, kFai, kMsg2, and the index lists kFai at 1, kMsg1 at 0, kMsg2 at 2.
        std::sort(index.begin(), index.end());
        Buf recs;
        for (auto [id, i] : index) {
            appendLe(recs, id, 4);
            appendLe(recs, i, idxEnt);
        }
        items[2] = recs;
        return buildHeap(items, layout::bTypeTC, hidOf(0));
    }
};

// ---- NDB --------------------------------------------------------------------------------------

struct BuiltFile {
    // The finished file. The maps below give a test the offsets and ids it needs to change a
    // chosen field in it.
    Buf bytes;
    std::map<uint32_t, uint64_t> nodeBidData; // top-level nid -> bidData
    // Id of the block listing the node's subnodes, or 0 when it has none.
    std::map<uint32_t, uint64_t> nodeBidSub;
    std::map<uint64_t, uint64_t> blockOffset; // bid -> file offset
    // Bytes after encoding and compression, without padding and trailer. The trailer's checksum
    // covers exactly these.
    std::map<uint64_t, uint32_t> blockSize;   // bid -> stored size
    uint64_t nbtRootIb = 0, nbtRootBid = 0, bbtRootIb = 0;
    // Offsets of the node tree's leaf pages in key order. When everything fits in one leaf, it is
    // also the root, and the single offset equals nbtRootIb.
    std::vector<uint64_t> nbtLeafIbs;
};

// Describes the store to write. The format fixes the id width, page size, trailer size and
// alignment through the small functions below, and State asks them, so the variants share one
// writer.
struct MiniPst {
    Format format = Format::Unicode;
    Encryption encryption = Encryption::None;
    bool compress = false;       // 4K only: zlib-compress data blocks that shrink
    unsigned maxLeafEntries = 0; // 0: as many as fit; smaller values force index pages
    std::vector<NodeSpec> nodes;

    bool ansi() const { return format == Format::Ansi; }
    unsigned idSize() const { return ansi() ? 4 : 8; }
    unsigned pageSize() const { return format == Format::Unicode4K ? 4096 : 512; }
    unsigned trailerSize() const { return ansi() ? 12 : format == Format::Unicode ? 16 : 24; }
    unsigned blockAlign() const { return format == Format::Unicode4K ? 512 : 64; }
    // The most one block can hold, its trailer included in the limit: 8180 bytes for ANSI, 8176
    // for Unicode, 65512 for the 4K variant. A longer stream is split by writeStream.
    uint32_t maxData() const { return (format == Format::Unicode4K ? 65536 : 8192) - trailerSize(); }

    BuiltFile build() const {
        State s{*this, {}, {}};
        // Keeps room for the header, which writeHeader copies in at the end. The first block
        // starts at 0x4400.
        s.out.bytes.resize(0x4400, 0);
        struct Entry {
            uint32_t nid;
            uint64_t data, sub;
            uint32_t parent;
        };
        std::vector<Entry> nbt;
        for (const auto& n : nodes) {
            // Writes the node's blocks, subnodes first among its own ids, and returns what its
            // tree entry must point at. This has to run for each node before the block tree is
            // made, as that tree lists the blocks written so far.
            auto [d, sb] = s.writeNode(n);
            nbt.push_back({n.nid, d, sb, n.nidParent});
            s.out.nodeBidData[n.nid] = d;
            s.out.nodeBidSub[n.nid] = sb;
        }
        // Tree pages are searched by key, and the first key of a page becomes its parent's key, so
        // entries must be in order. The block entries need no sort: s.bbt is a map by block id.
        std::sort(nbt.begin(), nbt.end(), [](const Entry& a, const Entry& b) { return a.nid < b.nid; });
        std::vector<Buf> nbtEntries, bbtEntries;
        for (const auto& e : nbt) {
            Buf b;
            // Three ids and the parent: 16 bytes for ANSI; 28 bytes for the others, with four
            // zeros to reach 32. writeTree uses the same sizes as its entry stride, so change both
            // together.
            appendLe(b, e.nid, idSize());
            appendLe(b, e.data, idSize());
            appendLe(b, e.sub, idSize());
            appendLe(b, e.parent, 4);
            if (!ansi())
                appendLe(b, 0, 4);
            nbtEntries.push_back(b);
        }
        for (const auto& [bid, blk] : s.bbt) {
            Buf b;
            appendLe(b, bid, idSize());
            appendLe(b, blk.ib, idSize());
            if (format == Format::Unicode4K) {
                // The 4K entry has both the stored and the inflated size, which differ exactly
                // when the block was compressed. The 1 after them is the reference count.
                appendLe(b, blk.stored, 2);
                appendLe(b, blk.inflated, 2);
                appendLe(b, 1, 2);
                appendLe(b, 0, 2);
            } else {
                appendLe(b, blk.stored, 2);
                appendLe(b, 1, 2);
                if (!ansi())
                    appendLe(b, 0, 4);
            }
            bbtEntries.push_back(b);
        }
        std::vector<uint64_t> nbtKeys, bbtKeys;
        for (const auto& e : nbt)
            nbtKeys.push_back(e.nid);
        for (const auto& [bid, blk] : s.bbt)
            bbtKeys.push_back(bid);
        // Both trees are written after the last block. Their pages take ids from a counter of
        // their own and have no entry in the block tree, so writing them doesn't alter what it
        // must list.
        auto [nbtBid, nbtIb] = s.writeTree(nbtKeys, nbtEntries, layout::ptypeNBT, &s.out.nbtLeafIbs);
        auto [bbtBid, bbtIb] = s.writeTree(bbtKeys, bbtEntries, layout::ptypeBBT, nullptr);
        s.out.nbtRootBid = nbtBid, s.out.nbtRootIb = nbtIb, s.out.bbtRootIb = bbtIb;
        s.writeHeader(nbtBid, nbtIb, bbtBid, bbtIb);
        // out is a member of s, not a local variable, so without the move the whole file would be
        // copied.
        return std::move(s.out);
    }

private:
    struct Blk {
        uint64_t ib;
        uint32_t stored, inflated;
    };
    struct State {
        const MiniPst& p;
        BuiltFile out;
        std::map<uint64_t, Blk> bbt;
        // Block ids go up in steps of 4, leaving the two low bits for flags. Page ids count up by
        // 1 from their own start.
        uint64_t nextBid = 4, nextPageBid = 0x10000;

        // Encodes, perhaps compresses, and appends one block, records it for the block tree and
        // returns its id. data is taken by value because encoding works in place. An internal
        // block, one that lists other blocks, has bit 2 set in its id and is never encoded.
        uint64_t writeBlock(Buf data, bool internal) {
            const uint64_t bid = internal ? (nextBid | 2) : nextBid;
            nextBid += 4;
            const uint32_t inflated = uint32_t(data.size());
            if (!internal) {
                if (p.encryption == Encryption::Permute)
                    crypt::permuteEncode(data);
                // The key is the low 32 bits of the block's own id, so the id must be settled
                // before encoding.
                if (p.encryption == Encryption::Cyclic)
                    crypt::cyclic(data, uint32_t(bid));
            }
            // Compression comes after encoding, so a reader has to inflate first and then decode.
            // The result is kept only when it is smaller; internal blocks go through this step
            // too.
            if (p.compress && p.format == Format::Unicode4K) {
                uLongf n = compressBound(uLong(data.size()));
                Buf z(n);
                if (compress2(z.data(), &n, data.data(), uLong(data.size()), 6) == Z_OK && n < data.size()) {
                    z.resize(n);
                    data = std::move(z);
                }
            }
            Buf& f = out.bytes;
            const uint64_t ib = (f.size() + p.blockAlign() - 1) / p.blockAlign() * p.blockAlign();
            // The trailer sits at the very end of the aligned space, with zeros between it and the
            // data. In a Unicode file 100 bytes of data plus 16 of trailer round up to 128, so the
            // trailer starts at 112.
            const uint64_t total =
                (data.size() + p.trailerSize() + p.blockAlign() - 1) / p.blockAlign() * p.blockAlign();
            f.resize(ib + total, 0);
            std::memcpy(f.data() + ib, data.data(), data.size());
            const uint64_t t = ib + total - p.trailerSize();
            // Taken over the bytes as stored, after encoding and compression, and without the
            // padding.
            const uint32_t crc = crypt::crc(data);
            putLe(f, t, data.size(), 2);                   // cb
            // The signature mixes the block's offset with its id, so a block copied to another
            // place no longer matches its trailer.
            putLe(f, t + 2, crypt::signature(ib, bid), 2); // wSig
            if (p.ansi()) {
                putLe(f, t + 4, bid, 4); // bid
                putLe(f, t + 8, crc, 4); // dwCRC
            } else {
                putLe(f, t + 4, crc, 4); // dwCRC
                putLe(f, t + 8, bid, 8); // bid
                if (p.format == Format::Unicode4K) {
                    putLe(f, t + 16, 2, 2);        // unknown, as Outlook writes it
                    putLe(f, t + 18, inflated, 2); // cbInflated
                }
            }
            bbt[bid] = {ib, uint32_t(data.size()), inflated};
            out.blockOffset[bid] = ib;
            out.blockSize[bid] = uint32_t(data.size());
            return bid;
        }

        // Returns the id of the single block holding the stream or, for a longer one, of an
        // internal block listing its pieces in order. In a Unicode file the 20000-byte attachment
        // becomes pieces of 8176, 8176 and 3648 bytes.
        uint64_t writeStream(const Buf& data) {
            if (data.size() <= p.maxData())
                return writeBlock(data, false);
            std::vector<uint64_t> leaves;
            for (size_t o = 0; o < data.size(); o += p.maxData()) {
                leaves.push_back(
                    writeBlock(Buf(data.begin() + ptrdiff_t(o),
                                   data.begin() + ptrdiff_t(std::min<size_t>(o + p.maxData(), data.size()))),
                               false));
            }
            // Type 1, level 1: the ids that follow name data blocks directly. There is no second
            // level, so the list itself has to fit in one block. The length stored is that of the
            // whole plain stream.
            Buf x{1, 1};
            appendLe(x, leaves.size(), 2);
            appendLe(x, data.size(), 4);
            for (uint64_t l : leaves)
                appendLe(x, l, p.idSize());
            return writeBlock(x, true);
        }

        // Returns the node's data id and subnode-list id, 0 for whichever it lacks. Subnodes are
        // written before the list that names them, since their ids are known only afterwards.
        std::pair<uint64_t, uint64_t> writeNode(const NodeSpec& n) {
            uint64_t data = n.data.empty() ? 0 : writeStream(n.data);
            uint64_t sub = 0;
            if (!n.subnodes.empty()) {
                std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> entries;
                for (const auto& s : n.subnodes) {
                    auto [d, sb] = writeNode(s);
                    // The subnode's own blocks have been written by now and stay in the file and
                    // the block tree; just the entry changes to point elsewhere.
                    if (s.overrideBids)
                        std::tie(d, sb) = *s.overrideBids;
                    entries.emplace_back(s.nid, d, sb);
                }
                std::sort(entries.begin(), entries.end());
                // Type 2, level 0: a leaf list of subnodes, each entry three ids wide, so 12 bytes
                // for ANSI and 24 otherwise. The other variants have four bytes of padding before
                // the entries.
                Buf sl{2, 0};
                appendLe(sl, entries.size(), 2);
                if (!p.ansi())
                    appendLe(sl, 0, 4);
                for (auto [nid, d, sb] : entries) {
                    appendLe(sl, nid, p.idSize());
                    appendLe(sl, d, p.idSize());
                    appendLe(sl, sb, p.idSize());
                }
                sub = writeBlock(sl, true);
            }
            return {data, sub};
        }

        // Appends one tree page and returns its id; its offset is left in lastPageIb. entries must
        // not exceed what fits before countsAt, which writeTree ensures by its chunk size.
        uint64_t writePage(const std::vector<Buf>& entries, unsigned level, uint8_t ptype, unsigned cbEnt) {
            const unsigned ps = p.pageSize();
            Buf pg(ps, 0);
            for (size_t i = 0; i < entries.size(); ++i)
                std::memcpy(pg.data() + i * cbEnt, entries[i].data(), entries[i].size());
            unsigned countsAt = p.ansi() ? 496 : p.format == Format::Unicode ? 488 : 4056;
            unsigned trailerAt = p.ansi() ? 500 : p.format == Format::Unicode ? 496 : 4072;
            // How many entries the page could hold, not how many it has: a Unicode node leaf gives
            // 488 / 32 = 15.
            const unsigned cap = countsAt / cbEnt;
            if (p.format == Format::Unicode4K) {
                putLe(pg, countsAt, entries.size(), 2); // cEnt
                putLe(pg, countsAt + 2, cap, 2);        // cEntMax
                pg[countsAt + 4] = uint8_t(cbEnt);      // cbEnt
                pg[countsAt + 5] = uint8_t(level);      // cLevel
            } else {
                pg[countsAt] = uint8_t(entries.size());
                pg[countsAt + 1] = uint8_t(cap);
                pg[countsAt + 2] = uint8_t(cbEnt);
                pg[countsAt + 3] = uint8_t(level);
            }
            Buf& f = out.bytes;
            // Pages start on 512-byte boundaries in each variant, including the 4096-byte pages.
            // The offset is needed now because the signature depends on it.
            const uint64_t ib = (f.size() + 511) / 512 * 512;
            const uint64_t bid = nextPageBid++;
            pg[trailerAt] = ptype;                                  // ptype
            pg[trailerAt + 1] = ptype;                              // ptypeRepeat
            putLe(pg, trailerAt + 2, crypt::signature(ib, bid), 2); // wSig
            // Covers everything before the trailer, so entries and counts must be in place first.
            const uint32_t crc = crypt::crc(std::span(pg).first(trailerAt));
            if (p.ansi()) {
                putLe(pg, trailerAt + 4, bid, 4); // bid
                putLe(pg, trailerAt + 8, crc, 4); // dwCRC
            } else {
                putLe(pg, trailerAt + 4, crc, 4); // dwCRC
                putLe(pg, trailerAt + 8, bid, 8); // bid
            }
            f.resize(ib, 0);
            f.insert(f.end(), pg.begin(), pg.end());
            lastPageIb = ib;
            return bid;
        }
        uint64_t lastPageIb = 0;

        // Writes a tree from the leaves up and returns the root's id and offset. Each round packs
        // the entries into pages and makes one entry per page, keyed by the page's first key, for
        // the level above, until a round yields a single page. keys and entries run in parallel
        // and must be sorted.
        std::pair<uint64_t, uint64_t> writeTree(std::vector<uint64_t> keys, std::vector<Buf> entries,
                                                uint8_t ptype, std::vector<uint64_t>* leafIbs) {
            const unsigned id = p.idSize();
            unsigned cbEnt = ptype == layout::ptypeNBT ? (p.ansi() ? 16 : 32) : (p.ansi() ? 12 : 24);
            unsigned level = 0;
            for (;;) {
                const unsigned countsAt = p.ansi() ? 496 : p.format == Format::Unicode ? 488 : 4056;
                unsigned per = countsAt / cbEnt;
                // The limit applies to leaves alone. Index pages stay full-sized, so each level
                // has fewer pages than the last and the loop ends even with one entry per leaf.
                // The sample's 11 nodes at 2 per leaf make 6 leaves under one root.
                if (level == 0 && p.maxLeafEntries)
                    per = std::min(per, p.maxLeafEntries);
                std::vector<uint64_t> upKeys;
                std::vector<Buf> upEntries;
                // At least one turn, so an empty tree still gets an empty leaf as its root.
                for (size_t i = 0; i < std::max<size_t>(entries.size(), 1); i += per) {
                    std::vector<Buf> chunk(entries.begin() + ptrdiff_t(std::min(i, entries.size())),
                                           entries.begin() + ptrdiff_t(std::min(i + per, entries.size())));
                    uint64_t bid = writePage(chunk, level, ptype, cbEnt);
                    if (level == 0 && leafIbs)
                        leafIbs->push_back(lastPageIb);
                    Buf e;
                    appendLe(e, keys.empty() ? 0 : keys[i], id);
                    appendLe(e, bid, id);
                    appendLe(e, lastPageIb, id);
                    upKeys.push_back(keys.empty() ? 0 : keys[i]);
                    upEntries.push_back(e);
                }
                if (upEntries.size() == 1)
                    return {nextPageBid - 1, lastPageIb};
                // What was just made becomes the input of the next level, where an entry is a key,
                // a page id and an offset, three ids wide in both trees.
                keys = upKeys;
                entries = upEntries;
                cbEnt = 3 * id;
                ++level;
            }
        }

        // Fills in the header once roots, next ids and file size are final. The two id counters
        // are stored as the next unused values.
        void writeHeader(uint64_t nbtBid, uint64_t nbtIb, uint64_t bbtBid, uint64_t bbtIb) {
            Buf& f = out.bytes;
            f.resize((f.size() + 511) / 512 * 512, 0);
            Buf h(p.ansi() ? 512 : 564, 0);
            putLe(h, 0, 0x4E444221, 4);                                             // dwMagic "!BDN"
            putLe(h, 8, 0x4D53, 2);                                                 // wMagicClient "SM"
            // The version number is what tells the three variants apart in the header.
            putLe(h, 10, p.ansi() ? 14 : p.format == Format::Unicode ? 23 : 36, 2); // wVer
            putLe(h, 12, 19, 2);                                                    // wVerClient
            h[14] = h[15] = 1;                                                      // bPlatformCreate/Access
            const uint8_t crypt = p.encryption == Encryption::None      ? 0
                                  : p.encryption == Encryption::Permute ? 1
                                                                        : 2;
            if (p.ansi()) {
                putLe(h, 0x18, nextBid, 4);     // bidNextB
                putLe(h, 0x1C, nextPageBid, 4); // bidNextP
                putLe(h, 0xA8, f.size(), 4);    // ibFileEof
                putLe(h, 0xB8, nbtBid, 4);      // BREFNBT
                putLe(h, 0xBC, nbtIb, 4);
                putLe(h, 0xC0, bbtBid, 4); // BREFBBT
                putLe(h, 0xC4, bbtIb, 4);
                std::fill(h.begin() + 0xCC, h.begin() + 0x1CC, 0xFF); // rgbFM, rgbFP
                h[0x1CC] = 0x80;                                      // bSentinel
                h[0x1CD] = crypt;                                     // bCryptMethod
            } else {
                putLe(h, 0x20, nextPageBid, 8); // bidNextP
                putLe(h, 0xB8, f.size(), 8);    // ibFileEof
                putLe(h, 0xD8, nbtBid, 8);      // BREFNBT
                putLe(h, 0xE0, nbtIb, 8);
                putLe(h, 0xE8, bbtBid, 8); // BREFBBT
                putLe(h, 0xF0, bbtIb, 8);
                std::fill(h.begin() + 0x100, h.begin() + 0x200, 0xFF); // rgbFM, rgbFP
                h[0x200] = 0x80;                                       // bSentinel
                h[0x201] = crypt;                                      // bCryptMethod
                putLe(h, 0x204, nextBid, 8);                           // bidNextB
                // Checksums come after the fields they cover. Both start at offset 8, past the
                // partial checksum's own field at 4, so filling that in last doesn't upset the
                // full one.
                putLe(h, 0x20C, crypt::crc(std::span(h).subspan(8, layout::kCrcFullBytes)), 4); // dwCRCFull
            }
            putLe(h, 4, crypt::crc(std::span(h).subspan(8, layout::kCrcPartialBytes)), 4); // dwCRCPartial
            std::memcpy(f.data(), h.data(), h.size());
        }
    };
};

// ---- the standard fixture ---------------------------------------------------------------------

inline Buf le32Bytes(uint32_t v) {
    Buf b;
    appendLe(b, v, 4);
    return b;
}

// Bytes of an attachment whose content the tests compare.
inline Buf attachmentPattern(size_t n) {
    Buf b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * 7 + i / 251) & 0xFF);
    return b;
}

// A store with a top folder, "Inbox" (two messages and an associated item) and "Empty" (no
// tables at all). The first message has a body too large for the heap, two named properties,
// two recipients, a by-value attachment spread over several blocks and an embedded message.
inline constexpr uint32_t kTopNid = 0x8022, kInboxNid = 0x8042, kEmptyNid = 0x8062;
// Low five bits 4 mark a normal message, 8 an associated one. kFai has a row without cells in the
// contents table, and its nid is lower than those of the messages, so index order and row order
// differ.
inline constexpr uint32_t kMsg1 = 0x200024, kMsg2 = 0x200044, kFai = 0x100008;
// A folder's tables share its index and differ in the type bits: for kInboxNid, 0x8042, type 0x0E
// gives 0x804E.
inline constexpr uint32_t tableNid(uint32_t folder, uint32_t type) {
    return (folder & ~0x1Fu) | type;
}
inline constexpr size_t kAttachmentSize = 20000, kBodyChars = 3000;

inline MiniPst sampleStore(Format format, Encryption enc, bool compress = false) {
    MiniPst p;
    p.format = format;
    p.encryption = enc;
    p.compress = compress;
    const bool ansi = format == Format::Ansi;
    // One counter for the whole store. The first value too large for a heap is the first message's
    // body, which gets 0x201F; the attachment's content gets 0x203F.
    SubnodeIds ids;
    // Builds the heap straight into the node's data, with large values landing in its subnodes.
    // Subnodes added later must therefore be appended to that list, not assigned over it.
    auto pcNode = [&](uint32_t nid, const PcBuilder& pc, uint32_t parent = 0) {
        NodeSpec n;
        n.nid = nid;
        n.nidParent = parent;
        n.data = pc.build(n.subnodes, ids);
        return n;
    };
    auto tcNode = [&](uint32_t nid, TcBuilder tc) {
        tc.ansi = ansi;
        NodeSpec n;
        n.nid = nid;
        n.data = tc.build(n.subnodes, ids);
        return n;
    };
    auto folder = [&](uint32_t nid, std::string_view name, bool subfolders, std::string_view cls) {
        PcBuilder f;
        f.setUnicode(tag::DisplayName, name);
        f.setLong(tag::ContentCount, 0);
        f.set(makeTag(tag::Subfolders, PT_BOOLEAN), Buf{uint8_t(subfolders)});
        if (!cls.empty())
            f.setUnicode(tag::ContainerClass, cls);
        // A folder's entry names the folder itself as parent. Which folder lies in which is told
        // by the rows of the hierarchy table, type 0x0D.
        return pcNode(nid, f, nid);
    };

    PcBuilder store;
    store.setUnicode(tag::DisplayName, "Mini Store");
    // The top folder's nid lies at offset 20 of this 24-byte entry id; it is how the store names
    // the folder to start from.
    Buf entryId(20, 0);
    appendLe(entryId, kTopNid, 4);
    store.set(makeTag(0x35E0, PT_BINARY), entryId);
    p.nodes.push_back(pcNode(0x21, store));

    // Name map: 0x8000 = {PSETID_Common, lid 0x8554}, 0x8001 = {PS_PUBLIC_STRINGS, "Tag"}.
    PcBuilder names;
    names.setLong(0x0001, 251);
    names.set(makeTag(0x0002, PT_BINARY), Buf(PSETID_Common.bytes.begin(), PSETID_Common.bytes.end()));
    Buf entries;
    appendLe(entries, 0x8554, 4);       // dwPropertyID: LID
    appendLe(entries, (3 << 1) | 0, 2); // wGuid 3 = first GUID of the stream, N = 0
    appendLe(entries, 0, 2);            // wPropIdx
    appendLe(entries, 0, 4);            // dwPropertyID: offset into the string stream
    appendLe(entries, (2 << 1) | 1, 2); // wGuid 2 = PS_PUBLIC_STRINGS, N = 1
    appendLe(entries, 1, 2);            // wPropIdx
    names.set(makeTag(0x0003, PT_BINARY), entries);
    Buf strings;
    // The length prefix counts bytes, not characters: "Tag" is three UTF-16 units, so 6. The
    // second entry's offset 0 points at this prefix.
    appendLe(strings, 6, 4);
    Buf tagName = utf8ToUtf16le("Tag");
    strings.insert(strings.end(), tagName.begin(), tagName.end());
    names.set(makeTag(0x0004, PT_BINARY), strings);
    p.nodes.push_back(pcNode(0x61, names));

    p.nodes.push_back(folder(kTopNid, "Top of Personal Folders", true, ""));
    TcBuilder hier;
    hier.columns = {makeTag(tag::DisplayName, PT_UNICODE)};
    hier.rows = {{kInboxNid, {{makeTag(tag::DisplayName, PT_UNICODE), utf8ToUtf16le("Inbox")}}},
                 {kEmptyNid, {{makeTag(tag::DisplayName, PT_UNICODE), utf8ToUtf16le("Empty")}}}};
    p.nodes.push_back(tcNode(tableNid(kTopNid, 0x0D), hier));
    p.nodes.push_back(tcNode(tableNid(kTopNid, 0x0E), TcBuilder{}));
    p.nodes.push_back(folder(kInboxNid, "Inbox", false, "IPF.Note"));
    p.nodes.push_back(tcNode(tableNid(kInboxNid, 0x0D), TcBuilder{}));
    TcBuilder contents;
    contents.columns = {makeTag(tag::Subject, PT_UNICODE)};
    contents.rows = {{kMsg1, {{makeTag(tag::Subject, PT_UNICODE), utf8ToUtf16le("Hello")}}},
                     {kFai, {}},
                     {kMsg2, {{makeTag(tag::Subject, PT_UNICODE), utf8ToUtf16le("Second")}}}};
    p.nodes.push_back(tcNode(tableNid(kInboxNid, 0x0E), contents));
    p.nodes.push_back(folder(kEmptyNid, "Empty", false, "IPF.Note"));

    // The first message and its subnodes.
    PcBuilder m1;
    m1.setUnicode(tag::Subject, "Hello");
    m1.setUnicode(tag::MessageClass, "IPM.Note");
    m1.setUnicode(tag::Body, std::string(kBodyChars, 'b'));
    // Ids 0x8000 and 0x8001 get their meaning from the name map above: the first is its entry with
    // wPropIdx 0, the second the one with wPropIdx 1.
    m1.setLong(0x8000, 7);
    m1.setUnicode(0x8001, "red");
    Buf ft;
    appendLe(ft, 130000000000000000ull, 8);
    m1.set(makeTag(tag::MessageDeliveryTime, PT_SYSTIME), ft);
    NodeSpec msg1 = pcNode(kMsg1, m1, kInboxNid);

    TcBuilder rcpt;
    rcpt.columns = {makeTag(tag::RecipientType, PT_LONG), makeTag(tag::DisplayName, PT_UNICODE),
                    makeTag(tag::EmailAddress, PT_UNICODE)};
    rcpt.rows = {{0,
                  {{makeTag(tag::RecipientType, PT_LONG), le32Bytes(1)},
                   {makeTag(tag::DisplayName, PT_UNICODE), utf8ToUtf16le("Ann")},
                   {makeTag(tag::EmailAddress, PT_UNICODE), utf8ToUtf16le("ann@example.com")}}},
                 {1,
                  {{makeTag(tag::RecipientType, PT_LONG), le32Bytes(2)},
                   {makeTag(tag::DisplayName, PT_UNICODE), utf8ToUtf16le("Bob")}}}};
    NodeSpec rcptNode = tcNode(0x692, rcpt);

    TcBuilder atts;
    atts.columns = {makeTag(tag::AttachMethod, PT_LONG), makeTag(tag::AttachLongFilename, PT_UNICODE)};
    // The row ids are the nids of the attachment subnodes built below, which is how a row leads to
    // its attachment. Change both together.
    atts.rows = {{0x8025, {{makeTag(tag::AttachMethod, PT_LONG), le32Bytes(1)}}},
                 {0x8045, {{makeTag(tag::AttachMethod, PT_LONG), le32Bytes(5)}}}};
    NodeSpec attTable = tcNode(0x671, atts);

    PcBuilder a1;
    a1.setLong(tag::AttachMethod, 1);
    a1.setUnicode(tag::AttachLongFilename, "data.bin");
    a1.set(makeTag(tag::AttachDataBinary, PT_BINARY), attachmentPattern(kAttachmentSize));
    NodeSpec att1 = pcNode(0x8025, a1);

    PcBuilder inner;
    inner.setUnicode(tag::Subject, "Inner");
    inner.setUnicode(tag::MessageClass, "IPM.Note");
    // Built before the attachment that holds it, whose object value needs its nid and the size of
    // its data.
    NodeSpec innerNode = pcNode(0x2000A4, inner);
    PcBuilder a2;
    a2.setLong(tag::AttachMethod, 5);
    a2.setUnicode(tag::DisplayName, "Inner");
    Buf obj;
    appendLe(obj, innerNode.nid, 4);         // nid of the embedded message's subnode
    appendLe(obj, innerNode.data.size(), 4); // ulSize
    a2.set(makeTag(tag::AttachDataBinary, PT_OBJECT), obj);
    NodeSpec att2 = pcNode(0x8045, a2);
    // The embedded message hangs below its attachment, not in the node tree, so it can be reached
    // only through the 0x8045 subnode.
    att2.subnodes.push_back(innerNode);

    msg1.subnodes.push_back(rcptNode);
    msg1.subnodes.push_back(attTable);
    msg1.subnodes.push_back(att1);
    msg1.subnodes.push_back(att2);
    // push_back copies the node, so its subnodes must be complete by now; adding to msg1
    // afterwards would not reach the store.
    p.nodes.push_back(msg1);

    PcBuilder m2;
    m2.setUnicode(tag::Subject, "Second");
    m2.setUnicode(tag::MessageClass, "IPM.Note");
    p.nodes.push_back(pcNode(kMsg2, m2, kInboxNid));
    return p;
}

} // namespace pst::testing
