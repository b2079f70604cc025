/*
 * Builds cache-aware streaming encoder and decode model bundles of real sizes with random weights,
 * plus a synthetic tone clip and folders of links, for benchmarks. writeCacheAwareEncoder checks
 * the shape, then runs addFrameCodes, addFeatures and a channel concat in that order, because each
 * step reads tensors the earlier ones named, such as "frame_rows", "loud_row" and "feat_out";
 * addProjection then reads "encoded". writeCacheAwareDecodeModel picks by stem between the LSTM
 * prediction network, fused joints and standalone joints, all built on addJointCore. The joint
 * adds 1000 to one token per row, chosen from the tone-code channels that the encoder carries
 * through unchanged.
 */
#include "RealSizeCacheAwareModels.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ToneModelOps.hpp"

#include <cmath>
#include <stdexcept>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using B = testsupport::ModelBundleBuilder;
using Blob = B::BlobStorage;

// Encoded output has kEncoder channels: two carry the tone codes and kEncoder - 2 = 1022 carry
// features. The projection splits kProj the same way into 2 + 638.
constexpr int64_t kBands = 128;
// Each encoder call reads kCarried + kGroup * T mel frames, e.g. 9 + 8 * 14 = 121 for the
// defaults; writeCacheAwareEncoder throws on any other count.
constexpr int64_t kCarried = 9;
constexpr int64_t kGroup = 8;
constexpr int64_t kEncoder = 1024;
constexpr int64_t kProj = 640;
constexpr int64_t kHidden = 640;
// addPrediction's final stacks list exactly "h0, h1" and "c0, c1", so that code matches two
// layers.
constexpr int64_t kLayers = 2;

// Narrows sizes for the builder's int32 shape constants; the sizes passed here, such as 1024 or
// 13088, fit in int32.
int32_t i32(int64_t value) { return static_cast<int32_t>(value); }

// Multiplies the dimensions into the element count, e.g. {640, 1024} gives 655,360 random values
// drawn with `scale` from `random`, stored in the weight file under `name`.
void weight(B& b, const std::string& name, std::vector<int64_t> shape, float scale, std::mt19937& random, const std::string& dtype = "fp32") {
    int64_t count = 1;
    for (const int64_t d : shape) count *= d;
    b.constFloats(name, dtype, std::move(shape), testsupport::randomValues(count, scale, random), Blob::weightFile);
}

// x [rows, in] -> [rows, out], weights and values in `dtype`.
std::string linear(B& b, const std::string& x, const std::string& p, int64_t rows, int64_t in, int64_t out, std::mt19937& random,
                   const std::string& dtype = "fp32") {
    // Weights use the fan-in scale 1/sqrt(in), about 0.088 for in = 128, and biases 0.01. The
    // output is always named p + "out", so each prefix must be unique within one bundle.
    weight(b, p + "w", {out, in}, 1.0f / std::sqrt(float(in)), random, dtype);
    weight(b, p + "b", {out}, 0.01f, random, dtype);
    b.op("linear", {{"x", x}, {"weight", p + "w"}, {"bias", p + "b"}}, {{p + "out", dtype, {rows, out}}});
    return p + "out";
}

// Names the result after its source and target type, e.g. "frame_mel" cast to fp16 becomes
// "frame_mel_fp16"; callers use the returned name instead of rebuilding it.
std::string cast(B& b, const std::string& x, const std::string& dtype, const std::vector<int64_t>& shape) {
    b.op("cast", {{"x", x}, {"dtype", b.string(dtype)}}, {{x + "_" + dtype, dtype, shape}});
    return x + "_" + dtype;
}

// [1, 1, T] loud and code (band + 100) rows, and [1, T, 128] group-mean mel features.
void addFrameCodes(B& b, const CacheAwareSetShape& s) {
    const int64_t frames = s.encodedFrames;
    // grouped_mel is declared with 8 + (M - 9) = M - 1 frames, e.g. 120 for M = 121, and the tone
    // codes are taken from it in groups of kGroup.
    testsupport::toneops::sliceTime(b, "mel", kBands, 0, kGroup, "context");
    // Only the chunk feeds the features: its M - 9 = 8T frames reshape to [1, 128, T, 8], and the
    // mean over the last axis gives one mel row per encoded frame. That row is then transposed to
    // "frame_mel" [1, T, 128] and flattened to "frame_rows" [T, 128].
    testsupport::toneops::sliceTime(b, "mel", kBands, kCarried, s.totalMelFrames, "chunk");
    b.op("concat", {{"values", "(context, chunk)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
         {{"grouped_mel", "fp32", {1, kBands, s.totalMelFrames - 1}}});
    testsupport::toneops::addToneCodes(b, "grouped_mel", frames, kGroup);
    // Row 0 of tone_codes is sliced as the band and row 1 as the loud flag. The code row shifts
    // the band by 100, so band 27 becomes token id 127, which the joint later favours.
    b.op("slice_by_index", {{"x", "tone_codes"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, i32(frames)})}},
         {{"band_row", "fp32", {1, 1, frames}}})
        .op("slice_by_index", {{"x", "tone_codes"}, {"begin", b.ints({0, 1, 0})}, {"end", b.ints({1, 2, i32(frames)})}},
            {{"loud_row", "fp32", {1, 1, frames}}})
        .op("add", {{"x", "band_row"}, {"y", b.floatScalar(100.0f)}}, {{"code_row", "fp32", {1, 1, frames}}})
        .op("reshape", {{"x", "chunk"}, {"shape", b.ints({1, i32(kBands), i32(frames), i32(kGroup)})}},
            {{"chunk_groups", "fp32", {1, kBands, frames, kGroup}}})
        .op("reduce_mean", {{"x", "chunk_groups"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"group_mean", "fp32", {1, kBands, frames}}})
        .op("transpose", {{"x", "group_mean"}, {"perm", b.ints({0, 2, 1})}}, {{"frame_mel", "fp32", {1, frames, kBands}}})
        .op("reshape", {{"x", "frame_mel"}, {"shape", b.ints({i32(frames), i32(kBands)})}}, {{"frame_rows", "fp32", {frames, kBands}}});
}

// Every cache passes through, the length counts up.
void passCaches(B& b, const CacheAwareSetShape& s, bool blocksWroteThem) {
    // Without blocks that write the caches, identity ops still produce the *_out tensors, because
    // writeCacheAwareEncoder always declares them as outputs.
    if (!blocksWroteThem) {
        b.op("identity", {{"x", "cache_channel"}}, {{"cache_channel_out", "fp32", s.channelCacheShape}})
            .op("identity", {{"x", "cache_time"}}, {{"cache_time_out", "fp32", s.timeCacheShape}});
    }
    // The length rises by one on every call, whichever path produced the cache outputs.
    b.op("add", {{"x", "cache_len"}, {"y", b.intScalar(1)}}, {{"cache_len_out", "int32", {1}}});
}

// [T, 1022] features: one projection, or conformer blocks of width 1,024; returns their FLOPs.
double addFeatures(B& b, const CacheAwareSetShape& s, std::mt19937& random) {
    const int64_t frames = s.encodedFrames;
    // With no blocks, one fp32 linear maps each 128-band row to 1022 features, and the reported
    // FLOP count is zero.
    if (s.encoderBlocks == 0) {
        linear(b, "frame_rows", "feat_", frames, kBands, kEncoder - 2, random);  // "feat_out"
        passCaches(b, s, false);
        return 0;
    }
    const testsupport::ConformerShape blockShape = cacheAwareBlockShape(s);
    // The block dtype comes from cacheAwareBlockShape: fp16 unless int8 weights are used, in which
    // case values stay fp32 and no casts are added.
    const std::string& d = blockShape.dtype;
    testsupport::ConformerWriter writer(b, blockShape, random);
    std::string mel = "frame_mel";
    // The fp32 mel is cast into the block dtype on the way in, and the output projection is cast
    // back, so "feat_out" is fp32 in every configuration.
    if (d != "fp32") mel = cast(b, mel, d, {1, frames, kBands});
    const std::string projected = writer.linear(mel, "in_", kBands, kEncoder);
    // Cached blocks read "cache_channel" and "cache_time" and write both *_out names themselves.
    // For that reason passCaches is told to skip its identities when blocksUseCaches is set.
    const std::string y = s.blocksUseCaches
                              ? writer.cachedBlocks(projected, s.encoderBlocks,
                                                    {"cache_channel", "cache_time", "cache_channel_out", "cache_time_out"})
                              : writer.blocks(projected, s.encoderBlocks);
    std::string out = writer.linear(y, "out_", kEncoder, kEncoder - 2);
    if (d != "fp32") out = cast(b, out, "fp32", {1, frames, kEncoder - 2});
    b.op("reshape", {{"x", out}, {"shape", b.ints({i32(frames), i32(kEncoder - 2)})}}, {{"feat_out", "fp32", {frames, kEncoder - 2}}});
    passCaches(b, s, s.blocksUseCaches);
    return writer.flops(s.encoderBlocks);
}

// "encoder_proj" [1, T, 640]: the code channels, then a projection of the encoded rows.
void addProjection(B& b, const CacheAwareSetShape& s, std::mt19937& random) {
    const int64_t frames = s.encodedFrames;
    // "encoded" is channel-first [1, 1024, T], so it is turned into one row per frame before the
    // 1024 to 638 projection.
    b.op("transpose", {{"x", "encoded"}, {"perm", b.ints({0, 2, 1})}}, {{"encoded_t", "fp32", {1, frames, kEncoder}}})
        .op("reshape", {{"x", "encoded_t"}, {"shape", b.ints({i32(frames), i32(kEncoder)})}}, {{"encoded_rows", "fp32", {frames, kEncoder}}});
    const std::string proj = linear(b, "encoded_rows", "proj_", frames, kEncoder, kProj - 2, random);
    // The first two columns of each encoded row, the loud flag and the code, are copied
    // unprojected in front of the 638 projected values. The no-encoder-projection joints therefore
    // find them in "encoder_proj" channels 0 and 1.
    b.op("slice_by_index", {{"x", "encoded_rows"}, {"begin", b.ints({0, 0})}, {"end", b.ints({i32(frames), 2})}}, {{"codes_rows", "fp32", {frames, 2}}})
        .op("concat", {{"values", "(codes_rows, " + proj + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"proj_rows", "fp32", {frames, kProj}}})
        .op("expand_dims", {{"x", "proj_rows"}, {"axes", b.ints({0})}}, {{"encoder_proj", "fp32", {1, frames, kProj}}});
}

// fp16 weights and values inside, as the shipped models keep them: "decoder_out" [1, 640, 1]
// (channel 0 the fed token, the rest the LSTM output), "h_out", "c_out" in fp32; "decoder_step16"
// and "fed" (the token, fp32 [1, 1]) for a fused joint.
void addPrediction(B& b, const CacheAwareSetShape& s, std::mt19937& random) {
    // Recurrent weights use 1/sqrt(640), about 0.040.
    const float scale = 1.0f / std::sqrt(float(kHidden));
    // State is [layers, batch, hidden] = [2, 1, 640]. The model keeps fp32 at its inputs and
    // outputs and fp16 inside.
    const std::vector<int64_t> state{kLayers, 1, kHidden};
    b.input("token", "int32", {1, 1}).input("token_length", "int32", {1}).input("h_in", "fp32", state).input("c_in", "fp32", state);
    const std::string h = cast(b, "h_in", "fp16", state);
    const std::string c = cast(b, "c_in", "fp16", state);
    weight(b, "embedding", {s.tokens, kHidden}, 1.0f, random, "fp16");
    // Gathering the [1, 1] token id from the [tokens, 640] table gives one embedded step [1, 1,
    // 640].
    b.op("gather", {{"x", "embedding"}, {"indices", "token"}, {"axis", b.intScalar(0)}}, {{"x0", "fp16", {1, 1, kHidden}}});
    std::string input = "x0";
    // Each layer slices its own row of h and c by layer index and reads the previous layer's
    // output sequence, so layer 1 reads "y0".
    for (int layer = 0; layer < kLayers; ++layer) {
        const std::string l = std::to_string(layer);
        weight(b, "w_ih" + l, {4 * kHidden, kHidden}, scale, random, "fp16");
        weight(b, "w_hh" + l, {4 * kHidden, kHidden}, scale, random, "fp16");
        weight(b, "bias" + l, {4 * kHidden}, 0.1f, random, "fp16");
        b.op("slice_by_size", {{"x", h}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, i32(kHidden)})}}, {{"h3_" + l, "fp16", {1, 1, kHidden}}})
            .op("slice_by_size", {{"x", c}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, i32(kHidden)})}}, {{"c3_" + l, "fp16", {1, 1, kHidden}}})
            .op("reshape", {{"x", "h3_" + l}, {"shape", b.ints({1, i32(kHidden)})}}, {{"h0_" + l, "fp16", {1, kHidden}}})
            .op("reshape", {{"x", "c3_" + l}, {"shape", b.ints({1, i32(kHidden)})}}, {{"c0_" + l, "fp16", {1, kHidden}}})
            .op("lstm", {{"x", input}, {"initial_h", "h0_" + l}, {"initial_c", "c0_" + l}, {"weight_ih", "w_ih" + l}, {"weight_hh", "w_hh" + l},
                         {"bias", "bias" + l}, {"direction", b.string("forward")}, {"output_sequence", b.boolScalar(true)}},
                {{"y" + l, "fp16", {1, 1, kHidden}}, {"h" + l, "fp16", {1, kHidden}}, {"c" + l, "fp16", {1, kHidden}}});
        input = "y" + l;
    }
    // Channel 0 of decoder_out is replaced by the fed token id in fp32. A standalone joint later
    // reads it back from that channel to compare it with a frame's code.
    b.op("cast", {{"x", "token"}, {"dtype", b.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("expand_dims", {{"x", "fed"}, {"axes", b.ints({2})}}, {{"fed3", "fp32", {1, 1, 1}}})
        .op("transpose", {{"x", input}, {"perm", b.ints({0, 2, 1})}}, {{"decoder_step16", "fp16", {1, kHidden, 1}}})
        .op("slice_by_index", {{"x", "decoder_step16"}, {"begin", b.ints({0, 1, 0})}, {"end", b.ints({1, i32(kHidden), 1})}},
            {{"lstm_rest", "fp16", {1, kHidden - 1, 1}}});
    const std::string rest = cast(b, "lstm_rest", "fp32", {1, kHidden - 1, 1});
    // The stacked "h0, h1" and "c0, c1" are the final LSTM states of layers 0 and 1, not the
    // sliced initial rows "h0_0" and "c0_0".
    b.op("concat", {{"values", "(fed3, " + rest + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}}, {{"decoder_out", "fp32", {1, kHidden, 1}}})
        .op("stack", {{"values", "(h0, h1)"}, {"axis", b.intScalar(0)}}, {{"h_out16", "fp16", state}})
        .op("stack", {{"values", "(c0, c1)"}, {"axis", b.intScalar(0)}}, {{"c_out16", "fp16", state}})
        .op("cast", {{"x", "h_out16"}, {"dtype", b.string("fp32")}}, {{"h_out", "fp32", state}})
        .op("cast", {{"x", "c_out16"}, {"dtype", b.string("fp32")}}, {{"c_out", "fp32", state}});
}

// Logits [1, rows, 1, tokens] fp32 from fp16 encoder-side rows [rows, 640], fp32 code rows
// (channels 0, 1: loud, code; compared in fp32, where the blank id is exact), the fp16 decoder
// step and the fed token, with the bonus that fixes the token.
void addJointCore(B& b, const CacheAwareSetShape& s, const std::string& encoderRows, const std::string& codeRows, int64_t rows,
                  const std::string& decoderStep16, const std::string& fed, std::mt19937& random) {
    const int64_t tokens = s.tokens;
    // The decoder step [1, 640, 1] becomes one row. Its projection broadcasts over all `rows`
    // encoder-side rows, so a batched joint scores k frames against one decoder state.
    b.op("reshape", {{"x", decoderStep16}, {"shape", b.ints({1, i32(kHidden)})}}, {{"dec_row", "fp16", {1, kHidden}}});
    const std::string decProj = linear(b, "dec_row", "jdec_", 1, kHidden, kHidden, random, "fp16");
    b.op("add", {{"x", encoderRows}, {"y", decProj}}, {{"joint_sum", "fp16", {rows, kHidden}}})
        .op("relu", {{"x", "joint_sum"}}, {{"joint_hidden", "fp16", {rows, kHidden}}});
    // Scores leave the fp16 output linear and are cast to fp32 before the bonus is added.
    const std::string scores = cast(b, linear(b, "joint_hidden", "jout_", rows, kHidden, tokens, random, "fp16"), "fp32", {rows, tokens});
    // A row emits only when it is loud (flag above 0.5) and its code differs from the fed token.
    // For example, a loud frame with code 127 right after token 127 was fed favours the blank
    // instead. The blank is the last id, 13087 for the default 13088 tokens; fp16 spaces integers
    // above 8192 by 8, so it could not hold that id exactly. one_hot puts 1000 at the favoured id
    // and 0 elsewhere.
    b.op("slice_by_index", {{"x", codeRows}, {"begin", b.ints({0, 0})}, {"end", b.ints({i32(rows), 1})}}, {{"loud_col", "fp32", {rows, 1}}})
        .op("slice_by_index", {{"x", codeRows}, {"begin", b.ints({0, 1})}, {"end", b.ints({i32(rows), 2})}}, {{"code_col", "fp32", {rows, 1}}})
        .op("greater", {{"x", "loud_col"}, {"y", b.floatScalar(0.5f)}}, {{"is_loud", "bool", {rows, 1}}})
        .op("not_equal", {{"x", "code_col"}, {"y", fed}}, {{"is_new", "bool", {rows, 1}}})
        .op("logical_and", {{"x", "is_loud"}, {"y", "is_new"}}, {{"emits", "bool", {rows, 1}}})
        .constFloats("blank_id", "fp32", {1, 1}, {float(tokens - 1)})
        .op("select", {{"cond", "emits"}, {"a", "code_col"}, {"b", "blank_id"}}, {{"favoured", "fp32", {rows, 1}}})
        .op("cast", {{"x", "favoured"}, {"dtype", b.string("int32")}}, {{"favoured_id", "int32", {rows, 1}}})
        .op("reshape", {{"x", "favoured_id"}, {"shape", b.ints({i32(rows)})}}, {{"favoured_flat", "int32", {rows}}})
        .op("one_hot", {{"indices", "favoured_flat"}, {"one_hot_vector_size", b.intScalar(i32(tokens))}, {"axis", b.intScalar(-1)},
                        {"on_value", b.floatScalar(1000.0f)}, {"off_value", b.floatScalar(0.0f)}},
            {{"bonus", "fp32", {rows, tokens}}})
        .op("add", {{"x", scores}, {"y", "bonus"}}, {{"logit_rows", "fp32", {rows, tokens}}})
        .op("reshape", {{"x", "logit_rows"}, {"shape", b.ints({1, i32(rows), 1, i32(tokens)})}}, {{"logits", "fp32", {1, rows, 1, tokens}}});
}

}  // namespace

// The blocks see T frames of width 1024. cacheFrames is the channel cache's third dimension, 56 by
// default, only when blocksUseCaches is set, and 0 otherwise.
testsupport::ConformerShape cacheAwareBlockShape(const CacheAwareSetShape& s) {
    return {.frames = s.encodedFrames,
            .width = kEncoder,
            .dtype = s.int8Weights ? "fp32" : "fp16",
            .int8Weights = s.int8Weights,
            .cacheFrames = s.blocksUseCaches ? s.channelCacheShape.at(2) : 0};
}

double writeCacheAwareEncoder(const fs::path& bundle, const CacheAwareSetShape& s, std::mt19937& random) {
    // The count must match addFrameCodes' slicing: 9 carried frames plus 8 per frame, e.g. 9 + 8 *
    // 14 = 121.
    if (s.totalMelFrames != kCarried + kGroup * s.encodedFrames) throw std::invalid_argument("mel frames must be 9 + 8 per encoded frame");
    // This check applies only with blocksUseCaches. Both caches need one row per block in
    // dimension 1, and the time cache needs kernel taps - 1 columns in dimension 3. at() throws
    // std::out_of_range when a shape has too few dimensions.
    if (s.blocksUseCaches && (s.channelCacheShape.at(1) != s.encoderBlocks || s.timeCacheShape.at(1) != s.encoderBlocks ||
                              s.timeCacheShape.at(3) != cacheAwareBlockShape(s).kernelTaps - 1)) {
        throw std::invalid_argument("the caches need one row per block and kernel taps - 1 columns");
    }
    const int64_t frames = s.encodedFrames;
    // int8 weights select the v1_0 dialect and all other configurations v1_3.
    B b(s.int8Weights ? B::Dialect::v1_0 : B::Dialect::v1_3);
    b.input("mel", "fp32", {1, kBands, s.totalMelFrames}).input("mel_length", "int32", {1});
    // Only multilingual sets declare prompt_id and later produce encoder_proj.
    if (s.multilingual) b.input("prompt_id", "int32", {1});
    b.input("cache_channel", "fp32", s.channelCacheShape).input("cache_time", "fp32", s.timeCacheShape).input("cache_len", "int32", {1});
    // Order matters: addFrameCodes defines frame_mel, frame_rows, loud_row and code_row, which
    // addFeatures and the concat below read.
    addFrameCodes(b, s);
    const double flops = addFeatures(b, s, random);
    // Channels stack as loud, code and then 1022 features, 1 + 1 + 1022 = 1024, so encoded
    // channels 0 and 1 hold the tone codes the joints read.
    b.op("transpose", {{"x", "feat_out"}, {"perm", b.ints({1, 0})}}, {{"feat_t", "fp32", {kEncoder - 2, frames}}})
        .op("expand_dims", {{"x", "feat_t"}, {"axes", b.ints({0})}}, {{"feat_c", "fp32", {1, kEncoder - 2, frames}}})
        .op("concat", {{"values", "(loud_row, code_row, feat_c)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"encoded", "fp32", {1, kEncoder, frames}}});
    b.output("encoded");
    if (s.multilingual) {
        addProjection(b, s, random);
        b.output("encoder_proj");
    }
    // Cache outputs follow encoded and any encoder_proj, in channel, time, length order.
    for (const char* name : {"cache_channel_out", "cache_time_out", "cache_len_out"}) b.output(name);
    b.write(bundle);
    return flops;
}

void writeCacheAwareDecodeModel(const fs::path& folder, const std::string& stem, const CacheAwareSetShape& s, int64_t k,
                                std::mt19937& random) {
    B b;
    // The plain decoder stem holds only the prediction network and returns before any joint is
    // built.
    if (stem == "decoder") {
        addPrediction(b, s, random);
        b.output("decoder_out").output("h_out").output("c_out");
        b.write(folder / (stem + ".mlmodelc"));
        return;
    }
    // Stems beginning with "decoder_joint" embed the prediction network and take token and states
    // as inputs. Other joints read a "decoder" input [1, 640, 1] laid out like decoder_out.
    const bool fused = stem.starts_with("decoder_joint");
    std::string decoderStep16 = "decoder_step16", fed = "fed";
    if (fused) {
        addPrediction(b, s, random);
    } else {
        // Channel 0 of the decoder input is the fed token id, sliced out as "fed" in fp32. The
        // whole tensor, that channel included, is cast to fp16 as the decoder step.
        b.input("decoder", "fp32", {1, kHidden, 1})
            .op("slice_by_index", {{"x", "decoder"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}}, {{"fed3", "fp32", {1, 1, 1}}})
            .op("reshape", {{"x", "fed3"}, {"shape", b.ints({1, 1})}}, {{"fed", "fp32", {1, 1}}});
        decoderStep16 = cast(b, "decoder", "fp16", {1, kHidden, 1});
    }
    // These joints read encoder_proj, whose 640 columns already hold the codes at 0 and 1: the
    // batched stem reads `k` rows and the fused one a single row. The fp16 copy feeds the joint
    // sum, and the fp32 rows supply the codes.
    if (stem == "decoder_joint_noencproj" || stem == "joint_noencproj_batched") {
        const int64_t rows = stem == "joint_noencproj_batched" ? k : 1;
        b.input("encoder_proj", "fp32", {1, rows, kProj})
            .op("reshape", {{"x", "encoder_proj"}, {"shape", b.ints({i32(rows), i32(kProj)})}}, {{"proj_rows", "fp32", {rows, kProj}}});
        addJointCore(b, s, cast(b, "proj_rows", "fp16", {rows, kProj}), "proj_rows", rows, decoderStep16, fed, random);
    } else {
        // Every other stem, including "joint" and "decoder_joint_argmax", reads one encoded frame
        // [1, 1024, 1]. It projects that frame from 1024 to 640 in fp16 and takes the codes from
        // its fp32 row.
        b.input("encoder", "fp32", {1, kEncoder, 1}).op("reshape", {{"x", "encoder"}, {"shape", b.ints({1, i32(kEncoder)})}}, {{"enc_row", "fp32", {1, kEncoder}}});
        const std::string projected = linear(b, cast(b, "enc_row", "fp16", {1, kEncoder}), "jenc_", 1, kEncoder, kHidden, random, "fp16");
        addJointCore(b, s, projected, "enc_row", 1, decoderStep16, fed, random);
    }
    // Only the argmax stem replaces the logits output with token ids.
    if (stem == "decoder_joint_argmax") {
        b.op("reduce_argmax", {{"x", "logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(false)}}, {{"token_id", "int32", {1, 1, 1}}});
        b.output("token_id");
    } else {
        b.output("logits");
    }
    // Fused models also return the new LSTM states.
    if (fused) b.output("h_out").output("c_out");
    b.write(folder / (stem + ".mlmodelc"));
}

fs::path linkVariant(const fs::path& pool, const fs::path& folder, const std::vector<std::string>& names) {
    // The folder and all its contents are deleted first, so links left by an earlier variant do
    // not remain.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& name : names) {
        // Targets are made absolute so the links resolve wherever the variant folder sits.
        // Directories get directory links, which some platforms require.
        const fs::path target = fs::absolute(pool / name);
        if (fs::is_directory(target)) {
            fs::create_directory_symlink(target, folder / name);
        } else {
            fs::create_symlink(target, folder / name);
        }
    }
    return folder;
}

std::vector<float> toneBenchClip(double seconds, double speechShare) {
    // Frames are 80 ms, and a partial frame is dropped: 10 s gives 125 frames.
    const int64_t frames = int64_t(seconds / 0.08);
    std::vector<int> bands(static_cast<size_t>(frames), 0);
    // A fixed seed gives the same clip for the same arguments.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    int band = 20;
    for (auto& frame : bands) {
        // Each frame becomes speech with probability speechShare; other frames keep band 0,
        // meaning silence.
        if (draw(random) < speechShare) {
            // Bands step by 7 from 20 and wrap to 20 once at 110 or more: 27, 34, …, 111, then 20.
            // Consecutive speech frames therefore always differ in band.
            band = band >= 110 ? 20 : band + 7;
            frame = band;
        }
    }
    // 1280 samples per 80 ms frame is 16,000 samples per second.
    return testsupport::eouClip(bands, frames * 1280);
}

}  // namespace sonalith::benchsupport
