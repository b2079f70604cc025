#pragma once

#include <array>
#include <cstdint>

namespace sonalith {

// The Paraformer recogniser's fixed values.
namespace ParaformerConfig {

inline constexpr int featureDim = 560;          // values per feature frame
inline constexpr int encoderDim = 512;          // width of an encoder frame and an acoustic embedding
inline constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
inline constexpr int decoderEncFrames = 512;    // encoder frames the decoder takes; most frames used
inline constexpr int decoderMaxTokens = 128;    // acoustic embeddings the decoder takes
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
// A feature frame stacks seven 10 ms frames and advances by six: 60 ms of audio.
inline constexpr int samplesPerFeatureFrame = 960;
// The most audio one transcription hears (30.72 s); the rest of a longer clip is cut.
inline constexpr double maxAudioSeconds = double(decoderEncFrames) * samplesPerFeatureFrame / sampleRate;

// The smallest bucket of at least `frames` frames; 1800 when none is.
int pickEncoderBucket(int64_t frames);

}  // namespace ParaformerConfig

}  // namespace sonalith
