/*
 * Produces a seeded, repeatable stream of standard normal floats. nextUniform advances a 64-bit
 * counter and mixes it into a double in [0, 1), and nextGaussian spends two such draws per value.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <cmath>

namespace sonalith {

namespace {

constexpr double kSmallestNormal = 0x1p-1022;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

double StyleTTS2NoiseSource::nextUniform() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits scaled by 2^-53 fill a double's mantissa exactly, so results lie in [0, 1)
    // and 0 itself can occur.
    return static_cast<double>(z >> 11) * 0x1p-53;
}

float StyleTTS2NoiseSource::nextGaussian() {
    double u1 = nextUniform();
    const double u2 = nextUniform();
    // A u1 of 0 would make the log −∞; the smallest normal double keeps the radius finite.
    if (u1 <= 0.0) u1 = kSmallestNormal;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = (u2 <= 0.0 ? kSmallestNormal : u2) * kTwoPi;
    return static_cast<float>(radius * std::cos(angle));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int64_t count) {
    std::vector<float> values;
    for (int64_t i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

}  // namespace sonalith
