#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonalith {

// How a segment's activity is measured from the frame probabilities of its runs.
enum class DiarizerActivityType { sigmoids, logits };

// Maps one frame probability to the activity value summed for a segment: `sigmoids` keeps the
// probability, `logits` clamps it to [1e-6, 0.999999] and takes ln(p / (1 - p)); NaN stays NaN.
using DiarizerActivityFunction = float (*)(float);
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

// Settings of a diarizer timeline. Positions are model output frames counted from 0 at the start
// of a session; a time in seconds is the frame index times `frameDurationSeconds`.
//
// Designated initialisers give the frame-based form (an unnamed slot count is 1, an unnamed frame
// duration 0.08 s); `fromSeconds` gives the form that states pads and minimum lengths in seconds.
// Conversions from seconds round half away from zero and throw `DiarizerTimelineError`
// (`invalidConfiguration`) when the frame duration turns them into no finite frame count.
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;             // speaker slots; the width of every probability frame
    float frameDurationSeconds = 0.08f;       // seconds per model output frame
    float onsetThreshold = 0.5f;              // a silent slot starts a run above this (strictly)
    float offsetThreshold = 0.5f;             // a run goes on while the probability is at least this
    std::int64_t onsetPadFrames = 0;          // frames a run's start moves earlier
    std::int64_t offsetPadFrames = 0;         // frames a run's end moves later
    std::int64_t minFramesOn = 0;             // shortest run that counts
    std::int64_t minFramesOff = 0;            // gaps up to this many frames are bridged
    std::optional<std::int64_t> maxStoredFrames;  // finalized frames kept; none keeps all, 0 none
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;                // whether detected segments are stored on speakers

    // The seconds-based settings; absent values resolve as in the frame-based form.
    struct Seconds {
        std::optional<std::int64_t> numSpeakers;
        std::optional<float> frameDurationSeconds;
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames;
        bool storeSegments = true;
    };
    static DiarizerTimelineConfig fromSeconds(const Seconds& seconds);

    // The given slot count and frame duration with thresholds 0.5, no pads or minimum lengths,
    // every frame kept, `sigmoids`, segments stored.
    static DiarizerTimelineConfig defaultFor(std::int64_t numSpeakers, float frameDurationSeconds);
    // The same with 4 slots of 0.08 s, the shape of the Sortformer models' output.
    static const DiarizerTimelineConfig& sortformerDefault();

    float onsetPadSeconds() const;
    float offsetPadSeconds() const;
    float minDurationOn() const;
    float minDurationOff() const;
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    // round(seconds / frameDurationSeconds), half away from zero; throws when not finite or too large.
    static std::int64_t framesForSeconds(float seconds, float frameDurationSeconds);

    // What a timeline needs: at least one slot, a finite positive frame duration, no negative limit.
    void validate() const;
    std::string toString() const;
};

}  // namespace sonalith
