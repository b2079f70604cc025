/*
 * Writes the tiny Pocket TTS pack's bundles and constant files into a folder tree, and computes
 * the outputs a test should expect from them. writePocketTtsRepository builds on
 * writePocketTtsLanguagePack, which hands each bundle to a pockettiny writer and the constants to
 * writeConstants. The expectation helpers replay the values written here: pocketTtsAlbaAccumulator
 * adds token values to alba's layer-0 sum, and pocketTtsExpectedAudio repeats the flow-step and
 * mimi-decoder arithmetic frame by frame.
 */
#include "Support/PocketTtsModelSet.hpp"

#include "Support/PocketTtsFiles.hpp"
#include "Support/PocketTtsTinyModels.hpp"
#include "Support/TestFiles.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// The index is flat into a [2, 1, 2, 16, 64] cache. Index 0 is key position 0's element-0 sum
// (0.5, 1.0 … 3.0 by layer), 1 is its element-1 sum, and half = 2048 is the first value element.
// Every other slot holds small patterned filler.
float albaValue(int64_t layer, int64_t index) {
    constexpr int64_t half = kAlbaSeqLen * 1024;
    if (index == 0) return static_cast<float>(layer + 1) * kAlbaAccumulator;
    if (index == 1 || index == half) return 0.0f;  // the token count and the step count start at zero
    return index < half ? 0.001f * static_cast<float>(index % 7) : 0.002f * static_cast<float>(index % 5);
}

// A one-position voice whose only nonzero is layer + 1 at index 0, so its element-1 and step slots
// start at zero.
float marius(int64_t layer, int64_t index) { return index == 0 ? static_cast<float>(layer + 1) : 0.0f; }

// One 1024-wide row per tokenizer piece (77 rows). Element 0 is the token value, element 1 is 1 so
// that text rows add to the element-1 sum, and the rest is row / 1024.
std::vector<float> textEmbedTable() {
    const size_t rows = pocketTtsTinyPieces().size();
    std::vector<float> table(rows * 1024, 0.0f);
    for (size_t row = 0; row < rows; ++row) {
        table[row * 1024] = pocketTtsTokenValue(static_cast<int64_t>(row));
        table[row * 1024 + 1] = 1.0f;
        for (size_t k = 2; k < 1024; ++k) table[row * 1024 + k] = static_cast<float>(row) / 1024.0f;
    }
    return table;
}

void writeConstants(const fs::path& constants, const PocketTtsSetOptions& options) {
    writeFile(constants / "tokenizer.model", sentencePieceModelBytes(pocketTtsTinyPieces()));
    writeFile(constants / "bos_emb.bin", floatBytes(pocketTtsBosEmbedding()));
    writeFile(constants / "text_embed_table.bin", floatBytes(textEmbedTable()));
    if (options.withBosBeforeVoice) {
        std::vector<float> bos(1024, 0.0f);
        bos[0] = kBosBeforeVoiceValue;
        writeFile(constants / "bos_before_voice.bin", floatBytes(bos));
    }
    // pocketTtsExpectedAudio starts `previous` from these same 0.01 k values.
    std::vector<float> previous(32);
    for (size_t k = 0; k < previous.size(); ++k) previous[k] = 0.01f * static_cast<float>(k);
    writeFile(constants / "mimi_init_state" / "upsample_partial.bin", floatBytes(previous));
    writeFile(constants / "mimi_init_state" / "attn1_offset.bin", floatBytes({5.0f}));
    writeFile(constants / "mimi_init_state" / "res0_conv1_prev.bin", floatBytes(std::vector<float>(11, 9.0f)));
    writeFile(constants / "alba.safetensors", voiceSafetensorsBytes(kPocketTinyLayers, kAlbaSeqLen, kAlbaOffset, albaValue));
}

}  // namespace

const std::vector<std::pair<std::string, float>>& pocketTtsTinyPieces() {
    // Built once on first call. A piece's id is its index, so "<unk>" is 0 and the third piece is
    // 2.
    static const std::vector<std::pair<std::string, float>> pieces = [] {
        std::vector<std::pair<std::string, float>> list{{"<unk>", 0.0f},      {"\u2581", -3.0f},     {"\u2581Hello", -1.0f},
                                                        {"\u2581there", -1.0f}, {".", -1.0f},         {"\u2581hello", -1.0f},
                                                        {"\u2581the", -2.0f},   {"\u2581world", -1.0f}};
        for (const char* symbol : {",", "!", "?", "'", "\"", ";", ":"}) list.emplace_back(symbol, -4.0f);
        for (char c = 'a'; c <= 'z'; ++c) list.emplace_back(std::string(1, c), -4.0f);
        for (char c = 'A'; c <= 'Z'; ++c) list.emplace_back(std::string(1, c), -4.0f);
        for (char c = '0'; c <= '9'; ++c) list.emplace_back(std::string(1, c), -4.0f);
        return list;
    }();
    return pieces;
}

// Cycles through 0.125, 0.25, 0.375 and 0.5; id 2 gives 3/8.
float pocketTtsTokenValue(int64_t id) { return static_cast<float>(id % 4 + 1) / 8.0f; }

std::vector<float> pocketTtsBosEmbedding() {
    std::vector<float> bos(32);
    // Alternates ±0.25 with a 0 at index 5, so frame 0's latent gets sign 0 there.
    for (size_t k = 0; k < bos.size(); ++k) bos[k] = k == 5 ? 0.0f : (k % 2 == 0 ? 0.25f : -0.25f);
    return bos;
}

void writePocketTtsLanguagePack(const fs::path& languageRoot, const PocketTtsSetOptions& options) {
    fs::create_directories(languageRoot);
    pockettiny::writeCondPrefill(languageRoot / "cond_prefill.mlmodelc");
    pockettiny::writeCondPrefillAne(languageRoot / "cond_prefill_ane.mlmodelc");
    pockettiny::writeFlowStep(languageRoot / "flowlm_step.mlmodelc", false);
    pockettiny::writeFlowStep(languageRoot / "flowlm_stepv2.mlmodelc", true);
    pockettiny::writeFlowStepAne(languageRoot / "flowlm_step_ane.mlmodelc");
    pockettiny::writeFlowDecoder(languageRoot / "flow_decoder_fused.mlmodelc");
    pockettiny::writeMimiDecoder(languageRoot / "mimi_decoder.mlmodelc");
    if (options.withStateModel) pockettiny::writeStateModel(languageRoot / "pocket_state.mlmodelc");
    writeConstants(languageRoot / "constants_bin", options);
}

void writePocketTtsMimiEncoder(const fs::path& bundle) { pockettiny::writeMimiEncoder(bundle); }

void writePocketTtsRepository(const fs::path& root, const PocketTtsSetOptions& options) {
    const fs::path pack = root / "v2.1" / "english";
    writePocketTtsLanguagePack(pack, options);
    writeFile(pack / "constants_bin" / "marius.safetensors", voiceSafetensorsBytes(kPocketTinyLayers, 1, 1, marius));
    writeFile(pack / "verify.wav", "RIFF");
    writeFile(pack / ".DS_Store", "x");
    writeFile(pack / "flowlm_step.mlpackage" / "Manifest.json", "{}");
    writeFile(pack / "constants" / "legacy.bin", "x");
    writePocketTtsMimiEncoder(root / "mimi_encoderv2.mlmodelc");
}

int64_t pocketTtsExpectedFrames(int64_t textTokens, int64_t framesAfterEos, int64_t maxFrames) {
    // Two frames past the text tokens and framesAfterEos, capped by maxFrames: 5 tokens, 3 after
    // EOS and a cap of 100 give 10.
    return std::min(textTokens + framesAfterEos + 2, maxFrames);
}

float pocketTtsAlbaAccumulator(const std::vector<int64_t>& ids) {
    // Starts from alba's layer-0 value: ids {2, 3} give 0.5 + 0.375 + 0.5 = 1.375.
    float sum = kAlbaAccumulator;
    for (const int64_t id : ids) sum += pocketTtsTokenValue(id);
    return sum;
}

std::vector<std::vector<float>> pocketTtsExpectedAudio(float accumulator, int64_t frames) {
    std::vector<float> sequence = pocketTtsBosEmbedding();
    std::vector<float> previous(32);
    for (size_t k = 0; k < previous.size(); ++k) previous[k] = 0.01f * static_cast<float>(k);
    std::vector<std::vector<float>> audio;
    for (int64_t s = 0; s < frames; ++s) {
        // The step count is s + 1 because the flow step adds to it before reporting it. With
        // accumulator 0.5, frame 0 has base 0.0625 + 0.015625 = 0.078125, and latent[0] = +0.5 +
        // base = 0.578125.
        const float base = accumulator * 0.125f + static_cast<float>(s + 1) * (1.0f / 64);
        std::vector<float> latent(32);
        for (size_t k = 0; k < 32; ++k) {
            // Frame 0 takes its signs from bos_emb and each later frame from the previous latent.
            const float sign = sequence[k] > 0 ? 1.0f : (sequence[k] < 0 ? -1.0f : 0.0f);
            latent[k] = sign * 0.5f + base;
        }
        // The bias terms follow the mimi decoder's five counters in order, each read before its
        // increment, with steps 1, 2, 1, 2, 3 and weights 0.001, 0.0001, 0.01, 0.1, 0.2. The 5 +
        // 2g term matches the 5.0 written to attn1_offset.bin, so at g = 0 the bias is 0.0005.
        const auto g = static_cast<float>(s);
        float bias = g * 0.001f;
        bias += (5.0f + 2.0f * g) * 0.0001f;
        bias += g * 0.01f;
        bias += 2.0f * g * 0.1f;
        bias += 3.0f * g * 0.2f;
        std::vector<float> samples(1920);
        for (size_t n = 0; n < samples.size(); ++n) {
            // The 1920 samples tile the 32 values 60 times. Frame 0's sample 0 is 0.578125 × 0.5 +
            // 0 × 0.25 + 0.0005 = 0.2895625.
            samples[n] = (latent[n % 32] * 0.5f + previous[n % 32] * 0.25f) + bias;
        }
        audio.push_back(std::move(samples));
        previous = latent;
        sequence = latent;
    }
    return audio;
}

}  // namespace sonalith::testsupport
