#pragma once

#include <array>
#include <cstdint>

// The fixed numbers of the StyleTTS2 synthesiser: rates, token buckets, the reference mel, the
// diffusion schedule and the style split.
namespace sonalith::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;          // synthesised and reference audio, Hz
inline constexpr int hopSamples = 300;            // samples per reference mel frame
inline constexpr int tailTrimSamples = 50;        // dropped from the end of every synthesis
inline constexpr int defaultBertTokens = 57;      // token axis of the default bert and sampler models
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};  // ascending
// Phoneme characters per chunk: the largest bucket less one.
inline constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;
inline constexpr int melFilterSampleRate = 16000; // rate the mel filterbank is built for
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr int diffusionSteps = 5;          // the sampler takes diffusionSteps - 1 noise blocks
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;
inline constexpr float defaultAlpha = 0.3f;       // predicted style's weight, acoustic half
inline constexpr float defaultBeta = 0.7f;        // predicted style's weight, prosodic half
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;              // 0-127 acoustic, 128-255 prosodic
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace sonalith::StyleTTS2Constants
