/*
 * Checks a 16 kHz clip and an embedding. validateAudio runs every check and collects each failure,
 * while validateEmbedding returns false at the first failing value.
 */
#include "Sonalith/Shared/AudioValidation.hpp"

#include <cmath>
#include <optional>

#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // The rate is fixed at 16,000, so 8,000 samples give 0.5 s and fail the length check.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0F;
    if (result.durationSeconds < 1.0F) {
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    }
    // An empty clip gets both the length issue and this one, and its RMS is then taken as 0, so it
    // is also reported as quiet.
    if (samples.empty()) {
        result.issues.emplace_back("No audio data");
    }
    // A NaN would make the level below NaN, which no threshold refuses.
    if (const std::optional<size_t> bad = firstNonFiniteSample(samples)) {
        result.issues.push_back("Audio not finite (" + nonFiniteSampleSentence(*bad) + ")");
    }
    // Summed in sample order in single precision, so the threshold falls where it always has.
    float sumOfSquares = 0.0F;
    for (const float sample : samples) {
        sumOfSquares += sample * sample;
    }
    const float rms = samples.empty() ? 0.0F : std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    // Example: 16,000 samples of 0.005 give an RMS of 0.005, under 0.01. A NaN makes rms NaN,
    // which compares false, so that clip is flagged only as not finite.
    const bool isQuiet = rms < 0.01F;
    if (isQuiet) {
        result.issues.emplace_back("Audio too quiet or silent");
    }
    result.isValid = !isQuiet && result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) {
        return false;
    }
    float sumOfSquares = 0.0F;
    for (const float value : embedding) {
        if (!std::isfinite(value)) {
            return false;
        }
        sumOfSquares += value * value;
    }
    // The norm must exceed 0.1: [0.3, 0.4] has norm 0.5 and passes, while [0.03, 0.04] has norm
    // 0.05 and fails.
    return std::sqrt(sumOfSquares) > 0.1F;
}

}  // namespace sonalith
