#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sonalith {

// The starting point of Supertonic-3's flow-matching sampler: Gaussian noise in the latent
// layout [batch, channel, frame] (frame innermost) and the mask of the frames each item uses.
//
// Noise comes from a uniform source in [0, 1): two draws per value (Box-Muller, in Float32).
// The system source is unseeded (getrandom), so the same text never sounds the same twice;
// tests pass a source of their own. Stateless functions; any thread.
namespace Supertonic3LatentSampler {

using UniformSource = std::function<float()>;

struct NoisyLatent {
    std::vector<float> noisyLatent;  // batch × channels × length
    std::vector<float> latentMask;   // batch × length, 1 inside an item's length, 0 after
    int64_t batch = 0;
    int64_t channels = 0;
    int64_t length = 0;
};

// 24 random bits of the system's random generator, scaled into [0, 1). Each returned source
// keeps its own buffer of random bytes; any thread may draw from it.
UniformSource systemUniformSource();

// The frames of the longest item's latent, without making it: a caller checks them against the
// model before asking for the memory. Throws as `sampleNoisyLatent` does for the durations and
// the three sizes.
int64_t latentLength(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                     int64_t chunkCompress);

// One latent frame covers baseChunkSize × chunkCompress samples. Throws
// Supertonic3Error::invalidArgument for a duration that is not finite or whose sample count
// (duration × sampleRate) does not fit a 32-bit integer, for sizes below 1, and for a latent
// too large to count.
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                              int64_t chunkCompress, int64_t latentDim, const UniformSource& rng);

// batch × maxLen values: (b, t) is 1 when t < min(lengths[b], maxLen).
std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);

}  // namespace Supertonic3LatentSampler

}  // namespace sonalith
