/*
 * Implements the xoshiro256** generator with SplitMix64 seeding, a multiply-and-shift bounded draw
 * with rejection, and a seed read from getrandom.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace sonalith {

namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// Runs SplitMix64 four times from the seed, one output per state word, so a given seed always
// yields the same state and the same sequence of draws.
SeededRNG::SeededRNG(uint64_t seed) {
    uint64_t x = seed;
    for (uint64_t& word : state) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        word = z ^ (z >> 31);
    }
}

uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state;
    // The output is taken from s1 before the state is updated.
    const uint64_t result = rotl(s1 * 5, 7) * 9;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

uint32_t SeededRNG::next(uint32_t upperBound) {
    auto draw = [this, upperBound] { return static_cast<uint64_t>(static_cast<uint32_t>(next())) * upperBound; };
    uint64_t m = draw();
    // Rejection runs only when the low word is below n. With n = 3 the threshold is (2^32 − 3) mod
    // 3 = 1, so only a low word of 0 is redrawn.
    if (static_cast<uint32_t>(m) < upperBound) {
        const uint32_t threshold = (0u - upperBound) % upperBound;  // (2^32 - n) mod n
        while (static_cast<uint32_t>(m) < threshold) m = draw();
    }
    return static_cast<uint32_t>(m >> 32);
}

uint64_t SeededRNG::systemSeed() {
    uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop continues until all
    // 8 bytes are set; any other error throws system_error.
    while (filled < sizeof seed) {
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
    return seed;
}

}  // namespace sonalith
