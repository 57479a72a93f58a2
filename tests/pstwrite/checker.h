/*
 * Parses the raw bytes of a store at fixed offsets and lists what disagrees. run takes the format,
 * end offset and id counters from the header, then visits the map pages and both B-trees, while
 * claim records the ranges they occupy in used_. Only then can checkAMaps compare the map bits
 * with used_, and it fills freeSlots_, which checkDList needs, so that order must stay. A
 * FileChecker is good for one run, as the result is moved out and the maps are not cleared.
 */
#pragma once
// An independent check of a written file's bookkeeping, the parts a reader may skip but Outlook
// and repair tools rely on: header CRCs, page and block trailers (CRC, signature, BID), B-tree
// levels and key order, that no two pages or blocks overlap, and that the allocation maps and
// the density list describe exactly what the file holds.
#include "pst/props.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

namespace pstwrite::testing {

struct CheckResult {
    std::vector<std::string> problems;
    // The levels are page depths: 1 for a root that is itself a leaf, 0 for a root page that was
    // rejected.
    size_t nodes = 0, blocks = 0, nbtLevels = 0, bbtLevels = 0;
    std::set<uint32_t> nids;
};

class FileChecker {
public:
    // Keeps a reference only: the bytes must outlive run(). A temporary works when run() is called
    // in the same expression.
    explicit FileChecker(const pst::Bytes& f) : f_(f) {}

    CheckResult run() {
        // 0x4600 is the end of the first map page (0x4400 + 512), so the fixed offsets read from
        // the header and that page exist.
        if (f_.size() < 0x4600 || std::string(f_.begin(), f_.begin() + 4) != "!BDN")
            return fail("not a pst");
        u_ = u16(10) >= 23;
        const size_t w = u_ ? 8 : 4;
        if (crc(8, 471) != u32(4))
            problem("header partial crc");
        // The full CRC covers bytes 8 to 523 and is stored right behind them, at 8 + 516 = 0x20C.
        if (u_ && crc(8, 516) != u32(0x20C))
            problem("header full crc");
        const size_t root = u_ ? 0xB4 : 0xA4;
        eof_ = id(root + 4);
        const uint64_t amapLast = id(root + 4 + w), amapFree = id(root + 4 + 2 * w);
        if (eof_ != f_.size())
            problem("ibFileEof is not the file size");
        if ((eof_ - 0x4400) % 0x3E000 != 0 || amapLast != eof_ - 0x3E000)
            problem("file does not end with a whole AMap interval");
        if (f_[root + 4 + 8 * w] != 2)
            problem("fAMapValid is not VALID_AMAP2");
        nextB_ = u_ ? u64(0x204) : u32(0x18);
        nextP_ = u_ ? u64(0x20) : u32(0x1C);
        for (int t = 0; t < 32; ++t)
            rgnid_[t] = u32((u_ ? 0x2C : 0x24) + 4 * size_t(t));

        // Map pages first: they claim their own slots.
        for (uint64_t a = 0x4400; a < eof_; a += 0x3E000) {
            claim(a, 512, "amap");
            checkPage(a, 0x84, a, false);
            // 0x1F0000 is eight AMap intervals, so a PMap follows the first AMap and every eighth
            // one after it. Map pages carry a zero signature and use their own offset as BID.
            if ((a - 0x4400) % 0x1F0000 == 0) {
                claim(a + 512, 512, "pmap");
                checkPage(a + 512, 0x83, a + 512, false);
            }
        }
        r_.nbtLevels = walk(id(root + 4 + 4 * w), id(root + 4 + 5 * w), 0x81, -1, 0);
        r_.bbtLevels = walk(id(root + 4 + 6 * w), id(root + 4 + 7 * w), 0x80, -1, 0);
        checkAMaps(amapFree);
        checkDList();
        return std::move(r_);
    }

private:
    CheckResult fail(std::string s) {
        r_.problems.push_back(std::move(s));
        return std::move(r_);
    }
    void problem(std::string s) {
        if (r_.problems.size() < 20)
            r_.problems.push_back(std::move(s));
    }
    uint16_t u16(uint64_t at) const { return uint16_t(f_[at] | (f_[at + 1] << 8)); }
    uint32_t u32(uint64_t at) const { return uint32_t(u16(at)) | (uint32_t(u16(at + 2)) << 16); }
    uint64_t u64(uint64_t at) const { return uint64_t(u32(at)) | (uint64_t(u32(at + 4)) << 32); }
    uint64_t id(uint64_t at) const { return u_ ? u64(at) : u32(at); }
    uint32_t crc(uint64_t at, size_t n) const {
        // zlib complements the register on entry and on exit; passing all ones and the final XOR
        // cancel that, giving a CRC that starts from zero and is not inverted.
        return uint32_t(crc32(0xFFFFFFFFul, f_.data() + at, uInt(n)) ^ 0xFFFFFFFFul);
    }
    static uint16_t sig(uint64_t ib, uint64_t bid) {
        // Folds the low 32 bits of offset XOR BID: 0x12400 and 4 give 0x12404, then 1 ^ 0x2404 =
        // 0x2405.
        auto v = uint32_t(ib ^ bid);
        return uint16_t((v >> 16) ^ (v & 0xFFFF));
    }

    void claim(uint64_t ib, uint64_t size, const char* what) {
        if (ib + size > eof_) {
            problem(std::string(what) + " past the end");
            return;
        }
        // Ranges are half open, so touching ones pass: after 0x4400 to 0x4600, a claim at 0x4600
        // is fine and one at 0x4580 overlaps. Looking at the two neighbours is enough while the
        // recorded ranges are disjoint.
        auto next = used_.lower_bound(ib);
        if ((next != used_.end() && next->first < ib + size) ||
            (next != used_.begin() && std::prev(next)->second > ib))
            problem(std::string(what) + " overlaps another structure at " + std::to_string(ib));
        used_[ib] = ib + size;
    }

    void checkPage(uint64_t ib, uint8_t ptype, uint64_t bid, bool signed_) {
        if (ib + 512 > f_.size()) {
            problem("page past the end of the file at " + std::to_string(ib));
            return;
        }
        const uint64_t t = ib + (u_ ? 496 : 500);
        if (f_[t] != ptype || f_[t + 1] != ptype)
            problem("page type at " + std::to_string(ib));
        const uint16_t s = u16(t + 2);
        if (s != (signed_ ? sig(ib, bid) : 0))
            problem("page signature at " + std::to_string(ib));
        const uint32_t c = u_ ? u32(t + 4) : u32(t + 8);
        const uint64_t b = u_ ? u64(t + 8) : u32(t + 4);
        if (c != crc(ib, u_ ? 496 : 500))
            problem("page crc at " + std::to_string(ib));
        if (b != bid)
            problem("page bid at " + std::to_string(ib));
    }

    // Returns the depth of the subtree; checks levels, key order and every leaf entry.
    size_t walk(uint64_t bid, uint64_t ib, uint8_t ptype, int expectLevel, int depth) {
        if (depth > 8 || ib % 512 || ib + 512 > f_.size()) {
            problem("b-tree page out of place");
            return 0;
        }
        // Shared by both trees; together with the depth limit it ends the descent in a cycle.
        if (!visited_.insert(ib).second) {
            problem("b-tree page reached twice");
            return 0;
        }
        if (bid >= nextP_)
            problem("page bid not below bidNextP");
        claim(ib, 512, "b-tree page");
        checkPage(ib, ptype, bid, true);
        const uint64_t c = ib + (u_ ? 488 : 496);
        const int cEnt = f_[c], cEntMax = f_[c + 1], cbEnt = f_[c + 2], level = f_[c + 3];
        if (expectLevel >= 0 && level != expectLevel)
            problem("b-tree level");
        if (cEnt > cEntMax || cEnt * cbEnt > (u_ ? 488 : 496) || cEnt == 0)
            problem("b-tree count");
        const size_t w = u_ ? 8 : 4;
        size_t levels = 0;
        for (int i = 0; i < std::min(cEnt, cEntMax); ++i) {
            const uint64_t e = ib + uint64_t(i) * uint64_t(cbEnt);
            const uint64_t key = id(e);
            if (i > 0 && key <= id(e - uint64_t(cbEnt)))
                problem("b-tree keys out of order");
            if (level > 0) {
                // Children must sit exactly one level below this page; the depth returned is that
                // of the last child plus one.
                levels = walk(id(e + w), id(e + 2 * w), ptype, level - 1, depth + 1) + 1;
            } else if (ptype == 0x81) {
                ++r_.nodes;
                r_.nids.insert(uint32_t(key));
                // A nid holds its type in the low 5 bits and an index above: 0x8022 is type 2,
                // index 0x401, which rgnid_[2] must reach.
                if ((key >> 5) > rgnid_[key & 0x1F])
                    problem("rgnid below a nid in use");
            } else {
                ++r_.blocks;
                checkBlock(key, id(e + w), u16(e + 2 * w));
            }
        }
        return level > 0 ? levels : 1;
    }

    void checkBlock(uint64_t bid, uint64_t ib, uint16_t cb) {
        const size_t trailer = u_ ? 16 : 12;
        // Data and trailer round up to 64 bytes: cb 50 takes 128 in Unicode (66) but 64 in Ansi
        // (62). The CRC covers only the cb bytes, not the padding.
        const uint64_t size = (cb + trailer + 63) / 64 * 64;
        if (ib % 64 || size > 8192 || ib + size > f_.size()) {
            problem("block out of place");
            return;
        }
        if (bid >= nextB_)
            problem("block bid not below bidNextB");
        claim(ib, size, "block");
        const uint64_t t = ib + size - trailer;
        const uint32_t c = u_ ? u32(t + 4) : u32(t + 8);
        const uint64_t b = u_ ? u64(t + 8) : u32(t + 4);
        if (u16(t) != cb || b != bid || u16(t + 2) != sig(ib, bid) || c != crc(ib, cb))
            problem("block trailer of bid " + std::to_string(bid));
    }

    void checkAMaps(uint64_t amapFree) {
        uint64_t freeBytes = 0;
        for (uint64_t a = 0x4400; a < eof_ && a + 512 <= f_.size(); a += 0x3E000) {
            const uint64_t bits = a + (u_ ? 0 : 4);
            uint32_t freeSlots = 0;
            for (uint64_t s = 0; s < 496 * 8; ++s) {
                const uint64_t slot = a + s * 64;
                // Bit 7 of a byte is its first slot. Claims start and end on 64-byte bounds, so
                // testing a slot's first byte settles the whole slot.
                const bool set = (f_[bits + s / 8] >> (7 - s % 8)) & 1;
                auto it = used_.upper_bound(slot);
                const bool inUse = it != used_.begin() && std::prev(it)->second > slot;
                if (set != inUse) {
                    problem("amap bit disagrees at " + std::to_string(slot));
                    // Stopping here leaves freeSlots_ short, so density entries for the maps not
                    // reached are reported too.
                    return;
                }
                freeSlots += !set;
            }
            freeBytes += uint64_t(freeSlots) * 64;
            freeSlots_.push_back(freeSlots);
        }
        if (freeBytes != amapFree)
            problem("cbAMapFree");
    }

    void checkDList() {
        // The expected BID is read from the page itself, so this tests only type, signature and
        // CRC.
        checkPage(0x4200, 0x86, u_ ? u64(0x4200 + 504) : u32(0x4200 + 504), true);
        const int n = f_[0x4201];
        for (int i = 0; i < n; ++i) {
            const uint32_t e = u32(0x4208 + 4 * uint64_t(i));
            // 0x00500002 means AMap number 2 with 5 free slots.
            const uint32_t page = e & 0xFFFFF, freeSlots = e >> 20;
            if (page >= freeSlots_.size() || freeSlots_[page] != freeSlots)
                problem("density list entry");
        }
    }

    const pst::Bytes& f_;
    bool u_ = true;
    uint64_t eof_ = 0, nextB_ = 0, nextP_ = 0;
    uint32_t rgnid_[32] = {};
    std::map<uint64_t, uint64_t> used_;
    std::set<uint64_t> visited_;
    std::vector<uint32_t> freeSlots_;
    CheckResult r_;
};

} // namespace pstwrite::testing
