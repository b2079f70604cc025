#pragma once

#include <array>
#include <cstdint>

namespace sonalith {

// The reproducible random generator of all Pocket TTS flow noise: xoshiro256** seeded with
// four outputs of SplitMix64. A value type; whoever owns one (a stream, a session) passes it
// by reference so its draws continue across frames and chunks.
struct SeededRNG {
    std::array<uint64_t, 4> state{};

    explicit SeededRNG(uint64_t seed);

    uint64_t next();
    // Uniform below `bound` (> 0), from the low 32 bits of `next()` with rejection of the
    // biased remainder (multiply-and-shift); each redraw consumes one more `next()`.
    uint32_t next(uint32_t upperBound);

    // A seed from the system's random source (getrandom).
    static uint64_t systemSeed();
};

}  // namespace sonalith
