/*
 * Builds two random-weight Sortformer bundles with ModelBundleBuilder and ConformerWriter. The
 * streaming bundle joins the speaker cache, the FIFO and one pre-encoded chunk into a single
 * 242-frame sequence, and the offline bundle covers one 384-frame window. Both fold 8 mel frames
 * into one 1024-wide row, project it to width 512 with a linear pre-encoder, run 17 conformer
 * blocks and finish in addHead. Each function seeds its own generator with a fixed value,
 * independent of any caller's generator.
 */
#include "RealSizeSortformerModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <random>
#include <string>

namespace sonalith::benchsupport {
namespace {

using testsupport::ConformerShape;
using testsupport::ConformerWriter;
using testsupport::ModelBundleBuilder;

constexpr int64_t kBands = 128;
constexpr int64_t kWidth = 512;
// Number of consecutive mel frames folded into one encoder frame: 112 mel rows become 14 frames,
// 3072 become 384.
constexpr int64_t kSub = 8;
// Width of the head output, one sigmoid probability per slot and frame.
constexpr int64_t kSlots = 4;
constexpr int kBlocks = 17;

ConformerShape shapeFor(int64_t frames) {
    return ConformerShape{.frames = frames, .width = kWidth, .heads = 8, .ffWidth = 2048, .kernelTaps = 9};
}

// "<x>" fp16 [1, frames, 512] -> fp32 probabilities "<out>" [1, frames, 4].
void addHead(ModelBundleBuilder& b, ConformerWriter& writer, const std::string& x, int64_t frames, const std::string& out) {
    const std::string logits = writer.linear(x, "head_", kWidth, kSlots);
    // The sigmoid runs in fp16 like the rest of the graph; only the final cast produces the fp32
    // output.
    b.op("sigmoid", {{"x", logits}}, {{"probs16", "fp16", {1, frames, kSlots}}})
        .op("cast", {{"x", "probs16"}, {"dtype", b.string("fp32")}}, {{out, "fp32", {1, frames, kSlots}}});
}

}  // namespace

std::filesystem::path writeRealSizeSortformerStreaming(const std::filesystem::path& bundlePath) {
    // chunkFrames = 112 / 8 = 14, so frames = 188 + 40 + 14 = 242, the sequence length shapeFor
    // hands the conformer.
    constexpr int64_t chunkMel = 112, chunkFrames = chunkMel / kSub, fifo = 40, cache = 188;
    constexpr int64_t frames = cache + fifo + chunkFrames;
    std::mt19937 random(11);
    ModelBundleBuilder b;
    ConformerWriter writer(b, shapeFor(frames), random);
    // The chunk arrives time-major, so the row-major reshape from [1, 112, 128] to [1, 14, 1024]
    // puts mel rows 0–7 in frame 0, rows 8–15 in frame 1, and so on, with no transpose needed.
    b.input("chunk", "fp32", {1, chunkMel, kBands})
        .input("chunk_lengths", "int32", {1})
        .input("spkcache", "fp32", {1, cache, kWidth})
        .input("spkcache_lengths", "int32", {1})
        .input("fifo", "fp32", {1, fifo, kWidth})
        .input("fifo_lengths", "int32", {1})
        .op("cast", {{"x", "chunk"}, {"dtype", b.string("fp16")}}, {{"chunk16", "fp16", {1, chunkMel, kBands}}})
        .op("reshape", {{"x", "chunk16"}, {"shape", b.ints({1, chunkFrames, kSub * kBands})}},
            {{"stacked", "fp16", {1, chunkFrames, kSub * kBands}}});
    const std::string pre = writer.linear("stacked", "pre_", kSub * kBands, kWidth, true, chunkFrames);
    // The concat order is cache, FIFO, then the new chunk, so the last 14 of the 242 prediction
    // rows belong to the chunk.
    b.op("cast", {{"x", "spkcache"}, {"dtype", b.string("fp16")}}, {{"cache16", "fp16", {1, cache, kWidth}}})
        .op("cast", {{"x", "fifo"}, {"dtype", b.string("fp16")}}, {{"fifo16", "fp16", {1, fifo, kWidth}}})
        .op("concat", {{"values", "(cache16, fifo16, " + pre + ")"}, {"axis", b.intScalar(1)},
                       {"interleave", b.boolScalar(false)}},
            {{"sequence", "fp16", {1, frames, kWidth}}});
    addHead(b, writer, writer.blocks("sequence", kBlocks), frames, "speaker_preds_out");
    // The chunk's pre-encoder embeddings are returned in fp32, and the lengths are floor-divided
    // by 8, e.g. 112 -> 14 and 100 -> 12.
    b.op("cast", {{"x", pre}, {"dtype", b.string("fp32")}},
         {{"chunk_pre_encoder_embs_out", "fp32", {1, chunkFrames, kWidth}}})
        .op("floor_div", {{"x", "chunk_lengths"}, {"y", b.ints({static_cast<int32_t>(kSub)})}},
            {{"chunk_pre_encoder_lengths_out", "int32", {1}}})
        .output("speaker_preds_out")
        .output("chunk_pre_encoder_embs_out")
        .output("chunk_pre_encoder_lengths_out");
    // Creates the parent folder before writing, so a bundle path inside a folder that does not
    // exist yet still works.
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

std::filesystem::path writeRealSizeSortformerOffline(const std::filesystem::path& bundlePath) {
    constexpr int64_t window = 3072, frames = window / kSub;
    std::mt19937 random(12);
    ModelBundleBuilder b;
    ConformerWriter writer(b, shapeFor(frames), random);
    // mel arrives band-major as [1, 128, 3072]; transposing to time-major before the reshape makes
    // each 1024-wide row eight consecutive time steps instead of a slice of bands.
    b.input("mel", "fp32", {1, kBands, window})
        .input("mel_length", "int32", {1})
        .op("cast", {{"x", "mel"}, {"dtype", b.string("fp16")}}, {{"mel16", "fp16", {1, kBands, window}}})
        .op("transpose", {{"x", "mel16"}, {"perm", b.ints({0, 2, 1})}}, {{"mel_frames", "fp16", {1, window, kBands}}})
        .op("reshape", {{"x", "mel_frames"}, {"shape", b.ints({1, frames, kSub * kBands})}},
            {{"stacked", "fp16", {1, frames, kSub * kBands}}});
    const std::string pre = writer.linear("stacked", "pre_", kSub * kBands, kWidth);
    addHead(b, writer, writer.blocks(pre, kBlocks), frames, "speaker_preds");
    b.output("speaker_preds");
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

}  // namespace sonalith::benchsupport
