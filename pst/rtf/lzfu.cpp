#include "pst/rtf/lzfu.h"

#include "pst/bytes.h"
#include "pst/cursor.h"

#include <algorithm>
#include <cstring>
#include <libdeflate.h>

namespace rtf {
namespace {

constexpr char kPreload[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss "
    "\\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier"
    "{\\colortbl\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kPreloadSize = sizeof(kPreload) - 1;
static_assert(kPreloadSize == 207);
constexpr size_t kDictSize = 4096;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMinMatch = 2;
constexpr size_t kMaxMatch = 17;

void putLe32(Bytes& out, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out.push_back(uint8_t(v >> (8 * k)));
}

Bytes withHeader(uint32_t type, size_t rawSize, const Bytes& data, uint32_t crcValue) {
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    putLe32(out, uint32_t(data.size() + 12));
    putLe32(out, uint32_t(rawSize));
    putLe32(out, type);
    putLe32(out, crcValue);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

uint32_t crc(std::span<const uint8_t> bytes, uint32_t seed) {
    // The usual CRC-32 register without its inversions on the way in and out; libdeflate's
    // carry-less-multiply kernel does a byte in a fraction of the table's cycle.
    if (bytes.empty())
        return seed; // libdeflate takes a null buffer as a request for the initial value
    return ~libdeflate_crc32(~seed, bytes.data(), bytes.size());
}

std::expected<DecodeResult, DecodeError> decompress(std::span<const uint8_t> value) {
    if (value.size() < kHeaderSize)
        return std::unexpected(DecodeError{"compressed rtf: shorter than its header"});
    pst::Cursor header(value);
    const uint32_t compSize = header.u32();
    const uint32_t rawSize = header.u32();
    const uint32_t type = header.u32();
    const uint32_t storedCrc = header.u32();
    DecodeResult result;
    auto warn = [&](std::string w) { result.warnings.push_back(std::move(w)); };

    if (type != kCompressed && type != kUncompressed) {
        return std::unexpected(DecodeError{"compressed rtf: unknown type"});
    }
    if (rawSize > kMaxRawSize)
        return std::unexpected(DecodeError{"compressed rtf: raw size too large"});

    // COMPSIZE counts everything after itself. Trailing bytes beyond it are padding; a value
    // shorter than it is damaged but still decoded as far as it goes.
    size_t end = value.size();
    if (uint64_t(compSize) + 4 != value.size()) {
        if (uint64_t(compSize) + 4 < value.size() && compSize >= 12) {
            end = size_t(compSize) + 4;
        } else {
            warn("compressed rtf: size field does not match the value's length");
        }
    }
    std::span<const uint8_t> data = value.subspan(kHeaderSize, end - kHeaderSize);

    if (type == kUncompressed) {
        if (storedCrc != 0)
            warn("compressed rtf: uncompressed form with a non-zero crc");
        size_t n = std::min<size_t>(rawSize, data.size());
        if (n < rawSize)
            warn("compressed rtf: uncompressed form shorter than its raw size");
        result.rtf.assign(data.begin(), data.begin() + std::ptrdiff_t(n));
        return result;
    }

    if (crc(data) != storedCrc)
        warn("compressed rtf: crc mismatch");

    // The ring dictionary is kept as the output itself: output byte j sits at ring position
    // (kPreloadSize + j) mod 4096, so the last byte written at a ring position is the output
    // byte d places back, d = 1..4095, and a reference copies from there. Before any output
    // wraps the ring, positions behind the start hold the preload or, past it, zeros. Writing
    // every byte twice (ring and output) and wrapping each index cost a third of the time.
    constexpr size_t kMask = kDictSize - 1;
    static_assert((kDictSize & kMask) == 0);
    // A control byte and eight references (17 bytes) give at most 8 * 17 bytes: the output is
    // sized once from what the value can give, never from the untrusted raw size alone, and
    // grows past the raw size only while a damaged value keeps giving bytes (they still serve
    // as the dictionary for what follows, but are not returned).
    constexpr size_t kGroup = 8 * kMaxMatch;
    const size_t bound = data.size() / (1 + 2 * 8) * kGroup + kGroup;
    Bytes& out = result.rtf;
    out.resize(std::min<size_t>(rawSize, bound) + kGroup);
    size_t n = 0;
    auto behindStart = [](ptrdiff_t x) -> uint8_t { // x < 0: before the first output byte
        return x + ptrdiff_t(kPreloadSize) >= 0 ? uint8_t(kPreload[x + ptrdiff_t(kPreloadSize)]) : 0;
    };

    // Each step asks what is left before it reads, which also spares the read its own check.
    pst::Cursor in(data);
    for (;;) {
        if (in.left() == 0)
            return std::unexpected(DecodeError{"compressed rtf: stream ends without its end marker"});
        const uint8_t control = in.u8();
        if (n + kGroup > out.size())
            out.resize(std::max(out.size() * 2, n + kGroup));
        uint8_t* const o = out.data();
        for (int bit = 0; bit < 8; ++bit) {
            if ((control & (1u << bit)) == 0) {
                if (in.left() == 0) {
                    return std::unexpected(DecodeError{"compressed rtf: stream ends inside a literal"});
                }
                o[n++] = in.u8();
                continue;
            }
            if (in.left() < 2) {
                return std::unexpected(DecodeError{"compressed rtf: stream ends inside a reference"});
            }
            const unsigned word = in.u16be();
            const size_t offset = word >> 4;
            const size_t length = (word & 0xF) + kMinMatch;
            const size_t w = (kPreloadSize + n) & kMask;
            if (offset == w) {
                const size_t kept = std::min<size_t>(n, rawSize);
                out.resize(kept);
                if (n > kept)
                    warn("compressed rtf: more data than its raw size");
                if (kept != rawSize)
                    warn("compressed rtf: less data than its raw size");
                return result;
            }
            const size_t distance = (w - offset) & kMask;
            if (distance >= kMaxMatch && distance <= n) {
                // Source and target apart: a fixed-size copy (the group's room takes the spill).
                std::memcpy(o + n, o + n - distance, kMaxMatch);
            } else if (distance <= n) {
                // The source runs into what this copy writes: byte by byte, forward.
                for (size_t k = 0; k < length; ++k)
                    o[n + k] = o[n + k - distance];
            } else {
                for (size_t k = 0; k < length; ++k) {
                    const ptrdiff_t x = ptrdiff_t(n + k) - ptrdiff_t(distance);
                    o[n + k] = x >= 0 ? o[x] : behindStart(x);
                }
            }
            n += length;
        }
    }
}

Bytes encodeUncompressed(std::span<const uint8_t> rtfBytes) {
    return withHeader(kUncompressed, rtfBytes.size(), Bytes(rtfBytes.begin(), rtfBytes.end()), 0);
}

Bytes compress(std::span<const uint8_t> in) {
    // Positions are absolute: 0..206 the preload, 207 + k the k-th input byte. The decoder's ring
    // slot of an absolute position is its value mod 4096, and a source is still intact while it
    // lies less than 4096 behind the write position (the write slot itself is the end marker).
    auto at = [&](size_t abs) {
        return abs < kPreloadSize ? uint8_t(kPreload[abs]) : in[abs - kPreloadSize];
    };
    auto hashAt = [&](size_t abs) { return (size_t(at(abs)) << 8) | at(abs + 1); };
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> head(1u << 16, kNone);
    std::vector<size_t> prev(kDictSize, kNone);
    size_t inserted = 0; // absolute positions below this are in the chains
    auto insertUpTo = [&](size_t limit) {
        for (; inserted + 1 < limit; ++inserted) {
            size_t h = hashAt(inserted);
            prev[inserted % kDictSize] = head[h];
            head[h] = inserted;
        }
    };

    Bytes data;
    data.reserve(in.size() / 2 + 16);
    size_t controlAt = 0;
    int bit = 8;
    auto startToken = [&](bool reference) {
        if (bit == 8) {
            controlAt = data.size();
            data.push_back(0);
            bit = 0;
        }
        if (reference)
            data[controlAt] |= uint8_t(1u << bit);
        ++bit;
    };
    auto putReference = [&](size_t slot, size_t length) {
        startToken(true);
        const unsigned word = unsigned((slot << 4) | (length - kMinMatch));
        data.push_back(uint8_t(word >> 8));
        data.push_back(uint8_t(word & 0xFF));
    };

    size_t i = 0;
    while (i < in.size()) {
        const size_t t = kPreloadSize + i;
        insertUpTo(t);
        size_t bestLen = 0, bestPos = 0;
        const size_t maxLen = std::min(kMaxMatch, in.size() - i);
        if (maxLen >= kMinMatch) {
            int steps = 0;
            for (size_t p = head[hashAt(t)]; p != kNone && t - p < kDictSize && steps < 256;
                 p = prev[p % kDictSize], ++steps) {
                size_t len = 0;
                while (len < maxLen && at(p + len) == in[i + len])
                    ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestPos = p;
                    if (len == maxLen)
                        break;
                }
            }
        }
        if (bestLen >= kMinMatch) {
            putReference(bestPos % kDictSize, bestLen);
            i += bestLen;
        } else {
            startToken(false);
            data.push_back(in[i]);
            ++i;
        }
    }
    putReference((kPreloadSize + in.size()) % kDictSize, kMinMatch);
    return withHeader(kCompressed, in.size(), data, crc(data));
}

} // namespace rtf
