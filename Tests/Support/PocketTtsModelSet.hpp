#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

// A tiny Pocket TTS language pack ("english", 6 layers) in the real layout, with the real
// bundle names, feature names, element types and shapes, whose output is known in advance.
//
// The models keep three running sums per layer i (factor f = i + 1) in the key-value cache
// (or in the state of "pocket_state"): at key position 0, head 0, values 0 and 1, f × the sum of
// element 0 and of element 1 of every conditioning token; at value position 0, head 0, value 0,
// f × the flow steps taken. Text-embedding rows carry 1 in element 1 and voices 0, so:
//   is_eos        = (steps of layer 5 - text tokens of layer 5) / 6 - 4, which passes -4 first
//                   at step T (T text tokens), and is exactly -4 one step earlier;
//   transformer   = A/8 + steps/64 + 0.5 × sign(sequence), A being layer 0's element-0 sum, and
//                   the sequence being bos_emb for a NaN (or BOS) first input;
//   latent_final  = transformer[0..31] + latent_init;
//   mimi audio    = 0.5 × latent + 0.25 × previous latent (tiled to 1920) + a bias of the
//                   decoder's running counters (see `pocketTtsExpectedAudio`).
// The fp16 flow step gives its transformer output as Float16, the state model keeps Float16
// buffers and the encoder answers in Float16, so readers of model outputs meet half precision.
struct PocketTtsSetOptions {
    bool withBosBeforeVoice = true;
    bool withStateModel = true;  // "pocket_state.mlmodelc"
};

inline constexpr int64_t kPocketTinyLayers = 6;
inline constexpr float kAlbaAccumulator = 0.5f;  // alba's element-0 sum in layer 0 (f × 0.5 in layer i)
inline constexpr int64_t kAlbaSeqLen = 2;
inline constexpr int64_t kAlbaOffset = 2;

// The tokenizer's pieces (ids in order).
const std::vector<std::pair<std::string, float>>& pocketTtsTinyPieces();
// Element 0 of text-embedding row `id` (element 1 is 1).
float pocketTtsTokenValue(int64_t id);
// The 32 values of bos_emb.bin, and element 0 of bos_before_voice.bin.
std::vector<float> pocketTtsBosEmbedding();
inline constexpr float kBosBeforeVoiceValue = 0.25f;

// The language root with every bundle of every placement and "constants_bin".
void writePocketTtsLanguagePack(const std::filesystem::path& languageRoot, const PocketTtsSetOptions& options = {});
// "mimi_encoderv2.mlmodelc": conditioning frame f = the mean of samples [1920 f, 1920 f + 1920)
// in element 0, 0 in element 1 and half the mean elsewhere, as Float16 [1, 125, 1024].
void writePocketTtsMimiEncoder(const std::filesystem::path& bundle);
// The repository "Quenwave/pocket-tts-coreml" as the registry serves it: "v2.1/english" (with an
// extra voice "marius" and files a pack download skips) and "mimi_encoderv2.mlmodelc".
void writePocketTtsRepository(const std::filesystem::path& root, const PocketTtsSetOptions& options = {});

// Frames one chunk yields for T text tokens with framesAfterEos f and a budget of maxFrames.
int64_t pocketTtsExpectedFrames(int64_t textTokens, int64_t framesAfterEos, int64_t maxFrames);

// The samples of the first chunk of a stream at temperature 0: `accumulator` is layer 0's
// element-0 sum after the text prefill (the voice's plus every text token's element 0).
std::vector<std::vector<float>> pocketTtsExpectedAudio(float accumulator, int64_t frames);
// Layer 0's element-0 sum for `ids` spoken in alba.
float pocketTtsAlbaAccumulator(const std::vector<int64_t>& ids);

}  // namespace sonalith::testsupport
