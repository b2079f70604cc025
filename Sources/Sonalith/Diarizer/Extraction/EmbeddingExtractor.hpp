#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// Runs the speaker-embedding model ("wespeaker_v2.mlmodelc": "waveform" Float32 [3, 160000] and
// "mask" Float32 [3, F] in, "embedding" Float32 [3, 256] out) over a 10 s window, giving one raw
// (not normalised) 256-value embedding per frame mask. The model embeds each row on its own, so
// one prediction embeds up to three masks, each in its own row beside its own copy of the audio;
// a model whose output holds fewer rows is asked again for the masks it left out.
//
// Shorter audio is repeated to fill the window, and each mask keeps only the frames the real
// audio covers, repeated to its full length. Holds the model; no state between calls; calls may
// run side by side, each on its own arrays.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<const ml::Model> embeddingModel);

    // One embedding per mask, in mask order; 256 zeros for a mask whose sum is below
    // `minActivityThreshold` and when the model gives no "embedding". Throws
    // `DiarizerError::processingFailed` for masks of unequal length or an "embedding" of fewer
    // than 256 Float32 values, `memoryAllocationFailed` when the inputs cannot be made, and the
    // model's error when a prediction fails.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<const ml::Model>& model() const { return wespeakerModel_; }

private:
    std::shared_ptr<const ml::Model> wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonalith
