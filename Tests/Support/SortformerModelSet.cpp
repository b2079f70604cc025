/*
 * Builds the tiny Sortformer bundles declared in the header with ModelBundleBuilder, and the tone
 * audio that drives them. The streaming graph turns each group of 8 mel frames into four slot
 * levels, pads those into the embeddings output, and computes probabilities for chunk, cache and
 * FIFO frames. It then concatenates them into one table and gathers rows through a packing index
 * built from the two length inputs. The offline graph masks frames past mel_length and applies the
 * same level rule. sortformerProbability repeats the graph's sigmoid in C++ so tests can predict
 * outputs.
 */
#include "Support/SortformerModelSet.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonalith::testsupport {
namespace {

// kSlots * kBandsPerSlot = 128 = kMels, so grouping the mel axis into slots and bands covers every
// band exactly once.
constexpr int kSlots = 4;
constexpr int kBandsPerSlot = 32;
constexpr int kMels = 128;
constexpr int kDims = 512;
// Mel frames per output frame; the reshapes need the frame count to be a multiple of this.
constexpr int kSub = 8;
// kGain and kBias feed both the graph and sortformerProbability, so tests stay consistent. Level 0
// gives sigmoid(4) ≈ 0.982, level -2 gives 0.5, and the offline silence fill of -20 gives
// sigmoid(-36) ≈ 0.
constexpr float kGain = 2.0f;
constexpr float kBias = 2.0f;

// "<x>" [.., 4] levels -> "<out>" probabilities sigmoid(2 (x + 2)).
void addProbabilities(ModelBundleBuilder& b, const std::string& x, const std::string& out, std::vector<int64_t> shape) {
    // Adding before multiplying yields 2 (x + 2), the form sortformerProbability computes.
    b.op("add", {{"x", x}, {"y", b.floatScalar(kBias)}}, {{out + "_biased", "fp32", shape}})
        .op("mul", {{"x", out + "_biased"}, {"y", b.floatScalar(kGain)}}, {{out + "_scaled", "fp32", shape}})
        .op("sigmoid", {{"x", out + "_scaled"}}, {{out, "fp32", shape}});
}

// Row or frame numbers 0..count-1 as floats, compared in the graph against lengths cast to fp32.
std::vector<float> iota(int count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i);
    return values;
}

// "chunk_levels" [1, T, 4]: per output frame, the loudest level of each slot's bands.
void addChunkLevels(ModelBundleBuilder& b, int frames) {
    // [1, frames, 128] becomes [1, t, 8, 4, 32]: axis 2 holds an output frame's 8 mel frames and
    // axis 4 a slot's 32 bands, so reducing both leaves [1, t, 4].
    const int t = frames / kSub;
    b.op("reshape", {{"x", "chunk"}, {"shape", b.ints({1, t, kSub, kSlots, kBandsPerSlot})}},
         {{"chunk_grouped", "fp32", {1, t, kSub, kSlots, kBandsPerSlot}}})
        .op("reduce_max", {{"x", "chunk_grouped"}, {"axes", b.ints({2, 4})}, {"keep_dims", b.boolScalar(false)}},
            {{"chunk_levels", "fp32", {1, t, kSlots}}});
}

// A cache or FIFO input's probabilities from the first four dims of each frame.
void addStoredProbabilities(ModelBundleBuilder& b, const std::string& input, int frames) {
    // Dims 0-3 are where the embeddings carry the levels, so chunk embeddings fed back as cache or
    // FIFO give the same probabilities.
    b.op("slice_by_index", {{"x", input}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, frames, kSlots})}},
         {{input + "_levels", "fp32", {1, frames, kSlots}}});
    addProbabilities(b, input + "_levels", input + "_probs", {1, frames, kSlots});
}

// "packed_index" int32 [rows]: the valid cache rows, then the valid FIFO rows, then the chunk rows
// of the concatenated [cache; FIFO; chunk] table.
void addPackingIndex(ModelBundleBuilder& b, int cache, int fifo, int rows) {
    // Example with cache 4, fifo 3, t 2 (rows 9), spkcache_lengths 2 and fifo_lengths 1, so
    // stored_count is 3. Rows 0-1 map to 0-1, row 2 maps to 2 - 2 + 4 = 4, and rows 3-4 map to
    // 7-8. Rows 5-8 would map to 9-12 and are clamped to 8.
    const std::vector<int64_t> r{rows};
    b.constFloats("row", "fp32", r, iota(rows))
        .op("cast", {{"x", "spkcache_lengths"}, {"dtype", b.string("fp32")}}, {{"cache_count", "fp32", {1}}})
        .op("cast", {{"x", "fifo_lengths"}, {"dtype", b.string("fp32")}}, {{"fifo_count", "fp32", {1}}})
        .op("add", {{"x", "cache_count"}, {"y", "fifo_count"}}, {{"stored_count", "fp32", {1}}})
        .op("less", {{"x", "row"}, {"y", "cache_count"}}, {{"in_cache", "bool", r}})
        .op("less", {{"x", "row"}, {"y", "stored_count"}}, {{"in_stored", "bool", r}})
        .op("sub", {{"x", "row"}, {"y", "cache_count"}}, {{"fifo_row", "fp32", r}})
        .op("add", {{"x", "fifo_row"}, {"y", b.floatScalar(static_cast<float>(cache))}}, {{"fifo_index", "fp32", r}})
        .op("sub", {{"x", "row"}, {"y", "stored_count"}}, {{"chunk_row", "fp32", r}})
        .op("add", {{"x", "chunk_row"}, {"y", b.floatScalar(static_cast<float>(cache + fifo))}},
            {{"chunk_index_open", "fp32", r}})
        .op("minimum", {{"x", "chunk_index_open"}, {"y", b.floatScalar(static_cast<float>(rows - 1))}},
            {{"chunk_index", "fp32", r}})
        .op("select", {{"cond", "in_stored"}, {"a", "fifo_index"}, {"b", "chunk_index"}}, {{"later_index", "fp32", r}})
        .op("select", {{"cond", "in_cache"}, {"a", "row"}, {"b", "later_index"}}, {{"packed_float", "fp32", r}})
        .op("cast", {{"x", "packed_float"}, {"dtype", b.string("int32")}}, {{"packed_index", "int32", r}});
}

// With no guard the output is just chunk_lengths / 8.
void addChunkLengths(ModelBundleBuilder& b, const SortformerBundleOptions& options, const std::string& name) {
    if (options.failWhenFifoReaches <= 0) {
        b.op("floor_div", {{"x", "chunk_lengths"}, {"y", b.ints({kSub})}}, {{name, "int32", {1}}});
        return;
    }
    // Reading past the end of a table of `failWhenFifoReaches` entries fails the prediction.
    b.constInts("guard_table", {options.failWhenFifoReaches}, std::vector<int32_t>(options.failWhenFifoReaches, 0))
        .op("gather", {{"x", "guard_table"}, {"indices", "fifo_lengths"}, {"axis", b.intScalar(0)}},
            {{"guard", "int32", {1}}})
        .op("floor_div", {{"x", "chunk_lengths"}, {"y", b.ints({kSub})}}, {{"chunk_frames", "int32", {1}}})
        .op("add", {{"x", "chunk_frames"}, {"y", "guard"}}, {{name, "int32", {1}}});
}

}  // namespace

float sortformerProbability(float level) { return 1.0f / (1.0f + std::exp(-kGain * (level + kBias))); }

std::filesystem::path writeSortformerStreamingBundle(const std::filesystem::path& bundlePath,
                                                     const SortformerBundleOptions& options) {
    const int frames = options.chunkMelFrames;
    const int t = frames / kSub;
    const int cache = options.spkcacheLen;
    const int fifo = options.fifoLen;
    const int rows = cache + fifo + t;
    const std::string suffix = options.plainOutputNames ? "" : "_out";
    ModelBundleBuilder b;
    b.input("chunk", "fp32", {1, frames, kMels})
        .input("chunk_lengths", "int32", {1})
        .input("spkcache", "fp32", {1, cache, kDims})
        .input("spkcache_lengths", "int32", {1})
        .input("fifo", "fp32", {1, fifo, kDims})
        .input("fifo_lengths", "int32", {1});
    addChunkLevels(b, frames);
    const std::string embeddings = "chunk_pre_encoder_embs" + suffix;
    const std::string embeddingType = options.float16Embeddings ? "fp16" : "fp32";
    // Pairs are (before, after) per axis; only the last axis is padded, by 508 zeros after,
    // putting the levels in dims 0-3.
    b.op("pad", {{"x", "chunk_levels"}, {"pad", b.ints({0, 0, 0, 0, 0, kDims - kSlots})}, {"mode", b.string("constant")},
                 {"constant_val", b.floatScalar(0.0f)}},
         {{options.float16Embeddings ? "embs_fp32" : embeddings, "fp32", {1, t, kDims}}});
    // For fp16 the pad writes an intermediate name, and this cast produces the named output.
    if (options.float16Embeddings) {
        b.op("cast", {{"x", "embs_fp32"}, {"dtype", b.string("fp16")}}, {{embeddings, "fp16", {1, t, kDims}}});
    }
    addProbabilities(b, "chunk_levels", "chunk_probs", {1, t, kSlots});
    addStoredProbabilities(b, "spkcache", cache);
    addStoredProbabilities(b, "fifo", fifo);
    addPackingIndex(b, cache, fifo, rows);
    const std::string preds = "speaker_preds" + suffix;
    // Rows 0..cache-1 are cache, then fifo FIFO rows, then t chunk rows: the layout the packing
    // index assumes. Flattening to 2-D lets the gather select whole rows on axis 0.
    b.op("concat", {{"values", "(spkcache_probs, fifo_probs, chunk_probs)"}, {"axis", b.intScalar(1)},
                    {"interleave", b.boolScalar(false)}},
         {{"all_probs", "fp32", {1, rows, kSlots}}})
        .op("reshape", {{"x", "all_probs"}, {"shape", b.ints({rows, kSlots})}}, {{"table", "fp32", {rows, kSlots}}})
        .op("gather", {{"x", "table"}, {"indices", "packed_index"}, {"axis", b.intScalar(0)}},
            {{"packed", "fp32", {rows, kSlots}}})
        .op("reshape", {{"x", "packed"}, {"shape", b.ints({1, rows, kSlots})}}, {{preds, "fp32", {1, rows, kSlots}}});
    const std::string lengths = "chunk_pre_encoder_lengths" + suffix;
    addChunkLengths(b, options, lengths);
    b.output(preds).output(embeddings).output(lengths);
    // The metadata is written only with exactly five values; any other count is ignored.
    if (options.metadata.size() == 5) {
        const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
        for (int i = 0; i < 5; ++i) b.userMetadata(keys[i], options.metadata[static_cast<std::size_t>(i)]);
    }
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

std::filesystem::path writeSortformerOfflineBundle(const std::filesystem::path& bundlePath) {
    // 3072 / 8 gives 384 output frames.
    constexpr int kWindow = 3072;
    constexpr int kOut = kWindow / kSub;
    ModelBundleBuilder b;
    // Frames at or after mel_length are replaced in every band by -20; the [3072] mask broadcasts
    // along the last axis of mel.
    b.input("mel", "fp32", {1, kMels, kWindow})
        .input("mel_length", "int32", {1})
        .constFloats("mel_frame", "fp32", {kWindow}, iota(kWindow), ModelBundleBuilder::BlobStorage::weightFile)
        .op("cast", {{"x", "mel_length"}, {"dtype", b.string("fp32")}}, {{"valid_frames", "fp32", {1}}})
        .op("less", {{"x", "mel_frame"}, {"y", "valid_frames"}}, {{"is_valid", "bool", {kWindow}}})
        .op("select", {{"cond", "is_valid"}, {"a", "mel"}, {"b", b.floatScalar(-20.0f)}},
            {{"mel_valid", "fp32", {1, kMels, kWindow}}})
        .op("reshape", {{"x", "mel_valid"}, {"shape", b.ints({1, kSlots, kBandsPerSlot, kOut, kSub})}},
            {{"mel_grouped", "fp32", {1, kSlots, kBandsPerSlot, kOut, kSub}}})
        .op("reduce_max", {{"x", "mel_grouped"}, {"axes", b.ints({2, 4})}, {"keep_dims", b.boolScalar(false)}},
            {{"slot_levels", "fp32", {1, kSlots, kOut}}})
        .op("transpose", {{"x", "slot_levels"}, {"perm", b.ints({0, 2, 1})}}, {{"levels", "fp32", {1, kOut, kSlots}}});
    addProbabilities(b, "levels", "speaker_preds", {1, kOut, kSlots});
    b.output("speaker_preds");
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

float sortformerToneHz(int slot) {
    // Computed once on first call and shared by later calls.
    static const std::vector<float> edges = AudioMelSpectrogram().melBandEdgesHz();
    // Slot 1 gives band 48 and edge 49.
    const int centreBand = slot * kBandsPerSlot + kBandsPerSlot / 2;
    return edges[static_cast<std::size_t>(centreBand + 1)];
}

std::vector<float> sortformerToneAudio(std::int64_t samples, const std::vector<SortformerTurn>& turns) {
    // A raised-cosine fade of 64 samples at each end of a turn: edge 0 gives envelope 0, edge 32
    // gives 0.5, and edge 64 or more gives 1.
    constexpr int fade = 64;
    // Negative sample counts give empty audio.
    std::vector<float> audio(static_cast<std::size_t>(std::max<std::int64_t>(samples, 0)), 0.0f);
    for (const SortformerTurn& turn : turns) {
        // The phase step per sample at 16 kHz.
        const double step = 2.0 * std::numbers::pi * sortformerToneHz(turn.slot) / 16000.0;
        const std::int64_t end = std::min(turn.end, samples);
        // Turns are clipped to [0, samples). Phase is measured from turn.begin, so each tone
        // starts at zero phase even when clipped.
        for (std::int64_t i = std::max<std::int64_t>(turn.begin, 0); i < end; ++i) {
            const auto edge = static_cast<double>(std::min(i - turn.begin, turn.end - 1 - i));
            const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
            // Assignment, not addition: where turns overlap, the later turn in the list overwrites
            // the earlier one.
            audio[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 * envelope * std::sin(step * static_cast<double>(i - turn.begin)));
        }
    }
    return audio;
}

}  // namespace sonalith::testsupport
