// Layer pieces that need no file: checksums, block encodings and value decoding.
#include "pst/crypt.h"
#include "pst/io.h"
#include "pst/ltp.h"
#include "pst/rebuild.h"

#include <gtest/gtest.h>
#include <cstring>
#include <numeric>
#include <random>

namespace pst {
namespace {

TEST(CryptTest, CrcHasNoInversionAtEitherEnd) {
    const std::string s = "123456789";
    EXPECT_EQ(crypt::crc(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0x2DFD2D88u);
    EXPECT_EQ(crypt::crc({}), 0u);
    // The sliced loop and the byte loop must agree at every length and alignment.
    std::vector<uint8_t> b(37);
    std::iota(b.begin(), b.end(), uint8_t(3));
    uint32_t bytewise = 0;
    for (uint8_t x : b)
        bytewise = crypt::crc(std::span(&x, 1), bytewise);
    EXPECT_EQ(crypt::crc(b), bytewise);
}

// Bit by bit, straight from the polynomial: the reference the fast CRC must match.
uint32_t referenceCrc(std::span<const uint8_t> bytes, uint32_t crc) {
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

TEST(CryptTest, CrcMatchesTheReferenceAtEveryLengthAndAlignment) {
    // Vectorised CRC code takes different paths by length and alignment; blocks reach 64 KiB.
    std::vector<uint8_t> b(70000 + 8);
    uint32_t x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    for (size_t len : {1u,   3u,   15u,  16u,  17u,  31u,   32u,   63u,   64u,    65u,
                       127u, 128u, 255u, 256u, 496u, 1000u, 4072u, 8176u, 65536u, 70000u}) {
        for (size_t align = 0; align < 8; ++align) {
            std::span<const uint8_t> s(b.data() + align, len);
            for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                const uint32_t want = referenceCrc(s, seed);
                EXPECT_EQ(crypt::crc(s, seed), want) << len << " at +" << align << " from " << seed;
                // Continuing from a split gives the same value as one pass.
                const size_t cut = len / 3;
                EXPECT_EQ(crypt::crc(s.subspan(cut), crypt::crc(s.first(cut), seed)), want) << len;
            }
        }
    }
    EXPECT_EQ(crypt::crc({}, 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST(CryptTest, EncodingsRoundTrip) {
    std::vector<uint8_t> plain(256);
    std::iota(plain.begin(), plain.end(), uint8_t(0));
    auto p = plain;
    crypt::permuteEncode(p);
    EXPECT_EQ(p[0], 0x41); // mpbbR[0]
    EXPECT_NE(p, plain);
    crypt::permuteDecode(p);
    EXPECT_EQ(p, plain);
    auto c = plain;
    crypt::cyclic(c, 0x12345678);
    EXPECT_NE(c, plain);
    crypt::cyclic(c, 0x12345678);
    EXPECT_EQ(c, plain);
    EXPECT_EQ(crypt::signature(0x4400, 0x4), uint16_t(0x4404));
}

// Every vector kernel must give the plain loop's bytes: random data at lengths around each step
// width (16, 32, 64) and at every offset into its buffer, with keys whose low word wraps inside
// the data (the carry into the key's high byte). Kernels this processor lacks fall back to the
// plain loop, so the comparison still runs.
TEST(CryptTest, EveryKernelGivesThePlainLoopsBytes) {
    std::mt19937 rng(17);
    std::vector<uint8_t> base(4096 + 130);
    for (auto& b : base)
        b = uint8_t(rng());
    const std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 255, 1000, 4096};
    const std::vector<uint32_t> keys = {0, 0x2A4B, 0xFFFF, 0xFFF0, 0x12345678, 0x0001FF00, 0xFFFFFFFF};
    for (crypt::Kernel k : {crypt::Kernel::Sse41, crypt::Kernel::Avx2, crypt::Kernel::Vbmi}) {
        SCOPED_TRACE(crypt::kernelName(k));
        for (size_t len : lengths) {
            for (size_t at : {size_t(0), size_t(1), size_t(7), size_t(33)}) {
                std::vector<uint8_t> want(base.begin() + ptrdiff_t(at), base.begin() + ptrdiff_t(at + len));
                std::vector<uint8_t> buf = base; // the kernel writes inside a larger buffer
                std::span<uint8_t> got(buf.data() + at, len);
                crypt::permuteDecode(want, crypt::Kernel::Scalar);
                crypt::permuteDecode(got, k);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "permute " << len << " at +" << at;
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + ptrdiff_t(at), base.begin()));
                EXPECT_TRUE(std::equal(buf.begin() + ptrdiff_t(at + len), buf.end(), base.begin() + ptrdiff_t(at + len)))
                    << "permute wrote past " << len;
                for (uint32_t key : keys) {
                    std::vector<uint8_t> cw(base.begin() + ptrdiff_t(at), base.begin() + ptrdiff_t(at + len));
                    std::vector<uint8_t> cb = base;
                    std::span<uint8_t> cg(cb.data() + at, len);
                    crypt::cyclic(cw, key, crypt::Kernel::Scalar);
                    crypt::cyclic(cg, key, k);
                    ASSERT_TRUE(std::equal(cg.begin(), cg.end(), cw.begin()))
                        << "cyclic " << len << " at +" << at << " key " << key;
                    EXPECT_TRUE(std::equal(cb.begin() + ptrdiff_t(at + len), cb.end(), base.begin() + ptrdiff_t(at + len)))
                        << "cyclic wrote past " << len;
                }
            }
        }
    }
    // The scalar loop itself against the tables' definition: decoding undoes the writer's encoding
    // for every byte value, through the dispatched kernel as well.
    std::vector<uint8_t> all(256 * 3 + 5);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint8_t(i * 7);
    auto p = all;
    crypt::permuteEncode(p);
    crypt::permuteDecode(p, crypt::Kernel::Scalar);
    EXPECT_EQ(p, all);
    crypt::permuteEncode(p);
    crypt::permuteDecode(p);
    EXPECT_EQ(p, all);
}

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(x >> (8 * i)));
    return out;
}

TEST(ValueTest, DecodesAndChecksEveryShape) {
    // Multi-valued strings: count, offsets, then the values back to back.
    auto mv = le32s({2, 12, 14});
    mv.insert(mv.end(), {'a', 'b', 'c', 0});
    auto v = ltp::decodeValue(PT_STRING8 | MV_FLAG, mv);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->values.size(), 2u);
    EXPECT_EQ(v->values[0], (Bytes{'a', 'b'}));
    EXPECT_EQ(v->values[1], (Bytes{'c'})); // terminator dropped

    struct Bad {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> bytes;
    };
    const Bad bad[] = {
        {"count larger than the value", PT_UNICODE | MV_FLAG, le32s({0x40000000})},
        {"offset past the end", PT_BINARY | MV_FLAG, le32s({1, 99})},
        {"offsets going backwards", PT_BINARY | MV_FLAG, le32s({2, 12, 8})},
        {"fixed-size elements that do not divide", PT_LONG | MV_FLAG, {1, 2, 3, 4, 5}},
        {"short fixed value", PT_SYSTIME, {1, 2, 3}},
    };
    for (const auto& b : bad)
        EXPECT_FALSE(ltp::decodeValue(b.type, b.bytes).has_value()) << b.name;

    auto str = ltp::decodeValue(PT_UNICODE, Bytes{'h', 0, 'i', 0, 0, 0, 0x7A}); // terminator and an odd byte
    ASSERT_TRUE(str.has_value());
    EXPECT_EQ(str->asUtf8(), "hi");
    auto longs = ltp::decodeValue(PT_LONG | MV_FLAG, le32s({5, 6}));
    ASSERT_TRUE(longs.has_value());
    EXPECT_EQ(longs->values.size(), 2u);
    auto flag = ltp::decodeValue(PT_BOOLEAN, Bytes{2, 0, 0, 0});
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(flag->asBool(), true);
}

// A value's bytes live in place up to a size and on the heap beyond: every way of filling,
// copying, moving and growing one must keep exactly the bytes, on either side of the line and
// across it, including from its own bytes.
TEST(ValueTest, ValueBytesKeepTheirBytesInPlaceAndOnTheHeap) {
    const size_t line = ValueBytes::kInline;
    auto pattern = [](size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t(seed + i * 7);
        return b;
    };
    auto same = [](const ValueBytes& v, const Bytes& b) { return Bytes(v.begin(), v.end()) == b; };
    for (size_t n : {size_t(0), size_t(1), line - 1, line, line + 1, size_t(5000)}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const Bytes want = pattern(n, uint8_t(n));
        ValueBytes v(want);
        EXPECT_TRUE(same(v, want));
        ValueBytes copy = v;
        ValueBytes moved = std::move(copy);
        EXPECT_TRUE(same(moved, want));
        EXPECT_TRUE(copy.empty()); // NOLINT: the moved-from value is empty, and usable
        copy = moved;
        EXPECT_EQ(copy, v);
        const ValueBytes& itself = copy;
        copy = itself; // assignment to itself
        EXPECT_TRUE(same(copy, want));
        // Refilled from a part of its own bytes.
        ValueBytes own(want);
        own.assign(own.data() + n / 2, n - n / 2);
        EXPECT_TRUE(same(own, Bytes(want.begin() + ptrdiff_t(n / 2), want.end())));
        // Refilled larger and smaller, across the line.
        ValueBytes refilled(pattern(line / 2, 3));
        refilled.assign(want.data(), want.size());
        EXPECT_TRUE(same(refilled, want));
        refilled.assign(want.data(), std::min<size_t>(n, 2));
        EXPECT_TRUE(same(refilled, Bytes(want.begin(), want.begin() + ptrdiff_t(std::min<size_t>(n, 2)))));
        // A small value moved over a large one, and the other way round.
        ValueBytes small{1, 2, 3}, large(pattern(line * 3, 9));
        large = std::move(small);
        EXPECT_TRUE(same(large, Bytes{1, 2, 3}));
        small = ValueBytes(want);
        EXPECT_TRUE(same(small, want));
        EXPECT_NE(ValueBytes(pattern(n + 1, 1)), v);
    }
}

TEST(ValueTest, Utf16ToUtf8AtEveryWidthAndWithLoneSurrogates) {
    struct Case {
        const char* name;
        std::vector<uint16_t> units;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"one byte", {'a', 0x7F}, "a\x7F"},
        {"two bytes", {0x80, 0xE9, 0x7FF}, "\u0080\u00e9\u07ff"},
        {"three bytes", {0x800, 0x20AC, 0xFFFF}, "\u0800\u20ac\uffff"},
        {"a surrogate pair", {'x', 0xD83D, 0xDE00, 'y'}, "x\U0001F600y"},
        {"the last pair", {0xDBFF, 0xDFFF}, "\U0010FFFF"},
        {"a high surrogate at the end", {'a', 0xD800}, "a\ufffd"},
        {"a high surrogate before a letter", {0xD800, 'b'}, "\ufffdb"},
        {"two high surrogates, then a pair's end", {0xD800, 0xD801, 0xDC00}, "\ufffd\U00010400"},
        {"a low surrogate alone", {0xDC00, 'c'}, "\ufffdc"},
        // Runs of ASCII go four units at a time: other units at each place in and after a run.
        {"every width after letters", {'a', 'b', 'c', 'd', 0xE9, 'e', 'f', 'g', 'h', 'i', 0x20AC, 'j'},
         "abcd\u00e9efghi\u20acj"},
        {"a wide unit fourth", {'a', 'b', 'c', 0x80, 'd', 'e', 'f', 'g', 0x7F}, "abc\u0080defg\x7F"},
        {"a pair after four letters", {'a', 'b', 'c', 'd', 0xD83D, 0xDE00}, "abcd\U0001F600"},
        {"a pair across a group of four", {'a', 'b', 'c', 0xD83D, 0xDE00, 'd', 'e', 'f', 'g'},
         "abc\U0001F600defg"},
        {"a lone surrogate among letters", {'a', 'b', 'c', 'd', 'e', 0xD800, 'f', 'g', 'h', 'i'},
         "abcde\ufffdfghi"},
    };
    for (const Case& c : cases) {
        Bytes le;
        for (uint16_t u : c.units) {
            le.push_back(uint8_t(u));
            le.push_back(uint8_t(u >> 8));
        }
        EXPECT_EQ(utf16leToUtf8(le), c.utf8) << c.name;
        le.push_back(0x41); // an odd byte at the end is no unit
        EXPECT_EQ(utf16leToUtf8(le), c.utf8) << c.name << ", odd byte";
    }
    const std::string long_(5000, 'z');
    EXPECT_EQ(utf16leToUtf8(utf8ToUtf16le(long_)), long_);
}

// The file scan takes a block on its trailer's word alone; a trailer claiming id 0 or 1 would
// enter key 0, which stands for "no block", and answer lookups of it.
TEST(RebuildTest, TrailerBlockIdsThatNameNoBlockAreNotTaken) {
    struct Case {
        uint64_t bid;
        uint64_t key; // 0: not taken
    };
    const Case cases[] = {{0, 0}, {1, 0}, {4, 4}, {5, 4}};
    for (const Case& c : cases) {
        // A Unicode block of 16 bytes at offset 64: data, padding, then its 16-byte trailer.
        std::vector<uint8_t> file(192, 0);
        const uint64_t ib = 64;
        for (size_t i = 0; i < 16; ++i)
            file[ib + i] = uint8_t(0xA0 + i);
        uint8_t* t = file.data() + ib + 64 - 16;
        const uint16_t cb = 16, sig = crypt::signature(ib, c.bid);
        const uint32_t crc = crypt::crc(std::span(file.data() + ib, cb));
        std::memcpy(t, &cb, 2);
        std::memcpy(t + 2, &sig, 2);
        std::memcpy(t + 4, &crc, 4);
        std::memcpy(t + 8, &c.bid, 8);
        auto source = io::memorySource(file);
        auto index = ndb::rebuildIndex(*source, Format::Unicode);
        ASSERT_TRUE(index.has_value());
        if (c.key == 0) {
            EXPECT_TRUE(index->blocks.empty()) << "bid " << c.bid;
            EXPECT_EQ(index->block(0), nullptr) << "bid " << c.bid;
            continue;
        }
        ASSERT_EQ(index->blocks.size(), 1u) << "bid " << c.bid;
        const ndb::RebuiltBlock* b = index->block(c.bid);
        ASSERT_NE(b, nullptr) << "bid " << c.bid;
        EXPECT_EQ(b->bid, c.key);
        EXPECT_EQ(b->ib, ib);
        EXPECT_EQ(b->cbStored, cb);
    }
}

} // namespace
} // namespace pst
