/*
 * Turns property lists and table rows into the heap pages of property contexts (PCs) and table
 * contexts (TCs). A build reserves its header item in a fresh heap, adds values, records and rows,
 * and fills in the header once the HIDs it must hold are known. Values too long for a heap item
 * leave the heap as streams of the same node, and an HNID stands for either place. Only the
 * finished pages are returned, so the caller still has to store them, while the streams have
 * already gone to the node.
 */
#include "pstwrite/ltp.h"

#include "pstwrite/bytes.h"

#include <algorithm>

namespace pstwrite {

using pst::PropValue;

// Writes the bytes as a data stream of their own and registers it with this node under a new NID.
// The NID's nonzero type bits tell it from a HID, whose low five bits are zero.
uint32_t NodeBuilder::putStream(std::span<const uint8_t> bytes) {
    StreamWriter w(ndb_);
    w.append(bytes);
    uint32_t nid = newNid(0x1F); // NID_TYPE_LTP: value streams of this node
    add(nid, w.finish(), 0);
    return nid;
}

// ---------------------------------------------------------------------------------------------

uint32_t Heap::alloc(std::span<const uint8_t> item) {
    // The bytes a page would take with this item added: the data padded to an even length, two
    // 16-bit counts, and one offset per item plus a closing one, hence items + 2. The item limit
    // keeps the 1-based index within the 11 bits a HID has for it.
    auto fits = [&](const Page& p) {
        size_t data = p.header + p.used + item.size();
        return data + (data & 1) + 4 + 2 * (p.items.size() + 2) <= maxBlock_ && p.items.size() < 0x7FF;
    };
    if (pages_.empty() || !fits(pages_.back()))
        pages_.push_back(Page{headerSize(pages_.size()), 0, {}});
    Page& p = pages_.back();
    p.items.emplace_back(item.begin(), item.end());
    p.used += item.size();
    // Page number in the high half, 1-based item index from bit 5. The first item of the heap is
    // 0x20, the third item of the second page 0x10060.
    return static_cast<uint32_t>(((pages_.size() - 1) << 16) | (p.items.size() << 5));
}

// Overwrites an item in place, so HIDs and offsets already given out stay valid. The new bytes
// must not be longer than the item was when allocated, since the slot does not grow.
void Heap::replace(uint32_t hid, std::span<const uint8_t> item) {
    Bytes& slot = pages_.at(hid >> 16).items.at(((hid >> 5) & 0x7FF) - 1);
    std::copy(item.begin(), item.end(), slot.begin());
}

// Lays out each page as header, items, padding and the map of item offsets. Call it after the last
// alloc, replace and setRoot, because the pages are copies.
std::vector<Bytes> Heap::pages(bool badSignature) const {
    std::vector<Bytes> out;
    for (size_t i = 0; i < pages_.size(); ++i) {
        const Page& p = pages_[i];
        Bytes b(p.header, 0);
        std::vector<uint16_t> starts;
        for (const Bytes& item : p.items) {
            starts.push_back(static_cast<uint16_t>(b.size()));
            appendBytes(b, item);
        }
        // The closing offset is taken before the padding, so the last item keeps its true length.
        // After a 12-byte header, items of 8 and 3 bytes give offsets 12, 20 and 23, and the map
        // starts at 24.
        starts.push_back(static_cast<uint16_t>(b.size()));
        if (b.size() & 1)
            b.push_back(0);
        const auto ibHnpm = static_cast<uint16_t>(b.size());
        append16(b, static_cast<uint16_t>(p.items.size()));
        append16(b, 0);
        for (uint16_t s : starts)
            append16(b, s);
        put16(b, 0, ibHnpm);
        // Only the first page carries the signatures and the root HID; later headers hold just the
        // map's offset.
        if (i == 0) {
            b[2] = badSignature ? 0xED : 0xEC;
            b[3] = clientSig_;
            put32(b, 4, root_);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

Bytes storedForm(const PropValue& v) {
    // A single value is stored as it is, and fixed-size elements are joined without a count, since
    // the total length gives it.
    if (!pst::isMultiValued(v.type))
        return Bytes(v.data.begin(), v.data.end());
    Bytes out;
    if (pst::fixedSize(v.type) != 0) {
        for (const Bytes& e : v.values)
            appendBytes(out, e);
        return out;
    }
    // Variable elements: a count, one offset per element from the start of the value, the data.
    const auto n = static_cast<uint32_t>(v.values.size());
    append32(out, n);
    // Offsets count from the start of the value, past the count and the offsets themselves. Two
    // elements of 3 and 5 bytes get offsets 12 and 15, 20 bytes in total.
    uint32_t at = 4 + 4 * n;
    for (const Bytes& e : v.values) {
        append32(out, at);
        at += static_cast<uint32_t>(e.size());
    }
    for (const Bytes& e : v.values)
        appendBytes(out, e);
    return out;
}

// Types whose value sits in the PC record's 4-byte field. Other types, 8-byte ones included, put
// an HNID there, although a table row holds 8-byte values directly.
bool inlineInPc(uint16_t type) {
    switch (type) {
    case pst::PT_SHORT:
    case pst::PT_LONG:
    case pst::PT_FLOAT:
    case pst::PT_ERROR:
    case pst::PT_BOOLEAN:
        return true;
    default:
        return false;
    }
}

size_t cellSize(uint16_t type) {
    switch (type) {
    case pst::PT_BOOLEAN:
        return 1;
    case pst::PT_SHORT:
        return 2;
    case pst::PT_DOUBLE:
    case pst::PT_CURRENCY:
    case pst::PT_APPTIME:
    case pst::PT_I8:
    case pst::PT_SYSTIME:
        return 8;
    default:
        return 4; // 4-byte values, or the HNID of anything else
    }
}

// A GUID has a fixed size but goes through an HNID, like multi-valued types, so its cell is 4
// bytes.
static bool fixedInCell(uint16_t type) {
    return type != pst::PT_CLSID && pst::fixedSize(type) != 0 && !pst::isMultiValued(type);
}

// Picks the place by length: 0 for an empty value, a heap item up to kMaxHeapItem, a stream of the
// node beyond that.
uint32_t valueHnid(Heap& heap, NodeBuilder& node, std::span<const uint8_t> stored) {
    if (stored.empty())
        return 0;
    if (stored.size() <= kMaxHeapItem)
        return heap.alloc(stored);
    return node.putStream(stored);
}

// ---------------------------------------------------------------------------------------------

uint32_t buildBth(Heap& heap, uint8_t cbKey, uint8_t cbEnt, const std::vector<Bytes>& records,
                  uint32_t hidHeader) {
    // Records must arrive in ascending key order, each cbKey + cbEnt bytes long, because nothing
    // here sorts them. A nonzero hidHeader names an 8-byte item the caller has already allocated.
    // Without records the header keeps root 0 and level 0.
    Bytes header(8, 0);
    if (hidHeader == 0)
        hidHeader = heap.alloc(header);
    uint8_t levels = 0;
    uint32_t root = 0;
    if (!records.empty()) {
        // Level by level: arrays of records, then arrays of (first key, HID) over them.
        std::vector<Bytes> items = records;
        size_t recordSize = size_t(cbKey) + cbEnt;
        for (;;) {
            // If 100 records fit an item, 250 records make three arrays, and one array of three
            // index entries above them becomes the root, with levels 1.
            const size_t per = kMaxHeapItem / recordSize;
            std::vector<Bytes> up;
            for (size_t i = 0; i < items.size(); i += per) {
                size_t n = std::min(per, items.size() - i);
                Bytes array;
                for (size_t k = 0; k < n; ++k)
                    appendBytes(array, items[i + k]);
                uint32_t hid = heap.alloc(array);
                Bytes rec(items[i].begin(), items[i].begin() + cbKey);
                append32(rec, hid);
                up.push_back(std::move(rec));
            }
            // A single array at this level is the root; its HID is read back from behind the key
            // of the entry just built.
            if (up.size() == 1) {
                root = static_cast<uint32_t>(up[0][cbKey]) | (uint32_t(up[0][cbKey + 1]) << 8) |
                       (uint32_t(up[0][cbKey + 2]) << 16) | (uint32_t(up[0][cbKey + 3]) << 24);
                break;
            }
            items = std::move(up);
            recordSize = size_t(cbKey) + 4;
            ++levels;
        }
    }
    header[0] = kSigBTH;
    header[1] = cbKey;
    header[2] = cbEnt;
    header[3] = levels;
    put32(header, 4, root);
    heap.replace(hidHeader, header);
    return hidHeader;
}

// The props must be in ascending order of property ID, the key of the tree built here. A prop
// without a value has its ready-made hnid written unchanged.
std::vector<Bytes> buildPc(NodeBuilder& node, const std::vector<PcProp>& props, bool badSignature) {
    Heap heap(kSigPC, node.ndb().geometry());
    std::vector<Bytes> records;
    // The BTH header goes first so that hidUserRoot is the heap's first item, as Outlook has it.
    const Bytes placeholder(8, 0);
    const uint32_t hidHeader = heap.alloc(placeholder);
    for (const PcProp& p : props) {
        const uint16_t type = pst::tagType(p.tag);
        uint32_t value = p.hnid;
        if (p.value) {
            if (inlineInPc(type)) {
                // Shorter values are padded with zeros, so a one-byte boolean of 1 is stored as 1.
                uint8_t raw[4] = {0, 0, 0, 0};
                std::copy_n(p.value->data.begin(), std::min<size_t>(4, p.value->data.size()), raw);
                value =
                    raw[0] | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24);
            } else {
                value = valueHnid(heap, node, storedForm(*p.value));
            }
        }
        Bytes r;
        append16(r, pst::tagId(p.tag));
        append16(r, type);
        append32(r, value);
        records.push_back(std::move(r));
    }
    heap.setRoot(buildBth(heap, 2, 6, records, hidHeader));
    return heap.pages(badSignature);
}

// Builds a table whose rows keep the caller's order; each row's cells run parallel to tags. rowVer
// is the caller's counter and goes up by one per row, so versions run on across tables that share
// it.
std::vector<Bytes> buildTc(NodeBuilder& node, const std::vector<uint32_t>& tags,
                           const std::vector<TcRow>& rows, uint32_t& rowVer, TcOptions options) {
    const Geometry& geo = node.ndb().geometry();
    Heap heap(kSigTC, geo);
    constexpr uint32_t kRowId = 0x67F20003, kRowVer = 0x67F30003;
    struct Col {
        uint32_t tag;
        uint16_t ib = 0;
        uint8_t cb = 0, bit = 0;
        int source = -1; // index into TcRow::cells
    };
    std::vector<Col> cols{{kRowId}, {kRowVer}};
    for (size_t i = 0; i < tags.size(); ++i)
        cols.push_back({tags[i], 0, 0, 0, static_cast<int>(i)});
    for (size_t i = 0; i < cols.size(); ++i) {
        cols[i].cb = static_cast<uint8_t>(cellSize(pst::tagType(cols[i].tag)));
        // The presence bit follows the order the columns were given in, not their offset in the
        // row.
        cols[i].bit = static_cast<uint8_t>(i);
    }
    // Cells by size group: LtpRowId and LtpRowVer first, then 8-, 4-, 2- and 1-byte cells.
    uint16_t at = 8;
    cols[0].ib = 0;
    cols[1].ib = 4;
    uint16_t rgib[4] = {}; // each set by its size group below
    for (uint8_t size : {8, 4, 2, 1}) {
        for (size_t i = 2; i < cols.size(); ++i)
            if (cols[i].cb == size) {
                cols[i].ib = at;
                at = static_cast<uint16_t>(at + size);
            }
        if (size == 4)
            rgib[0] = at;
        if (size == 2)
            rgib[1] = at;
        if (size == 1)
            rgib[2] = at;
    }
    // The presence bits follow the cells, one per column. With a time, a long and a boolean
    // column, the cells start at 8, 16 and 20, the bits take byte 21 for five columns, and a row
    // is 22 bytes.
    const size_t cebSize = (cols.size() + 7) / 8;
    rgib[3] = static_cast<uint16_t>(at + cebSize);
    const size_t rowSize = rgib[3];

    // Allocated first at its full size, since it holds HIDs that are known only after the rows and
    // the index are built.
    Bytes tcinfo(22 + 8 * cols.size(), 0);
    const uint32_t hidInfo = heap.alloc(tcinfo);

    Bytes matrix;
    matrix.reserve(rows.size() * rowSize);
    for (const TcRow& row : rows) {
        Bytes r(rowSize, 0);
        auto setBit = [&](uint8_t bit) {
            // Bits count from the high end of each byte: column 0 is 0x80 of the first byte,
            // column 9 is 0x40 of the second.
            r[at + bit / 8] = static_cast<uint8_t>(r[at + bit / 8] | (0x80 >> (bit % 8)));
        };
        put32(r, 0, row.rowId);
        put32(r, 4, ++rowVer);
        setBit(0);
        setBit(1);
        for (size_t i = 2; i < cols.size(); ++i) {
            // A missing cell stays zero with its bit clear. That tells it from a value that is
            // zero, or from an empty one, whose HNID is 0 but whose bit is set.
            const PropValue* v = row.cells[size_t(cols[i].source)];
            if (!v)
                continue;
            const uint16_t type = pst::tagType(cols[i].tag);
            if (fixedInCell(type)) {
                std::copy_n(v->data.begin(), std::min<size_t>(cols[i].cb, v->data.size()),
                            r.begin() + cols[i].ib);
            } else {
                put32(r, cols[i].ib, valueHnid(heap, node, storedForm(*v)));
            }
            setBit(cols[i].bit);
        }
        appendBytes(matrix, r);
    }
    uint32_t hnidRows = 0;
    if (!matrix.empty() && matrix.size() <= kMaxHeapItem) {
        hnidRows = heap.alloc(matrix);
    } else if (!matrix.empty()) {
        // Rows never straddle data blocks: each block holds as many whole rows as fit.
        const size_t perBlock = geo.maxBlockData() / rowSize;
        StreamWriter w(node.ndb());
        for (size_t i = 0; i < rows.size(); ++i) {
            w.append(std::span(matrix).subspan(i * rowSize, rowSize));
            // Closing the block here leaves its remainder unused, so row i is found in block i /
            // perBlock. With 100-byte rows and 8176-byte blocks, 81 rows go in each.
            if ((i + 1) % perBlock == 0)
                w.endBlock();
        }
        hnidRows = node.newNid(0x1F);
        node.add(hnidRows, w.finish(), 0);
    }

    // Maps row IDs to positions in the matrix. Rows 0x40 and 0x20, in that order, give the sorted
    // entries (0x20, 1) and (0x40, 0).
    std::vector<std::pair<uint32_t, uint32_t>> index;
    for (size_t i = 0; i < rows.size(); ++i)
        index.emplace_back(rows[i].rowId, static_cast<uint32_t>(i));
    std::sort(index.begin(), index.end());
    // The extra entry points one past the last row. It is added after the sort, and its high key
    // keeps the index in order.
    if (options.extraRowIndexEntry)
        index.emplace_back(0xFFFFFFE4u, static_cast<uint32_t>(rows.size()));
    const uint8_t cbEnt = geo.unicode ? 4 : 2;
    std::vector<Bytes> records;
    for (auto [id, idx] : index) {
        Bytes rec;
        append32(rec, id);
        if (cbEnt == 4)
            append32(rec, idx);
        else
            append16(rec, static_cast<uint16_t>(idx));
        records.push_back(std::move(rec));
    }
    const uint32_t hidIndex = buildBth(heap, 4, cbEnt, records);

    // Column descriptors are listed by tag. This must wait until the rows are built, because the
    // code above relies on the row ID and version being columns 0 and 1; ib and bit still lead to
    // the right cells.
    std::sort(cols.begin(), cols.end(), [](const Col& a, const Col& b) { return a.tag < b.tag; });
    tcinfo[0] = kSigTC;
    tcinfo[1] = static_cast<uint8_t>(cols.size());
    for (int i = 0; i < 4; ++i)
        put16(tcinfo, 2 + 2 * size_t(i), rgib[i]);
    put32(tcinfo, 10, hidIndex);
    put32(tcinfo, 14, hnidRows);
    put32(tcinfo, 18, 0);
    for (size_t i = 0; i < cols.size(); ++i) {
        put32(tcinfo, 22 + 8 * i, cols[i].tag);
        put16(tcinfo, 26 + 8 * i, cols[i].ib);
        tcinfo[28 + 8 * i] = cols[i].cb;
        tcinfo[29 + 8 * i] = cols[i].bit;
    }
    heap.replace(hidInfo, tcinfo);
    heap.setRoot(hidInfo);
    return heap.pages();
}

} // namespace pstwrite
