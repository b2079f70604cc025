/*
 * Converts a timeline configuration between seconds and frames, checks it, and picks the per-frame
 * activity function. Seconds-based values go through `framesForSeconds`, which rounds and throws
 * on counts an int64 cannot hold. The seconds getters multiply back, so a round trip returns the
 * nearest frame multiple. Nothing here calls `validate`; the timeline constructor does.
 */
#include "Sonalith/Diarizer/DiarizerTimelineConfig.hpp"

#include "Sonalith/Diarizer/DiarizerTimelineError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <cmath>

namespace sonalith {

namespace {

float probabilityActivity(float p) { return p; }

// Comparisons with NaN are false, so NaN skips both clamps and the log keeps it NaN. The clamp
// keeps the log finite: p = 0 becomes 1e-6 and gives about -13.8, and p = 1 gives about +13.8.
float logitActivity(float p) {
    constexpr float lowest = 1e-6f;
    constexpr float highest = 0.999999f;
    if (p <= lowest) {
        p = lowest;
    } else if (p > highest) {
        p = highest;
    }
    return std::log(p / (1.0f - p));
}

}  // namespace

// Any type other than `logits` gets the identity.
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? &logitActivity : &probabilityActivity;
}

std::int64_t DiarizerTimelineConfig::framesForSeconds(float seconds, float frameDurationSeconds) {
    // std::round rounds half away from zero. Example: 0.5 s at 0.08 s per frame is 6.25, giving 6,
    // and -0.5 s gives -6. A zero frame duration yields infinity or NaN, which throws below.
    const float frames = std::round(seconds / frameDurationSeconds);
    // 2^63 is the first float past the range; anything at or beyond it has no frame count.
    constexpr float limit = 9.2233720368547758e18f;
    // -2^63 itself is exactly int64's minimum, so only values below it are rejected.
    if (!std::isfinite(frames) || frames >= limit || frames < -limit) {
        throw DiarizerTimelineError::invalidConfiguration("cannot express " + decimalText(seconds) +
                                                          " seconds in frames of " +
                                                          decimalText(frameDurationSeconds) + " seconds");
    }
    return static_cast<std::int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const Seconds& seconds) {
    // The frame duration is resolved in the initialiser first, because each setter below divides
    // by it. A zero duration therefore throws here even when every pad is zero, since 0/0 is NaN.
    DiarizerTimelineConfig config{
        .numSpeakers = seconds.numSpeakers.value_or(1),
        .frameDurationSeconds = seconds.frameDurationSeconds.value_or(0.08f),
        .onsetThreshold = seconds.onsetThreshold,
        .offsetThreshold = seconds.offsetThreshold,
        .maxStoredFrames = seconds.maxStoredFrames,
        .activityType = seconds.activityType,
        .storeSegments = seconds.storeSegments,
    };
    config.setOnsetPadSeconds(seconds.onsetPadSeconds);
    config.setOffsetPadSeconds(seconds.offsetPadSeconds);
    config.setMinDurationOn(seconds.minDurationOn);
    config.setMinDurationOff(seconds.minDurationOff);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultFor(std::int64_t numSpeakers, float frameDurationSeconds) {
    return DiarizerTimelineConfig{.numSpeakers = numSpeakers, .frameDurationSeconds = frameDurationSeconds};
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // A function-local static, built once on first use.
    static const DiarizerTimelineConfig value = defaultFor(4, 0.08f);
    return value;
}

// Seconds are derived, not stored. Example: 3 pad frames at 0.08 s read back as 0.24 s, and
// setting 0.1 s stores 1 frame, which reads back as 0.08 s.
float DiarizerTimelineConfig::onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
float DiarizerTimelineConfig::offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
float DiarizerTimelineConfig::minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }

void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) { onsetPadFrames = framesForSeconds(seconds, frameDurationSeconds); }
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) { offsetPadFrames = framesForSeconds(seconds, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinDurationOn(float seconds) { minFramesOn = framesForSeconds(seconds, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinDurationOff(float seconds) { minFramesOff = framesForSeconds(seconds, frameDurationSeconds); }

void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) {
        throw DiarizerTimelineError::invalidConfiguration("numSpeakers must be at least 1 (got " +
                                                          std::to_string(numSpeakers) + ")");
    }
    // std::isfinite rejects NaN and infinity, which the `<= 0` test alone would let through.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        throw DiarizerTimelineError::invalidConfiguration("frameDurationSeconds must be positive (got " +
                                                          decimalText(frameDurationSeconds) + ")");
    }
    // A limit of 0 passes and keeps no finalized values. Thresholds, pads and minimum lengths are
    // not checked here.
    if (maxStoredFrames && *maxStoredFrames < 0) {
        throw DiarizerTimelineError::invalidConfiguration("maxStoredFrames must not be negative (got " +
                                                          std::to_string(*maxStoredFrames) + ")");
    }
}

std::string DiarizerTimelineConfig::toString() const {
    // An empty `maxStoredFrames` prints as `all`, and any activity type other than `logits` prints
    // as `sigmoids`.
    return "DiarizerTimelineConfig(numSpeakers=" + std::to_string(numSpeakers) +
           ", frameDurationSeconds=" + decimalText(frameDurationSeconds) +
           ", onsetThreshold=" + decimalText(onsetThreshold) + ", offsetThreshold=" + decimalText(offsetThreshold) +
           ", onsetPadFrames=" + std::to_string(onsetPadFrames) + ", offsetPadFrames=" + std::to_string(offsetPadFrames) +
           ", minFramesOn=" + std::to_string(minFramesOn) + ", minFramesOff=" + std::to_string(minFramesOff) +
           ", maxStoredFrames=" + (maxStoredFrames ? std::to_string(*maxStoredFrames) : std::string("all")) +
           ", activityType=" + (activityType == DiarizerActivityType::logits ? "logits" : "sigmoids") +
           ", storeSegments=" + (storeSegments ? "true" : "false") + ")";
}

}  // namespace sonalith
