#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith::WeightInterpolation {

// Linear resampling of per-frame weights from one frame count to another, sampling the input at
// the output frames' centres (half-pixel alignment, ends clamped), in Float32 throughout.
struct InterpolationCoefficients {
    std::vector<int64_t> lowerIndices;
    std::vector<int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    int64_t maxIndex = 0;      // the largest upper index used
    int64_t outputLength = 0;

    // Both lengths at least 1; a smaller one counts as 1.
    InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

    // `outputLength` values; none for an empty input. An input of `maxIndex` values or fewer
    // throws OfflineDiarizationError processingFailed.
    std::vector<float> interpolate(std::span<const float> x) const;
};

}  // namespace sonalith::WeightInterpolation
