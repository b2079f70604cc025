#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonalith {

// Milliseconds spent in each stage's prediction; all 0 when made with `{}`.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    // The seven fields added in chain order.
    double totalMs() const;
    KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other);

    friend bool operator==(const KokoroAneStageTimings&, const KokoroAneStageTimings&) = default;
};

// The audio of one or more chain runs, mono.
struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int sampleRate = 24000;
    std::string phonemes;        // the phoneme string spoken (for text: the front end's output)
    int64_t encoderTokens = 0;   // token ids given to the chain, boundary ids included
    int64_t acousticFrames = 0;  // the frame count T_a (sum of the capped durations)
    KokoroAneStageTimings timings;

    double durationSeconds() const;
};

}  // namespace sonalith
