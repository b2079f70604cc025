#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonalith {

class AudioMelSpectrogram;

// Log-mel features of one unified-encoder window (16 kHz, 128 bands by default, 10 ms hop,
// 400-sample symmetric Hann window in a 512-point transform, pre-emphasis 0.97, ln(x + 2^−24)),
// normalised per band over the window's valid frames and laid out band-major for the encoder.
//
// Not thread-safe: the front end reuses its scratch buffers, so one extractor serves one call at
// a time (each recogniser owns its own).
class UnifiedMelExtractor {
public:
    struct Features {
        ml::MultiArray mel;     // [1, nMels, totalFrames] Float32
        ml::MultiArray length;  // [1] Int32: the valid frames
    };

    // `windowSamples` is the length of the windows it will be given; totalFrames is
    // windowSamples / hopLength + 1.
    UnifiedMelExtractor(int64_t nMels, int64_t hopLength, int64_t windowSamples);
    ~UnifiedMelExtractor();
    UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept;
    UnifiedMelExtractor& operator=(UnifiedMelExtractor&&) noexcept;

    int64_t nMels() const { return nMels_; }
    int64_t hopLength() const { return hopLength_; }
    int64_t windowSamples() const { return windowSamples_; }
    int64_t totalFrames() const { return totalFrames_; }

    // Features of a window whose first `validCount` samples are audio (the rest padding). The
    // valid frames are validCount / hopLength, at most totalFrames; frames past them are 0.
    Features features(std::span<const float> window, int64_t validCount);

    // In place over a frame-major matrix (frame t, band m at t × bands + m): each band's first
    // `validFrames` values become (value − mean) / (standard deviation + 0.00001) with the
    // sample variance (divisor validFrames − 1, or 1 for one frame); later frames become 0, and
    // everything is 0 when no frame is valid. Single precision, summed in frame order.
    static void normalizePerFeature(std::vector<float>& matrix, int64_t bands, int64_t frames, int64_t validFrames);

private:
    std::unique_ptr<AudioMelSpectrogram> mel_;
    int64_t nMels_;
    int64_t hopLength_;
    int64_t windowSamples_;
    int64_t totalFrames_;
};

}  // namespace sonalith
