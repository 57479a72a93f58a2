#pragma once
// NDB layer: the header, the node and block B-trees, blocks (decoded: inflated, decrypted), data
// trees (XBLOCK/XXBLOCK) and subnode trees (SLBLOCK/SIBLOCK).
//
// Validation: every page and block is bounds-checked against the real file size; page trailers
// must carry the expected ptype and id; B-tree walks must drop one level per step from a root of
// at most 16 levels and keep keys in order; block trailers must match their BBT entry; data and
// subnode trees must have the right btype and level at every step, and a data tree may not name
// more blocks than the file could hold. CRC mismatches (header, pages, blocks) are only warnings.
#include "pst/cursor.h"
#include "pst/error.h"
#include "pst/format.h"
#include "pst/io.h"
#include "pst/mixed_key.h"
#include "pst/rebuild.h"

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <span>
#include <memory>
#include <mutex>
#include <tsl/robin_map.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace pst::ndb {

// An allocator whose elements start out as they are when constructed without a value: a block
// buffer is sized and then overwritten at once (read from the file, inflated into), and zeroing
// it first was 2% of the instructions of converting a store of compressed blocks (an OST).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};
using BlockBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// A decoded block. Its bytes live as long as any copy of the pointer does, whatever happens to
// the reader's caches; when the last copy goes, the buffer returns to its reader for the next
// block (BlockBuffers below), so reading a block does not cost a fresh 8 KiB allocation.
using BlockData = std::shared_ptr<const BlockBytes>;

// Spare block buffers of one reader. Shared with the deleters of the blocks handed out, which
// may run after the reader has gone or on another thread: they hold it weakly and lock it.
class BlockBuffers {
public:
    std::unique_ptr<BlockBytes> take();
    void give(std::unique_ptr<BlockBytes> buffer);

private:
    // Enough for the blocks of a few items in flight; the rest go back to the allocator.
    static constexpr size_t kMaxSpare = 32;
    std::mutex mutex_;
    std::vector<std::unique_ptr<BlockBytes>> spare_;
};

// Where a node's bytes and its private subnodes are: a top-level node or a subnode.
struct NodeRef {
    uint32_t nid = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0; // 0: no subnodes
};

struct NodeEntry : NodeRef {
    uint32_t nidParent = 0;
};

// The leaves of a data tree in stream order and the stream's total size as the tree states it.
struct DataTree {
    std::vector<uint64_t> bids;
    uint64_t size = 0;
};

struct BlockInfo {
    uint64_t bid = 0;
    uint64_t ib = 0;
    uint32_t cbStored = 0;
    uint32_t cbInflated = 0;
};

inline constexpr uint32_t nidType(uint32_t nid) {
    return nid & 0x1F;
}

class Ndb {
public:
    [[nodiscard]] static Result<std::shared_ptr<Ndb>> open(std::shared_ptr<io::Source> source,
                                                           WarningSink warn);
    Ndb(const Ndb&) = delete;
    Ndb& operator=(const Ndb&) = delete;
    // An independent reader (own caches, own source from io::Source::another()) over the same
    // open file, for another thread; it checks the header again, as open() does.
    [[nodiscard]] Result<std::shared_ptr<Ndb>> another(WarningSink warn) const;

    Format format() const { return format_; }
    Encryption encryption() const { return encryption_; }
    uint64_t fileSize() const { return source_->size(); }
    bool ansi() const { return format_ == Format::Ansi; }
    // Largest payload of one data block.
    uint32_t maxBlockData() const;

    [[nodiscard]] Result<NodeEntry> node(uint32_t nid);
    // The same, saying whether the leaf page that holds the entry fails its checksum. A block
    // vouches for its block b-tree entry (its trailer repeats the id and size) and a page for the
    // entry above it, but nothing vouches that the blocks a node entry names are the node's.
    [[nodiscard]] Result<NodeEntry> node(uint32_t nid, bool& entrySuspect);
    [[nodiscard]] Result<BlockInfo> blockInfo(uint64_t bid);
    // Whether a block read is kept for the next reader of the same id. A large stream's leaves
    // are read once, front to back: caching them only evicts the blocks that are read again.
    // Compressed blocks are kept either way, so that a tree naming one block many times costs
    // one inflation, not one per mention.
    enum class Keep { Yes, No };
    // A block's payload: inflated when compressed, decrypted when it is a data block.
    [[nodiscard]] Result<BlockData> block(uint64_t bid, Keep keep = Keep::Yes);
    [[nodiscard]] Result<DataTree> dataTree(uint64_t bidData);
    // The same for a stream that is read for what it holds (an attachment's data): a tree whose
    // total size or entry count disagrees with its blocks gives the leaves its readable xblocks
    // name and the size those leaves hold, with a warning, rather than nothing.
    [[nodiscard]] Result<DataTree> dataTreeSalvaged(uint64_t bidData);
    // Calls `visit` with every entry of the node B-tree, in key order. A page that cannot be read
    // is warned of, and the entries beneath it are taken from a scan of the file (see below); the
    // walk goes on with the rest. Fails only when neither the root page nor the scan gives any.
    //
    // Lookups (node(), blockInfo() and everything reading blocks) fall back on the same scan when
    // a page on their way down is damaged or lies past the end of a file cut short: the leaf
    // pages and blocks found reading the file from front to back (pst/rebuild.h), built once per
    // file and shared with the readers made by another(). Using it is store damage, warned of
    // once per tree, so a read that needed it is never passed off as sound.
    [[nodiscard]] Result<void> forEachNode(const std::function<void(const NodeEntry&)>& visit);
    // Every block of a stream, in order; refuses streams larger than `cap` bytes.
    [[nodiscard]] Result<std::vector<BlockData>> readBlocks(uint64_t bidData, uint64_t cap,
                                                            Keep keep = Keep::Yes);
    // The stream as one buffer, its blocks not cached; refuses streams larger than `cap` bytes.
    [[nodiscard]] Result<std::vector<uint8_t>> readStream(uint64_t bidData, uint64_t cap);
    // The same into the buffer `into` gives for the stream's size, to be filled whole: a value
    // read into its own storage is not copied again.
    [[nodiscard]] Result<void> readStream(uint64_t bidData, uint64_t cap,
                                          const std::function<std::span<uint8_t>(size_t)>& into);
    // A subnode of the tree rooted at `bidSub` (SLBLOCK or SIBLOCK).
    [[nodiscard]] Result<NodeRef> subnode(uint64_t bidSub, uint32_t nid);

    void warn(const Error& e) const {
        if (recording_ != nullptr) {
            recording_->push_back(e);
            return;
        }
        if (!warn_ || (quietReads_ > 0 && !e.shared))
            return;
        if (sharedReads_ > 0 && !e.shared) {
            Error s = e;
            s.shared = true;
            warn_(s);
            return;
        }
        warn_(e);
    }
    // While one lives, what is read serves every object (the name-to-id map, say), so its warnings
    // are marked shared.
    class SharedReads {
    public:
        explicit SharedReads(Ndb& ndb) : ndb_(ndb) { ++ndb_.sharedReads_; }
        ~SharedReads() { --ndb_.sharedReads_; }
        SharedReads(const SharedReads&) = delete;
        SharedReads& operator=(const SharedReads&) = delete;

    private:
        Ndb& ndb_;
    };
    // While one lives, reads are a look ahead on no object's behalf (sampling items for the
    // store's code page): damage of the objects read is theirs and is told when they are read
    // for themselves, so only the store's shared damage is passed on.
    class QuietReads {
    public:
        explicit QuietReads(Ndb& ndb) : ndb_(ndb) { ++ndb_.quietReads_; }
        ~QuietReads() { --ndb_.quietReads_; }
        QuietReads(const QuietReads&) = delete;
        QuietReads& operator=(const QuietReads&) = delete;

    private:
        Ndb& ndb_;
    };

    // While one lives, warnings are kept in `into` instead of passed on, as they were given (a
    // b-tree page's marked shared, a block's not): what is read serves every reader of the file
    // (the name-to-id map), and each of them tells it.
    class Recording {
    public:
        Recording(Ndb& ndb, std::vector<Error>& into) : ndb_(ndb), saved_(ndb.recording_) {
            ndb_.recording_ = &into;
        }
        ~Recording() { ndb_.recording_ = saved_; }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        Ndb& ndb_;
        std::vector<Error>* saved_;
    };

private:
    struct RebuildHolder;
    // The scanned index, built on first use.
    const RebuiltIndex& rebuilt();
    // Warns, once per tree, that a lookup fell back on the scan because of `why`.
    void toldRebuilt(uint8_t ptype, const Error& why);
    struct Walk {
        const std::function<void(const NodeEntry&)>& visit;
        std::set<uint64_t> seen;
        uint64_t next = 0; // keys below this were visited: the walk goes in key order
    };
    // Visits the scan's nodes in [lo, hi) that the walk has not passed: they stand for a subtree
    // that could not be read because of `why`.
    void visitRebuilt(uint64_t lo, uint64_t hi, Walk& walk, const Error& why);
    // The first of one nid's scanned entries whose blocks are known; nullptr when none is.
    const RebuiltNode* current(const RebuiltNode* first, const RebuiltNode* last);

    struct Page {
        std::vector<uint8_t> bytes;
        unsigned cEnt = 0, cbEnt = 0, cLevel = 0;
        uint64_t bid = 0;
        uint8_t ptype = 0;
        bool crcOk = true;
    };
    Ndb(std::shared_ptr<io::Source> source, WarningSink warn)
        : source_(std::move(source)), warn_(std::move(warn)) {}
    Result<void> readHeader();
    // A checked page `depth` steps below the root of its tree; it stays valid until the next call.
    Result<const Page*> page(uint64_t bid, uint64_t ib, uint8_t ptype, int depth);
    // A leaf entry's leading bytes, as many as the largest leaf entry of either tree holds.
    using LeafEntry = std::array<uint8_t, 32>;
    // Walks a B-tree to the leaf entry with `key`; returns the entry's bytes.
    // `leafSuspect`, when given, says whether the leaf page holding the entry fails its checksum.
    Result<LeafEntry> search(uint64_t rootBid, uint64_t rootIb, uint8_t ptype, uint64_t key,
                             bool* leafSuspect = nullptr);
    Result<NodeEntry> findNode(uint32_t nid, bool* entrySuspect);
    Result<void> collectLeaves(uint64_t bid, int level, DataTree& out, uint64_t& declared);
    void salvageLeaves(uint64_t bid, int level, std::vector<uint64_t>& out, uint64_t maxLeaves);
    // The subtree of one page, whose keys lie in [lo, hi) as its parent says.
    void walkNodes(uint64_t bid, uint64_t ib, int depth, int expectLevel, uint64_t lo, uint64_t hi, Walk& walk);
    // A BID or IB: 4 bytes in ANSI files, 8 otherwise.
    uint64_t readId(Cursor& c) const { return ansi() ? c.u32() : c.u64(); }
    unsigned idSize() const { return ansi() ? 4 : 8; }
    unsigned pageSize() const { return format_ == Format::Unicode4K ? 4096 : 512; }

    std::shared_ptr<io::Source> source_;
    WarningSink warn_;
    int sharedReads_ = 0;
    int quietReads_ = 0;
    std::vector<Error>* recording_ = nullptr;
    Format format_ = Format::Unicode;
    Encryption encryption_ = Encryption::None;
    uint64_t nbtBid_ = 0, nbtIb_ = 0, bbtBid_ = 0, bbtIb_ = 0;
    std::shared_ptr<RebuildHolder> rebuild_;
    bool toldNbt_ = false, toldBbt_ = false;
    BlockBytes scratch_; // a compressed block as stored, reused
    std::shared_ptr<BlockBuffers> buffers_ = std::make_shared<BlockBuffers>();
    BlockData share(std::unique_ptr<BlockBytes> buffer) const;

    // Small caches: decoded blocks by id and B-tree pages by offset, both bounded in bytes.
    template <class V> class Lru {
    public:
        explicit Lru(size_t capacity) : capacity_(capacity) {}
        const V* get(uint64_t key) {
            auto it = index_.find(key);
            if (it == index_.end())
                return nullptr;
            order_.splice(order_.begin(), order_, it->second);
            return &it->second->value;
        }
        void put(uint64_t key, V value, size_t cost) {
            if (index_.count(key) != 0)
                return;
            insert(key, std::move(value), cost);
        }
        // Stores `value` under `key` whether or not the key was there.
        void replace(uint64_t key, V value, size_t cost) {
            if (auto it = index_.find(key); it != index_.end()) {
                used_ -= it->second->cost;
                order_.erase(it->second);
                index_.erase(it);
            }
            insert(key, std::move(value), cost);
        }

    private:
        void insert(uint64_t key, V value, size_t cost) {
            order_.push_front(Entry{key, std::move(value), cost});
            index_[key] = order_.begin();
            used_ += cost;
            while (used_ > capacity_ && order_.size() > 1) {
                used_ -= order_.back().cost;
                index_.erase(order_.back().key);
                order_.pop_back();
            }
        }
        struct Entry {
            uint64_t key;
            V value;
            size_t cost;
        };
        size_t capacity_, used_ = 0;
        std::list<Entry> order_;
        // Open addressing: a lookup is one probe into a flat table, where a node-based map chased
        // two or three pointers for every block and page.
        tsl::robin_map<uint64_t, typename std::list<Entry>::iterator, MixedKey> index_;
    };
    // Every reader of a run has its own (one per worker), and messages are read once each, so a
    // larger cache only fills with blocks never asked for again: at 8 MB and 2 MB the peak memory
    // of a conversion grew with the store until the caches were full (65 MB at 60,000 mails).
    Lru<BlockData> blocks_{2u << 20};
    Lru<std::shared_ptr<const Page>> pages_{1u << 20};
    // The page last used at each depth of each tree. Every block read walks the block tree from
    // its root, and consecutive ids share all but the lowest pages, so most steps are answered
    // here without a hash lookup. A page counts only as what it was checked as, as in pages_.
    struct Recent {
        uint64_t ib = 0, bid = 0;
        uint8_t ptype = 0;
        std::shared_ptr<const Page> page;
    };
    std::array<Recent, 2 * 16> recent_;
};

} // namespace pst::ndb
