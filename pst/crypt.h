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

// Both decoders run over whole blocks with the widest table lookup the processor offers,
// chosen once at run time; every kernel gives the bytes of the plain per-byte loop.
void permuteDecode(std::span<uint8_t> data);        // NDB_CRYPT_PERMUTE, reading
void permuteEncode(std::span<uint8_t> data);        // NDB_CRYPT_PERMUTE, writing
void cyclic(std::span<uint8_t> data, uint32_t key); // NDB_CRYPT_CYCLIC, either way

// The kernels one by one, for the tests that hold each to the plain loop and for the benchmark.
enum class Kernel {
    Scalar, // the plain per-byte table lookup
    Sse41,  // 16 bytes a step: sixteen pshufb row lookups merged by pblendvb on the index bits
            // (permute only: cyclic runs the plain loop, which was faster than three of these)
    Avx2,   // the same, 32 bytes a step
    Vbmi,   // AVX-512 VBMI: a 256-byte table is two vpermi2b lookups, 64 bytes a step
};
bool supported(Kernel k);
Kernel bestKernel();
const char* kernelName(Kernel k);
// Fails over to Scalar when `k` is not supported here.
void permuteDecode(std::span<uint8_t> data, Kernel k);
void cyclic(std::span<uint8_t> data, uint32_t key, Kernel k);

} // namespace pst::crypt
