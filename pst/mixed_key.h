#pragma once
// A hash for the 64-bit keys of the reader's open-addressing tables: block ids (multiples of 4),
// page offsets (multiples of 512 or 4096) and chunk numbers (runs of consecutive ones).
// std::hash leaves an integer as it is and the tables keep only its low bits, so such keys fell
// into a few buckets, or into long runs of neighbouring ones, and every lookup probed along them.
// Mixed, they spread.
#include <cstddef>
#include <cstdint>

namespace pst {

struct MixedKey {
    size_t operator()(uint64_t k) const noexcept {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return size_t(k);
    }
};

} // namespace pst
