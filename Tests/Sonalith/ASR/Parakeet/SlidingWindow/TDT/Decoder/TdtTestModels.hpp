#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace sonalith::tdttest {

// Width of the scripted encoder frames. Each frame scripts one joint decision:
//   [0] token base, [1] duration bin, [2] probability, [3] echo weight,
//   [4], [5] top-K ids, [6], [7] top-K logits.
// The joint's token is base + echo x (the last token fed to the decoder), so a frame can answer
// differently depending on the decoder's projection: base = a + b with echo -1 picks a after b
// was fed and b after a was fed.
inline constexpr int kHiddenSize = 8;
inline constexpr int kBlank = 8192;

struct Frame {
    float base = kBlank;
    float bin = 1;
    float probability = 0.9f;
    float echo = 0;
    float topKIds[2] = {0, 0};
    float topKLogits[2] = {0, 0};
};

Frame token(int id, int bin = 1, float probability = 0.9f);
Frame blank(int bin = 1);
// Picks `whenBlankFed` after the blank (or a priming) was fed, and the blank after `whenBlankFed`.
Frame toggle(int whenBlankFed, int bin = 1);

// [1, kHiddenSize, frames] dense, or [1, frames, kHiddenSize] with the given strides.
ml::MultiArray hiddenMajor(const std::vector<Frame>& frames);
ml::MultiArray timeMajor(const std::vector<Frame>& frames, std::vector<int64_t> strides);

enum class TopK { absent, pair, idsOnly, idsAsFloat };

// The joint: inputs "encoder_step" [1, 8, 1] and "decoder_step" [1, 640, 1]; outputs
// "token_id", "token_prob", "duration" [1, 1, 1] and the top-K outputs as asked.
std::filesystem::path writeScriptedJoint(const std::filesystem::path& directory, TopK topK);

// The decoder over `layers` layers: its projection is the fed token in every one of its 640
// values, "h_out" = "h_in" + 1 (so the hidden state counts decoder runs since it was zeroed), and
// "c_out" is the fed token in every element.
std::filesystem::path writeCountingDecoder(const std::filesystem::path& directory, int layers);

}  // namespace sonalith::tdttest
