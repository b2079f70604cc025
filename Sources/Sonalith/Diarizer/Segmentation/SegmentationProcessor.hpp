#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// Activity of the three local speakers per frame: [batch][frame][speaker], each 0 or 1.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

// Runs the segmentation model ("pyannote_segmentation.mlmodelc": "audio" Float32 [1, 1, N] in,
// "segments" Float32 [1, F, 7] powerset class scores out) on one window and turns each frame's
// best class into the activity of three local speakers: class 0 none, 1 to 3 one speaker,
// 4 to 6 the pairs (0, 1), (0, 2), (1, 2).
//
// Holds no state a call changes; calls may run side by side, each on its own arrays.
class SegmentationProcessor {
public:
    struct Result {
        BinarizedSegments segments;  // exactly one batch entry
        ml::DictionaryFeatureProvider featureProvider;  // the prediction output
    };

    // The model sees exactly `chunkSize` samples: the chunk zero-padded or cut. Throws
    // `DiarizerError::processingFailed` ("Missing segments output from segmentation model")
    // without a multi-array "segments", and for one that is not Float32 of rank 3 with 7 classes
    // or holds no frame; the model's error when the prediction fails.
    Result getSegments(std::span<const float> audioChunk, const ml::Model& segmentationModel,
                       std::int64_t chunkSize) const;

    // The powerset conversion on its own: per frame the lowest-numbered class with the top score.
    static BinarizedSegments powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);

private:
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonalith
