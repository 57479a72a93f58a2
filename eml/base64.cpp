#include "eml/base64.h"

#include <atomic>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace eml::b64 {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 characters for each 12-bit value: one lookup per half of a 3-byte group instead
// of one per character.
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair{} {
        for (size_t v = 0; v < 4096; ++v) {
            pair[v][0] = kB64[v >> 6];
            pair[v][1] = kB64[v & 63];
        }
    }
};
constexpr PairTable kPairs;

inline char* encodeGroup(const uint8_t* b, char* p) {
    const uint32_t v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    std::memcpy(p, kPairs.pair[v >> 12], 2);
    std::memcpy(p + 2, kPairs.pair[v & 0xFFF], 2);
    return p + 4;
}

inline char* crlf(char* p) {
    p[0] = '\r';
    p[1] = '\n';
    return p + 2;
}

char* scalarLines(const uint8_t* in, size_t lines, char* out) {
    for (; lines > 0; --lines) {
        for (size_t k = 0; k < kLineBytes / 3; ++k, in += 3)
            out = encodeGroup(in, out);
        out = crlf(out);
    }
    return out;
}

#if defined(__x86_64__)

// Per 128-bit lane: 12 input bytes starting at byte `o` of the lane become 16 six-bit values,
// one per byte. Each 3-byte group b0 b1 b2 is first spread over a 32-bit element as b1 b0 b2 b1,
// so its 16-bit halves hold b0:b1 and b1:b2 with the four fields at bits 10, 4 (low half) and
// 6, 0 (high half). A high-half multiply shifts two fields right into bytes 0 and 2, a low-half
// multiply shifts the other two left into bytes 1 and 3, and an OR joins them.
#define TW_SPREAD(o)                                                                                         \
    (o) + 1, (o) + 0, (o) + 2, (o) + 1, (o) + 4, (o) + 3, (o) + 5, (o) + 4, (o) + 7, (o) + 6, (o) + 8,       \
        (o) + 7, (o) + 10, (o) + 9, (o) + 11, (o) + 10

// The offset to add to each six-bit value to reach its character, by range: 0-25 'A'+, 26-51
// 'a'+, 52-61 '0'+, 62 '+', 63 '/'. A saturating subtract of 51 numbers the ranges from 52 up
// as 1-12 and folds 26-51 to 0; values under 26 are then marked 13. A byte shuffle looks the
// offset up.
#define TW_OFFSETS 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0

__attribute__((target("ssse3"))) inline __m128i sixBits128(__m128i spread) {
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(hi, lo);
}

__attribute__((target("ssse3"))) inline __m128i toAscii128(__m128i v) {
    __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
    const __m128i low = _mm_cmpgt_epi8(_mm_set1_epi8(26), v);
    range = _mm_or_si128(range, _mm_and_si128(low, _mm_set1_epi8(13)));
    return _mm_add_epi8(v, _mm_shuffle_epi8(_mm_setr_epi8(TW_OFFSETS), range));
}

// 12 bytes at in + o (of the 16 loaded from `in`) to 16 characters.
__attribute__((target("ssse3"))) inline void step128(const uint8_t* in, __m128i spread, char* out) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), toAscii128(sixBits128(v)));
}

// Four 12-byte steps cover bytes 0-47; the last step loads bytes 41-56 (never past the line) and
// encodes 45-56, rewriting characters 60-63 with the same values.
__attribute__((target("ssse3"))) char* ssse3Lines(const uint8_t* in, size_t lines, char* out) {
    const __m128i spread0 = _mm_setr_epi8(TW_SPREAD(0));
    const __m128i spread4 = _mm_setr_epi8(TW_SPREAD(4));
    for (; lines > 0; --lines, in += kLineBytes) {
        step128(in, spread0, out);
        step128(in + 12, spread0, out + 16);
        step128(in + 24, spread0, out + 32);
        step128(in + 36, spread0, out + 48);
        step128(in + 41, spread4, out + 60);
        out = crlf(out + kLineChars);
    }
    return out;
}

__attribute__((target("avx2"))) inline __m256i toAscii256(__m256i v) {
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), v);
    range = _mm256_or_si256(range, _mm256_and_si256(low, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(TW_OFFSETS, TW_OFFSETS);
    return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
}

// 24 bytes to 32 characters: each lane loads its own 12 bytes, so nothing is read before `in`
// or past in + 28.
__attribute__((target("avx2"))) inline void step256(const uint8_t* in, __m256i spread, char* out) {
    const __m256i raw =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i v = _mm256_shuffle_epi8(raw, spread);
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), toAscii256(_mm256_or_si256(hi, lo)));
}

// Two 24-byte steps cover bytes 0-47; the tail is the 128-bit step over bytes 45-56.
__attribute__((target("avx2"))) char* avx2Lines(const uint8_t* in, size_t lines, char* out) {
    const __m256i spread = _mm256_setr_epi8(TW_SPREAD(0), TW_SPREAD(0));
    const __m128i spread4 = _mm_setr_epi8(TW_SPREAD(4));
    for (; lines > 0; --lines, in += kLineBytes) {
        step256(in, spread, out);
        step256(in + 24, spread, out + 32);
        step128(in + 41, spread4, out + 60);
        out = crlf(out + kLineChars);
    }
    return out;
}

#undef TW_SPREAD
#undef TW_OFFSETS

#endif

std::vector<LineImpl> usable() {
    std::vector<LineImpl> impls{{"scalar", scalarLines}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        impls.push_back({"ssse3", ssse3Lines});
    if (__builtin_cpu_supports("avx2"))
        impls.push_back({"avx2", avx2Lines});
#endif
    return impls;
}

const std::vector<LineImpl>& impls() {
    static const std::vector<LineImpl> all = usable();
    return all;
}

LinesFn best() {
    static const LinesFn fn = impls().back().fn;
    return fn;
}

std::atomic<LinesFn> chosen{nullptr};

} // namespace

char* encodeGroups(const uint8_t* in, size_t groups, char* out) {
    for (; groups > 0; --groups, in += 3)
        out = encodeGroup(in, out);
    return out;
}

LinesFn lineEncoder() {
    const LinesFn fn = chosen.load(std::memory_order_relaxed);
    return fn ? fn : best();
}

std::span<const LineImpl> lineImpls() {
    return impls();
}

void setLineEncoder(LinesFn fn) {
    chosen.store(fn, std::memory_order_relaxed);
}

} // namespace eml::b64
