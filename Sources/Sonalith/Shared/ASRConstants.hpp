#pragma once

#include "Sonalith/Shared/TextRules.hpp"

#include <array>
#include <string_view>

namespace sonalith::ASRConstants {

// The fixed numbers of the Parakeet transducer recognisers, kept in one place so that the recogniser,
// its chunk processor, its token processing and the decoders never restate them.

inline constexpr int sampleRate = 16000;                     // audio samples per second
inline constexpr double maxDurationSeconds = 15.0;           // one model window
inline constexpr int maxModelSamples = 240000;               // one model window, 15 s at 16 kHz
inline constexpr double minimumAudioDurationSeconds = 0.3;   // shortest audio accepted for recognition
inline constexpr int melHopSize = 160;                       // samples between mel frames (10 ms)
inline constexpr int encoderSubsampling = 8;                 // mel frames per encoder frame
inline constexpr int encoderHiddenSize = 1024;               // width of one encoder output frame
inline constexpr int decoderHiddenSize = 640;                // width of the prediction network's state
inline constexpr int samplesPerEncoderFrame = 1280;          // melHopSize * encoderSubsampling
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
inline constexpr std::string_view sentencePieceWordBoundary = TextRules::wordStartMark;
inline constexpr int standardOverlapFrames = 25;             // overlap of neighbouring chunks (2 s)
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::array<int, 3> punctuationTokens{7883, 7952, 7948};

static_assert(samplesPerEncoderFrame == melHopSize * encoderSubsampling);

// Encoder frames covering `sampleCount` samples, a partial frame counting as one: 1281 samples give 2.
int calculateEncoderFrames(int sampleCount);

// The fewest samples accepted at `sampleRateHz`: 0.3 s worth, truncated towards zero (4800 at 16 kHz).
int minimumRequiredSamples(int sampleRateHz);

}  // namespace sonalith::ASRConstants
