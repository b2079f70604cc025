/*
 * Holds the CPU-side array steps run between StyleTTS2 model stages: durations from logits, a
 * one-hot alignment built from them, the aligned feature product, a transpose, a one-frame shift
 * and the style blend. Every function that takes flat vectors with explicit sizes first passes
 * them through requireCount. requireCount also keeps each dimension within 32 bits, so the int
 * casts for the matrix routines cannot truncate.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include "Platform/DSP/MatrixMultiply.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace sonalith::StyleTTS2GlueOps {

namespace {

// The dimensions must be non-negative, fit 32 bits each, and hold exactly `values`.
void requireCount(const char* operation, size_t values, std::initializer_list<int64_t> dims) {
    int64_t product = 1;
    bool fits = true;
    for (int64_t dim : dims) {
        // Dividing before multiplying detects int64 overflow; a zero dimension skips that test and
        // makes the product 0. For example, dims {80, 3} accept exactly 240 values.
        fits = fits && dim >= 0 && dim <= std::numeric_limits<int32_t>::max() &&
               (dim == 0 || product <= std::numeric_limits<int64_t>::max() / dim);
        if (fits) product *= dim;
    }
    if (!fits || product != static_cast<int64_t>(values)) {
        throw StyleTTS2Error::invalidTensorShape(operation, ml::shapeText(std::vector<int64_t>(dims)),
                                                 "count=" + std::to_string(values));
    }
}

}  // namespace

std::vector<int32_t> roundDurations(const ml::MultiArray& logits) {
    const std::vector<int64_t>& shape = logits.shape();
    if (shape.size() != 3) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", ml::shapeText(shape));
    }
    std::vector<int32_t> durations;
    // Only batch 0 is read: index[0] stays 0, and an empty batch gives no durations.
    if (shape[0] < 1) return durations;
    std::array<int64_t, 3> index{0, 0, 0};
    for (index[1] = 0; index[1] < shape[1]; ++index[1]) {
        float sum = 0.0f;
        for (index[2] = 0; index[2] < shape[2]; ++index[2]) {
            const auto x = static_cast<float>(logits.value(index));
            // Each logit adds its sigmoid, so a duration is a soft count; for example, 50 logits
            // of 0 add up to 25 frames.
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        const float rounded = std::round(sum);
        // NaN, and sums that round below 1, become 1 so that every token owns at least one frame;
        // the 1e9 cap keeps the cast within int32.
        durations.push_back(rounded < 1.0f || std::isnan(rounded) ? 1 : static_cast<int32_t>(std::min(rounded, 1.0e9f)));
    }
    return durations;
}

Alignment buildAlignmentMatrix(const std::vector<int32_t>& durations) {
    Alignment alignment;
    for (int32_t duration : durations) {
        // Every duration is checked before the matrix is sized, so a negative one throws before
        // anything is allocated.
        if (duration < 0) throw StyleTTS2Error::invalidTensorShape("alignment", "durations >= 0", std::to_string(duration));
        alignment.totalFrames += duration;
    }
    alignment.matrix.assign(durations.size() * static_cast<size_t>(alignment.totalFrames), 0.0f);
    int64_t start = 0;
    for (size_t row = 0; row < durations.size(); ++row) {
        float* line = alignment.matrix.data() + row * static_cast<size_t>(alignment.totalFrames);
        // For example, durations [2, 1, 3] give 6 frames: row 0 has ones at 0–1, row 1 at 2, and
        // row 2 at 3–5.
        std::fill(line + start, line + start + durations[row], 1.0f);
        start += durations[row];
    }
    return alignment;
}

std::vector<float> matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<float>& alignment, int64_t totalFrames) {
    requireCount("features", features.size(), {channels, realN});
    requireCount("alignment", alignment.size(), {realN, totalFrames});
    std::vector<float> result(static_cast<size_t>(channels * totalFrames), 0.0f);
    // The product is channels × totalFrames, and each token's feature column is repeated across
    // its frames.
    dsp::multiply(features, alignment, result, static_cast<int>(channels), static_cast<int>(totalFrames),
                  static_cast<int>(realN));
    return result;
}

std::vector<float> transposeLast2D(const std::vector<float>& x, int64_t rows, int64_t cols) {
    requireCount("transpose", x.size(), {rows, cols});
    std::vector<float> result(x.size());
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) result[static_cast<size_t>(c * rows + r)] = x[static_cast<size_t>(r * cols + c)];
    }
    return result;
}

std::vector<float> hifiganShift(const std::vector<float>& x, int64_t channels, int64_t frames) {
    requireCount("hifigan_shift", x.size(), {channels, frames});
    std::vector<float> result(x.size());
    for (int64_t ch = 0; ch < channels; ++ch) {
        const size_t base = static_cast<size_t>(ch * frames);
        // Example: the row [a, b, c] becomes [a, a, b].
        result[base] = x[base];
        for (int64_t t = 1; t < frames; ++t) result[base + static_cast<size_t>(t)] = x[base + static_cast<size_t>(t - 1)];
    }
    return result;
}

BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta) {
    constexpr int64_t split = StyleTTS2Constants::refSplit;
    requireCount("style_blend", sPred256.size(), {StyleTTS2Constants::styleDim});
    requireCount("style_blend", refS256.size(), {StyleTTS2Constants::styleDim});
    // Entries below refSplit form the acoustic half and the rest form the prosodic half; each
    // output holds refSplit values.
    BlendedStyle blended{std::vector<float>(split), std::vector<float>(split)};
    for (int64_t i = 0; i < split; ++i) {
        const auto at = static_cast<size_t>(i), high = static_cast<size_t>(split + i);
        // An alpha of 1 keeps only the predicted style and an alpha of 0 only the reference; beta
        // does the same for the prosodic half.
        const float predictedAcoustic = sPred256[at] * alpha, referenceAcoustic = (1.0f - alpha) * refS256[at];
        blended.ref128[at] = predictedAcoustic + referenceAcoustic;
        const float predictedProsody = sPred256[high] * beta, referenceProsody = (1.0f - beta) * refS256[high];
        blended.s128[at] = predictedProsody + referenceProsody;
    }
    return blended;
}

}  // namespace sonalith::StyleTTS2GlueOps
