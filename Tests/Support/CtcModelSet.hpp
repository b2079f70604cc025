#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny but complete CTC model bundles of context biasing in the real format, with the
// real file names, feature names, element types and shapes, whose log-probabilities of a
// synthetic clip are known in advance.
//
// How a clip becomes logits:
//   audio   every 80 ms frame (1280 samples) holds one level: (id + 1) / 16384, or 0 for silence
//   MelSpectrogram  "audio" [1, 240000] or [240000] (fp32 or fp16), "audio_length" [1] int32 ->
//           "melspectrogram_features" [1, 1, 1501] (or [1, 1, 1501, 1]): the mean of each
//           160-sample hop; optionally "mel_length" [1] = audio_length / 160 + 1
//   AudioEncoder  those two and "input_1" [1, 1, 1, 1] fp16 -> "ctc_head_raw_output" (or
//           "ctc_head_output") [1, 188, 43] (or [1, 43, 1, 188]; fp32 or fp16): frame k's code c
//           (the mean of its 8 hops x 16384, rounded) names the target id c - 1, or the blank 42
//           for silence, and entry v holds -4 (target - v)^2, times input_1.
// So frame k of the log-probabilities peaks at the id planted in audio frame k, and its row is
// `ctcLogProbRow(id)`.
struct CtcSetOptions {
    std::string name = "float32";      // for test labels
    bool audioFloat16 = false;
    bool audioRankTwo = true;          // [1, 240000] rather than [240000]
    bool melFourDimensional = false;   // frames in dimension 2 of four
    bool melLengthOutput = true;
    bool rawOutputName = true;         // "ctc_head_raw_output" rather than "ctc_head_output"
    bool transposedLogits = false;     // [1, V, 1, T] rather than [1, T, V]
    bool logitsFloat16 = false;
};

// One options value per layout the loaders must read.
const std::vector<CtcSetOptions>& ctcSetVariants();

inline constexpr int kCtcSamplesPerFrame = 1280;
inline constexpr int kCtcBlankId = 42;
inline constexpr int kCtcModelFrames = 188;

// Token id to piece of "vocab.json" (ids 0 to 41): "<unk>", "▁", the letters a to z, and the
// pieces of "▁ku ber net es" (Kubernetes), "▁cu be ▁er ▁net es" (cube er netes), "▁he llo"
// and "▁world".
const std::map<int, std::string>& ctcLexicon();
std::string ctcVocabularyText();
// A BPE "tokenizer.json" whose merges build exactly those pieces.
std::string ctcTokenizerText();

// Writes both bundles, "vocab.json" and "tokenizer.json" into `folder` (created if needed) and
// returns the names written.
std::vector<std::string> writeCtcSet(const std::filesystem::path& folder, const CtcSetOptions& options = {});

// A clip of `totalSamples` samples whose frame k holds `frameIds[k]` (-1 or frames past the
// list: silence).
std::vector<float> ctcClip(const std::vector<int>& frameIds, int64_t totalSamples);

// The natural-log probabilities the set gives a frame whose target is `id` (the blank for -1).
std::vector<float> ctcLogProbRow(int id);

}  // namespace sonalith::testsupport
