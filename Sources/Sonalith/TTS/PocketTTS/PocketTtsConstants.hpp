#pragma once

#include <cstdint>
#include <string_view>

// The numbers of the Pocket TTS model family. The synthesiser's generation loop decides how the
// frame counts, the end-of-speech threshold and the token limits combine.
namespace sonalith::PocketTtsConstants {

inline constexpr int64_t audioSampleRate = 24000;       // Hz, output and voice-cloning input
inline constexpr int64_t samplesPerFrame = 1920;        // 80 ms per generated frame
inline constexpr int64_t latentDim = 32;                // one latent frame of the flow decoder
inline constexpr int64_t transformerDim = 1024;         // the flow language model's output width
inline constexpr int64_t vocabSize = 4001;              // text tokens
inline constexpr int64_t embeddingDim = 1024;           // a text-embedding row, a voice frame
inline constexpr int64_t numLsdSteps = 8;               // for reference: the fused decoder takes no step count
inline constexpr int64_t condPrefillMaxTokens = 256;    // tokens per conditioning-prefill call
inline constexpr float temperature = 0.7f;              // when the caller has no preference
inline constexpr float eosThreshold = -4.0f;            // a logit above it ends the speech
inline constexpr int64_t shortTextWordThreshold = 5;    // fewer words count as short text
inline constexpr int64_t shortTextPadFrames = 3;        // frames after end of speech, short text
inline constexpr int64_t longTextExtraFrames = 1;       // frames after end of speech, other text
inline constexpr int64_t extraFramesAfterDetection = 2; // on top of either of the two above
inline constexpr int64_t maxTokensPerChunk = 50;        // when the caller has no preference
inline constexpr int64_t kvCacheMaxLen = 512;           // positions of the key-value caches
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int64_t voicePromptLength = 125;       // frames of a cloned voice prompt (10 s)
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace sonalith::PocketTtsConstants
