#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes the voice activity bundle "silero-vad-unified-256ms-v6.2.1.mlmodelc" in the real
// format, with the real feature names, element types and shapes, whose outputs are known in
// advance:
//   inputs   "audio_input" [1, 4160] fp32 (64 context samples, then the 4,096 of the chunk),
//            "hidden_state" and "cell_state" [1, 128] fp32
//   outputs  "vad_output" [1, 1]: the chunk's first sample (audio_input[64]), so a chunk whose
//            samples all hold p has the speech probability p;
//            "new_hidden_state" [1, 128]: hidden_state + 1, so it counts the chunks of a run;
//            "new_cell_state" [1, 128]: the 64 context samples the model was given, then the
//            chunk's last 64 samples (the next context)
// `cell_state` is read by nothing.
struct VadBundleOptions {
    // Output names; an empty name leaves that output out of the bundle.
    std::string probabilityOutput = "vad_output";
    std::string hiddenStateOutput = "new_hidden_state";
    std::string cellStateOutput = "new_cell_state";
};

inline constexpr const char* kVadBundleName = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
inline constexpr int kVadChunkSamples = 4096;

// Writes the bundle into `folder` (created if needed) and returns its path.
std::filesystem::path writeVadBundle(const std::filesystem::path& folder, const VadBundleOptions& options = {});

// A clip of whole 4,096-sample chunks; chunk i holds `chunkProbabilities[i]` in every sample.
std::vector<float> vadClip(const std::vector<float>& chunkProbabilities);

}  // namespace sonalith::testsupport
