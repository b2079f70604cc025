#pragma once

#include <optional>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sonalith {

// Cuts the log-mel features of one whole recording (16 kHz, centre-padded, the default front
// end) into model chunks: `chunkLen` core mel frames with up to `lc` frames of left context and
// exactly `rc` frames of right context. Only chunks whose right context is complete come out;
// the tail after the last one is never a chunk's core. A plain value; `next()` advances it.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  // time-major, melFeatures values a frame
        int chunkLength = 0;               // valid mel frames of the chunk
        int leftOffset = 0;                // left-context mel frames in front of the core
        int rightOffset = 0;               // right-context mel frames after the core
    };

    int numChunks = 0;
    int lc = 0;
    int rc = 0;
    int chunkLen = 0;
    int melFeatures = SortformerConfig::melFeatures;
    std::vector<float> featSeq;
    int featLength = 0;
    int featSeqLength = 0;
    int startFeat = 0;
    int endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    // From features already computed (time-major, `frames` frames).
    SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features, int frames);

    std::optional<Chunk> next();
};

}  // namespace sonalith
