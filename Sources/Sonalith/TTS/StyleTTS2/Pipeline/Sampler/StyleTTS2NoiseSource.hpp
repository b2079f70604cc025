#pragma once

#include <cstdint>
#include <vector>

namespace sonalith {

// Reproducible Gaussian noise for the StyleTTS2 sampler: SplitMix64 uniform draws turned into
// normal values by Box-Muller (cosine branch only, two draws per value). Seed 0 stands for
// 0xDEADBEEFCAFEBABE. A small value; not for two threads at once.
class StyleTTS2NoiseSource {
public:
    explicit StyleTTS2NoiseSource(uint64_t seed);

    float nextGaussian();
    std::vector<float> nextGaussianArray(int64_t count);

    uint64_t state = 0;

private:
    double nextUniform();
};

}  // namespace sonalith
