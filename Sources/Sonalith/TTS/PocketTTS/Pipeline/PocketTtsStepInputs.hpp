#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
struct PocketTtsConstantsBundle;

// The small stateless building blocks of one Pocket TTS generation step: the flow noise, the
// fused flow decoder call, the "sequence" and "bos_emb" inputs of the flow step, token
// embeddings and the frame budget of a chunk.
namespace PocketTtsSynthesizer {

// One generated frame: 1920 samples at 24 kHz, exactly as the Mimi decoder gave them.
struct AudioFrame {
    std::vector<float> samples;
    int64_t frameIndex = 0;     // the step within its chunk, from 0
    int64_t chunkIndex = 0;     // the chunk within its text, from 0
    int64_t chunkCount = 0;     // chunks of the text
    std::optional<int64_t> utteranceIndex;  // set by sessions only
};

// The 32 Gaussian values that start one flow decoding: per value two draws below 2^24 + 1,
// the cosine branch of Box-Muller, scaled by sqrt(temperature) (64 or more `next()` calls).
std::array<float, 32> flowNoise(SeededRNG& rng, float temperature);

// One call of the fused flow decoder: "transformer_out" [1, 1024] and the noise as
// "latent_init" [1, 32] in, the 32 values of "latent_final" (or of the model's only output)
// out. The generator advances by the noise draws whether or not the call succeeds.
std::vector<float> flowDecode(const ml::MultiArray& transformerOut, float temperature, const ml::Model& model,
                              SeededRNG& rng);

// A new [1, dim] Float32 array with the first `dim` values of `array` (any type and strides).
ml::MultiArray reshapeToFlat(const ml::MultiArray& array, int64_t dim);
// [1, 1, 32] with the first 32 latent values; [1, 1, 32] of quiet NaN; [32] of the BOS values.
ml::MultiArray createSequenceFromLatent(std::span<const float> latent);
ml::MultiArray createNaNSequence();
ml::MultiArray createBosEmbedding(std::span<const float> bosEmbedding);

// One 1024-value row of the text embedding table per id; out-of-range ids are clamped to the
// table with a warning.
std::vector<std::vector<float>> embedTokens(std::span<const int64_t> ids, const PocketTtsConstantsBundle& constants);

// (words + 2) × 12.5 truncated, words split at U+0020 only.
int64_t estimateMaxFrames(std::string_view text);

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
