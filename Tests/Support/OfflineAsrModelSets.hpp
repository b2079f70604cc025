#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Tiny Paraformer and SenseVoice sets in the real bundle format (real file names, feature
// names, element types and shapes) whose transcripts of synthetic clips are known in advance.
//
// Both read a clip the same way:
//   clip          frame k (960 samples, 60 ms) holds the constant level code / 32768
//   Preprocessor  "waveform" [1, N] fp32 (N from 1 up) -> "features" [1, N / 960, 560]: channel
//                 0 of frame k is its mean in 16-bit units (the code), the other channels 0
// Paraformer:
//   Encoder       "speech" [1, bucket, 560] (buckets 128 to 1800), "speech_lengths" [1] ->
//                 "enc_out" [1, bucket, 512]: channel 0 = the code
//   CifAlphas     "enc_out" -> "alphas" [1, bucket]: 0.5 for a frame whose code is not 0
//   Decoder       "enc" [1, 512, 512], "elen", "ac" [1, 128, 512], "tn" -> "logits" [1, 128, 64]:
//                 row i scores 10 for the rounded channel 0 of embedding i, 0 elsewhere
//   So two frames of one code make one token of that id.
// SenseVoice:
//   Encoder       "speech", "speech_lengths", "language", "textnorm" [1] int32 ->
//                 "ctc_logits" [1, bucket + 4, 64]: frame 0 scores the language tag
//                 (id 20 + language), 1 and 2 the tags "<|NEUTRAL|>" and "<|Speech|>", 3 the
//                 text-normalisation tag (id 26 + textnorm), then frame k the code of input
//                 frame k (a code of 0 is the blank).
// The vocabularies are "vocab.json" arrays of 64 pieces (`offlineVocabulary`).

inline constexpr int kOfflineSamplesPerFrame = 960;

// The preprocessor above, written as `bundle`.
void writeOfflinePreprocessor(const std::filesystem::path& bundle);

// Paraformer: "ParaformerPreprocessor", both precisions' encoder and decoder, "ParaformerCifAlphas",
// "vocab.json". Returns the paths written, each directly in `folder`.
std::vector<std::filesystem::path> writeParaformerSet(const std::filesystem::path& folder);
// SenseVoice: "SenseVoicePreprocessor", the encoders of every precision, "vocab.json". Returns the
// paths written, each directly in `folder`.
std::vector<std::filesystem::path> writeSenseVoiceSet(const std::filesystem::path& folder);

// The 64 pieces of both vocabularies: 0 "<blank>", 1 "<s>", 2 "</s>", 3 "▁hello", 4 "▁world",
// 5 "你", 6 "好", 7 "▁the", 8 "s", 9 "|", 10 "<", 11 "<|", 12 "|>", 13 "▁<|", 14 "x";
// 20 "<|zh|>", 21 "▁[en]" (a language tag that is no tag form, so it shows), 30 "<|NEUTRAL|>",
// 31 "<|Speech|>", 40 "▁[itn]", 41 "<|woitn|>"; every other id "▁w<id>".
const std::vector<std::string>& offlineVocabulary();
std::string offlineVocabularyText();

// A clip whose frame k holds `frameCodes[k]`, `totalSamples` long (at least the frames).
std::vector<float> offlineClip(const std::vector<int>& frameCodes, int64_t totalSamples = 0);
// Frame codes for Paraformer: every id twice (one token each).
std::vector<int> paraformerFrames(const std::vector<int>& tokenIds);

}  // namespace sonalith::testsupport
