#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny but complete Parakeet model sets in the real bundle format, with the real file
// names, feature names, element types and shapes, whose transcript of a synthetic clip is
// known in advance.
//
// How a clip becomes tokens:
//   audio      every 80 ms frame (1280 samples) holds one constant level: code / 16384
//   Preprocessor  "audio_signal" [1, 240000] fp32, "audio_length" [1] int32 ->
//              "mel" [1, 128, 1501]: the mean of each 160-sample hop, on every bin;
//              "mel_length" [1] = audio_length / 160 + 1
//   Encoder    "mel", "mel_length" -> "encoder" [1, width, 188]: channel 0 holds the frame's
//              code (the mean of its 8 hops x 16384, rounded), the other channels 0;
//              "encoder_length" [1] = (mel_length + 7) / 8
//              (the tdtCtc110m preprocessor does both steps and emits "encoder" directly)
//   Decoder    "targets" [1, 1] int32, "target_length" [1], "h_in"/"c_in" [layers, 1, 640] ->
//              "decoder" [1, 640, 1] embedding the fed token on channel 0;
//              "h_out" = h_in / 2 + token, "c_out" = c_in + 1
//   Joint      "encoder_step" [1, width, 1], "decoder_step" [1, 640, 1] -> "token_id",
//              "token_prob", "duration" [1, 1, 1]: the frame's code as token with
//              `tokenProbability` when the code is non-zero and differs from the token the
//              decoder was fed (channel 0 of "decoder_step"), else blank with probability 1;
//              duration bin 1 either way. The v3 joint adds "top_k_ids" [1, 1, 2] (code,
//              code + 1) and "top_k_logits" [1, 1, 2] (2, 1).
// So a run of frames holding one code emits its token once, at the run's first frame, and only
// a decoder whose output reaches the joint reads a clip right. The same code again after
// silence is not emitted again: separate equal words by another code. A clip may end in speech:
// the last window's final frames are decoded again while the decoder finishes, and the joint
// answers blank for the token just fed; only its last two frames must not hold two different
// codes, as the finish would read the earlier one again.
enum class ParakeetSetVersion { v2, v3, tdtCtc110m, tdtJa };

struct ParakeetSetOptions {
    float tokenProbability = 0.875f;
    bool vocabularyAsObject = false;  // {"0": "<unk>", ...} instead of an array
    bool writeVocabulary = true;
    bool int4Encoder = false;         // v3: "EncoderInt4.mlmodelc" instead of "Encoder.mlmodelc"
};

// The fixed word pieces every generated vocabulary holds, by token id; every other id below
// the blank id is "▁w<id>" and the blank id is "<blank>".
const std::map<int, std::string>& parakeetLexicon();
int parakeetBlankId(ParakeetSetVersion version);
std::string parakeetFolderName(ParakeetSetVersion version);  // "parakeet-tdt-0.6b-v3", ...

// Writes the set's bundles and vocabulary into `versionFolder` (created if needed) and
// returns the names written, in the order: preprocessor, [encoder,] decoder, joint, vocabulary.
std::vector<std::string> writeParakeetSet(const std::filesystem::path& versionFolder, ParakeetSetVersion version,
                                          const ParakeetSetOptions& options = {});

// Damages the v3 set in `versionFolder` the way that makes a load replace it half way: the
// encoder's weights zeroed in place (it still loads, and hears nothing but silence) and
// the decoder's program cut short (it no longer loads, so the hub fetches the whole set anew).
void zeroEncoderAndBreakDecoder(const std::filesystem::path& versionFolder);

// The vocabulary file's text for the version.
std::string parakeetVocabularyText(ParakeetSetVersion version, bool asObject = false);

inline constexpr int kParakeetSamplesPerFrame = 1280;
inline constexpr float kParakeetLevelPerCode = 1.0f / 16384.0f;

// A clip of `totalSamples` samples whose frame k holds `frameCodes[k]` (frames past the list
// are silent).
std::vector<float> parakeetClip(const std::vector<int>& frameCodes, int64_t totalSamples);

}  // namespace sonalith::testsupport
