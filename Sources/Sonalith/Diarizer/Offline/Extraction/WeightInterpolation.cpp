/*
 * Precomputes, for each output frame, the two neighbouring input frames and their linear weights.
 * Resampling a weight vector of the same input length then costs one gather and two multiplies per
 * output value.
 */
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sonalith::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
    const int64_t L = std::max<int64_t>(1, inputLength);
    const int64_t M = std::max<int64_t>(1, outputLength);
    const float scale = static_cast<float>(M) / static_cast<float>(L);
    const auto last = static_cast<float>(L - 1);
    this->outputLength = M;
    for (int64_t i = 0; i < M; ++i) {
        // Output frame i maps to input position (i + 0.5) / scale − 0.5. For example, with L = 4
        // and M = 2 (scale 0.5), i = 0 maps to 0.5, giving frames 0 and 1 at weights 0.5 and 0.5.
        // i = 1 maps to 2.5, giving frames 2 and 3.
        const float unclamped = (static_cast<float>(i) + 0.5F) / scale - 0.5F;
        // Positions are clamped to [0, L − 1]. At the top end, lower and upper are both L − 1 and
        // the upper weight is 0.
        float p = std::min(unclamped, last);
        if (unclamped <= 0.0F) p = 0.0F;
        const auto lower = static_cast<int64_t>(std::floor(p));
        const int64_t upper = std::min(L - 1, lower + 1);
        const float f = p - static_cast<float>(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        lowerWeights.push_back(1.0F - f);
        upperWeights.push_back(f);
        // Tracking the largest upper index lets interpolate reject a short input with one
        // comparison.
        maxIndex = std::max(maxIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> x) const {
    if (x.empty()) return {};
    // The input must reach index maxIndex. Longer inputs are accepted and their extra values are
    // ignored.
    if (static_cast<int64_t>(x.size()) <= maxIndex) {
        throw OfflineDiarizationError::processingFailed("Weight interpolation needs more than " + std::to_string(maxIndex) +
                                                        " values, got " + std::to_string(x.size()));
    }
    std::vector<float> output(static_cast<size_t>(outputLength));
    for (size_t i = 0; i < output.size(); ++i) {
        output[i] = x[static_cast<size_t>(lowerIndices[i])] * lowerWeights[i] + x[static_cast<size_t>(upperIndices[i])] * upperWeights[i];
    }
    return output;
}

}  // namespace sonalith::WeightInterpolation
