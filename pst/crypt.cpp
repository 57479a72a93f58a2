/*
 * Computes the checksum and signature of stored blocks and undoes or applies their two byte
 * encodings, in place and without changing the length. A public call settles on a kernel, either
 * the best one this processor runs or the caller's choice if it is supported, and hands it to a
 * dispatcher. The dispatcher lets a vector loop take as much of the buffer as it can and passes
 * the rest to the plain loop, so the kernel affects speed and not the resulting bytes. Apart from
 * the constant tables, the one thing kept between calls is the kernel choice, made on first use.
 */
#include "pst/crypt.h"

#include <libdeflate.h>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Gates the vector code, which leans on GCC-style target attributes and CPU checks. Where it is
// not defined, the dispatchers leave the whole buffer to the plain loops.
#define TARNWICK_CRYPT_X86 1
#include <immintrin.h>
#endif

namespace pst::crypt {
namespace {

// mpbbCrypt: three 256-byte substitution tables. R encodes, I (its inverse) decodes, S is its own
// inverse; the cyclic method runs a byte through all three.
constexpr uint8_t mpbbR[256] = {
    0x41, 0x36, 0x13, 0x62, 0xA8, 0x21, 0x6E, 0xBB, 0xF4, 0x16, 0xCC, 0x04, 0x7F, 0x64, 0xE8, 0x5D,
    0x1E, 0xF2, 0xCB, 0x2A, 0x74, 0xC5, 0x5E, 0x35, 0xD2, 0x95, 0x47, 0x9E, 0x96, 0x2D, 0x9A, 0x88,
    0x4C, 0x7D, 0x84, 0x3F, 0xDB, 0xAC, 0x31, 0xB6, 0x48, 0x5F, 0xF6, 0xC4, 0xD8, 0x39, 0x8B, 0xE7,
    0x23, 0x3B, 0x38, 0x8E, 0xC8, 0xC1, 0xDF, 0x25, 0xB1, 0x20, 0xA5, 0x46, 0x60, 0x4E, 0x9C, 0xFB,
    0xAA, 0xD3, 0x56, 0x51, 0x45, 0x7C, 0x55, 0x00, 0x07, 0xC9, 0x2B, 0x9D, 0x85, 0x9B, 0x09, 0xA0,
    0x8F, 0xAD, 0xB3, 0x0F, 0x63, 0xAB, 0x89, 0x4B, 0xD7, 0xA7, 0x15, 0x5A, 0x71, 0x66, 0x42, 0xBF,
    0x26, 0x4A, 0x6B, 0x98, 0xFA, 0xEA, 0x77, 0x53, 0xB2, 0x70, 0x05, 0x2C, 0xFD, 0x59, 0x3A, 0x86,
    0x7E, 0xCE, 0x06, 0xEB, 0x82, 0x78, 0x57, 0xC7, 0x8D, 0x43, 0xAF, 0xB4, 0x1C, 0xD4, 0x5B, 0xCD,
    0xE2, 0xE9, 0x27, 0x4F, 0xC3, 0x08, 0x72, 0x80, 0xCF, 0xB0, 0xEF, 0xF5, 0x28, 0x6D, 0xBE, 0x30,
    0x4D, 0x34, 0x92, 0xD5, 0x0E, 0x3C, 0x22, 0x32, 0xE5, 0xE4, 0xF9, 0x9F, 0xC2, 0xD1, 0x0A, 0x81,
    0x12, 0xE1, 0xEE, 0x91, 0x83, 0x76, 0xE3, 0x97, 0xE6, 0x61, 0x8A, 0x17, 0x79, 0xA4, 0xB7, 0xDC,
    0x90, 0x7A, 0x5C, 0x8C, 0x02, 0xA6, 0xCA, 0x69, 0xDE, 0x50, 0x1A, 0x11, 0x93, 0xB9, 0x52, 0x87,
    0x58, 0xFC, 0xED, 0x1D, 0x37, 0x49, 0x1B, 0x6A, 0xE0, 0x29, 0x33, 0x99, 0xBD, 0x6C, 0xD9, 0x94,
    0xF3, 0x40, 0x54, 0x6F, 0xF0, 0xC6, 0x73, 0xB8, 0xD6, 0x3E, 0x65, 0x18, 0x44, 0x1F, 0xDD, 0x67,
    0x10, 0xF1, 0x0C, 0x19, 0xEC, 0xAE, 0x03, 0xA1, 0x14, 0x7B, 0xA9, 0x0B, 0xFF, 0xF8, 0xA3, 0xC0,
    0xA2, 0x01, 0xF7, 0x2E, 0xBC, 0x24, 0x68, 0x75, 0x0D, 0xFE, 0xBA, 0x2F, 0xB5, 0xD0, 0xDA, 0x3D,
};
// Being its own inverse shows in pairs of entries: 0x00 maps to 0x14, and 0x14 maps back to 0x00.
constexpr uint8_t mpbbS[256] = {
    0x14, 0x53, 0x0F, 0x56, 0xB3, 0xC8, 0x7A, 0x9C, 0xEB, 0x65, 0x48, 0x17, 0x16, 0x15, 0x9F, 0x02,
    0xCC, 0x54, 0x7C, 0x83, 0x00, 0x0D, 0x0C, 0x0B, 0xA2, 0x62, 0xA8, 0x76, 0xDB, 0xD9, 0xED, 0xC7,
    0xC5, 0xA4, 0xDC, 0xAC, 0x85, 0x74, 0xD6, 0xD0, 0xA7, 0x9B, 0xAE, 0x9A, 0x96, 0x71, 0x66, 0xC3,
    0x63, 0x99, 0xB8, 0xDD, 0x73, 0x92, 0x8E, 0x84, 0x7D, 0xA5, 0x5E, 0xD1, 0x5D, 0x93, 0xB1, 0x57,
    0x51, 0x50, 0x80, 0x89, 0x52, 0x94, 0x4F, 0x4E, 0x0A, 0x6B, 0xBC, 0x8D, 0x7F, 0x6E, 0x47, 0x46,
    0x41, 0x40, 0x44, 0x01, 0x11, 0xCB, 0x03, 0x3F, 0xF7, 0xF4, 0xE1, 0xA9, 0x8F, 0x3C, 0x3A, 0xF9,
    0xFB, 0xF0, 0x19, 0x30, 0x82, 0x09, 0x2E, 0xC9, 0x9D, 0xA0, 0x86, 0x49, 0xEE, 0x6F, 0x4D, 0x6D,
    0xC4, 0x2D, 0x81, 0x34, 0x25, 0x87, 0x1B, 0x88, 0xAA, 0xFC, 0x06, 0xA1, 0x12, 0x38, 0xFD, 0x4C,
    0x42, 0x72, 0x64, 0x13, 0x37, 0x24, 0x6A, 0x75, 0x77, 0x43, 0xFF, 0xE6, 0xB4, 0x4B, 0x36, 0x5C,
    0xE4, 0xD8, 0x35, 0x3D, 0x45, 0xB9, 0x2C, 0xEC, 0xB7, 0x31, 0x2B, 0x29, 0x07, 0x68, 0xA3, 0x0E,
    0x69, 0x7B, 0x18, 0x9E, 0x21, 0x39, 0xBE, 0x28, 0x1A, 0x5B, 0x78, 0xF5, 0x23, 0xCA, 0x2A, 0xB0,
    0xAF, 0x3E, 0xFE, 0x04, 0x8C, 0xE7, 0xE5, 0x98, 0x32, 0x95, 0xD3, 0xF6, 0x4A, 0xE8, 0xA6, 0xEA,
    0xE9, 0xF3, 0xD5, 0x2F, 0x70, 0x20, 0xF2, 0x1F, 0x05, 0x67, 0xAD, 0x55, 0x10, 0xCE, 0xCD, 0xE3,
    0x27, 0x3B, 0xDA, 0xBA, 0xD7, 0xC2, 0x26, 0xD4, 0x91, 0x1D, 0xD2, 0x1C, 0x22, 0x33, 0xF8, 0xFA,
    0xF1, 0x5A, 0xEF, 0xCF, 0x90, 0xB6, 0x8B, 0xB5, 0xBD, 0xC0, 0xBF, 0x08, 0x97, 0x1E, 0x6C, 0xE2,
    0x61, 0xE0, 0xC6, 0xC1, 0x59, 0xAB, 0xBB, 0x58, 0xDE, 0x5F, 0xDF, 0x60, 0x79, 0x7E, 0xB2, 0x8A,
};
// Must stay the exact inverse of mpbbR, or decoding and the cyclic method both break: mpbbR[0x00]
// is 0x41, and mpbbI[0x41] is 0x00.
constexpr uint8_t mpbbI[256] = {
    0x47, 0xF1, 0xB4, 0xE6, 0x0B, 0x6A, 0x72, 0x48, 0x85, 0x4E, 0x9E, 0xEB, 0xE2, 0xF8, 0x94, 0x53,
    0xE0, 0xBB, 0xA0, 0x02, 0xE8, 0x5A, 0x09, 0xAB, 0xDB, 0xE3, 0xBA, 0xC6, 0x7C, 0xC3, 0x10, 0xDD,
    0x39, 0x05, 0x96, 0x30, 0xF5, 0x37, 0x60, 0x82, 0x8C, 0xC9, 0x13, 0x4A, 0x6B, 0x1D, 0xF3, 0xFB,
    0x8F, 0x26, 0x97, 0xCA, 0x91, 0x17, 0x01, 0xC4, 0x32, 0x2D, 0x6E, 0x31, 0x95, 0xFF, 0xD9, 0x23,
    0xD1, 0x00, 0x5E, 0x79, 0xDC, 0x44, 0x3B, 0x1A, 0x28, 0xC5, 0x61, 0x57, 0x20, 0x90, 0x3D, 0x83,
    0xB9, 0x43, 0xBE, 0x67, 0xD2, 0x46, 0x42, 0x76, 0xC0, 0x6D, 0x5B, 0x7E, 0xB2, 0x0F, 0x16, 0x29,
    0x3C, 0xA9, 0x03, 0x54, 0x0D, 0xDA, 0x5D, 0xDF, 0xF6, 0xB7, 0xC7, 0x62, 0xCD, 0x8D, 0x06, 0xD3,
    0x69, 0x5C, 0x86, 0xD6, 0x14, 0xF7, 0xA5, 0x66, 0x75, 0xAC, 0xB1, 0xE9, 0x45, 0x21, 0x70, 0x0C,
    0x87, 0x9F, 0x74, 0xA4, 0x22, 0x4C, 0x6F, 0xBF, 0x1F, 0x56, 0xAA, 0x2E, 0xB3, 0x78, 0x33, 0x50,
    0xB0, 0xA3, 0x92, 0xBC, 0xCF, 0x19, 0x1C, 0xA7, 0x63, 0xCB, 0x1E, 0x4D, 0x3E, 0x4B, 0x1B, 0x9B,
    0x4F, 0xE7, 0xF0, 0xEE, 0xAD, 0x3A, 0xB5, 0x59, 0x04, 0xEA, 0x40, 0x55, 0x25, 0x51, 0xE5, 0x7A,
    0x89, 0x38, 0x68, 0x52, 0x7B, 0xFC, 0x27, 0xAE, 0xD7, 0xBD, 0xFA, 0x07, 0xF4, 0xCC, 0x8E, 0x5F,
    0xEF, 0x35, 0x9C, 0x84, 0x2B, 0x15, 0xD5, 0x77, 0x34, 0x49, 0xB6, 0x12, 0x0A, 0x7F, 0x71, 0x88,
    0xFD, 0x9D, 0x18, 0x41, 0x7D, 0x93, 0xD8, 0x58, 0x2C, 0xCE, 0xFE, 0x24, 0xAF, 0xDE, 0xB8, 0x36,
    0xC8, 0xA1, 0x80, 0xA6, 0x99, 0x98, 0xA8, 0x2F, 0x0E, 0x81, 0x65, 0x73, 0xE4, 0xC2, 0xA2, 0x8A,
    0xD4, 0xE1, 0x11, 0xD0, 0x08, 0x8B, 0x2A, 0xF2, 0xED, 0x9A, 0x64, 0x3F, 0xC1, 0x6C, 0xF9, 0xEC,
};

} // namespace

// The result can be passed back in as `crc` to go on with the next piece, so a block taken in
// parts gives the same value as the block taken whole. An empty piece leaves the value as it was.
uint32_t crc(std::span<const uint8_t> bytes, uint32_t crc) {
    // The PST CRC is the usual CRC-32 without its inversions on the way in and out; libdeflate's
    // carry-less-multiply kernel runs several times faster than zlib's tables on every block.
    if (bytes.empty())
        return crc; // libdeflate takes a null buffer as a request for the initial value
    // The two complements cancel the ones libdeflate applies itself: a start value of 0 goes in as
    // 0xFFFFFFFF, which the library inverts to a register of 0, and its final inversion is undone
    // on the way out.
    return ~libdeflate_crc32(~crc, bytes.data(), bytes.size());
}

// Folds offset and id into 16 bits. With ib 0x12345 and bid 0x24 the XOR is 0x12361, and its
// halves 0x0001 and 0x2361 give 0x2360. Bits above the low 32 of the XOR play no part.
uint16_t signature(uint64_t ib, uint64_t bid) {
    auto v = uint32_t(ib ^ bid);
    return uint16_t(uint16_t(v >> 16) ^ uint16_t(v & 0xFFFF));
}

namespace {

// Bytes do not depend on one another or on their position, so this can start at any point where a
// vector kernel stopped; n of 0 does nothing.
void permuteScalar(uint8_t* p, size_t n, const uint8_t* table) {
    for (size_t i = 0; i < n; ++i)
        p[i] = table[p[i]];
}

// The key's low word counts up by one per byte and wraps at 16 bits.
void cyclicScalar(uint8_t* p, size_t n, uint16_t w) {
    // Running this twice with the same starting w restores the data, because the second pass
    // undoes the steps from the inside out. With w 0, byte 0x00 goes to 0x41, 0x50 and 0xB9; a
    // second pass takes 0xB9 to 0x50, 0x41 and back to 0x00.
    for (size_t i = 0; i < n; ++i, ++w) {
        const uint8_t lo = uint8_t(w & 0xFF), hi = uint8_t(w >> 8);
        // The casts here and below bring each sum and difference back to 0 to 255. The arithmetic
        // is done in int, so without them an index could fall outside its table.
        uint8_t x = mpbbR[uint8_t(p[i] + lo)];
        x = mpbbS[uint8_t(x + hi)];
        x = mpbbI[uint8_t(x - hi)];
        p[i] = uint8_t(x - lo);
    }
}

#ifdef TARNWICK_CRYPT_X86

// The distance of each lane from the first byte of a step, added to the key to give every lane its
// own count. The cyclic kernels read it with aligned loads, which fault if the 64-byte alignment
// is dropped.
alignas(64) constexpr uint8_t kIota[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// pshufb looks up 16 entries; a 256-entry table is its sixteen rows looked up by the low nibble,
// then narrowed to one by the four high bits, one bit per round of byte blends (pblendvb reads
// each byte's top bit, so the index is shifted to bring bit 4, 5, 6 and then 7 there).
#define TARNWICK_LOOKUP256(V, SHUFFLE, BLEND, SLLI16, AND, SET1)                                    \
    const V lo = AND(x, SET1(0x0F));                                                               \
    V r[16];                                                                                       \
    for (int i = 0; i < 16; ++i)                                                                   \
        r[i] = SHUFFLE(rows[i], lo);                                                               \
    V m = SLLI16(x, 3);                                                                            \
    for (int i = 0; i < 8; ++i)                                                                    \
        r[i] = BLEND(r[2 * i], r[2 * i + 1], m);                                                   \
    m = SLLI16(x, 2);                                                                              \
    for (int i = 0; i < 4; ++i)                                                                    \
        r[i] = BLEND(r[2 * i], r[2 * i + 1], m);                                                   \
    m = SLLI16(x, 1);                                                                              \
    for (int i = 0; i < 2; ++i)                                                                    \
        r[i] = BLEND(r[2 * i], r[2 * i + 1], m);                                                   \
    return BLEND(r[0], r[1], x);

// ---- SSE4.1 (SSSE3's pshufb, SSE4.1's pblendvb) ----

struct Rows128 {
    // Row i holds table entries 16 * i to 16 * i + 15.
    __m128i row[16];
};

// Reads 256 bytes from `table`. The loads are unaligned because the substitution tables promise no
// alignment.
__attribute__((target("sse4.1"))) Rows128 rows128(const uint8_t* table) {
    Rows128 t;
    for (int i = 0; i < 16; ++i)
        t.row[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * i));
    return t;
}

// Callers need the same target attribute, or the compiler refuses to inline this.
__attribute__((target("sse4.1"), always_inline)) inline __m128i lookup128(const __m128i* rows, __m128i x) {
    // The macro uses `rows` and `x` by name and holds the return statement. For index 0x9C, entry
    // 12 is fetched from all sixteen rows; bit 4 is set and keeps the odd rows, clear bits 5 and 6
    // leave rows 1 and 9, and bit 7 picks row 9. The 16-bit shifts spill bits between neighbouring
    // bytes, but not into the top bit that the blend reads.
    TARNWICK_LOOKUP256(__m128i, _mm_shuffle_epi8, _mm_blendv_epi8, _mm_slli_epi16, _mm_and_si128,
                       _mm_set1_epi8)
}

// Returns the number of bytes done, a multiple of 16: for n of 40 it is 32, and the caller still
// owes the last 8.
__attribute__((target("sse4.1"))) size_t permuteSse41(uint8_t* p, size_t n, const uint8_t* table) {
    const Rows128 t = rows128(table);
    size_t i = 0;
    // Compared as a sum because n - 16 would wrap round to a huge value for buffers shorter than
    // 16 bytes.
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), lookup128(t.row, x));
    }
    return i;
}

// ---- AVX2: the same 32 bytes a step (pshufb works in each 128-bit half: rows are broadcast) ----

struct Rows256 {
    // Each row is held twice, once per 128-bit half, so both halves look up the same entries.
    __m256i row[16];
};

__attribute__((target("avx2"))) Rows256 rows256(const uint8_t* table) {
    Rows256 t;
    for (int i = 0; i < 16; ++i)
        t.row[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * i)));
    return t;
}

__attribute__((target("avx2"), always_inline)) inline __m256i lookup256(const __m256i* rows, __m256i x) {
    TARNWICK_LOOKUP256(__m256i, _mm256_shuffle_epi8, _mm256_blendv_epi8, _mm256_slli_epi16, _mm256_and_si256,
                       _mm256_set1_epi8)
}

// Returns a multiple of 32: for n of 100 it is 96. Shorter buffers than 32 bytes are left
// untouched and give 0.
__attribute__((target("avx2"))) size_t permuteAvx2(uint8_t* p, size_t n, const uint8_t* table) {
    const Rows256 t = rows256(table);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), lookup256(t.row, x));
    }
    return i;
}

// Does cyclicScalar's work on 32 bytes at a time; w is the key count of the first byte of the
// buffer. Returns the bytes done, a multiple of 32.
__attribute__((target("avx2"))) size_t cyclicAvx2(uint8_t* p, size_t n, uint16_t w) {
    const Rows256 r = rows256(mpbbR), s = rows256(mpbbS), inv = rows256(mpbbI);
    const __m256i iota = _mm256_load_si256(reinterpret_cast<const __m256i*>(kIota));
    // AVX2 compares bytes as signed only. Flipping the top bit of both sides makes the signed
    // comparison give the unsigned order.
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    size_t i = 0;
    for (; i + 32 <= n; i += 32, w = uint16_t(w + 32)) {
        const __m256i lo0 = _mm256_set1_epi8(char(w & 0xFF));
        const __m256i lo = _mm256_add_epi8(lo0, iota);
        // A lane whose low byte came out smaller than the first lane's has wrapped past 0xFF. With
        // w 0x12F0, lanes 0 to 15 hold F0 to FF and lanes 16 to 31 hold 00 to 0F, so the latter
        // are marked.
        const __m256i carry = _mm256_cmpgt_epi8(_mm256_xor_si256(lo0, flip), _mm256_xor_si256(lo, flip));
        // A marked lane holds 0xFF, that is -1, so subtracting it adds one: in that example the
        // high byte is 0x12 in the first 16 lanes and 0x13 in the rest. A high byte of 0xFF goes
        // to 0, as the 16-bit count does.
        const __m256i hi = _mm256_sub_epi8(_mm256_set1_epi8(char(w >> 8)), carry);
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        x = lookup256(r.row, _mm256_add_epi8(x, lo));
        x = lookup256(s.row, _mm256_add_epi8(x, hi));
        x = lookup256(inv.row, _mm256_sub_epi8(x, hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_sub_epi8(x, lo));
    }
    return i;
}

// ---- AVX-512 VBMI: vpermi2b looks up 128 entries from two registers; bit 7 picks the half ----

#define TARNWICK_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Quarter i holds table entries 64 * i to 64 * i + 63.
struct Table512 {
    __m512i q[4];
};

TARNWICK_VBMI Table512 table512(const uint8_t* table) {
    Table512 t;
    for (int i = 0; i < 4; ++i)
        t.q[i] = _mm512_loadu_si512(table + 64 * i);
    return t;
}

// The permutes use the low seven bits of an index and ignore the top one, so both halves are
// looked up and one is kept. Index 0xC5 becomes 0x45 in each: entry 5 of the second register,
// which is table entry 69 or 197. Its top bit is set, so 197 is taken.
TARNWICK_VBMI __attribute__((always_inline)) inline __m512i lookup512(const Table512& t, __m512i x) {
    const __m512i low = _mm512_permutex2var_epi8(t.q[0], x, t.q[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.q[2], x, t.q[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// Masked loads and stores take the tail as well: bytes past the end are neither read nor written.
inline uint64_t firstBytes(size_t n) {
    // Bit i stands for byte i, so 5 gives 0x1F. The full case is separate because shifting a
    // 64-bit value by 64 is undefined.
    return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

// Returns n, unlike the narrower kernels, since the last step masks off what lies beyond the end;
// nothing remains for the plain loop.
TARNWICK_VBMI size_t permuteVbmi(uint8_t* p, size_t n, const uint8_t* table) {
    const Table512 t = table512(table);
    for (size_t i = 0; i < n; i += 64) {
        const __mmask64 k = firstBytes(n - i);
        const __m512i x = _mm512_maskz_loadu_epi8(k, p + i);
        // Lanes past the end were loaded as zero and still go through the lookup; the same mask on
        // the store keeps their results out of memory.
        _mm512_mask_storeu_epi8(p + i, k, lookup512(t, x));
    }
    return n;
}

// Same steps as cyclicAvx2, 64 keys at a time and with the tail included, so it returns n.
TARNWICK_VBMI size_t cyclicVbmi(uint8_t* p, size_t n, uint16_t w) {
    const Table512 r = table512(mpbbR), s = table512(mpbbS), inv = table512(mpbbI);
    const __m512i iota = _mm512_load_si512(kIota);
    const __m512i one = _mm512_set1_epi8(1);
    for (size_t i = 0; i < n; i += 64, w = uint16_t(w + 64)) {
        const __mmask64 k = firstBytes(n - i);
        const __m512i lo0 = _mm512_set1_epi8(char(w & 0xFF));
        const __m512i lo = _mm512_add_epi8(lo0, iota);
        const __m512i hi0 = _mm512_set1_epi8(char(w >> 8));
        // Adds the carry where the low byte wrapped; AVX-512 has an unsigned compare, so no bit
        // flip is needed. With w 0x00E0, lanes 0 to 31 keep high byte 0 and lanes 32 to 63 get 1.
        // A step spans 64 counts, so a lane can wrap at most once.
        const __m512i hi = _mm512_mask_add_epi8(hi0, _mm512_cmplt_epu8_mask(lo, lo0), hi0, one);
        __m512i x = _mm512_maskz_loadu_epi8(k, p + i);
        x = lookup512(r, _mm512_add_epi8(x, lo));
        x = lookup512(s, _mm512_add_epi8(x, hi));
        x = lookup512(inv, _mm512_sub_epi8(x, hi));
        _mm512_mask_storeu_epi8(p + i, k, _mm512_sub_epi8(x, lo));
    }
    return n;
}

#endif // TARNWICK_CRYPT_X86

// The vector kernels take the whole steps they can and say how far they got; the plain loop
// finishes the rest. `k` must be supported here.
void permuteWith(Kernel k, std::span<uint8_t> data, const uint8_t* table) {
    uint8_t* p = data.data();
    const size_t n = data.size();
    size_t done = 0;
#ifdef TARNWICK_CRYPT_X86
    switch (k) {
    case Kernel::Vbmi:
        done = permuteVbmi(p, n, table);
        break;
    case Kernel::Avx2:
        done = permuteAvx2(p, n, table);
        break;
    case Kernel::Sse41:
        done = permuteSse41(p, n, table);
        break;
    case Kernel::Scalar:
        break;
    }
#else
    (void)k;
#endif
    // With done still 0 this is the whole job, and with done equal to n it does nothing.
    permuteScalar(p + done, n - done, table);
}

// Precondition as for permuteWith: running a kernel the processor lacks would raise an illegal
// instruction.
void cyclicWith(Kernel k, std::span<uint8_t> data, uint32_t key) {
    uint8_t* p = data.data();
    const size_t n = data.size();
    // Folds the key to the 16-bit start count: 0x00021234 gives 0x1234 ^ 0x0002 = 0x1236.
    const auto w = uint16_t(key ^ (key >> 16));
    size_t done = 0;
#ifdef TARNWICK_CRYPT_X86
    switch (k) {
    case Kernel::Vbmi:
        done = cyclicVbmi(p, n, w);
        break;
    case Kernel::Avx2:
        done = cyclicAvx2(p, n, w);
        break;
    case Kernel::Sse41: // three 16-byte lookups a step lost to the plain loop (bench/pst)
    case Kernel::Scalar:
        break;
    }
#else
    (void)k;
#endif
    // The count has to go on where the vector kernel stopped. After 96 of 100 bytes the tail
    // starts at w + 96; starting again at w would garble the last four.
    cyclicScalar(p + done, n - done, uint16_t(w + done));
}

} // namespace

// The dispatchers rely on this answer, so a new kernel needs its case here as well as in their
// switches.
bool supported(Kernel k) {
#ifdef TARNWICK_CRYPT_X86
    // GCC's checks include the operating system's saving of the wider registers.
    switch (k) {
    case Kernel::Scalar:
        return true;
    case Kernel::Sse41:
        return __builtin_cpu_supports("sse4.1");
    case Kernel::Avx2:
        return __builtin_cpu_supports("avx2");
    case Kernel::Vbmi:
        // Must cover the features named in TARNWICK_VBMI, since the compiler may use any of them
        // in those functions.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }
    // Reached only by a value that is none of the enumerators.
    return false;
#else
    return k == Kernel::Scalar;
#endif
}

Kernel bestKernel() {
    // Initialised once, even when several threads make the first call together; later calls just
    // read it.
    static const Kernel best = [] {
        // Order matters: the first supported entry wins, so the widest kernel stands first.
        for (Kernel k : {Kernel::Vbmi, Kernel::Avx2, Kernel::Sse41})
            if (supported(k))
                return k;
        return Kernel::Scalar;
    }();
    return best;
}

// The names are string literals, so callers may keep the pointer and must not free it. A value
// outside the enumerators gives an empty string.
const char* kernelName(Kernel k) {
    switch (k) {
    case Kernel::Scalar:
        return "scalar";
    case Kernel::Sse41:
        return "sse4.1";
    case Kernel::Avx2:
        return "avx2";
    case Kernel::Vbmi:
        return "avx512vbmi";
    }
    return "";
}

// An unsupported kernel quietly becomes the plain loop, so asking for one does not prove that it
// ran; check supported() first when that matters.
void permuteDecode(std::span<uint8_t> data, Kernel k) {
    permuteWith(supported(k) ? k : Kernel::Scalar, data, mpbbI);
}

// Asking for Sse41 gives the plain loop even where it is supported, as cyclicWith has no kernel
// for it.
void cyclic(std::span<uint8_t> data, uint32_t key, Kernel k) {
    cyclicWith(supported(k) ? k : Kernel::Scalar, data, key);
}

void permuteDecode(std::span<uint8_t> data) {
    permuteWith(bestKernel(), data, mpbbI);
}

// permuteDecode undoes this, as it looks bytes up in the inverse table.
void permuteEncode(std::span<uint8_t> data) {
    permuteWith(bestKernel(), data, mpbbR);
}

// One call serves both directions: a second one with the same key over the same span restores the
// data. The span has to start where the encoded data started, since a byte's key depends on its
// position.
void cyclic(std::span<uint8_t> data, uint32_t key) {
    cyclicWith(bestKernel(), data, key);
}

} // namespace pst::crypt
