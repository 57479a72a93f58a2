#pragma once
// On-disk structures of the PST/OST format, byte for byte, with the format's own field names.
// A structure is loaded whole with loadAt, under the cursor's bounds check; a single field is read
// with the cursor itself (cursor.h). All integers are little-endian, as is every supported host.
#include "pst/cursor.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace pst::layout {

#pragma pack(push, 1)

// ---- header (file offset 0) -------------------------------------------------------------------

struct HeaderPrefix { // common to every variant
    uint32_t dwMagic; // "!BDN"
    uint32_t dwCRCPartial;
    uint16_t wMagicClient; // "SM" (PST) or "SO" (OST)
    uint16_t wVer;         // 14/15 ANSI, 23 Unicode, 36 Unicode with 4 KiB pages
    uint16_t wVerClient;
    uint8_t bPlatformCreate;
    uint8_t bPlatformAccess;
};
static_assert(sizeof(HeaderPrefix) == 16);

struct RootUnicode {
    uint32_t dwReserved;
    uint64_t ibFileEof;
    uint64_t ibAMapLast;
    uint64_t cbAMapFree;
    uint64_t cbPMapFree;
    uint64_t nbtBid, nbtIb; // BREFNBT
    uint64_t bbtBid, bbtIb; // BREFBBT
    uint8_t fAMapValid;
    uint8_t bReserved;
    uint16_t wReserved;
};
static_assert(sizeof(RootUnicode) == 72);

struct RootAnsi {
    uint32_t dwReserved;
    uint32_t ibFileEof;
    uint32_t ibAMapLast;
    uint32_t cbAMapFree;
    uint32_t cbPMapFree;
    uint32_t nbtBid, nbtIb;
    uint32_t bbtBid, bbtIb;
    uint8_t fAMapValid;
    uint8_t bReserved;
    uint16_t wReserved;
};
static_assert(sizeof(RootAnsi) == 40);

struct HeaderUnicode {
    HeaderPrefix prefix;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
    uint64_t bidUnused;
    uint64_t bidNextP;
    uint32_t dwUnique;
    uint32_t rgnid[32];
    uint64_t qwUnused;
    RootUnicode root;
    uint32_t dwAlign;
    uint8_t rgbFM[128];
    uint8_t rgbFP[128];
    uint8_t bSentinel;
    uint8_t bCryptMethod;
    uint16_t rgbReserved;
    uint64_t bidNextB;
    uint32_t dwCRCFull;
    uint8_t rgbReserved2[3];
    uint8_t bReserved;
    uint8_t rgbReserved3[32];
};
static_assert(sizeof(HeaderUnicode) == 564);

struct HeaderAnsi {
    HeaderPrefix prefix;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
    uint32_t bidNextB;
    uint32_t bidNextP;
    uint32_t dwUnique;
    uint32_t rgnid[32];
    RootAnsi root;
    uint8_t rgbFM[128];
    uint8_t rgbFP[128];
    uint8_t bSentinel;
    uint8_t bCryptMethod;
    uint16_t rgbReserved;
    uint64_t ullReserved;
    uint32_t dwReserved;
    uint8_t rgbReserved2[3];
    uint8_t bReserved;
    uint8_t rgbReserved3[32];
};
static_assert(sizeof(HeaderAnsi) == 512);

// CRC ranges of the header: dwCRCPartial covers 471 bytes from offset 8, dwCRCFull 516.
inline constexpr size_t kCrcPartialBytes = 471;
inline constexpr size_t kCrcFullBytes = 516;

// ---- pages ------------------------------------------------------------------------------------

struct PageTrailerUnicode { // last 16 bytes of a 512-byte page; in 4 KiB pages at offset 4072
    uint8_t ptype;
    uint8_t ptypeRepeat;
    uint16_t wSig;
    uint32_t dwCRC;
    uint64_t bid;
};
static_assert(sizeof(PageTrailerUnicode) == 16);

struct PageTrailerAnsi {
    uint8_t ptype;
    uint8_t ptypeRepeat;
    uint16_t wSig;
    uint32_t bid;
    uint32_t dwCRC;
};
static_assert(sizeof(PageTrailerAnsi) == 12);

// Entry-count block of a B-tree page, right after rgentries.
struct BTPageCountsSmall { // 512-byte pages (ANSI at 496, Unicode at 488)
    uint8_t cEnt;
    uint8_t cEntMax;
    uint8_t cbEnt;
    uint8_t cLevel;
};
static_assert(sizeof(BTPageCountsSmall) == 4);

struct BTPageCounts4K { // 4 KiB pages, at offset 4056
    uint16_t cEnt;
    uint16_t cEntMax;
    uint8_t cbEnt;
    uint8_t cLevel;
    uint16_t wPadding;
};
static_assert(sizeof(BTPageCounts4K) == 8);

inline constexpr uint8_t ptypeBBT = 0x80;
inline constexpr uint8_t ptypeNBT = 0x81;

struct BTEntryUnicode {
    uint64_t btkey;
    uint64_t bid, ib;
};
static_assert(sizeof(BTEntryUnicode) == 24);
struct BTEntryAnsi {
    uint32_t btkey;
    uint32_t bid, ib;
};
static_assert(sizeof(BTEntryAnsi) == 12);

struct BBTEntryUnicode {
    uint64_t bid, ib;
    uint16_t cb;
    uint16_t cRef;
    uint32_t dwPadding;
};
static_assert(sizeof(BBTEntryUnicode) == 24);
struct BBTEntry4K { // stored and inflated sizes differ when the block is compressed
    uint64_t bid, ib;
    uint16_t cbStored;
    uint16_t cbInflated;
    uint16_t cRef;
    uint16_t wPadding;
};
static_assert(sizeof(BBTEntry4K) == 24);
struct BBTEntryAnsi {
    uint32_t bid, ib;
    uint16_t cb;
    uint16_t cRef;
};
static_assert(sizeof(BBTEntryAnsi) == 12);

struct NBTEntryUnicode {
    uint64_t nid; // zero-extended 32-bit NID
    uint64_t bidData;
    uint64_t bidSub;
    uint32_t nidParent;
    uint32_t dwPadding;
};
static_assert(sizeof(NBTEntryUnicode) == 32);
struct NBTEntryAnsi {
    uint32_t nid;
    uint32_t bidData;
    uint32_t bidSub;
    uint32_t nidParent;
};
static_assert(sizeof(NBTEntryAnsi) == 16);

// ---- blocks -----------------------------------------------------------------------------------

struct BlockTrailerUnicode {
    uint16_t cb;
    uint16_t wSig;
    uint32_t dwCRC;
    uint64_t bid;
};
static_assert(sizeof(BlockTrailerUnicode) == 16);
struct BlockTrailer4K {
    uint16_t cb; // stored (possibly compressed) size
    uint16_t wSig;
    uint32_t dwCRC;
    uint64_t bid;
    uint16_t wUnknown;
    uint16_t cbInflated;
    uint32_t dwPadding;
};
static_assert(sizeof(BlockTrailer4K) == 24);
struct BlockTrailerAnsi {
    uint16_t cb;
    uint16_t wSig;
    uint32_t bid;
    uint32_t dwCRC;
};
static_assert(sizeof(BlockTrailerAnsi) == 12);

struct XBlockHeader { // XBLOCK (cLevel 1) / XXBLOCK (cLevel 2); rgbid follows
    uint8_t btype;    // 0x01
    uint8_t cLevel;
    uint16_t cEnt;
    uint32_t lcbTotal;
};
static_assert(sizeof(XBlockHeader) == 8);

struct SBlockHeader { // SLBLOCK (cLevel 0) / SIBLOCK (cLevel 1); Unicode adds 4 bytes padding
    uint8_t btype;    // 0x02
    uint8_t cLevel;
    uint16_t cEnt;
};
static_assert(sizeof(SBlockHeader) == 4);

struct SLEntryUnicode {
    uint64_t nid;
    uint64_t bidData;
    uint64_t bidSub;
};
static_assert(sizeof(SLEntryUnicode) == 24);
struct SLEntryAnsi {
    uint32_t nid;
    uint32_t bidData;
    uint32_t bidSub;
};
static_assert(sizeof(SLEntryAnsi) == 12);
struct SIEntryUnicode {
    uint64_t nid;
    uint64_t bid;
};
static_assert(sizeof(SIEntryUnicode) == 16);
struct SIEntryAnsi {
    uint32_t nid;
    uint32_t bid;
};
static_assert(sizeof(SIEntryAnsi) == 8);

// ---- LTP --------------------------------------------------------------------------------------

struct HNHDR {
    uint16_t ibHnpm;
    uint8_t bSig; // 0xEC
    uint8_t bClientSig;
    uint32_t hidUserRoot;
    uint32_t rgbFillLevel;
};
static_assert(sizeof(HNHDR) == 12);

struct HNPAGEMAP { // rgibAlloc[cAlloc + 1] follows
    uint16_t cAlloc;
    uint16_t cFree;
};
static_assert(sizeof(HNPAGEMAP) == 4);

inline constexpr uint8_t bTypeTC = 0x7C;
inline constexpr uint8_t bTypeBTH = 0xB5;
inline constexpr uint8_t bTypePC = 0xBC;
inline constexpr uint8_t hnSig = 0xEC;

struct BTHHEADER {
    uint8_t bType; // 0xB5
    uint8_t cbKey;
    uint8_t cbEnt;
    uint8_t bIdxLevels;
    uint32_t hidRoot;
};
static_assert(sizeof(BTHHEADER) == 8);

struct PCBTHRecord {
    uint16_t wPropId;
    uint16_t wPropType;
    uint32_t dwValueHnid;
};
static_assert(sizeof(PCBTHRecord) == 8);

struct TCINFO {    // rgTCOLDESC[cCols] follows
    uint8_t bType; // 0x7C
    uint8_t cCols;
    uint16_t rgib[4]; // TCI_4b, TCI_2b, TCI_1b, TCI_bm (row size)
    uint32_t hidRowIndex;
    uint32_t hnidRows;
    uint32_t hidIndex;
};
static_assert(sizeof(TCINFO) == 22);
inline constexpr int TCI_bm = 3;

struct TCOLDESC {
    uint32_t tag;
    uint16_t ibData;
    uint8_t cbData;
    uint8_t iBit;
};
static_assert(sizeof(TCOLDESC) == 8);

struct NAMEID {
    uint32_t dwPropertyID; // LID, or offset into the string stream when N is set
    uint16_t wGuidAndN;    // bit 0: N; bits 1..15: wGuid
    uint16_t wPropIdx;     // property id = 0x8000 + wPropIdx
};
static_assert(sizeof(NAMEID) == 8);

struct ObjectValue { // the heap item behind a PtypObject property
    uint32_t nid;
    uint32_t ulSize;
};
static_assert(sizeof(ObjectValue) == 8);

#pragma pack(pop)

using pst::fits;

// The one way to load a whole structure from untrusted bytes, under the cursor's bounds check.
template <class T> std::optional<T> loadAt(std::span<const uint8_t> bytes, size_t offset) {
    if (!fits(offset, sizeof(T), bytes.size())) {
        return std::nullopt;
    }
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

} // namespace pst::layout
