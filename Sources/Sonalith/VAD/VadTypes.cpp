/*
 * Checks segmentation settings, turns durations into sample counts and segment times into sample
 * positions, derives the positive and negative thresholds, formats configs as text, and builds
 * initial model and stream states. Every range check throws VadError::invalidSetting with a
 * message that names the field and quotes the bad value through numberText. Duration-to-sample
 * conversions use a fixed 16 kHz rate, while VadSegment conversions take the rate from the caller
 * and check for overflow. The default configs are function-local statics, so each call returns the
 * same object.
 */
#include "Sonalith/VAD/VadTypes.hpp"

#include "Sonalith/VAD/VadError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sonalith {
namespace {

// Fixed rate behind every config sample count; it is separate from the sampleRate argument of the
// VadSegment methods.
constexpr double kSampleRate = 16000.0;
constexpr int64_t kChunkSamples = 4096;

// %g keeps at most six significant digits and switches to exponent form for large values, so
// maxDurationSeconds prints as 1e+09; 48 bytes leaves room for any double.
std::string numberText(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Checking isfinite first rejects NaN and both infinities before the range comparisons; 0 itself
// is accepted.
void requireDuration(const char* field, double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > VadSegmentationConfig::maxDurationSeconds) {
        throw VadError::invalidSetting(std::string(field) + " must be a finite number of seconds from 0 to " +
                                       numberText(VadSegmentationConfig::maxDurationSeconds) + " (got " +
                                       numberText(seconds) + ")");
    }
}

// Only +infinity passes as unlimited; NaN fails every comparison and so falls into the throw, as
// do 0 and -infinity.
void requireMaxSpeech(double seconds) {
    const bool unlimited = std::isinf(seconds) && seconds > 0.0;
    if (!unlimited && !(seconds > 0.0 && seconds <= VadSegmentationConfig::maxDurationSeconds)) {
        throw VadError::invalidSetting("maxSpeechDuration must be above 0 and at most " +
                                       numberText(VadSegmentationConfig::maxDurationSeconds) +
                                       " seconds, or infinite (got " + numberText(seconds) + ")");
    }
}

// The negated in-range test makes NaN fail, since every comparison with NaN is false.
void requireProbability(const char* field, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) {
        throw VadError::invalidSetting(std::string(field) + " must be between 0 and 1 (got " + numberText(value) + ")");
    }
}

// Only reached on validated durations, which stay far inside the 64-bit range.
int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * kSampleRate); }

// Truncates toward zero, for example 1.5 s at 16000 Hz gives 24000. Negative times pass as long as
// the product is in range.
int64_t samplePosition(const char* field, double seconds, int64_t sampleRate) {
    const double product = seconds * static_cast<double>(sampleRate);
    // 2^63 itself does not fit; every double below it does.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(product) || product >= limit || product <= -limit) {
        throw VadError::invalidSetting(std::string("VadSegment ") + field + " at " + std::to_string(sampleRate) +
                                       " Hz must be a finite 64-bit sample position (got " + numberText(seconds) + ")");
    }
    return static_cast<int64_t>(product);
}

}  // namespace

// A function-local static is built once on first use, and its initialisation is thread-safe in
// C++11 and later.
const VadConfig& VadConfig::defaultConfig() {
    static const VadConfig config;
    return config;
}

std::string VadConfig::toString() const {
    return "defaultThreshold=" + numberText(defaultThreshold) + " debugMode=" + (debugMode ? "true" : "false") +
           " computeUnits=" + ml::toString(computeUnits);
}

// Validates at once, so a config built from settings is in range unless its fields are changed
// afterwards.
VadSegmentationConfig::VadSegmentationConfig(const VadSegmentationSettings& settings)
    : VadSegmentationSettings(settings) {
    validate();
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
    static const VadSegmentationConfig config;
    return config;
}

// Fields are checked in this order and the first failure throws, so the message names only the
// first bad field.
void VadSegmentationConfig::validate() const {
    requireDuration("minSpeechDuration", minSpeechDuration);
    requireDuration("minSilenceDuration", minSilenceDuration);
    requireMaxSpeech(maxSpeechDuration);
    requireDuration("speechPadding", speechPadding);
    requireProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) requireProbability("negativeThreshold", *negativeThreshold);
    // Only a lower bound applies to the offset, and the negated form makes NaN fail.
    if (!(negativeThresholdOffset >= 0.0f)) {
        throw VadError::invalidSetting("negativeThresholdOffset must be at least 0 (got " +
                                       numberText(negativeThresholdOffset) + ")");
    }
    requireDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

std::string VadSegmentationConfig::toString() const {
    return "minSpeechDuration=" + numberText(minSpeechDuration) + " minSilenceDuration=" +
           numberText(minSilenceDuration) + " maxSpeechDuration=" + numberText(maxSpeechDuration) +
           " speechPadding=" + numberText(speechPadding) + " silenceThresholdForSplit=" +
           numberText(silenceThresholdForSplit) + " negativeThreshold=" +
           (negativeThreshold ? numberText(*negativeThreshold) : std::string("none")) +
           " negativeThresholdOffset=" + numberText(negativeThresholdOffset) + " minSilenceAtMaxSpeech=" +
           numberText(minSilenceAtMaxSpeech) + " useMaxPossibleSilenceAtMaxSpeech=" +
           (useMaxPossibleSilenceAtMaxSpeech ? "true" : "false");
}

// Example: base 0.85 with offset 0.15 gives about 0.7. Base 0.1 gives -0.05, which is floored to
// 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float difference = baseThreshold - negativeThresholdOffset;
    return difference <= 0.01f ? 0.01f : difference;
}

// With negativeThreshold 0.9 and offset 0.15 the positive threshold is min(1.05, 1) = 1. Without
// it, the defaults give {0.85, about 0.7}.
VadThresholdPair VadSegmentationConfig::thresholds(float defaultThreshold) const {
    if (negativeThreshold) {
        return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
    }
    return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
}

// Truncated products, for example minSilenceDuration 0.75 s gives 12000 samples and speechPadding
// 0.1 s gives 1600.
int64_t VadSegmentationConfig::minSpeechSamples() const { return samplesOf(minSpeechDuration); }
int64_t VadSegmentationConfig::minSilenceSamples() const { return samplesOf(minSilenceDuration); }
int64_t VadSegmentationConfig::paddingSamples() const { return samplesOf(speechPadding); }
int64_t VadSegmentationConfig::minSilenceAtMaxSpeechSamples() const { return samplesOf(minSilenceAtMaxSpeech); }

// Default 14 s: 224000 - 4096 - 2 x 1600 = 216704. A limit shorter than one chunk plus both
// paddings clamps to 0.
std::optional<int64_t> VadSegmentationConfig::maxSpeechSamples() const {
    if (std::isinf(maxSpeechDuration)) return std::nullopt;
    return std::max<int64_t>(0, samplesOf(maxSpeechDuration) - kChunkSamples - 2 * paddingSamples());
}

// Hidden and cell state get 128 zeros each and the context gets 64 zeros.
VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

int64_t VadSegment::startSample(int64_t sampleRate) const { return samplePosition("startTime", startTime, sampleRate); }

int64_t VadSegment::endSample(int64_t sampleRate) const { return samplePosition("endTime", endTime, sampleRate); }

// Either position may throw before the subtraction. Example: 0.5 s to 1.25 s at 16000 Hz gives
// 20000 - 8000 = 12000.
int64_t VadSegment::sampleCount(int64_t sampleRate) const {
    int64_t count = 0;
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count)) {
        throw VadError::invalidSetting("VadSegment sample count from " + numberText(startTime) + " to " +
                                       numberText(endTime) + " s does not fit a 64-bit integer");
    }
    return count;
}

// Default members: zeroed model state, not triggered, no pending silence, zero samples processed.
VadStreamState VadStreamState::initial() { return {}; }

}  // namespace sonalith
