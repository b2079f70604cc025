#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny English Nemotron streaming model sets in the real bundle format (file names,
// feature names, element types of the real sets, small sizes in "metadata.json"), whose
// transcript of a tone clip (`eouClip`) is known in advance.
//
//   metadata  128 mel bands, `chunkMelFrames` new frames per chunk after 9 carried ones,
//             encoder width 3, decoder 2 × 8, caches [1, 2, 4, 3] and [1, 2, 3, 2]
//   Encoder   "encoder/encoder_int8.mlmodelc" (an int8 constant scales its output): "mel"
//             [1, 128, 9 + C], "mel_length", "cache_channel", "cache_time", "cache_len" ->
//             "encoded" [1, 3, C / 8]: one 80 ms frame per 8 new mel frames, holding band, loud and
//             onset as the end-of-utterance sets do, the group before the chunk being the first
//             8 carried frames; the caches come back as "…_out" (channel + 1, time as it was,
//             length + 1)
//   Decoder   "token", "token_length", "h_in"/"c_in" [2, 1, 8] -> "decoder_out" [1, 8, U] whose
//             first step carries the fed token; "h_out" = h_in / 2 + token, "c_out" = c_in + 1
//   Joint     "encoder" [1, 3, 1], "decoder" [1, 8, 1] -> "logits" [1, 1, 1, 1025], one-hot on the
//             band at a tone's first frame (unless just fed), else on the blank 1024
//   Fused     "decoder_joint.mlmodelc": decoder and joint in one bundle
//   "tokenizer.json" as the end-of-utterance vocabulary, without the blank.
struct NemotronSetOptions {
    int64_t chunkMelFrames = 56;  // a multiple of 8
    bool writeFused = false;
    bool zeroEncoder = false;     // "encoded" all zeros
    bool writeMetadata = true;
    std::string omitOutput;       // an output the bundles leave out ("encoded", "decoder_out", "logits", ...)
    int decoderSteps = 1;
    bool omitCacheLenOut = false;
    float jointFailureProbability = 0.0f;
    // Written into "metadata.json" instead of the true input length (9 + chunkMelFrames).
    int64_t metadataTotalMelFrames = 0;
};

inline constexpr int64_t kNemotronDecoderHidden = 8;

std::string nemotronMetadataText(const NemotronSetOptions& options);

// Writes the set into `folder`; returns the relative paths written.
std::vector<std::string> writeNemotronSet(const std::filesystem::path& folder, const NemotronSetOptions& options = {});

}  // namespace sonalith::testsupport
