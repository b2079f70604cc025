#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes a tiny Cohere set in the real bundle format (real file names, feature names, element
// types and shapes) whose transcript of a synthetic clip is known in advance.
//
// How a clip becomes tokens:
//   clip       slot k (6400 samples, 0.4 s, five encoder frames) starts with a burst of white
//              noise `code` x 1280 samples long (code 1 to 5), then silence
//   Encoder    "input_features" [1, 128, 3500] fp32, "feature_length" [1] int32 ->
//              "hidden_states" [1, 438, 4] fp32: channel 0 is 1 for every encoder frame (8 mel
//              frames) whose mean feature is above 0, that is every frame of a burst, else 0
//   Decoder    "input_id", "position_id" [1, 1] int32, "encoder_hidden_states",
//              "cross_attention_mask" [1, 1, 1, 438], "attention_mask" ([1, 1, 1, 108] for v2,
//              [1, 1, 1, 1...108] for v1), "k_cache_0".."v_cache_7" [1, 8, 108, 128] fp16 ->
//              "logits" [1, 1, 16384] (fp16 for v2, fp32 for v1) and every cache + 1 as
//              "<name>_out". At position p the step counter kept in the caches, the position
//              and the zeros of the self mask must all equal p, else the token is "▁MISMATCH"
//              (id 8); otherwise the token of slot p - 9 is the word of its code (ids 100 to 104,
//              "▁one" to "▁five"), or the end token when the slot holds no burst or reaches a
//              frame the cross mask hides or the window does not have. A decoder written to
//              never end reads such a slot as "▁again" (id 105) instead, so that only the
//              position limit stops decoding.
// So every generated token reads one slot, and only a pipeline that feeds the caches back,
// counts positions and builds its masks right reads a clip right.
enum class CohereDecoderKind { v2, v1 };
enum class CohereDecoderEnding { atSilence, never };

inline constexpr int kCohereSlotSamples = 6400;
inline constexpr int kCohereSamplesPerCode = 1280;
inline constexpr int kCohereMismatchToken = 8;
inline constexpr int kCohereAgainToken = 105;

// The vocabulary's pieces by id ("vocab.json" holds them as an object keyed by decimal ids).
const std::map<int, std::string>& cohereVocabulary();
// The word of a code (1 to 5): "one" ... "five".
std::string cohereWord(int code);

// Writes "cohere_encoder.mlmodelc", the decoder of each kind asked for and "vocab.json";
// returns the paths written, each directly in `folder`.
std::vector<std::filesystem::path> writeCohereSet(const std::filesystem::path& folder, const std::vector<CohereDecoderKind>& decoders = {
                                                             CohereDecoderKind::v2, CohereDecoderKind::v1});
std::filesystem::path writeCohereEncoder(const std::filesystem::path& folder);
std::filesystem::path writeCohereDecoder(const std::filesystem::path& folder, CohereDecoderKind kind,
                                         CohereDecoderEnding ending = CohereDecoderEnding::atSilence);

// A clip whose slot k holds a burst of `codes[k]`, `totalSamples` long (at least the slots).
std::vector<float> cohereClip(const std::vector<int>& codes, int64_t totalSamples = 0);
// The transcript of a clip of those codes: their words joined by spaces.
std::string cohereTranscript(const std::vector<int>& codes);

}  // namespace sonalith::testsupport
