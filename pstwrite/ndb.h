#pragma once
// The node database of a file being written: blocks go to disk as soon as they are made, in
// allocation order, around the allocation-map pages that sit at fixed offsets; the B-trees, the
// maps and the header follow in finish(). Only the B-tree entries stay in memory.
#include "pst/error.h"
#include "pst/format.h"
#include "pstwrite/builder.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace pstwrite {

using pst::Bytes;

// The CRC of the format: reflected CRC-32 table, start 0, no final inversion.
uint32_t pstCrc(std::span<const uint8_t> bytes);
// Data-block encodings; `key` is the block's BID (only cyclic uses it).
void encodeBlock(pst::Encryption, uint64_t key, std::span<uint8_t> bytes);

struct Geometry {
    bool unicode = true;
    size_t idSize() const { return unicode ? 8 : 4; } // BID and IB
    size_t blockTrailer() const { return unicode ? 16 : 12; }
    size_t maxBlockData() const { return unicode ? 8176 : 8180; }
    size_t xblockFanout() const { return (maxBlockData() - 8) / idSize(); }
    size_t slEntry() const { return unicode ? 24 : 12; }
    size_t siEntry() const { return unicode ? 16 : 8; }
    size_t subnodeHeader() const { return unicode ? 8 : 4; }
};

struct SubnodeEntry {
    uint32_t nid = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0;
};

class Ndb;

// Cuts a byte stream into data blocks as it arrives and ties them together with XBLOCKs.
class StreamWriter {
public:
    explicit StreamWriter(Ndb& ndb);
    void append(std::span<const uint8_t> bytes);
    // Ends the current block even if it is not full (row matrices keep rows whole per block).
    void endBlock();
    uint64_t size() const { return total_; }
    // BID of the stream: one data block, an XBLOCK or an XXBLOCK; 0 for an empty stream.
    uint64_t finish();

private:
    void flush();
    Ndb& ndb_;
    Bytes pending_;
    std::vector<uint64_t> bids_;
    std::vector<uint32_t> sizes_;
    uint64_t total_ = 0;
};

class Ndb {
public:
    Ndb(const Options& options, std::filesystem::path spoolFile);
    ~Ndb();

    const Geometry& geometry() const { return geo_; }
    bool failed() const { return error_.has_value(); }
    const std::optional<pst::Error>& error() const { return error_; }
    void fail(pst::Error e);

    // Encodes and writes one data block (at most maxBlockData bytes); returns its BID.
    uint64_t dataBlock(std::span<const uint8_t> data);
    // A stream of blocks already cut (heap pages): one block, or an XBLOCK tree over them.
    uint64_t blocks(const std::vector<Bytes>& parts);
    // An XBLOCK/XXBLOCK over data blocks with the given sizes.
    uint64_t dataTree(const std::vector<uint64_t>& bids, const std::vector<uint32_t>& sizes);
    // SLBLOCK(s), and an SIBLOCK when one leaf is not enough; 0 for no subnodes.
    uint64_t subnodeTree(std::vector<SubnodeEntry> entries);
    void node(uint32_t nid, uint64_t bidData, uint64_t bidSub, uint32_t nidParent);

    // Marks the next data block the one the block-level damages apply to.
    void markDamageTarget() { damageNextBlock_ = true; }

    // B-trees, maps, header; the file is complete and closed afterwards.
    pst::Result<void> finish();

private:
    struct BbtEntry {
        uint64_t bid, ib;
        uint16_t cb;
    };
    struct NbtEntry {
        uint32_t nid;
        uint64_t bidData, bidSub;
        uint32_t parent;
    };

    uint64_t nextBid(bool internal);
    uint64_t allocate(uint64_t size, uint64_t align);
    void put(uint64_t ib, std::span<const uint8_t> bytes);
    void flushBuffer();
    uint64_t internalBlock(Bytes data);
    uint64_t writeBlock(Bytes data, uint64_t bid, bool encode);
    std::pair<uint64_t, uint64_t> buildTree(uint8_t ptype, std::vector<Bytes> leafEntries,
                                            std::vector<uint64_t> keys, size_t entrySize, size_t maxLeaf);
    void sealPage(Bytes& page, uint8_t ptype, uint64_t bid, uint64_t ib, bool signature);
    void writeMaps(uint64_t eof);
    Bytes header(uint64_t eof, std::pair<uint64_t, uint64_t> nbt, std::pair<uint64_t, uint64_t> bbt);

    Options options_;
    Geometry geo_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<pst::Error> error_;

    uint64_t end_ = 0;      // allocation pointer
    uint64_t bufStart_ = 0; // file offset of buffer_[0]
    Bytes buffer_;
    uint64_t nextB_ = 4, nextP_ = 1;
    std::vector<std::array<uint8_t, 496>> amaps_; // one bitmap per 253,952-byte interval
    std::vector<BbtEntry> bbt_;
    std::vector<NbtEntry> nbt_;
    std::array<uint32_t, 32> rgnid_{};
    bool damageNextBlock_ = false;
    uint64_t damagedBlockBid_ = 0;
    bool xblockSeen_ = false;
    bool finished_ = false;
    uint64_t amapFree_ = 0;
    std::vector<std::pair<uint64_t, Bytes>> pendingPages_; // map pages, written in place at the end
};

} // namespace pstwrite
