#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The values the voice activity detector passes around: its settings, the model's recurrent
// state, per-chunk results, speech segments and the state and events of a live stream. All are
// plain values copied whole; none owns a resource or needs a lock.
//
// Units: audio is 16,000 samples per second; one model chunk is 4,096 samples (256 ms); sample
// positions and counts are 64-bit integers; durations are seconds; probabilities and thresholds
// lie in 0 to 1.
namespace sonalith {

// The settings of one detector, fixed when it is made.
struct VadConfig {
    // A chunk at or above this probability counts as voice; also the positive threshold of
    // segmentation and streaming when no negative threshold is set.
    float defaultThreshold = 0.85f;
    bool debugMode = false;  // carried along; nothing reads it
    ml::ComputeUnits computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;

    static const VadConfig& defaultConfig();
    std::string toString() const;
};

// The fields of a VadSegmentationConfig with their defaults, as an aggregate for designated
// initialisers: `VadSegmentationConfig({.speechPadding = 0.3})` builds and checks a config.
struct VadSegmentationSettings {
    double minSpeechDuration = 0.15;        // s, shortest speech region kept
    double minSilenceDuration = 0.75;       // s, silence that ends a region
    double maxSpeechDuration = 14.0;        // s, longest region before a split; +infinity: no limit
    double speechPadding = 0.1;             // s, added around each region
    float silenceThresholdForSplit = 0.3f;  // a silence this quiet inside a long region is a preferred split
    std::optional<float> negativeThreshold; // below it a chunk is silence; absent: derived from the offset
    float negativeThresholdOffset = 0.15f;  // distance between positive and negative threshold
    double minSilenceAtMaxSpeech = 0.098;   // s, a silence longer than this is a split candidate
    // With no candidate quiet enough: split at the longest candidate (true) or the latest (false).
    bool useMaxPossibleSilenceAtMaxSpeech = true;
};

// The two thresholds of segmentation and streaming: a region opens at `positive` or above and a
// silence is counted below `negative`.
struct VadThresholdPair {
    float positive = 0.0f;
    float negative = 0.0f;
};

// The rules of batch segmentation and of streaming speech events.
//
// Ranges: the durations are finite and from 0 to `maxDurationSeconds` seconds, except
// `maxSpeechDuration`, which is above 0 and may be +infinity; the thresholds lie in 0 to 1;
// the offset is at least 0; NaN is never in range. Building a config from settings checks them,
// and every operation that takes a config checks it again, since the fields stay mutable; a
// value out of range is VadError::invalidSetting naming the field and the value.
struct VadSegmentationConfig : VadSegmentationSettings {
    static constexpr double maxDurationSeconds = 1.0e9;

    VadSegmentationConfig() = default;
    explicit VadSegmentationConfig(const VadSegmentationSettings& settings);

    static const VadSegmentationConfig& defaultConfig();

    void validate() const;
    std::string toString() const;

    // `negativeThreshold` when set; else base - offset, but 0.01 when that is 0.01 or less.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // With `negativeThreshold` n: positive = min(n + offset, 1), negative = n. Without it:
    // positive = the detector's default threshold, negative = the effective negative threshold.
    VadThresholdPair thresholds(float defaultThreshold) const;

    // Durations as sample counts at 16 kHz, truncated toward zero. Call on a validated config.
    int64_t minSpeechSamples() const;
    int64_t minSilenceSamples() const;
    int64_t paddingSamples() const;
    int64_t minSilenceAtMaxSpeechSamples() const;
    // None without a limit; else max(0, maxSpeechDuration in samples - 4,096 - 2 x padding).
    std::optional<int64_t> maxSpeechSamples() const;
};

// The model's recurrent state and the audio context of the next chunk.
struct VadState {
    static constexpr int contextLength = 64;
    static constexpr int stateLength = 128;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    // Zeros at full length.
    static VadState initial();

    friend bool operator==(const VadState&, const VadState&) = default;
};

// The outcome of one chunk.
struct VadResult {
    float probability = 0.0f;
    bool isVoiceActive = false;   // probability >= the detector's default threshold
    double processingTime = 0.0;  // wall seconds spent on the chunk
    VadState outputState;         // pass with the next chunk
};

// One speech region in seconds from the start of the audio.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    double duration() const { return endTime - startTime; }
    // Time x sample rate, truncated toward zero. VadError::invalidSetting when a time is not
    // finite or its sample position does not fit a 64-bit integer.
    int64_t startSample(int64_t sampleRate) const;
    int64_t endSample(int64_t sampleRate) const;
    int64_t sampleCount(int64_t sampleRate) const;

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

// What a live stream carries from chunk to chunk.
struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;                  // inside speech
    std::optional<int64_t> tempEndSample;    // where a pending silence is counted from
    int64_t processedSamples = 0;            // samples consumed so far

    static VadStreamState initial();

    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

// One speech boundary of a live stream.
struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    int64_t sampleIndex = 0;       // from the start of the stream
    std::optional<double> time;    // seconds, only when the caller asked for them

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

// The outcome of one streaming chunk: at most one event.
struct VadStreamResult {
    VadStreamState state;  // pass with the next chunk
    std::optional<VadStreamEvent> event;
    float probability = 0.0f;
};

}  // namespace sonalith
