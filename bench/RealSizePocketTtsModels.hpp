// A Pocket TTS english pack of realistic size with random weights, for the synthesis benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// Writes "v2.1/english" below `packFolder` (the "Models/pocket-tts" folder) with the real bundle
// names, feature names, element types and shapes: a six-layer 1024-wide transformer (16 heads
// of 64, a 4096-wide feed-forward, fp16 weights) over the 512-position key-value caches, as
// "cond_prefill", "flowlm_step" and the stateful "pocket_state" (functions "prefill" and
// "generate" sharing their weights); the fused flow decoder (eight passes of a 512-wide
// network); a Mimi decoder that upsamples one latent to 1920 samples through four transposed
// convolutions, with its 24 streaming states; and "constants_bin" (a 4001-row embedding table,
// the tokenizer and the voice "alba" of 100 positions). The end-of-speech logit never passes
// the threshold, so a chunk always speaks its whole frame budget. Returns the weights written.
int64_t writeRealSizePocketTtsPack(const std::filesystem::path& packFolder, std::mt19937& random);

}  // namespace sonalith::benchsupport
