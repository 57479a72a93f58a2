#pragma once
// LTP layer: heap-on-node, BTree-on-heap, property contexts and table contexts.
//
// Validation: heaps check their signature and client type, and every HID against its block's page
// map; BTHs check key and entry sizes, the record arrays' sizes, the level at each step and the
// number of records against the heap's size; tables check TCINFO against its item, every column
// against the row layout, every row index against the rows the matrix holds. Values are built
// only after their size has been checked against the bytes that hold them.
#include "pst/ndb.h"
#include "pst/props.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace pst::ltp {

// Values read whole (bodies, names) are refused above this size.
inline constexpr uint64_t kMaxWholeValue = 256u << 20;

class Heap {
public:
    // `clientSig` 0 accepts any heap client. A heap of more than `wholeUpTo` bytes reads each of
    // its blocks when an item in it is first asked for (and keeps it), so a reader that wants a
    // few items of a huge heap holds those blocks and not the whole heap.
    [[nodiscard]] static Result<Heap> open(ndb::Ndb& ndb, const ndb::NodeRef& node, uint8_t clientSig,
                                           uint64_t wholeUpTo = kMaxWholeValue);
    [[nodiscard]] Result<std::span<const uint8_t>> item(uint32_t hid) const;
    uint32_t userRoot() const { return userRoot_; }
    uint8_t clientSig() const { return clientSig_; }
    const ndb::NodeRef& node() const { return node_; }
    uint64_t byteSize() const { return bytes_; }

private:
    Heap() = default;
    ndb::NodeRef node_;
    ndb::Ndb* ndb_ = nullptr; // read on demand: the reader of `bids_`
    std::vector<uint64_t> bids_;
    mutable std::vector<ndb::BlockData> blocks_; // read on demand: empty until first needed
    uint32_t userRoot_ = 0;
    uint8_t clientSig_ = 0;
    uint64_t bytes_ = 0;
};

class Bth {
public:
    [[nodiscard]] static Result<Bth> open(const Heap& heap, uint32_t hid);
    unsigned keySize() const { return cbKey_; }
    unsigned dataSize() const { return cbEnt_; }
    // Every record in key order; stops at the first error.
    using Visitor = std::function<void(std::span<const uint8_t> key, std::span<const uint8_t> data)>;
    [[nodiscard]] Result<void> forEach(const Visitor& visit) const;

private:
    Bth(const Heap& heap) : heap_(&heap) {}
    Result<void> walk(uint32_t hid, unsigned level, const Visitor& visit, uint64_t& budget) const;
    const Heap* heap_;
    unsigned cbKey_ = 0, cbEnt_ = 0, levels_ = 0;
    uint32_t root_ = 0;
};

// Where a value's bytes are; large values are not read until asked.
struct ValueLocation {
    enum Kind { Inline, HeapItem, Subnode } kind = Inline;
    std::vector<uint8_t> inlineBytes; // Inline: the value; HeapItem: a copy of the heap item
    ndb::NodeRef subnode;             // Subnode: the node whose stream is the value
    uint64_t size = 0;
};

// Builds a property value of `type` from its stored bytes (strings lose their terminator,
// multi-valued types are split into elements after their counts were checked).
[[nodiscard]] Result<PropValue> decodeValue(uint16_t type, std::span<const uint8_t> bytes);
bool isKnownType(uint16_t type);

struct PcRecord {
    uint16_t id;
    uint16_t type;
    uint32_t hnid;
};

class PropertyContext {
public:
    [[nodiscard]] static Result<PropertyContext> open(ndb::Ndb& ndb, const ndb::NodeRef& node);
    const std::vector<PcRecord>& records() const { return records_; }
    const PcRecord* find(uint16_t id) const;
    [[nodiscard]] Result<ValueLocation> locate(const PcRecord& r) const;
    [[nodiscard]] Result<PropValue> value(const PcRecord& r) const;
    const Heap& heap() const { return heap_; }

private:
    PropertyContext(ndb::Ndb& ndb, Heap heap) : ndb_(&ndb), heap_(std::move(heap)) {}
    ndb::Ndb* ndb_;
    Heap heap_;
    std::vector<PcRecord> records_;
};

// How much of a table a reader means to read; the defaults read it all.
struct TableLimits {
    size_t maxRows = SIZE_MAX;               // rows at this index of the table and beyond are not listed
    uint64_t wholeHeapUpTo = kMaxWholeValue; // see Heap::open
};

class Table {
public:
    [[nodiscard]] static Result<Table> open(ndb::Ndb& ndb, const ndb::NodeRef& node, TableLimits limits = {});
    // Rows listed: all of them unless TableLimits::maxRows left some out.
    size_t rowCount() const { return rows_.size(); }
    // Rows the table has, listed or not.
    size_t storedRowCount() const { return storedRows_; }
    // Row ids in table order (by row index).
    std::vector<uint32_t> rowIds() const;
    // The row's present cells as (tag, value); a cell whose value cannot be read is skipped with
    // a warning.
    [[nodiscard]] Result<std::vector<std::pair<uint32_t, PropValue>>> row(size_t i);

private:
    struct Column {
        uint32_t tag;
        uint16_t ibData;
        uint8_t cbData;
        uint8_t iBit;
    };
    struct RowRef {
        uint32_t id;
        uint32_t index;
    };
    Table(ndb::Ndb& ndb, Heap heap) : ndb_(&ndb), heap_(std::move(heap)) {}
    Result<std::span<const uint8_t>> rowBytes(uint32_t index);

    ndb::Ndb* ndb_;
    Heap heap_;
    std::vector<Column> columns_;
    std::vector<RowRef> rows_;
    size_t storedRows_ = 0;
    unsigned rowSize_ = 0, cebOffset_ = 0;
    uint32_t hnidRows_ = 0;
    // Row matrix: in the heap, or in a subnode whose blocks are fetched one at a time.
    std::span<const uint8_t> heapRows_;
    std::vector<uint64_t> matrixBids_;
    std::vector<uint64_t> matrixFirstRow_; // first row index of each block, plus the end
    ndb::BlockData current_;
    size_t currentBlock_ = SIZE_MAX;
};

// Resolves an HNID (PC value or table cell) of a variable-size value owned by `heap`'s node.
[[nodiscard]] Result<ValueLocation> locateHnid(ndb::Ndb& ndb, const Heap& heap, uint32_t hnid);
[[nodiscard]] Result<std::vector<uint8_t>> readLocation(ndb::Ndb& ndb, const ValueLocation& loc);

} // namespace pst::ltp
