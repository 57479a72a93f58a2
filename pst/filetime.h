#pragma once
// FILETIME, the store's time: 100 ns ticks since 1601-01-01 UTC. The one conversion to and from
// Unix seconds every module uses; what counts as "no date" stays with each use.
#include <cstdint>

namespace pst {

inline constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpochSeconds = 11'644'473'600;
// 4501-01-01, which calendar and task properties hold for "none".
inline constexpr uint64_t kFileTimeNone = 0x0CB34557A3DD4000ull;

// Whole seconds since 1970, rounded down (a FILETIME is unsigned, so the division floors).
constexpr int64_t fileTimeToUnixSeconds(uint64_t ft) {
    return int64_t(ft / kFileTimeTicksPerSecond) - kFileTimeUnixEpochSeconds;
}

// The FILETIME of a whole second since 1970; the instant must not precede 1601.
constexpr uint64_t unixSecondsToFileTime(int64_t unixSeconds) {
    return uint64_t(unixSeconds + kFileTimeUnixEpochSeconds) * kFileTimeTicksPerSecond;
}

} // namespace pst
