#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {

// The Cohere encoder's own log-mel front end: pre-emphasis, centred zero padding, a Hann
// window in an FFT of the next power of two, |X|^magPower, a Slaney mel filter bank with area
// normalisation, ln(guard + energy), and per-band mean and variance normalisation over the
// frames that hold audio.
//
// Immutable after construction: `compute` allocates its own working buffers, so any number of
// threads may call it at once. The defaults are the values that match the Cohere models.
class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate = 16000;         // used only for the filter-bank frequencies
        int winLength = 400;            // Hann window samples; 257 to 512 keep the FFT at 512
        int hopLength = 160;            // samples between frame starts
        int nMels = 128;                // bands (rows of the output)
        float fMin = 0.0f;              // Hz
        float fMax = 8000.0f;           // Hz
        float preemph = 0.97f;          // 0 switches pre-emphasis off
        float magPower = 2.0f;          // exponent on each FFT magnitude (2: power)
        float logZeroGuard = 5.9604645e-8f;  // 2^-24, added before the logarithm
        float cmvnEpsilon = 1e-5f;      // added to each band's standard deviation

        // Throws CohereAsrError(invalidInput) naming the field: a hop, window, band count or
        // sample rate that is not positive (a zero hop would divide by zero), or a window
        // longer than 65536 samples.
        void validate() const;
        std::string toString() const;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows (bands), one value per frame
        int validFrames = 0;                  // leading frames that hold audio
    };

    // Validates the configuration and builds the window, the filter bank and the FFT.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    // Features of 16 kHz mono samples: samples / hopLength + 1 frames, of which the first
    // samples / hopLength are valid; the others are 0 in every band.
    Output compute(std::span<const float> audio) const;

    // Samples (negatives as 0) divided by the hop: the valid frames `compute` reports.
    int validFrameCount(int64_t samples) const;

    // The matrix fitted to exactly `fixedFrames` columns (cut or zero-padded) and
    // min(fixedFrames, validFrames). An empty matrix comes back as it is with length 0.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int fixedFrames);

private:
    void spectrum(std::span<const float> padded, int frames, std::vector<float>& power) const;
    void normalise(std::vector<std::vector<float>>& mel, int validFrames) const;

    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<std::pair<int, int>> filterSpans_;  // first and one-past-last non-zero bin per band
};

}  // namespace sonalith
