#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sonalith {

namespace dsp {
class Fft;
}

// The normalised log-mel spectrogram of a 24 kHz reference recording, as StyleTTS2's reference
// encoder reads it: reflect padding of nFFT / 2 on each side, a periodic Hann window of
// `winLength` centred in an `nFFT`-point DFT (KissFFT), the power spectrum, an HTK-scale
// triangular filterbank built for `filterSampleRate` (not the audio's rate) without area
// normalisation, then (ln(e + logEpsilon) − mean) / std. Frames come back mel-major.
//
// Immutable after construction; `compute` may run on several threads at once.
class StyleTTS2MelExtractor {
public:
    struct Mel {
        std::vector<float> mel;  // nMels × frames, band k's frames contiguous
        int64_t frames = 0;
    };

    // Throws std::invalid_argument for sizes below 1 or a window longer than the DFT.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    ~StyleTTS2MelExtractor();

    // audio.size() / hopLength + 1 frames (empty audio: one frame of padding zeros).
    Mel compute(const std::vector<float>& audio) const;

    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    static std::vector<float> reflectPad(const std::vector<float>& x, int pad);

    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbankFlat() const { return filterbank_; }
    int nFreqBins() const { return nFreqBins_; }

private:
    int nFFT_, winLength_, hopLength_, nMels_;
    float mean_, std_, logEps_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
};

}  // namespace sonalith
