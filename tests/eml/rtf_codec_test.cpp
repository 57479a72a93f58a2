/*
 * Checks the compressed RTF codec in both directions: known values must decode to known text,
 * streams assembled by hand probe the edges of the 4096-byte ring, and whatever the encoders write
 * must decode to the input. The damage tests change single header bytes in a copy of a known
 * value, so they depend on the header layout: total size, raw size, type and checksum, four bytes
 * each. They also separate two outcomes, an error with no result and a result that carries
 * warnings.
 */
#include "pst/rtf/lzfu.h"

#include <gtest/gtest.h>
#include <string>

namespace {

rtf::Bytes bytes(std::initializer_list<int> v) {
    rtf::Bytes b;
    for (int x : v)
        b.push_back(uint8_t(x));
    return b;
}
rtf::Bytes text(std::string_view s) {
    return rtf::Bytes(s.begin(), s.end());
}
std::string str(const rtf::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A compressed value of the given stream (control bytes, literals, references, end marker).
rtf::Bytes compressedValue(const rtf::Bytes& data, size_t rawSize) {
    rtf::Bytes value;
    // Header numbers are stored low byte first: 0x2B becomes 2B 00 00 00.
    auto put = [&](uint32_t x) {
        for (int k = 0; k < 4; ++k)
            value.push_back(uint8_t(x >> (8 * k)));
    };
    // The size does not count itself but does count the three header fields after it, hence 12. In
    // example1 the field holds 0x2D, 45, and the whole value is 49 bytes long.
    put(uint32_t(data.size() + 12));
    put(uint32_t(rawSize));
    put(rtf::kCompressed);
    // The checksum covers only the stream, not the header, so tests can alter the sizes without
    // spoiling it.
    put(rtf::crc(data));
    value.insert(value.end(), data.begin(), data.end());
    return value;
}

struct Vector {
    const char* name;
    rtf::Bytes value;
    std::string rtf;
};

// Tests pick entries by position, 0, 1 and 3, so new ones belong at the end.
std::vector<Vector> vectors() {
    return {
        {"example1", bytes({0x2D, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x4C, 0x5A, 0x46, 0x75, 0xF1,
                            0xC5, 0xC7, 0xA7, 0x03, 0x00, 0x0A, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                            0x35, 0x42, 0x32, 0x0A, 0xF3, 0x20, 0x68, 0x65, 0x6C, 0x09, 0x00, 0x20, 0x62,
                            0x77, 0x05, 0xB0, 0x6C, 0x64, 0x7D, 0x0A, 0x80, 0x0F, 0xA0}),
         "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
        {"example2_overlapping_reference",
         bytes({0x1A, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x4C, 0x5A, 0x46, 0x75, 0xE2, 0xD4, 0x4B,
                0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5A, 0x0D, 0x6E, 0x7D, 0x01, 0x0E, 0xB0}),
         "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
        {"literal_only", bytes({0x21, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x4C, 0x5A, 0x46, 0x75, 0xF5,
                                0x7A, 0xA5, 0x69, 0x00, 0x7B, 0x5C, 0x72, 0x74, 0x66, 0x31, 0x5C, 0x61, 0x00,
                                0x6E, 0x73, 0x69, 0x20, 0x61, 0x62, 0x63, 0x7D, 0x01, 0x0D, 0xF0}),
         "{\\rtf1\\ansi abc}"},
        {"uncompressed", bytes({0x1C, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x4D, 0x45, 0x4C,
                                0x41, 0x00, 0x00, 0x00, 0x00, 0x7B, 0x5C, 0x72, 0x74, 0x66, 0x31,
                                0x5C, 0x61, 0x6E, 0x73, 0x69, 0x20, 0x61, 0x62, 0x63, 0x7D}),
         "{\\rtf1\\ansi abc}"},
    };
}

TEST(RtfCodec, CrcCheckValue) {
    // The common CRC-32 gives CBF43926 for these digits, so a stock CRC-32 function cannot simply
    // replace this one.
    EXPECT_EQ(rtf::crc(text("123456789")), 0x2DFD2D88u);
}

TEST(RtfCodec, DecodesVectorsCleanly) {
    for (const auto& v : vectors()) {
        auto r = rtf::decompress(v.value);
        ASSERT_TRUE(r) << v.name << ": " << r.error().message;
        EXPECT_EQ(str(r->rtf), v.rtf) << v.name;
        EXPECT_TRUE(r->warnings.empty()) << v.name << ": " << r->warnings.front();
    }
}

TEST(RtfCodec, TruncatedCompressedValuesAreErrors) {
    for (const auto& v : vectors()) {
        // Byte 8, after the two sizes, is the first byte of the type field.
        if (v.value[8] == 'M')
            continue; // an uncompressed value has no end marker to miss
        // Tries every shorter length, from nothing at all through cuts inside the header to one
        // byte missing.
        for (size_t cut = 0; cut < v.value.size(); ++cut) {
            rtf::Bytes part(v.value.begin(), v.value.begin() + std::ptrdiff_t(cut));
            EXPECT_FALSE(rtf::decompress(part)) << v.name << " cut at " << cut;
        }
    }
}

TEST(RtfCodec, FlippedCrcWarnsAndKeepsOutput) {
    auto v = vectors()[0];
    // Byte 12 is the first byte of the stored checksum; the stream itself stays intact.
    v.value[12] ^= 0x01;
    auto r = rtf::decompress(v.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r->rtf), v.rtf);
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_NE(r->warnings[0].find("crc"), std::string::npos);
}

TEST(RtfCodec, RejectsUnknownTypeAndHugeRawSize) {
    auto v = vectors()[0].value;
    v[8] = 'X';
    EXPECT_FALSE(rtf::decompress(v));
    v = vectors()[0].value;
    // Byte 7 is the highest byte of the raw size, so the value now claims more than two billion
    // bytes.
    v[7] = 0x7F; // raw size far beyond any body
    EXPECT_FALSE(rtf::decompress(v));
}

TEST(RtfCodec, OutputStopsAtRawSize) {
    auto v = vectors()[1].value;
    // The limit falls inside the text: the opening {\rtf1 and its space take 7 bytes, leaving room
    // for WXY. Stopping there is a warning, not an error.
    v[4] = 10; // claims 10 bytes, stream produces 28
    auto r = rtf::decompress(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r->rtf), "{\\rtf1 WXY");
    EXPECT_FALSE(r->warnings.empty());
}

TEST(RtfCodec, ReferenceWrapsAroundTheRing) {
    // 4000 literals move the write position to 4207 mod 4096 = 111; a reference to slot 4095
    // then reads 4095, 0, 1, ...: the last literal and then the start of the preload, which
    // 4000 literals have overwritten from slot 207 only.
    rtf::Bytes raw;
    for (int k = 0; k < 4000; ++k)
        raw.push_back(uint8_t('a' + k % 26));
    rtf::Bytes data;
    for (size_t k = 0; k < raw.size(); k += 8) {
        // A zero control byte announces eight literals. 4000 is a multiple of 8, so the last group
        // is full as well.
        data.push_back(0);
        data.insert(data.end(), raw.begin() + std::ptrdiff_t(k), raw.begin() + std::ptrdiff_t(k + 8));
    }
    // slot 4095 holds input byte 4095 - 207 = 3888; slots 0..2 have been rewritten by bytes
    // 3889..3891 (absolute 4096..4098).
    std::string expect(raw.begin(), raw.end());
    // Input bytes 3888 to 3891 are the letters opqr.
    for (int k = 0; k < 4; ++k)
        expect += char(raw[size_t(3888 + k)]);
    // The position after the copy is 4211 mod 4096, 115. A reference to the current write position
    // ends the stream, so the last two bytes are 07 30.
    const size_t w = (207 + 4000 + 4) % 4096;
    // Control bits are used from the lowest up: two set bits for two references, the copy and the
    // end marker.
    data.push_back(0x03);
    data.push_back(0xFF);
    data.push_back(0xF2); // slot 0xFFF, length 4
    data.push_back(uint8_t((w << 4) >> 8));
    data.push_back(uint8_t((w << 4) & 0xFF));
    auto r = rtf::decompress(compressedValue(data, expect.size()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(str(r->rtf), expect);
    EXPECT_TRUE(r->warnings.empty());
}

TEST(RtfCodec, ReferencesBeforeTheFirstByteReadThePreloadThenZeros) {
    // At the start the write position is slot 207: slots 0..206 hold the preload and the rest
    // of the ring zeros until the output reaches them.
    const size_t end = 207 + 8; // the write position after eight bytes: the end marker
    const rtf::Bytes data = {0x07,       // three references
                             0x00, 0x14, // slot 1, length 6: "\rtf1\" from the preload
                             0xFF, 0xF0, // slot 4095, length 2: a zero, then slot 0, the preload's "{"
                             uint8_t((end << 4) >> 8), uint8_t((end << 4) & 0xFF)};
    auto r = rtf::decompress(compressedValue(data, 8));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(str(r->rtf), std::string("\\rtf1\\") + '\0' + '{');
    EXPECT_TRUE(r->warnings.empty());
}

TEST(RtfCodec, EncodersRoundTrip) {
    std::string big;
    for (int k = 0; k < 3000; ++k)
        big += "{\\pard\\plain\\f0\\fs20 line " + std::to_string(k % 97) + "\\par}\r\n";
    // The inputs include nothing at all, a run longer than the ring, and bytes that are not text.
    // The last one gives its length because it starts with a zero byte.
    const std::vector<std::string> inputs = {"",
                                             "x",
                                             "{\\rtf1\\ansi abc}",
                                             "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}",
                                             std::string(5000, 'q'),
                                             big,
                                             std::string("\0\xff\x01{\\", 5)};
    for (const auto& in : inputs) {
        const rtf::Bytes raw = text(in);
        for (const auto& encoded : {rtf::encodeUncompressed(raw), rtf::compress(raw)}) {
            auto r = rtf::decompress(encoded);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->rtf, raw);
            EXPECT_TRUE(r->warnings.empty()) << in.size();
        }
    }
    // Literals alone would make the output larger than the input, so this fails if compress stops
    // finding repeats.
    EXPECT_LT(rtf::compress(text(big)).size(), big.size() / 3);
}

TEST(RtfCodec, UncompressedEncodingMatchesVector) {
    // Compares the header too, including the zero checksum field of an uncompressed value.
    EXPECT_EQ(rtf::encodeUncompressed(text("{\\rtf1\\ansi abc}")), vectors()[3].value);
}

} // namespace
