#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Tiny Sortformer bundles in the real format (feature names, element types and shapes), whose
// outputs are known in advance: speaker slot s listens to mel bands 32 s to 32 s + 31, so a tone
// in those bands (`sortformerToneHz(s)`) makes slot s speak.
//
//   streaming  "chunk" [1, chunkMelFrames, 128], "spkcache" [1, spkcacheLen, 512], "fifo"
//              [1, fifoLen, 512], each with an int32 [1] "…_lengths" ->
//              "chunk_pre_encoder_embs_out" [1, chunkMelFrames / 8, 512]: per output frame the
//              loudest log-mel level of each slot's bands over its 8 mel frames, in dims 0-3;
//              "chunk_pre_encoder_lengths_out" = chunk_lengths / 8; "speaker_preds_out" packs the
//              valid cache, FIFO and chunk frames from the front, each frame's probability of
//              slot s = sigmoid(2 (level_s + 2)) (a cache or FIFO frame reads its dims 0-3).
//   offline    "mel" [1, 128, 3072] band-major, "mel_length" [1] -> "speaker_preds" [1, 384, 4] by
//              the same rule, with mel frames at or after mel_length taken as silence.
struct SortformerBundleOptions {
    int chunkMelFrames = 112;
    int fifoLen = 40;
    int spkcacheLen = 188;
    bool plainOutputNames = false;   // "speaker_preds" etc. instead of the "_out" names
    bool float16Embeddings = false;  // "chunk_pre_encoder_embs_out" as fp16
    // When set, the chunk metadata keys with these five values (chunk_len, left, right, fifo, cache).
    std::vector<std::string> metadata;
    // A prediction whose "fifo_lengths" reaches this value fails (0: never).
    int failWhenFifoReaches = 0;
};

std::filesystem::path writeSortformerStreamingBundle(const std::filesystem::path& bundlePath,
                                                     const SortformerBundleOptions& options = {});
std::filesystem::path writeSortformerOfflineBundle(const std::filesystem::path& bundlePath);

// The probability the bundles give a slot whose loudest level is `level`.
float sortformerProbability(float level);

// A frequency at the centre of slot `slot`'s bands.
float sortformerToneHz(int slot);

// One tone: slot `slot` speaks from sample `begin` up to `end`.
struct SortformerTurn {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    int slot = 0;
};
// 16 kHz audio, silent outside the turns; each tone has amplitude 0.5 and short fades.
std::vector<float> sortformerToneAudio(std::int64_t samples, const std::vector<SortformerTurn>& turns);

}  // namespace sonalith::testsupport
