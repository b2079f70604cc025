#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace sonalith {

class AudioMelSpectrogram;

// The log-mel front end of one cache-aware streaming chunk: 16 kHz audio in, the encoder's
// [1, bands, T] Float32 mel input out, with the Nemotron settings (512-point FFT, 400-sample
// symmetric Hann window every 160 samples, pre-emphasis 0.97 restarting at every chunk,
// ln(x + 2^-24), centre padding), so N ≥ 1 samples give T = (N + 112) / 160 + 1 frames.
//
// Copies share one front end, whose scratch buffers every call rewrites: an extractor and its
// copies serve one call at a time.
class NemotronMelExtractor {
public:
    explicit NemotronMelExtractor(int64_t nMels = 128, int64_t hopLength = 160);

    int64_t nMels() const { return nMels_; }
    int64_t hopLength() const { return hopLength_; }

    // [1, nMels, T]: element (0, m, t) is band m of frame t. No samples give [1, nMels, 1] of zeros.
    ml::MultiArray melSpectrogram(std::span<const float> samples) const;

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    int64_t nMels_;
    int64_t hopLength_;
};

}  // namespace sonalith
