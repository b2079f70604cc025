#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

namespace detail {
struct MelBandGroup;
}

// Settings of a log-mel front end. Defaults suit 16 kHz speech models: 128 Slaney mel bands
// over 0 … 8 kHz from a 512-point transform of 400-sample symmetric Hann windows every 160
// samples, pre-emphasis 0.97, ln(x + 2^−24).
struct AudioMelSpectrogramConfig {
    enum class LogFloorMode {
        additive,  // ln(x + logFloor)
        clamped,   // ln(max(x, logFloor))
    };

    int sampleRate = 16000;
    int nMels = 128;
    int nFFT = 512;
    int hopLength = 160;
    int winLength = 400;
    float preemph = 0.97F;
    int padTo = 1;                 // frame counts are rounded up to a multiple; below 1 means 1
    float logFloor = 5.9604645e-8F;  // 2^−24
    LogFloorMode logFloorMode = LogFloorMode::additive;
    bool windowPeriodic = false;

    // Throws `AudioMelSpectrogramError::invalidConfig` naming the field and value.
    void validate() const;
    std::string toString() const;
};

class AudioMelSpectrogramError : public SonalithError {
public:
    enum class Kind { invalidConfig };

    // "Invalid mel spectrogram settings: <detail>"
    static AudioMelSpectrogramError invalidConfig(const std::string& detail);

    Kind kind;
    std::string detail;

private:
    AudioMelSpectrogramError(Kind kind, std::string detail);
};

// Log-mel features of Float32 audio on the CPU.
//
// The spectrum of each windowed frame is the unscaled DFT (any `nFFT` from 1 up), power is its
// squared magnitude, the filterbank is Slaney's (mel scale and area normalisation), and values
// are natural logarithms with the configured floor.
//
// Window, filterbank, transform and scratch buffers are made once at construction. The flat
// forms reuse the scratch buffers, so an instance serves one call at a time: not thread-safe.
// `compute` uses its own buffers.
class AudioMelSpectrogram {
public:
    using LogFloorMode = AudioMelSpectrogramConfig::LogFloorMode;
    enum class PaddingMode {
        center,     // nFFT / 2 zeros on each side of the signal
        prePadded,  // the caller has padded; nothing is added
    };

    struct FlatResult {
        std::vector<float> mel;
        int64_t melLength = 0;  // frames computed
        int64_t numFrames = 0;  // melLength rounded up to a multiple of padTo
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][T]
        int64_t melLength = 0;
    };

    // Throws `AudioMelSpectrogramError` for invalid settings.
    explicit AudioMelSpectrogram(const AudioMelSpectrogramConfig& config = {});
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    const AudioMelSpectrogramConfig& config() const { return config_; }
    int nFFT() const { return config_.nFFT; }
    int nMels() const { return config_.nMels; }
    float fMin() const { return 0.0F; }
    float fMax() const { return static_cast<float>(config_.sampleRate) * 0.5F; }

    // nMels rows of nFFT / 2 + 1 weights.
    std::vector<std::vector<float>> getFilterbank() const;
    const std::vector<float>& getHannWindow() const { return hannWindow_; }
    // The nMels + 2 band edges in Hz: band m rises from edge m, peaks at m + 1, falls to m + 2.
    const std::vector<float>& melBandEdgesHz() const { return bandEdgesHz_; }

    // No padding, no pre-emphasis; the window sits at the start of each transform frame.
    // T = (N − winLength) / hopLength + 1 frames (none when that is not positive).
    NestedResult compute(std::span<const float> audio) const;

    // Centre padding and pre-emphasis continued from `lastAudioSample` (the sample before
    // audio[0], so chunked input gives the same values at the seams). Band-major: band m of
    // frame t is at m × numFrames + t.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);

    // As `computeFlat` but frame-major (frame t, band m at t × nMels + m). `prePadded` counts
    // max(0, (N − nFFT) / hopLength + 1) frames; `expectedFrameCount` replaces the count, frames
    // past the signal holding ln of the floor.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int64_t> expectedFrameCount = std::nullopt);

private:
    struct Workspace;
    enum class Layout { bandMajor, frameMajor };

    FlatResult computeFlatLayout(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                 std::optional<int64_t> expectedFrameCount, Layout layout);
    FlatResult emptyResult() const;

    AudioMelSpectrogramConfig config_;
    std::vector<float> hannWindow_;
    std::vector<float> bandEdgesHz_;
    std::vector<float> melFilterbankFlat_;  // nMels × (nFFT / 2 + 1), row by row
    std::vector<detail::MelBandGroup> bandGroups_;
    std::unique_ptr<Workspace> workspace_;
};

}  // namespace sonalith
