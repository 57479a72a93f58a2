#pragma once
// Lists, tables and properties: heaps on nodes, B-trees on heaps, property contexts and table
// contexts, serialized into the heap pages a node's data stream is made of.
#include "pst/props.h"
#include "pstwrite/ndb.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pstwrite {

inline constexpr size_t kMaxHeapItem = 3580;
inline constexpr uint8_t kSigTC = 0x7C, kSigBTH = 0xB5, kSigPC = 0xBC;

// The subnodes of one node being written: value streams, tables and objects that live below it.
class NodeBuilder {
public:
    explicit NodeBuilder(Ndb& ndb) : ndb_(ndb) {}
    Ndb& ndb() { return ndb_; }
    uint32_t newNid(uint8_t type) { return (nextIndex_++ << 5) | type; }
    // A subnode whose data is `bytes`; returns its NID.
    uint32_t putStream(std::span<const uint8_t> bytes);
    void add(uint32_t nid, uint64_t bidData, uint64_t bidSub) { subnodes_.push_back({nid, bidData, bidSub}); }
    uint64_t finish() { return ndb_.subnodeTree(std::move(subnodes_)); }

private:
    Ndb& ndb_;
    std::vector<SubnodeEntry> subnodes_;
    uint32_t nextIndex_ = 0x400;
};

class Heap {
public:
    Heap(uint8_t clientSig, const Geometry& geo) : clientSig_(clientSig), maxBlock_(geo.maxBlockData()) {}
    uint32_t alloc(std::span<const uint8_t> item);             // at most kMaxHeapItem bytes
    void replace(uint32_t hid, std::span<const uint8_t> item); // same size as allocated
    void setRoot(uint32_t hid) { root_ = hid; }
    std::vector<Bytes> pages(bool badSignature = false) const;

private:
    struct Page {
        size_t header;
        size_t used = 0;
        std::vector<Bytes> items;
    };
    static size_t headerSize(size_t index) { return index == 0 ? 12 : (index % 128 == 8 ? 66 : 2); }
    uint8_t clientSig_;
    size_t maxBlock_;
    uint32_t root_ = 0;
    std::vector<Page> pages_;
};

// Stored form of a value: fixed types as they are, variable ones with the multi-valued layout.
Bytes storedForm(const pst::PropValue& v);
// True for the types a property context keeps in the 4-byte record itself.
bool inlineInPc(uint16_t type);
// Size of a table cell of this type; variable types take a 4-byte HNID.
size_t cellSize(uint16_t type);
// HNID of a variable value: 0 when empty, a heap item when small, else a subnode.
uint32_t valueHnid(Heap& heap, NodeBuilder& node, std::span<const uint8_t> stored);

// Builds a BTH over sorted records (key + data) and returns the HID of its header, which goes
// into `hidHeader` when the caller reserved an 8-byte item for it.
uint32_t buildBth(Heap& heap, uint8_t cbKey, uint8_t cbEnt, const std::vector<Bytes>& records,
                  uint32_t hidHeader = 0);

struct PcProp {
    uint32_t tag = 0;
    const pst::PropValue* value = nullptr; // null: `hnid` is the record's value as it is
    uint32_t hnid = 0;
};
// A property context's heap pages; props sorted by id, no duplicates.
std::vector<Bytes> buildPc(NodeBuilder& node, const std::vector<PcProp>& props, bool badSignature = false);

struct TcRow {
    uint32_t rowId = 0;
    std::vector<const pst::PropValue*> cells; // one per column tag, null when absent
};
struct TcOptions {
    bool extraRowIndexEntry = false; // damage: an index entry past the row matrix
};
// A table context's heap pages. `tags` are the columns besides LtpRowId/LtpRowVer, sorted and unique.
std::vector<Bytes> buildTc(NodeBuilder& node, const std::vector<uint32_t>& tags,
                           const std::vector<TcRow>& rows, uint32_t& rowVer, TcOptions = {});

} // namespace pstwrite
