#pragma once
// The format's checksums and its two block encodings. Neither encoding is security: the tables
// are public and no key is involved beyond the block id.
#include <cstdint>
#include <span>

namespace pst::crypt {

// CRC-32 (reflected 0xEDB88320) continuing from `crc`, with no inversion at either end.
uint32_t crc(std::span<const uint8_t> bytes, uint32_t crc = 0);
// wSig of a page or block from its file offset and id.
uint16_t signature(uint64_t ib, uint64_t bid);

void permuteDecode(std::span<uint8_t> data);        // NDB_CRYPT_PERMUTE, reading
void permuteEncode(std::span<uint8_t> data);        // NDB_CRYPT_PERMUTE, writing
void cyclic(std::span<uint8_t> data, uint32_t key); // NDB_CRYPT_CYCLIC, either way

} // namespace pst::crypt
