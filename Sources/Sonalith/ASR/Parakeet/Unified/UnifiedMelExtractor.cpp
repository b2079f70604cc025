/*
 * Turns one fixed-length audio window into band-major log-mel features and a valid-frame count for
 * the unified encoder. The constructor fixes the front end's settings and derives totalFrames from
 * the window length. features asks the front end for a frame-major matrix with exactly that many
 * frames, normalises each band over the valid frames only, then transposes the result into a [1,
 * nMels, totalFrames] array. normalizePerFeature is static and works on any frame-major matrix.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {

// totalFrames drops any partial hop and adds one frame: a 16000-sample window with hop 160 gives
// 16000 / 160 + 1 = 101 frames.
UnifiedMelExtractor::UnifiedMelExtractor(int64_t nMels, int64_t hopLength, int64_t windowSamples)
    : mel_(std::make_unique<AudioMelSpectrogram>(AudioMelSpectrogramConfig{
          .sampleRate = 16000,
          .nMels = static_cast<int>(nMels),
          .nFFT = 512,
          .hopLength = static_cast<int>(hopLength),
          .winLength = 400,
          .preemph = 0.97F,
          .padTo = 1,
          .logFloor = 5.9604645e-8F,
          .logFloorMode = AudioMelSpectrogramConfig::LogFloorMode::additive,
          .windowPeriodic = false})),
      nMels_(nMels),
      hopLength_(hopLength),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / hopLength + 1) {}

UnifiedMelExtractor::~UnifiedMelExtractor() = default;
UnifiedMelExtractor::UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept = default;
UnifiedMelExtractor& UnifiedMelExtractor::operator=(UnifiedMelExtractor&&) noexcept = default;

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int64_t validCount) {
    // The frame count is passed in, so the matrix always has totalFrames rows of nMels values
    // each.
    auto flat = mel_->computeFlatTransposed(window, 0.0F, AudioMelSpectrogram::PaddingMode::center, totalFrames_);
    // A partial hop does not count as a frame. For example, validCount 8000 with hop 160 gives 50.
    // A negative count clamps to 0, and a count past the window caps at totalFrames.
    const int64_t validFrames = std::clamp<int64_t>(validCount / hopLength_, 0, totalFrames_);
    // Padding frames never enter a band's mean or variance, and they come out as 0.
    normalizePerFeature(flat.mel, nMels_, totalFrames_, validFrames);

    Features result{ml::MultiArray({1, nMels_, totalFrames_}, ml::MultiArrayDataType::Float32),
                    ml::MultiArray({1}, ml::MultiArrayDataType::Int32)};
    float* out = result.mel.data<float>();
    // The transpose reads index frame × nMels + band and writes band × totalFrames + frame. With
    // 128 bands and 101 frames, frame 2 of band 5 moves from 261 to 507.
    for (int64_t frame = 0; frame < totalFrames_; ++frame) {
        const float* row = flat.mel.data() + frame * nMels_;
        for (int64_t band = 0; band < nMels_; ++band) out[band * totalFrames_ + frame] = row[band];
    }
    // The count is at most totalFrames, so it fits the Int32 the encoder takes.
    result.length.data<int32_t>()[0] = static_cast<int32_t>(validFrames);
    return result;
}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& matrix, int64_t bands, int64_t frames,
                                              int64_t validFrames) {
    // With no valid frame there is nothing to take a mean over, so the whole matrix becomes 0.
    if (validFrames < 1) {
        std::fill(matrix.begin(), matrix.end(), 0.0F);
        return;
    }
    // One frame has zero squared deviation, so divisor 1 gives a scale of exactly 0.00001 instead
    // of 0/0.
    const float divisor = validFrames > 1 ? static_cast<float>(validFrames - 1) : 1.0F;
    for (int64_t band = 0; band < bands; ++band) {
        float sum = 0.0F;
        for (int64_t t = 0; t < validFrames; ++t) sum += matrix[static_cast<size_t>(t * bands + band)];
        const float mean = sum / static_cast<float>(validFrames);
        float squares = 0.0F;
        for (int64_t t = 0; t < validFrames; ++t) {
            const float difference = matrix[static_cast<size_t>(t * bands + band)] - mean;
            squares += difference * difference;
        }
        // The epsilon is added to the standard deviation, so a constant band becomes 0 instead of
        // dividing by zero. Example: values 1, 2, 3 give mean 2, squares 2, divisor 2, scale
        // 1.00001, and outputs of about −1, 0, 1.
        const float scale = std::sqrt(squares / divisor) + 0.00001F;
        // This runs over every frame so that padding rows are overwritten with 0, even though the
        // statistics never read them.
        for (int64_t t = 0; t < frames; ++t) {
            float& value = matrix[static_cast<size_t>(t * bands + band)];
            value = t < validFrames ? (value - mean) / scale : 0.0F;
        }
    }
}

}  // namespace sonalith
