#pragma once

#include "Sonalith/ASR/Parakeet/ASRConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonalith {

// Window geometry and confirmation rule of the sliding-window recogniser, in seconds at 16 kHz.
// A window repeats `leftContextSeconds` of the previous one, adds `chunkSeconds` of new audio
// (its centre, also the step between windows) and looks `rightContextSeconds` ahead; the whole
// window must fit the model's 15 s input. A plain value; a default-constructed value is the
// `defaultConfig()` preset.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;
    // Carried for callers; the window schedule does not read it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    // Least audio received (seconds) before a window's text can be confirmed.
    double minContextForConfirmation = 10.0;
    // Least window confidence (0 to 1) for its text to be confirmed.
    double confirmationThreshold = 0.85;
    // Decoding settings of the transducer recogniser; none means `TdtConfig::defaultConfig()`.
    std::optional<TdtConfig> tdtConfig;

    static const SlidingWindowAsrConfig& defaultConfig();
    static const SlidingWindowAsrConfig& streaming();
    // Chunk `chunkDuration`, hypothesis chunk min(chunkDuration × 0.5, 1.0) (1.0 for NaN),
    // 2 s contexts, 10 s minimum context, no decoding override.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);
    // The same value as `custom`, arguments in the other order.
    static SlidingWindowAsrConfig withThreshold(double confirmationThreshold, double chunkDuration);

    // The largest window in samples: the three durations × 16000, each truncated toward zero,
    // added. Durations beyond any 64-bit sample count saturate, so the sum never overflows.
    int64_t windowSamples() const;
    // `ASRConfig::defaultConfig()` with this value's decoding settings.
    ASRConfig asrConfig() const;
    SlidingWindowAsrConfig applying(const TdtConfig& tdtConfig) const;

    // Throws SlidingWindowAsrError::invalidConfiguration for a window above 240000 samples,
    // a duration that is not finite, a negative context, or a centre of less than one sample
    // (the schedule would never advance).
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace sonalith
