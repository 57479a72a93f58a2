#pragma once
// Compressed RTF ([MS-OXRTFCP]), the format of PR_RTF_COMPRESSED: a 16-byte header and an LZ77
// stream over a 4 KiB ring dictionary preloaded with an RTF prologue, or ("MELA") the raw RTF.
// The decoder takes untrusted bytes: every read is bounds-checked, the output never grows past
// the declared raw size nor past a fixed cap, and a damaged value gives an error, not a crash.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace rtf {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kCompressed = 0x75465A4C;   // "LZFu"
inline constexpr uint32_t kUncompressed = 0x414C454D; // "MELA"
// No RTF body of a mail item comes near this; a header claiming more is treated as damaged.
inline constexpr uint32_t kMaxRawSize = 256u << 20;

struct DecodeResult {
    Bytes rtf;
    // Problems that did not stop decoding (CRC or size mismatches), in lower case, for the
    // caller to log; empty for a clean value.
    std::vector<std::string> warnings;
};

struct DecodeError {
    std::string message;
};

// The CRC of [MS-OXRTFCP]: the reflected CRC-32 table, started at 0 and not inverted at the end.
uint32_t crc(std::span<const uint8_t> bytes, uint32_t seed = 0);

// Decodes a PR_RTF_COMPRESSED value. Errors: no header, unknown type, a stream that ends before
// its end marker. A wrong CRC or size is a warning and the data that decodes is returned.
std::expected<DecodeResult, DecodeError> decompress(std::span<const uint8_t> value);

// The "MELA" form: header plus the bytes as they are. Always valid, never smaller.
Bytes encodeUncompressed(std::span<const uint8_t> rtf);

// The "LZFu" form: a greedy LZ77 over the same ring dictionary, so what the decoder reads back
// is byte-identical. Small RTF bodies shrink by about half, as stored by mail clients.
Bytes compress(std::span<const uint8_t> rtf);

} // namespace rtf
