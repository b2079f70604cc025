#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny Parakeet Unified model sets in the real bundle format (file names, feature names
// and element types of the real sets, mel inputs of the real lengths, small widths), whose
// transcript of a tone clip (`unifiedClip`) is known in advance.
//
// The per-band normalisation of the unified features leaves no absolute level and makes every
// band that merely leaks a tone look like the tone's own band, so the tiny set reads tone
// LENGTHS, not bands:
//   Encoder   "mel" [1, 128, F], "mel_length" -> "encoder" [1, 3, T] (T = (F − 1) / 8, one 80 ms
//             frame per 8 mel frames) and "encoder_length" = ceil(mel_length / 8). A frame is loud
//             when its mean over 8 mel frames of the band-summed features lies above the midpoint
//             of the window's quietest and loudest frame. On the first quiet frame after a run of n
//             loud frames (n ≤ 8), channel 0 holds the code n and channel 1 the emit flag 1;
//             channel 2 (repeat) is 0. The int8 build scales its output by an int8 constant, the
//             fp16 build by an fp16 one.
//   Decoder   "targets" [1, 1], "target_length", "h_in"/"c_in" [2, 1, 640] -> "decoder" [1, 640, 1]
//             carrying the fed token on channel 0; "h_out" = h_in / 2 + token, "c_out" = c_in + 1
//   Joint     "encoder_step" [1, 3, 1], "decoder_step" [1, 640, 1] -> "token_id" [1, 1, 1]: the
//             code when the emit flag is set and the code differs from the fed token (or the
//             repeat flag is set), else the blank 1024; "token_prob" = 1 − code / 16
//   "vocab.json": 1 "▁hello", 2 "▁world", 3 ".", 4 "▁how", 5 "▁are", 6 "▁you", 7 "s"; 8 is absent.
// So a clip of tones of different lengths, each followed by silence, gives one token per tone
// at its first silent frame.
inline constexpr int kUnifiedToneBand = 60;
inline constexpr int kUnifiedMissingCode = 8;

struct UnifiedSetOptions {
    // Context suffixes of the streaming encoders to write ("70_13_13", ...); both precisions.
    std::vector<std::string> streamingContexts{"70_13_13", "70_7_7", "70_2_2", "70_7_1"};
    bool writeOffline = true;
    // An output the bundles leave out ("encoder", "encoder_length", "decoder", "h_out",
    // "token_id", "token_prob", ...).
    std::string omitOutput;
    // Above 0: every joint prediction fails with this probability.
    float jointFailureProbability = 0.0f;
    // The encoder sets the repeat flag on every emitting frame, so the joint never picks blank
    // there and the frame takes as many tokens as the decoder allows.
    bool repeatOnEmit = false;
};

// The relative file names written, the metadata and vocabulary included.
std::vector<std::string> writeUnifiedSet(const std::filesystem::path& folder, const UnifiedSetOptions& options = {});

std::string unifiedVocabularyText();

// A clip that begins with `leadFrames` silent 80 ms frames, then for each code a tone of band
// `kUnifiedToneBand` lasting code frames followed by `gapFrames` silent frames; `totalSamples`
// long (at least the tones; silent to the end).
std::vector<float> unifiedClip(const std::vector<int>& codes, int64_t totalSamples, int leadFrames = 2, int gapFrames = 2);

// The encoder frame at which each code's token is emitted in `unifiedClip` (its first silent frame).
std::vector<int64_t> unifiedEmissionFrames(const std::vector<int>& codes, int leadFrames = 2, int gapFrames = 2);

}  // namespace sonalith::testsupport
