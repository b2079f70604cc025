/*
 * Checks and derives the sliding-window geometry. Every duration becomes a sample count through
 * `truncatedSamples`, which truncates toward zero and saturates at ±2^61, so `windowSamples` can
 * add three of them in int64 without overflow. `validate` runs its checks in a fixed order:
 * finiteness, then the 240000-sample total, then negative contexts, then the centre. The presets
 * are function-local statics built once, and `custom` derives the hypothesis chunk from the chunk
 * duration.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <cmath>
#include <string>

namespace sonalith {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr int64_t kModelInputSamples = 240000;
// Each duration's samples are held below 2^61, so three of them add without overflow.
constexpr double kSampleLimit = 2305843009213693952.0;

// Examples: 2.5 s gives 40000 samples; 0.00003 s gives 0.48, which truncates to 0; infinity gives
// 2^61.
int64_t truncatedSamples(double seconds) {
    const double samples = seconds * kSampleRate;
    // NaN fails every comparison below, so it needs its own branch; casting NaN to an integer
    // would be undefined.
    if (std::isnan(samples)) return 0;
    // Casting a double at or above 2^63 would be undefined. Capping at 2^61 keeps the sum of three
    // capped values, 3 × 2^61, below 2^63.
    if (samples >= kSampleLimit) return static_cast<int64_t>(kSampleLimit);
    if (samples <= -kSampleLimit) return -static_cast<int64_t>(kSampleLimit);
    return static_cast<int64_t>(samples);
}

void requireFinite(const char* name, double seconds) {
    if (!std::isfinite(seconds)) {
        throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must be a finite number of seconds (got " +
                                                          decimalText(seconds) + ")");
    }
}

void requireNotNegative(const char* name, double seconds) {
    // Because of truncation toward zero, a context of −0.00005 s (−0.8 samples) becomes 0 and is
    // accepted.
    if (truncatedSamples(seconds) < 0) {
        throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must not be negative (got " +
                                                          decimalText(seconds) + "s)");
    }
}

}  // namespace

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
    // A function-local static, initialised once even when several threads call this at the same
    // time.
    static const SlidingWindowAsrConfig preset{};
    return preset;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    // Fields not named keep their defaults: an 11 s chunk, 2 s contexts and 10 s minimum context.
    static const SlidingWindowAsrConfig preset{.hypothesisChunkSeconds = 1.0, .confirmationThreshold = 0.8};
    return preset;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // Examples: a chunk of 4 s gives a hypothesis chunk of 1.0; 1.5 s gives 0.75; NaN gives 1.0.
    const double half = chunkDuration * 0.5;
    return {.chunkSeconds = chunkDuration,
            .hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::fmin(half, 1.0),
            .confirmationThreshold = confirmationThreshold};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::withThreshold(double confirmationThreshold, double chunkDuration) {
    return custom(chunkDuration, confirmationThreshold);
}

int64_t SlidingWindowAsrConfig::windowSamples() const {
    // Defaults: 32000 + 176000 + 32000 = 240000, exactly the model's maximum, so the default
    // preset passes with no headroom.
    return truncatedSamples(leftContextSeconds) + truncatedSamples(chunkSeconds) + truncatedSamples(rightContextSeconds);
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaultConfig();
    // Every other field keeps `ASRConfig::defaultConfig()`'s value.
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& newTdtConfig) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = newTdtConfig;
    return copy;
}

void SlidingWindowAsrConfig::validate() const {
    // Finiteness is checked first, so an infinite duration is reported as such rather than as a
    // saturated sum that exceeds the limit.
    requireFinite("chunkSeconds", chunkSeconds);
    requireFinite("leftContextSeconds", leftContextSeconds);
    requireFinite("rightContextSeconds", rightContextSeconds);
    const int64_t samples = windowSamples();
    if (samples > kModelInputSamples) {
        // The message adds the seconds directly, while the sample figure is the sum of the
        // truncated counts.
        const double seconds = leftContextSeconds + chunkSeconds + rightContextSeconds;
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + decimalText(seconds) + "s (" +
            std::to_string(samples) + " samples) exceeds the model's maximum input of " + decimalText(15.0) + "s (" +
            std::to_string(kModelInputSamples) + " samples at 16 kHz)");
    }
    // Checked after the total, so a negative context that shrinks the sum (left −1, chunk 14,
    // right 2 = 240000 samples) passes the size check and is rejected here.
    requireNotNegative("leftContextSeconds", leftContextSeconds);
    requireNotNegative("rightContextSeconds", rightContextSeconds);
    // A chunk of 0.00006 s is 0.96 samples, which truncates to 0 and is refused.
    if (truncatedSamples(chunkSeconds) < 1) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "chunkSeconds must give a centre of at least one sample at 16 kHz (got " + decimalText(chunkSeconds) + "s)");
    }
}

}  // namespace sonalith
