/*
 * Builds the inputs of one Pocket TTS generation step from plain values. It draws Gaussian noise
 * from the shared SeededRNG and runs the fused flow decoder, which turns a transformer output plus
 * that noise into a 32-value latent. It also makes the fixed-shape Float32 arrays the flow step
 * takes, looks up text embedding rows in the constants bundle, and gives a word-based frame
 * budget. Only the generator passed in by reference carries state from call to call, and each
 * flowNoise call advances it.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace sonalith::PocketTtsSynthesizer {

using ml::MultiArray;

std::array<float, 32> flowNoise(SeededRNG& rng, float temperature) {
    // Draws lie in [0, 2^24], so after the 2^-24 scaling both uniforms span [0, 1] inclusive; the
    // top draw gives exactly 1.
    constexpr uint32_t range = (1u << 24) + 1;
    const float scale = std::sqrt(temperature);
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    const float smallest = std::numeric_limits<float>::denorm_min();
    std::array<float, 32> noise{};
    for (float& value : noise) {
        const auto r1 = static_cast<float>(rng.next(range));
        const auto r2 = static_cast<float>(rng.next(range));
        // Adding the smallest denormal keeps u1 above zero, so log(u1) stays finite even for a
        // draw of 0; u2 needs no such guard because cos is defined everywhere.
        const float u1 = r1 * 0x1p-24f + smallest;
        const float u2 = r2 * 0x1p-24f;
        // Temperature 0 gives scale 0 and so 32 zeros, yet both draws per value are still taken,
        // so the generator's position does not depend on temperature.
        value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(twoPi * u2));
    }
    return noise;
}

std::vector<float> flowDecode(const MultiArray& transformerOut, float temperature, const ml::Model& model,
                              SeededRNG& rng) {
    const std::array<float, 32> noise = flowNoise(rng, temperature);
    const ml::DictionaryFeatureProvider inputs({{"transformer_out", reshapeToFlat(transformerOut, 1024)},
                                                {"latent_init", PocketTtsArrays::float32Array({1, 32}, noise)}});
    const ml::DictionaryFeatureProvider outputs = model.prediction(inputs);
    const auto names = outputs.featureNames();
    // Takes latent_final when it is present, and also when the output list is empty, so the check
    // below reports the missing output by that name; otherwise it falls back to the first listed
    // name.
    const std::string name = names.contains("latent_final") || names.empty() ? "latent_final" : *names.begin();
    const MultiArray& latent =
        checkedOutput(outputs, name, outputTypes::floats, 32, "Missing fused flow decoder latent_final output",
                      PocketTTSError::processingFailed);
    return PocketTtsArrays::readFloats(latent, 32);
}

MultiArray reshapeToFlat(const MultiArray& array, int64_t dim) {
    const std::vector<float> values = PocketTtsArrays::readFloats(array, static_cast<size_t>(dim));
    return PocketTtsArrays::float32Array({1, dim}, values);
}

MultiArray createSequenceFromLatent(std::span<const float> latent) {
    return PocketTtsArrays::float32Array({1, 1, 32}, latent.first(std::min<size_t>(latent.size(), 32)));
}

MultiArray createNaNSequence() {
    const std::vector<float> nan(32, std::bit_cast<float>(0x7FC00000u));
    return PocketTtsArrays::float32Array({1, 1, 32}, nan);
}

MultiArray createBosEmbedding(std::span<const float> bosEmbedding) {
    return PocketTtsArrays::float32Array({32}, bosEmbedding.first(std::min<size_t>(bosEmbedding.size(), 32)));
}

std::vector<std::vector<float>> embedTokens(std::span<const int64_t> ids, const PocketTtsConstantsBundle& constants) {
    // The table is flat with 1024 floats per row, so a 10240-value table has 10 rows (ids 0 to 9).
    const auto rows = static_cast<int64_t>(constants.textEmbedTable.size() / 1024);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const int64_t id : ids) {
        if (id < 0 || id >= rows) {
            synthesizerLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                                        "), clamping");
        }
        // After the warning above, an id of -3 reads row 0 and an id of 12 in a 10-row table reads
        // row 9.
        const auto row = static_cast<size_t>(std::clamp<int64_t>(id, 0, rows - 1));
        const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * 1024);
        embeddings.emplace_back(begin, begin + 1024);
    }
    return embeddings;
}

int64_t estimateMaxFrames(std::string_view text) {
    int64_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    // Two extra words of headroom at 12.5 frames each: "Hello world" counts 2 words and gives (2 +
    // 2) × 12.5 = 50 frames; an empty or all-space text still gives 25.
    return static_cast<int64_t>(static_cast<double>(words + 2) * 12.5);
}

}  // namespace sonalith::PocketTtsSynthesizer
