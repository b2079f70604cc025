/*
 * Builds a real-size streaming transducer set with random weights: a cache-aware conformer
 * encoder, an LSTM prediction decoder, a joint that picks one token, and a vocabulary file.
 * CacheAwareEncoderWriter emits the encoder graph block by block, slicing each block's attention
 * and convolution caches from the stacked inputs and stacking their updates into outputs, so a
 * caller feeds new_pre_cache and the new caches back on the next chunk. writeRealSizeEouSet picks
 * the chunk geometry from the latency, writes the encoder with its own fixed-seed engine, then the
 * decoder and joint from a second engine seeded 99, in that order.
 */
#include "RealSizeEouModels.hpp"

#include "Support/ModelBundleBuilder.hpp"

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;
using Shape = std::vector<int64_t>;

constexpr int64_t kBands = 128;
constexpr int64_t kWidth = 512;
constexpr int64_t kHeads = 8;
constexpr int64_t kHeadWidth = kWidth / kHeads;
constexpr int64_t kFeedForward = 2048;
constexpr int64_t kBlocks = 17;
// Attention keeps 70 past rows per block; the time cache holds 8 columns, exactly the left context
// of the 9-tap depthwise convolution.
constexpr int64_t kChannelCache = 70;
constexpr int64_t kTimeCache = 8;
constexpr int64_t kKernel = kTimeCache + 1;
constexpr int64_t kSubsampling = 8;
constexpr int64_t kHidden = 640;
constexpr int64_t kIds = 1027;

// One uniform value in [-scale, scale) per element, drawn in order from the engine.
std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) value = distribution(random);
    return values;
}

// Narrows without a range check; the values passed are shape sizes and indices.
int32_t i32(int64_t value) { return static_cast<int32_t>(value); }

// One conformer encoder whose blocks attend over a channel cache and convolve over a time
// cache, all in fp16 between fp32 inputs and outputs.
class CacheAwareEncoderWriter {
public:
    // frames_ counts whole 8-frame groups in pre-cache plus window: 160 ms gives (17 + 16) / 8 =
    // 4, 320 ms (64 + 9) / 8 = 9, otherwise (129 + 16) / 8 = 18; leftover mel frames are not
    // encoded.
    CacheAwareEncoderWriter(ModelBundleBuilder& builder, int64_t melFrames, int64_t preCache, int64_t shiftFrames)
        : b_(builder), melFrames_(melFrames), preCache_(preCache), shiftFrames_(shiftFrames),
          frames_((melFrames + preCache) / kSubsampling) {}

    void write() {
        b_.input("audio_signal", "fp32", {1, kBands, melFrames_})
            .input("audio_length", "int32", {1})
            .input("pre_cache", "fp32", {1, kBands, preCache_})
            .input("cache_last_channel", "fp32", {kBlocks, 1, kChannelCache, kWidth})
            .input("cache_last_time", "fp32", {kBlocks, 1, kWidth, kTimeCache})
            .input("cache_last_channel_len", "int32", {1});
        std::string x = subsample();
        std::string channels, times;
        // Names are collected in block order, so the stack puts block i at index i of each new
        // cache, where cacheBlock read block i.
        for (int64_t i = 0; i < kBlocks; ++i) {
            const std::string p = "b" + std::to_string(i) + "_";
            x = block(x, p, i);
            channels += (i ? ", " : "") + p + "new_channel";
            times += (i ? ", " : "") + p + "new_time";
        }
        // Stacks the fp16 per-block caches and casts them back to fp32 to match the fp32 cache
        // inputs.
        b_.op("stack", {{"values", "(" + channels + ")"}, {"axis", b_.intScalar(0)}},
              {{"channels16", "fp16", {kBlocks, 1, kChannelCache, kWidth}}})
            .op("stack", {{"values", "(" + times + ")"}, {"axis", b_.intScalar(0)}},
                {{"times16", "fp16", {kBlocks, 1, kWidth, kTimeCache}}})
            .op("cast", {{"x", "channels16"}, {"dtype", b_.string("fp32")}},
                {{"new_cache_last_channel", "fp32", {kBlocks, 1, kChannelCache, kWidth}}})
            .op("cast", {{"x", "times16"}, {"dtype", b_.string("fp32")}},
                {{"new_cache_last_time", "fp32", {kBlocks, 1, kWidth, kTimeCache}}})
            .op("add", {{"x", "cache_last_channel_len"}, {"y", b_.intScalar(1)}}, {{"new_cache_last_channel_len", "int32", {1}}})
            .op("transpose", {{"x", x}, {"perm", b_.ints({0, 2, 1})}}, {{"encoded16", "fp16", {1, kWidth, frames_}}})
            .op("cast", {{"x", "encoded16"}, {"dtype", b_.string("fp32")}}, {{"encoded_output", "fp32", {1, kWidth, frames_}}})
            .output("encoded_output")
            .output("new_pre_cache")
            .output("new_cache_last_channel")
            .output("new_cache_last_time")
            .output("new_cache_last_channel_len");
    }

private:
    // Weights are fp16, in the weight file, drawn from the writer's own engine.
    void weight(const std::string& name, Shape shape, float scale) {
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        b_.constFloats(name, "fp16", std::move(shape), randomValues(count, scale, random_), Blob::weightFile);
    }

    // Spread 1/√in for the weight and 0.01 for the bias; the output is fp16 [1, rows, out].
    std::string linear(const std::string& x, const std::string& p, int64_t in, int64_t out, int64_t rows) {
        weight(p + "w", {out, in}, 1.0f / std::sqrt(float(in)));
        weight(p + "b", {out}, 0.01f);
        b_.op("linear", {{"x", x}, {"weight", p + "w"}, {"bias", p + "b"}}, {{p + "out", "fp16", {1, rows, out}}});
        return p + "out";
    }

    // Normalises the last axis; the declared output is fixed at [1, frames_, 512], so this serves
    // only chunk-frame sequences.
    std::string layerNorm(const std::string& x, const std::string& p) {
        weight(p + "gamma", {kWidth}, 1.0f);
        weight(p + "beta", {kWidth}, 0.1f);
        b_.op("layer_norm", {{"x", x}, {"axes", b_.ints({-1})}, {"gamma", p + "gamma"}, {"beta", p + "beta"},
                             {"epsilon", b_.floatScalar(1e-5f, "fp16")}},
              {{p + "out", "fp16", {1, frames_, kWidth}}});
        return p + "out";
    }

    std::string residual(const std::string& x, const std::string& y, const std::string& p) {
        b_.op("add", {{"x", x}, {"y", y}}, {{p + "res", "fp16", {1, frames_, kWidth}}});
        return p + "res";
    }

    // Mel frames of pre-cache and window, 8 at a time, into the model width.
    std::string subsample() {
        // The window follows the pre-cache; new_pre_cache is the pre-cache-length run starting
        // shiftFrames in, e.g. columns 8–23 of 33 at 160 ms, which the caller passes back as the
        // next pre_cache.
        const int64_t total = melFrames_ + preCache_;
        b_.op("concat", {{"values", "(pre_cache, audio_signal)"}, {"axis", b_.intScalar(2)}, {"interleave", b_.boolScalar(false)}},
              {{"full", "fp32", {1, kBands, total}}})
            .op("slice_by_index", {{"x", "full"}, {"begin", b_.ints({0, 0, i32(shiftFrames_)})},
                                   {"end", b_.ints({1, i32(kBands), i32(shiftFrames_ + preCache_)})}},
                {{"new_pre_cache", "fp32", {1, kBands, preCache_}}})
            .op("slice_by_index", {{"x", "full"}, {"begin", b_.ints({0, 0, 0})},
                                   {"end", b_.ints({1, i32(kBands), i32(frames_ * kSubsampling)})}},
                {{"used", "fp32", {1, kBands, frames_ * kSubsampling}}})
            .op("cast", {{"x", "used"}, {"dtype", b_.string("fp16")}}, {{"used16", "fp16", {1, kBands, frames_ * kSubsampling}}})
            .op("transpose", {{"x", "used16"}, {"perm", b_.ints({0, 2, 1})}}, {{"mel_t", "fp16", {1, frames_ * kSubsampling, kBands}}})
            .op("reshape", {{"x", "mel_t"}, {"shape", b_.ints({1, i32(frames_), i32(kBands * kSubsampling)})}},
                {{"stacked", "fp16", {1, frames_, kBands * kSubsampling}}});
        return linear("stacked", "sub_", kBands * kSubsampling, kWidth, frames_);
    }

    // Layer norm, 2,048-wide SiLU expansion and projection back; the branch is scaled by 0.5
    // before the residual add.
    std::string feedForward(const std::string& x, const std::string& p) {
        const std::string up = linear(layerNorm(x, p + "ln_"), p + "up_", kWidth, kFeedForward, frames_);
        b_.op("silu", {{"x", up}}, {{p + "act", "fp16", {1, frames_, kFeedForward}}});
        const std::string down = linear(p + "act", p + "down_", kFeedForward, kWidth, frames_);
        b_.op("mul", {{"x", down}, {"y", b_.floatScalar(0.5f, "fp16")}}, {{p + "half", "fp16", {1, frames_, kWidth}}});
        return residual(x, p + "half", p);
    }

    // Cache block i of a [17, 1, ...] input as fp16 [1, rows, columns].
    std::string cacheBlock(const std::string& input, int64_t i, int64_t rows, int64_t columns, const std::string& out) {
        b_.op("slice_by_index", {{"x", input}, {"begin", b_.ints({i32(i), 0, 0, 0})},
                                 {"end", b_.ints({i32(i + 1), 1, i32(rows), i32(columns)})}},
              {{out + "_4d", "fp32", {1, 1, rows, columns}}})
            .op("reshape", {{"x", out + "_4d"}, {"shape", b_.ints({1, i32(rows), i32(columns)})}}, {{out + "_32", "fp32", {1, rows, columns}}})
            .op("cast", {{"x", out + "_32"}, {"dtype", b_.string("fp16")}}, {{out, "fp16", {1, rows, columns}}});
        return out;
    }

    // Splits 512 into 8 heads of 64 and moves heads ahead of rows for attention.
    std::string heads(const std::string& x, const std::string& p, int64_t rows) {
        b_.op("reshape", {{"x", x}, {"shape", b_.ints({1, i32(rows), i32(kHeads), i32(kHeadWidth)})}},
              {{p + "split", "fp16", {1, rows, kHeads, kHeadWidth}}})
            .op("transpose", {{"x", p + "split"}, {"perm", b_.ints({0, 2, 1, 3})}}, {{p + "heads", "fp16", {1, kHeads, rows, kHeadWidth}}});
        return p + "heads";
    }

    std::string attention(const std::string& x, const std::string& p, int64_t i) {
        // Keys span the 70 cached rows plus this chunk's frames, e.g. 74 at 160 ms.
        const int64_t keys = kChannelCache + frames_;
        const std::string n = layerNorm(x, p + "ln_");
        const std::string cache = cacheBlock("cache_last_channel", i, kChannelCache, kWidth, p + "cache");
        // Context is the cached rows followed by the normalised frames, and its last 70 rows
        // become the new channel cache. `p` ends in "att_", so cutting 4 characters gives
        // "bN_new_channel", the name write() stacks.
        b_.op("concat", {{"values", "(" + cache + ", " + n + ")"}, {"axis", b_.intScalar(1)}, {"interleave", b_.boolScalar(false)}},
              {{p + "context", "fp16", {1, keys, kWidth}}})
            .op("slice_by_index", {{"x", p + "context"}, {"begin", b_.ints({0, i32(frames_), 0})},
                                   {"end", b_.ints({1, i32(keys), i32(kWidth)})}},
                {{p.substr(0, p.size() - 4) + "new_channel", "fp16", {1, kChannelCache, kWidth}}});
        // Queries come only from this chunk's frames; keys and values come from the whole context,
        // with no mask.
        const std::string q = heads(linear(n, p + "q_", kWidth, kWidth, frames_), p + "q_", frames_);
        const std::string k = heads(linear(p + "context", p + "k_", kWidth, kWidth, keys), p + "k_", keys);
        const std::string v = heads(linear(p + "context", p + "v_", kWidth, kWidth, keys), p + "v_", keys);
        b_.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}},
              {{p + "att", "fp16", {1, kHeads, frames_, kHeadWidth}}})
            .op("transpose", {{"x", p + "att"}, {"perm", b_.ints({0, 2, 1, 3})}}, {{p + "att_t", "fp16", {1, frames_, kHeads, kHeadWidth}}})
            .op("reshape", {{"x", p + "att_t"}, {"shape", b_.ints({1, i32(frames_), i32(kWidth)})}}, {{p + "att_flat", "fp16", {1, frames_, kWidth}}});
        return residual(x, linear(p + "att_flat", p + "o_", kWidth, kWidth, frames_), p);
    }

    std::string convolution(const std::string& x, const std::string& p, int64_t i) {
        // Pointwise expansion to 1,024, then a gated linear unit: the first half times the sigmoid
        // of the second.
        const std::string up = linear(layerNorm(x, p + "ln_"), p + "pw1_", kWidth, 2 * kWidth, frames_);
        b_.op("split", {{"x", up}, {"num_splits", b_.intScalar(2)}, {"axis", b_.intScalar(-1)}},
              {{p + "a", "fp16", {1, frames_, kWidth}}, {p + "g", "fp16", {1, frames_, kWidth}}})
            .op("sigmoid", {{"x", p + "g"}}, {{p + "gate", "fp16", {1, frames_, kWidth}}})
            .op("mul", {{"x", p + "a"}, {"y", p + "gate"}}, {{p + "glu", "fp16", {1, frames_, kWidth}}})
            .op("transpose", {{"x", p + "glu"}, {"perm", b_.ints({0, 2, 1})}}, {{p + "channels", "fp16", {1, kWidth, frames_}}});
        const std::string cache = cacheBlock("cache_last_time", i, kWidth, kTimeCache, p + "cache");
        // Prepending the 8 cached columns gives 8 + frames inputs, which the 9-tap 'valid' conv
        // turns back into exactly frames outputs; the last 8 columns are the next time cache.
        // Cutting 5 characters off "bN_conv_" gives "bN_new_time".
        b_.op("concat", {{"values", "(" + cache + ", " + p + "channels)"}, {"axis", b_.intScalar(2)}, {"interleave", b_.boolScalar(false)}},
              {{p + "padded", "fp16", {1, kWidth, kTimeCache + frames_}}})
            .op("slice_by_index", {{"x", p + "padded"}, {"begin", b_.ints({0, 0, i32(frames_)})},
                                   {"end", b_.ints({1, i32(kWidth), i32(kTimeCache + frames_)})}},
                {{p.substr(0, p.size() - 5) + "new_time", "fp16", {1, kWidth, kTimeCache}}});
        weight(p + "dw", {kWidth, 1, kKernel}, 0.3f);
        // groups equal to the width makes this depthwise: one 9-tap filter per channel, weight
        // [512, 1, 9].
        b_.op("conv", {{"x", p + "padded"}, {"weight", p + "dw"}, {"strides", b_.ints({1})}, {"pad_type", b_.string("valid")},
                       {"dilations", b_.ints({1})}, {"groups", b_.intScalar(i32(kWidth))}},
              {{p + "dw_out", "fp16", {1, kWidth, frames_}}})
            .op("silu", {{"x", p + "dw_out"}}, {{p + "act", "fp16", {1, kWidth, frames_}}})
            .op("transpose", {{"x", p + "act"}, {"perm", b_.ints({0, 2, 1})}}, {{p + "frames", "fp16", {1, frames_, kWidth}}});
        return residual(x, linear(p + "frames", p + "pw2_", kWidth, kWidth, frames_), p);
    }

    // Feed-forward, attention, convolution, feed-forward, then a final layer norm; the attention
    // and convolution steps read and update block i's caches.
    std::string block(const std::string& x, const std::string& p, int64_t i) {
        std::string y = feedForward(x, p + "ff1_");
        y = attention(y, p + "att_", i);
        y = convolution(y, p + "conv_", i);
        y = feedForward(y, p + "ff2_");
        return layerNorm(y, p + "final_");
    }

    ModelBundleBuilder& b_;
    int64_t melFrames_;
    int64_t preCache_;
    int64_t shiftFrames_;
    int64_t frames_;
    // Fixed seed, and no weight shape depends on the geometry, so every latency's encoder gets the
    // same weights, independent of the caller's engine.
    std::mt19937 random_{1234};
};

// One prediction step: the embedding row for the target id, one forward LSTM step from h_in and
// c_in, the output as [1, 640, 1] and the new state as [1, 1, 640] to feed back on the next call.
void writeDecoder(const std::filesystem::path& bundle, std::mt19937& random) {
    ModelBundleBuilder b;
    const float scale = 1.0f / std::sqrt(float(kHidden));
    b.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {1, 1, kHidden})
        .input("c_in", "fp32", {1, 1, kHidden})
        .constFloats("embedding", "fp32", {kIds, kHidden}, randomValues(kIds * kHidden, 1.0f, random), Blob::weightFile)
        .constFloats("w_ih", "fp32", {4 * kHidden, kHidden}, randomValues(4 * kHidden * kHidden, scale, random), Blob::weightFile)
        .constFloats("w_hh", "fp32", {4 * kHidden, kHidden}, randomValues(4 * kHidden * kHidden, scale, random), Blob::weightFile)
        .constFloats("bias", "fp32", {4 * kHidden}, randomValues(4 * kHidden, 0.1f, random), Blob::weightFile)
        .op("gather", {{"x", "embedding"}, {"indices", "targets"}, {"axis", b.intScalar(0)}}, {{"x0", "fp32", {1, 1, kHidden}}})
        .op("reshape", {{"x", "h_in"}, {"shape", b.ints({1, i32(kHidden)})}}, {{"h0", "fp32", {1, kHidden}}})
        .op("reshape", {{"x", "c_in"}, {"shape", b.ints({1, i32(kHidden)})}}, {{"c0", "fp32", {1, kHidden}}})
        .op("lstm", {{"x", "x0"}, {"initial_h", "h0"}, {"initial_c", "c0"}, {"weight_ih", "w_ih"}, {"weight_hh", "w_hh"},
                     {"bias", "bias"}, {"direction", b.string("forward")}, {"output_sequence", b.boolScalar(true)}},
            {{"y", "fp32", {1, 1, kHidden}}, {"h1", "fp32", {1, kHidden}}, {"c1", "fp32", {1, kHidden}}})
        .op("transpose", {{"x", "y"}, {"perm", b.ints({0, 2, 1})}}, {{"decoder", "fp32", {1, kHidden, 1}}})
        .op("reshape", {{"x", "h1"}, {"shape", b.ints({1, 1, i32(kHidden)})}}, {{"h_out", "fp32", {1, 1, kHidden}}})
        .op("reshape", {{"x", "c1"}, {"shape", b.ints({1, 1, i32(kHidden)})}}, {{"c_out", "fp32", {1, 1, kHidden}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    b.write(bundle);
}

// Projects the encoder frame and decoder state to 640, adds them, applies tanh, scores 1,027 ids
// and returns the argmax as an int32 [1, 1, 1] token id. Every other id gets a zero bias.
void writeJoint(const std::filesystem::path& bundle, std::mt19937& random) {
    ModelBundleBuilder b;
    std::vector<float> outputBias(kIds, 0.0f);
    outputBias[1026] = 2.5f;    // mostly blank
    outputBias[1024] = -100.0f; // never the end of utterance: every frame is decoded
    b.input("encoder_step", "fp32", {1, kWidth, 1})
        .input("decoder_step", "fp32", {1, kHidden, 1})
        .constFloats("w_enc", "fp32", {kHidden, kWidth}, randomValues(kHidden * kWidth, 1.0f / 16.0f, random), Blob::weightFile)
        .constFloats("w_dec", "fp32", {kHidden, kHidden}, randomValues(kHidden * kHidden, 1.0f / 25.0f, random), Blob::weightFile)
        .constFloats("w_out", "fp32", {kIds, kHidden}, randomValues(kIds * kHidden, 1.0f / 25.0f, random), Blob::weightFile)
        .constFloats("b_out", "fp32", {kIds}, outputBias, Blob::weightFile)
        .op("reshape", {{"x", "encoder_step"}, {"shape", b.ints({1, i32(kWidth)})}}, {{"enc", "fp32", {1, kWidth}}})
        .op("reshape", {{"x", "decoder_step"}, {"shape", b.ints({1, i32(kHidden)})}}, {{"dec", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "enc"}, {"weight", "w_enc"}}, {{"enc_p", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "dec"}, {"weight", "w_dec"}}, {{"dec_p", "fp32", {1, kHidden}}})
        .op("add", {{"x", "enc_p"}, {"y", "dec_p"}}, {{"joined", "fp32", {1, kHidden}}})
        .op("tanh", {{"x", "joined"}}, {{"hidden", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "hidden"}, {"weight", "w_out"}, {"bias", "b_out"}}, {{"logits", "fp32", {1, kIds}}})
        .op("reduce_argmax", {{"x", "logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}},
            {{"token", "int32", {1, 1}}})
        .op("reshape", {{"x", "token"}, {"shape", b.ints({1, 1, 1})}}, {{"token_id", "int32", {1, 1, 1}}})
        .output("token_id");
    b.write(bundle);
}

// Writes ids 0 to 1025 as JSON keys, each mapped to the escaped character followed by "t" and the
// id; id 1026 has no entry. A comma goes before every entry but the first.
void writeVocabulary(const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::trunc);
    file << "{";
    for (int id = 0; id < 1026; ++id) file << (id ? ", " : "") << '"' << id << "\": \"\\u2581t" << id << '"';
    file << "}";
}

}  // namespace

void writeRealSizeEouSet(const std::filesystem::path& folder, EouBenchLatency latency) {
    std::filesystem::create_directories(folder);
    struct Geometry { int64_t melFrames, preCache, shiftFrames; };
    // Mel frames, pre-cache and shift per latency; anything other than 160 or 320 ms takes 129, 16
    // and 128.
    const Geometry g = latency == EouBenchLatency::ms160   ? Geometry{17, 16, 8}
                       : latency == EouBenchLatency::ms320 ? Geometry{64, 9, 32}
                                                           : Geometry{129, 16, 128};
    ModelBundleBuilder encoder;
    CacheAwareEncoderWriter(encoder, g.melFrames, g.preCache, g.shiftFrames).write();
    encoder.write(folder / "streaming_encoder.mlmodelc");
    // The decoder then the joint draw from this one engine, so swapping them changes both bundles'
    // weights.
    std::mt19937 random(99);
    writeDecoder(folder / "decoder.mlmodelc", random);
    writeJoint(folder / "joint_decision.mlmodelc", random);
    writeVocabulary(folder / "vocab.json");
}

}  // namespace sonalith::benchsupport
