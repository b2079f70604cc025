#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes tiny end-of-utterance streaming model sets in the real bundle format (file names,
// feature names, element types and shapes of the real sets), whose transcript of a tone clip
// is known in advance.
//
// How a clip becomes tokens:
//   audio     every 80 ms frame (1,280 samples) is silent or a sine at the centre frequency of
//             one mel band; `eouClip` writes such clips
//   Encoder   "audio_signal" [1, 128, T] and "pre_cache" [1, 128, P] are joined in time; frames
//             are averaged in groups of G mel frames (G = 4 at 160 ms, so a group is 40 ms; 8
//             otherwise, 80 ms), starting with the last group of the pre-cache. For each group
//             of the window, "encoded_output" [1, 3, F] holds its loudest band (channel 0),
//             whether that band's log level passes -6 (channel 1, "loud") and whether it starts
//             a tone (channel 2: loud, and the group before was quiet or another band).
//             "new_pre_cache" is the P mel frames before the next window (the window advance
//             later); "new_cache_last_channel" adds 1 to every element,
//             "new_cache_last_channel_len" adds 1, "new_cache_last_time" is passed through.
//   Decoder   "targets" [1, 1] -> "decoder" [1, 640, U] whose last step carries the fed token
//             on channel 0 (the other steps zero); "h_out" = h_in / 2 + token, "c_out" = c_in + 1
//   Joint     "encoder_step" [1, 3, 1], "decoder_step" [1, 640, 1] -> "token_id" [1, 1, 1]:
//             the end-of-utterance id 1024 for a quiet frame, the band as token id for a tone's
//             first frame (unless the fed token is that band already), else the blank 1026
//   Fused     the decoder and joint in one bundle ("targets", "h_in", "c_in", "encoder_step").
// So a clip whose tones each last a whole number of 80 ms frames gives one token per tone at
// its first frame, and every silent frame ends its window with the end-of-utterance token.
enum class EouSetLatency { ms160, ms320, ms1280 };

struct EouSetOptions {
    bool writeFused = true;
    bool omitEncodedOutput = false;  // an encoder without "encoded_output"
    int decoderSteps = 1;            // U of the decoder output
    // Above 0: every joint (and fused) prediction fails with this probability (a gather out of
    // range), so a stream meets failures at random and its retries must still give the clean
    // result.
    float jointFailureProbability = 0.0f;
    // The same for every prediction of the separate decoder.
    float decoderFailureProbability = 0.0f;
    // A decoder, joint or fused output name ("decoder", "h_out", "c_out", "token_id") that the
    // bundles leave out.
    std::string omitOutput;
    // The joint answers a fed token equal to the frame's band with band + 1 instead of the
    // blank, so one tone frame offers more symbols than a frame may take.
    bool jointEmitsFollower = false;
};

inline constexpr int kEouEncoderWidth = 3;
inline constexpr int kEouSamplesPerFrame = 1280;
inline constexpr int kEouMissingBand = 95;  // a band the vocabulary leaves out

// Token ids (= bands) with fixed pieces; every other id below 1024 is "▁b<id>", except
// `kEouMissingBand`, which is absent.
const std::map<int, std::string>& eouLexicon();
std::string eouVocabularyText();

// The subfolder name of a latency ("160ms", "320ms", "1280ms").
std::string eouLatencyFolder(EouSetLatency latency);

// Writes "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
// optionally "decoder_joint_decision_fused.mlmodelc", and "vocab.json" into `folder`; returns
// the names written.
std::vector<std::string> writeEouSet(const std::filesystem::path& folder, EouSetLatency latency,
                                     const EouSetOptions& options = {});

// A clip of `totalSamples` whose frame k (`samplesPerFrame` long, 80 ms by default) is a tone of
// band `frameBands[k]`, or silent for 0 (frames past the list are silent).
std::vector<float> eouClip(const std::vector<int>& frameBands, int64_t totalSamples,
                           int samplesPerFrame = kEouSamplesPerFrame);

}  // namespace sonalith::testsupport
