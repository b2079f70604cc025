#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny multilingual streaming variant folders in the real format (file names, feature
// names, element types and the real shapes: "mel" [1, 128, 121], "encoded" [1, 1024, 14],
// "encoder_proj" [1, 14, 640], decoder state [2, 1, 640], logits over 13,088 tokens), whose
// transcript of a tone clip (`eouClip` with 80 ms frames) is known in advance.
//
//   metadata   1,120 ms chunks, small caches [1, 2, 4, 8] and [1, 2, 8, 2], prompts auto 0,
//              en 1, de 2, fr 3, ja 4, pt-BR 5, pt 6; tags 13001 + p - 1 are "<en>" ... "<pt>"
//   Encoder    "mel", "mel_length", "prompt_id", "cache_channel", "cache_time", "cache_len" ->
//              "encoded" whose channels 0 to 3 per 80 ms frame are the loudest band, loud,
//              onset (loud after quiet or another band), the prompt id and the cache length fed
//              in (1 + the chunks encoded since the reset); "encoder_proj" its
//              first 640 channels per frame; each cache comes back plus 1 (so they count chunks)
//   Stateful   the channel and time caches are fp16 states (plus 1 per chunk); no cache inputs
//   Decoder    "decoder_out" [1, 640, 1] carries the fed token on channel 0; "h_out" = h_in / 2 +
//              token, "c_out" = c_in + 1
//   Joints     per frame: after a blank (stream start) an onset emits the prompt's tag
//              (13000 + max(p, 1)); an onset of band b emits b unless b was just fed; an onset
//              of band 127 (a probe) emits 1000 + the cache length, so a token shows how often
//              the encoder advanced; an onset of a band from 120 to 126 (a burst) emits 12996 and then the fed token + 1 without
//              end, so the frame meets its 10-token cap (passing the tags 13001 to 13006);
//              every other step is blank (13087); with prompt 99, an onset of a band from 100 up
//              fails the prediction (a gather out of range), so a chunk can fail half-way; with
//              prompt 98 the encoder fails for a chunk holding a loud band from 100 up
// So a tone of band b (below 120) lasting whole 80 ms frames gives one token b at its first
// frame; the first tone of a stream is preceded by the prompt's tag at the same frame.
struct MultilingualSetOptions {
    bool statefulEncoder = false;
    bool writeEncoderProj = true;
    std::string encoderProjType = "fp32";  // or "fp16"
    bool writeDecoder = true;
    bool writeJoint = true;
    bool writeDecoderJoint = false;
    bool writeDecoderJointArgmax = false;
    bool writeDecoderJointNoEncProj = false;
    int64_t batchedJointK = 0;             // 0: no "joint_noencproj_batched"
    std::string batchedLogitsType = "fp32"; // or "fp16"
    bool batchedLogitsAllMinusInfinity = false;
    std::string encodedVariant;            // "int32" element type, "rank2" shape, "proj512" projection width, "noFrames" T = 0
    bool omitCacheTimeOut = false;
    std::string omitOutput;                // a decode-model output left out ("h_out", "logits" ...)
    std::set<std::string> omitOutputIn;    // the model stems that leave it out (empty: every decode model)
    std::set<std::string> packages;        // model stems written as packages (a small scale program)
    std::set<std::string> damaged;         // model stems written as bundles with a broken program
    bool writeMetadata = true;
    bool writeTokenizer = true;
};

inline constexpr int64_t kMultilingualBlank = 13087;
inline constexpr int64_t kMultilingualChunkSamples = 17920;

// The metadata text of the set (nlohmann JSON, pretty-printed).
std::string multilingualMetadataText();
// The 13,088-entry vocabulary: bands as `eouLexicon` gives them ("▁b<id>" otherwise), tags
// "<en>" to "<pt>" at 13001 to 13006, "<blank>" at 13087, "▁t<id>" elsewhere.
std::string multilingualVocabularyText();

// Writes the variant into `folder`; returns the names written.
std::vector<std::string> writeMultilingualSet(const std::filesystem::path& folder, const MultilingualSetOptions& options = {});

}  // namespace sonalith::testsupport
