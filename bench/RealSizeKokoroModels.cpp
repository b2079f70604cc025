/*
 * Builds a set of seven speech-synthesis bundles of realistic size with random fp32 weights, plus
 * a vocabulary file and a file of random voice values. StageWriter wraps one ModelBundleBuilder
 * per bundle, names ops from its own counter, scales each weight by its fan-in and adds every
 * weight value to a total it shares by reference with writeRealSizeKokoroSet. The bundles chain by
 * feature name. Token embeddings feed a shared-weight attention stack, whose output feeds the
 * duration, style and text encodings. An alignment then spreads tokens over frames, and prosody, a
 * harmonic source, the vocoder and a tail turn those frames into audio. Inputs that arrive as fp16
 * are cast to fp32 before use.
 */
#include "RealSizeKokoroModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/KokoroModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;
using Shape = std::vector<int64_t>;

// Marks a dimension whose length is set at run time in declared shapes; reshape targets use the
// literal -1 for the same purpose.
constexpr int64_t kOpen = -1;
// Width of the style vector that conditions every adain.
constexpr int64_t kStyle = 128;
// Rows of the symbol embedding tables, so input_ids must be below 178.
constexpr int64_t kSymbols = 178;

// Ops of one bundle with generated names; every value is fp32 inside the networks.
class StageWriter {
public:
    // The total is held by reference, so every StageWriter in one run adds to the same counter.
    // Names restart at zero for each writer, which works because each writer fills its own bundle.
    StageWriter(ModelBundleBuilder& builder, std::mt19937& random, int64_t& weights)
        : b_(builder), random_(random), weights_(weights) {}

    ModelBundleBuilder& b() { return b_; }

    std::string op(const std::string& type, std::vector<std::pair<std::string, std::string>> arguments, Shape shape,
                   const std::string& dtype = "fp32") {
        const std::string name = type + "_" + std::to_string(counter_++);
        b_.op(type, std::move(arguments), {{name, dtype, std::move(shape)}});
        return name;
    }

    // Scales by scale / sqrt(fanIn): a three-tap convolution over 512 channels has fanIn 1536 and
    // a scale of about 0.0255. Each call draws count values from the shared generator and adds
    // count to the total.
    std::string weight(Shape shape, int64_t fanIn, float scale = 1.0f) {
        int64_t count = 1;
        for (int64_t dimension : shape) count *= dimension;
        weights_ += count;
        const std::string name = "w_" + std::to_string(counter_++);
        b_.constFloats(name, "fp32", std::move(shape),
                       testsupport::randomValues(count, scale / std::sqrt(static_cast<float>(fanIn)), random_),
                       Blob::weightFile);
        return name;
    }

    std::string toSingle(const std::string& x, Shape shape) {
        return op("cast", {{"x", x}, {"dtype", b_.string("fp32")}}, std::move(shape));
    }

    // x [1, rows, in] -> [1, rows, out]
    std::string linear(const std::string& x, int64_t in, int64_t out) {
        // Both the weight and the bias use fanIn in.
        return linearWith(x, weight({out, in}, in), weight({out}, in), out);
    }
    std::string linearWith(const std::string& x, const std::string& w, const std::string& bias, int64_t out) {
        // Only the last dimension is fixed; the rows stay open.
        return op("linear", {{"x", x}, {"weight", w}, {"bias", bias}}, {1, kOpen, out});
    }

    // x [1, in, L] -> [1, out, ceil(L / stride)]
    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t taps, int32_t dilation = 1,
                     int32_t stride = 1) {
        // With "same" padding the output length is ceil(L / stride), so stride 2 turns 101 frames
        // into 51.
        return op("conv", {{"x", x}, {"weight", weight({out, in, taps}, in * taps)}, {"bias", weight({out}, in * taps)},
                           {"strides", b_.ints({stride})}, {"pad_type", b_.string("same")},
                           {"dilations", b_.ints({dilation})}, {"groups", b_.intScalar(1)}},
                  {1, out, kOpen});
    }

    // x [1, in, L] -> [1, out, L * stride]
    std::string convTranspose(const std::string& x, int64_t in, int64_t out, int64_t taps, int32_t stride) {
        // The weight is laid out {in, out, taps}, and the fan-in is divided by the stride: 512
        // channels, 20 taps and stride 10 give 1024.
        return op("conv_transpose", {{"x", x}, {"weight", weight({in, out, taps}, in * taps / stride)},
                                     {"bias", weight({out}, in)}, {"strides", b_.ints({stride})},
                                     {"pad_type", b_.string("same")}, {"dilations", b_.ints({1})},
                                     {"groups", b_.intScalar(1)}},
                  {1, out, kOpen});
    }

    // x [1, in, L] -> [1, 2 * hidden, L], both directions.
    std::string lstm(const std::string& x, int64_t in, int64_t hidden) {
        // perm (2, 0, 1) makes the sequence time-major, [L, 1, in], as the lstm op takes it.
        const std::string steps = op("transpose", {{"x", x}, {"perm", b_.ints({2, 0, 1})}}, {kOpen, 1, in});
        const std::string name = "lstm_" + std::to_string(counter_++);
        // Declares three outputs: the sequence plus the final h and c. Only the sequence is used.
        // The two directions are concatenated, so 256 hidden units give 512 channels.
        b_.op("lstm", {{"x", steps}, {"weight_ih", weight({4 * hidden, in}, hidden)},
                       {"weight_hh", weight({4 * hidden, hidden}, hidden)}, {"bias", weight({4 * hidden}, hidden)},
                       {"weight_ih_back", weight({4 * hidden, in}, hidden)},
                       {"weight_hh_back", weight({4 * hidden, hidden}, hidden)},
                       {"bias_back", weight({4 * hidden}, hidden)}, {"direction", b_.string("bidirectional")},
                       {"output_sequence", b_.boolScalar(true)}},
              {{name, "fp32", {kOpen, 1, 2 * hidden}}, {name + "_h", "fp32", {1, 2 * hidden}},
               {name + "_c", "fp32", {1, 2 * hidden}}});
        // perm (1, 2, 0) turns [L, 1, 2h] back into channel-first [1, 2h, L].
        return op("transpose", {{"x", name}, {"perm", b_.ints({1, 2, 0})}}, {1, 2 * hidden, kOpen});
    }

    // Instance norm, then a scale and shift per channel predicted from the style [1, 128].
    std::string adain(const std::string& x, int64_t channels, const std::string& style) {
        const std::string norm = op("instance_norm", {{"x", x}, {"epsilon", b_.floatScalar(1e-5f)}}, {1, channels, kOpen});
        // Predicts 2 × channels values from the style. The weight scale is 0.1 / sqrt(128), about
        // 0.0088.
        const std::string params = op("linear", {{"x", style}, {"weight", weight({2 * channels, kStyle}, kStyle, 0.1f)},
                                                 {"bias", weight({2 * channels}, kStyle, 0.1f)}},
                                      {1, 2 * channels});
        const std::string column = op("expand_dims", {{"x", params}, {"axes", b_.ints({2})}}, {1, 2 * channels, 1});
        // The first half of the prediction is gamma and the second is beta. Both are [1, C, 1], so
        // they broadcast along the frames.
        const std::string gamma = op("slice_by_index", {{"x", column}, {"begin", b_.ints({0, 0, 0})},
                                                        {"end", b_.ints({1, static_cast<int32_t>(channels), 1})}},
                                     {1, channels, 1});
        const std::string beta = op("slice_by_index", {{"x", column}, {"begin", b_.ints({0, static_cast<int32_t>(channels), 0})},
                                                       {"end", b_.ints({1, static_cast<int32_t>(2 * channels), 1})}},
                                    {1, channels, 1});
        // The scale is 1 + gamma, so a prediction of zero leaves the normalized value unchanged.
        const std::string scale = op("add", {{"x", gamma}, {"y", b_.floatScalar(1.0f)}}, {1, channels, 1});
        const std::string scaled = op("mul", {{"x", norm}, {"y", scale}}, {1, channels, kOpen});
        return op("add", {{"x", scaled}, {"y", beta}}, {1, channels, kOpen});
    }

    std::string leaky(const std::string& x, int64_t channels) {
        return op("leaky_relu", {{"x", x}, {"alpha", b_.floatScalar(0.2f)}}, {1, channels, kOpen});
    }

    std::string add(const std::string& x, const std::string& y, int64_t channels) {
        return op("add", {{"x", x}, {"y", y}}, {1, channels, kOpen});
    }

    // [1, C, L] -> [1, C, 2L], each value twice.
    std::string upsample2(const std::string& x, int64_t channels) {
        // Adding a trailing axis, tiling it twice and flattening puts each copy next to its
        // original: [a, b] becomes [a, a, b, b].
        const std::string column = op("expand_dims", {{"x", x}, {"axes", b_.ints({3})}}, {1, channels, kOpen, 1});
        const std::string twice = op("tile", {{"x", column}, {"reps", b_.ints({1, 1, 1, 2})}}, {1, channels, kOpen, 2});
        return op("reshape", {{"x", twice}, {"shape", b_.ints({1, static_cast<int32_t>(channels), -1})}},
                  {1, channels, kOpen});
    }

    // Two style-conditioned convolutions with a shortcut (a 1x1 convolution when the width
    // changes); with `upsample` the frames double first.
    std::string residualBlock(const std::string& x, int64_t in, int64_t out, const std::string& style, bool upsample) {
        // The style is applied before upsampling, on the original frames.
        std::string h = leaky(adain(x, in, style), in);
        std::string shortcut = x;
        if (upsample) {
            h = upsample2(h, in);
            // The shortcut is upsampled as well, so both paths have the same frame count when they
            // are added.
            shortcut = upsample2(x, in);
        }
        h = conv(h, in, out, 3);
        h = conv(leaky(adain(h, out, style), out), out, out, 3);
        // The 1x1 convolution is used only when the widths differ; otherwise the shortcut is added
        // as it is.
        if (in != out) shortcut = conv(shortcut, in, out, 1);
        return add(h, shortcut, out);
    }

    // The vocoder's multi-receptive-field block: three kernel sizes, three dilations each, averaged.
    std::string multiDilationBlock(const std::string& x, int64_t channels, const std::string& style) {
        // Starts empty so that the first branch becomes the sum directly.
        std::string sum;
        for (int64_t taps : {3, 7, 11}) {
            std::string h = x;
            for (int32_t dilation : {1, 3, 5}) {
                // Within a branch, each dilation step adds its output back to h, so the three
                // steps chain residually.
                std::string y = conv(leaky(adain(h, channels, style), channels), channels, channels, taps, dilation);
                y = conv(leaky(adain(y, channels, style), channels), channels, channels, taps);
                h = add(h, y, channels);
            }
            sum = sum.empty() ? h : add(sum, h, channels);
        }
        // Multiplying the three-branch sum by 1/3 averages the branches.
        return op("mul", {{"x", sum}, {"y", b_.floatScalar(1.0f / 3.0f)}}, {1, channels, kOpen});
    }

private:
    ModelBundleBuilder& b_;
    std::mt19937& random_;
    int64_t& weights_;
    int counter_ = 0;
};

void tokenInputs(ModelBundleBuilder& b) {
    b.input("input_ids", "int32", {1, kOpen}).input("attention_mask", "int32", {1, kOpen});
    // The ranges are per dimension: the first stays 1, and the open token dimension runs from 2 to
    // 512.
    b.inputRange("input_ids", {{1, 1}, {2, 512}});
    b.inputRange("attention_mask", {{1, 1}, {2, 512}});
}

// A multi-head self-attention and feed-forward layer whose weights every pass shares.
struct SharedLayer {
    // Sixteen weight names: the four projections with their biases, two feed-forward layers with
    // their biases, and two norms' gamma and beta. Passing the same names to every pass makes all
    // passes share them.
    std::string q, qb, k, kb, v, vb, o, ob, f1, f1b, f2, f2b, g1, b1, g2, b2;
};

std::string albertPass(StageWriter& w, const std::string& x, const SharedLayer& l) {
    auto& b = w.b();
    // Splits 768 into 12 heads of 64, giving [1, 12, L, 64].
    const auto heads = [&](const std::string& y) {
        const std::string split = w.op("reshape", {{"x", y}, {"shape", b.ints({1, -1, 12, 64})}}, {1, kOpen, 12, 64});
        return w.op("transpose", {{"x", split}, {"perm", b.ints({0, 2, 1, 3})}}, {1, 12, kOpen, 64});
    };
    const std::string q = heads(w.linearWith(x, l.q, l.qb, 768));
    const std::string k = heads(w.linearWith(x, l.k, l.kb, 768));
    const std::string v = heads(w.linearWith(x, l.v, l.vb, 768));
    std::string scores = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", b.boolScalar(false)},
                                         {"transpose_y", b.boolScalar(true)}}, {1, 12, kOpen, kOpen});
    // 0.125 is 1 / sqrt(64), the head width.
    scores = w.op("mul", {{"x", scores}, {"y", b.floatScalar(0.125f)}}, {1, 12, kOpen, kOpen});
    const std::string weights = w.op("softmax", {{"x", scores}, {"axis", b.intScalar(-1)}}, {1, 12, kOpen, kOpen});
    std::string context = w.op("matmul", {{"x", weights}, {"y", v}, {"transpose_x", b.boolScalar(false)},
                                          {"transpose_y", b.boolScalar(false)}}, {1, 12, kOpen, 64});
    context = w.op("transpose", {{"x", context}, {"perm", b.ints({0, 2, 1, 3})}}, {1, kOpen, 12, 64});
    context = w.op("reshape", {{"x", context}, {"shape", b.ints({1, -1, 768})}}, {1, kOpen, 768});
    const auto norm = [&](const std::string& y, const std::string& gamma, const std::string& beta) {
        return w.op("layer_norm", {{"x", y}, {"axes", b.ints({-1})}, {"gamma", gamma}, {"beta", beta},
                                   {"epsilon", b.floatScalar(1e-12f)}}, {1, kOpen, 768});
    };
    // Residual add first, then layer norm with epsilon 1e-12.
    const std::string attended = norm(w.op("add", {{"x", x}, {"y", w.linearWith(context, l.o, l.ob, 768)}}, {1, kOpen, 768}),
                                      l.g1, l.b1);
    // The feed-forward block goes 768 → 2048 → 768.
    std::string ff = w.op("gelu", {{"x", w.linearWith(attended, l.f1, l.f1b, 2048)}, {"mode", b.string("EXACT")}},
                          {1, kOpen, 2048});
    ff = w.linearWith(ff, l.f2, l.f2b, 768);
    return norm(w.op("add", {{"x", attended}, {"y", ff}}, {1, kOpen, 768}), l.g2, l.b2);
}

void writeAlbert(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    tokenInputs(b);
    // The embedding table is 128 wide with fanIn 1, so its scale is 1; it is then projected to
    // 768.
    const std::string embedded = w.op("gather", {{"x", w.weight({kSymbols, 128}, 1)}, {"indices", "input_ids"},
                                                 {"axis", b.intScalar(0)}}, {1, kOpen, 128});
    std::string h = w.linear(embedded, 128, 768);
    // Layer-norm gammas are all ones rather than random. The name uses the running total after
    // adding n, and weights grows between the two calls below, so the two gammas get different
    // names.
    const auto gammaOnes = [&](int64_t n) {
        weights += n;
        const std::string name = "ones_" + std::to_string(weights);
        b.constFloats(name, "fp32", {n}, std::vector<float>(static_cast<size_t>(n), 1.0f), Blob::weightFile);
        return name;
    };
    // Elements of a braced list are evaluated left to right, so the weights are drawn in member
    // order. Each is drawn once and then reused by all 12 passes.
    const SharedLayer layer{w.weight({768, 768}, 768), w.weight({768}, 768), w.weight({768, 768}, 768),
                            w.weight({768}, 768), w.weight({768, 768}, 768), w.weight({768}, 768),
                            w.weight({768, 768}, 768), w.weight({768}, 768), w.weight({2048, 768}, 768),
                            w.weight({2048}, 768), w.weight({768, 2048}, 2048), w.weight({768}, 2048),
                            gammaOnes(768), w.weight({768}, 768), gammaOnes(768), w.weight({768}, 768)};
    for (int pass = 0; pass < 12; ++pass) h = albertPass(w, h, layer);
    // The identity op gives the output the fixed feature name.
    b.op("identity", {{"x", h}}, {{"bert_dur", "fp32", {1, kOpen, 768}}}).output("bert_dur");
    b.write(folder / "KokoroAlbert.mlmodelc");
}

void writePostAlbert(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    // Inputs arrive in fp16 and are cast to fp32; tokenInputs adds the token features.
    b.input("bert_dur", "fp16", {1, kOpen, 768}).input("style_s", "fp16", {1, kStyle}).input("speed", "fp16", {1});
    tokenInputs(b);
    const std::string style = w.toSingle("style_s", {1, kStyle});
    const std::string projected = w.linear(w.toSingle("bert_dur", {1, kOpen, 768}), 768, 512);
    // Transposed to channel-first [1, 512, L] for the LSTMs and convolutions.
    const std::string channels = w.op("transpose", {{"x", projected}, {"perm", b.ints({0, 2, 1})}}, {1, 512, kOpen});
    // The style repeated over the tokens: a zero slice of the encoding plus the style column.
    const std::string zeros = w.op("mul", {{"x", w.op("slice_by_index", {{"x", channels}, {"begin", b.ints({0, 0, 0})},
                                                                          {"end", b.ints({1, 128, 0})},
                                                                          {"end_mask", "tensor<bool, [3]>([true, false, true])"}},
                                                           {1, 128, kOpen})},
                                           {"y", b.floatScalar(0.0f)}}, {1, 128, kOpen});
    // Adding the [1, 128, 1] style column to the zeros broadcasts it, so styleRows holds the style
    // at every token.
    const std::string styleRows = w.add(zeros, w.op("expand_dims", {{"x", style}, {"axes", b.ints({2})}}, {1, kStyle, 1}), 128);
    // Concatenating on channels adds 128 to the width: 512 becomes 640.
    const auto withStyle = [&](const std::string& x, int64_t width) {
        return w.op("concat", {{"values", "(" + x + ", " + styleRows + ")"}, {"axis", b.intScalar(1)},
                               {"interleave", b.boolScalar(false)}}, {1, width + kStyle, kOpen});
    };
    std::string x = withStyle(channels, 512);
    // Each round runs a bidirectional LSTM from 640 to 512 channels, applies the style norm and
    // appends the style again, so x stays at 640 channels.
    for (int layer = 0; layer < 3; ++layer) x = withStyle(w.adain(w.lstm(x, 640, 256), 512, style), 512);
    // "d" is emitted token-major, as [1, L, 640].
    b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, {{"d", "fp32", {1, kOpen, 640}}}).output("d");

    // A fresh LSTM's 512 channels pass through a 1x1 convolution to give 50 logits per token.
    const std::string logits = w.conv(w.lstm(x, 640, 256), 512, 50, 1);
    // Summing 50 sigmoids gives a value between 0 and 50 per token.
    const std::string frames = w.op("reduce_sum", {{"x", w.op("sigmoid", {{"x", logits}}, {1, 50, kOpen})},
                                                   {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}},
                                    {1, kOpen});
    // With every sigmoid at 0.5 and speed 1, a token gets 25 × 0.12 = 3.0; speed 2 halves that to
    // 1.5.
    const std::string scaled = w.op("mul", {{"x", frames}, {"y", b.floatScalar(0.12f)}}, {1, kOpen});
    b.op("real_div", {{"x", scaled}, {"y", w.toSingle("speed", {1})}}, {{"duration", "fp32", {1, kOpen}}}).output("duration");

    // A separate 512-wide symbol table used by the text encoder.
    const std::string embedded = w.op("gather", {{"x", w.weight({kSymbols, 512}, 1)}, {"indices", "input_ids"},
                                                 {"axis", b.intScalar(0)}}, {1, kOpen, 512});
    std::string text = w.op("transpose", {{"x", embedded}, {"perm", b.ints({0, 2, 1})}}, {1, 512, kOpen});
    // Three five-tap convolutions with leaky ReLU keep 512 channels and the token length.
    for (int layer = 0; layer < 3; ++layer) text = w.leaky(w.conv(text, 512, 512, 5), 512);
    b.op("identity", {{"x", w.lstm(text, 512, 256)}}, {{"t_en", "fp32", {1, 512, kOpen}}}).output("t_en");
    b.write(folder / "KokoroPostAlbert.mlmodelc");
}

void writeAlignment(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    b.input("pred_dur", "int32", {1, kOpen}).input("d", "fp16", {1, kOpen, 640}).input("t_en", "fp16", {1, 512, kOpen});
    // ends[i] is the sum of durations up to and including i, and starts[i] = ends[i] −
    // pred_dur[i].
    const std::string ends = w.op("cumsum", {{"x", "pred_dur"}, {"axis", b.intScalar(1)}}, {1, kOpen}, "int32");
    const std::string starts = w.op("sub", {{"x", ends}, {"y", "pred_dur"}}, {1, kOpen}, "int32");
    // The total frame count is a scalar, and range_1d lists frames 0 to total − 1.
    const std::string total = w.op("reduce_sum", {{"x", "pred_dur"}, {"axes", b.ints({0, 1})},
                                                  {"keep_dims", b.boolScalar(false)}}, {}, "int32");
    const std::string frames = w.op("range_1d", {{"start", b.intScalar(0)}, {"end", total}, {"step", b.intScalar(1)}},
                                    {kOpen}, "int32");
    const std::string column = w.op("expand_dims", {{"x", frames}, {"axes", b.ints({1})}}, {kOpen, 1}, "int32");
    // The frame column [F, 1] against starts and ends [1, N] broadcasts to [F, N]. A cell is true
    // when start ≤ frame < end. For durations [2, 1, 3] the ends are [2, 3, 6] and the starts [0,
    // 2, 3], giving six frames, and frame 4 falls only in token 2. A token of duration 0 gets no
    // frame.
    const std::string begun = w.op("greater_equal", {{"x", column}, {"y", starts}}, {kOpen, kOpen}, "bool");
    const std::string open = w.op("less", {{"x", column}, {"y", ends}}, {kOpen, kOpen}, "bool");
    const std::string inside = w.op("logical_and", {{"x", begun}, {"y", open}}, {kOpen, kOpen}, "bool");
    const std::string alignment = w.op("cast", {{"x", inside}, {"dtype", b.string("fp32")}}, {kOpen, kOpen});
    // [F, N] times [1, N, 640] copies each token's row of d to every frame it covers, giving [1,
    // F, 640].
    const std::string spread = w.op("matmul", {{"x", alignment}, {"y", w.toSingle("d", {1, kOpen, 640})},
                                               {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
                                    {1, kOpen, 640});
    b.op("transpose", {{"x", spread}, {"perm", b.ints({0, 2, 1})}}, {{"en", "fp32", {1, 640, kOpen}}}).output("en");
    // t_en [1, 512, N] times the transposed alignment gives frame-level text features [1, 512, F].
    b.op("matmul", {{"x", w.toSingle("t_en", {1, 512, kOpen})}, {"y", alignment}, {"transpose_x", b.boolScalar(false)},
                    {"transpose_y", b.boolScalar(true)}}, {{"asr", "fp32", {1, 512, kOpen}}})
        .output("asr");
    b.write(folder / "KokoroAlignment.mlmodelc");
}

void writeProsody(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    b.input("en", "fp16", {1, 640, kOpen}).input("style_s", "fp16", {1, kStyle});
    const std::string style = w.toSingle("style_s", {1, kStyle});
    // One LSTM, 640 → 512 channels, is shared by both heads.
    const std::string shared = w.lstm(w.toSingle("en", {1, 640, kOpen}), 640, 256);
    // The loop body runs once per name, so F0 and N each get their own block weights.
    for (const char* name : {"F0", "N"}) {
        std::string x = w.residualBlock(shared, 512, 512, style, false);
        // The upsampling block doubles the frames, so F0 and N have 2F values for F frames of en.
        x = w.residualBlock(x, 512, 256, style, true);
        x = w.residualBlock(x, 256, 256, style, false);
        // A 1x1 convolution down to one channel, reshaped to [1, frames].
        b.op("reshape", {{"x", w.conv(x, 256, 1, 1)}, {"shape", b.ints({1, -1})}}, {{name, "fp32", {1, kOpen}}}).output(name);
    }
    b.write(folder / "KokoroProsody.mlmodelc");
}

void writeNoise(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    b.input("F0_curve", "fp32", {1, kOpen}).input("style_timbre", "fp32", {1, kStyle});
    const std::string column = w.op("reshape", {{"x", "F0_curve"}, {"shape", b.ints({1, -1, 1})}}, {1, kOpen, 1});
    // Each F0 value is repeated 300 times, so L values become 300L steps.
    const std::string repeated = w.op("tile", {{"x", column}, {"reps", b.ints({1, 1, 300})}}, {1, kOpen, 300});
    const std::string rate = w.op("reshape", {{"x", repeated}, {"shape", b.ints({1, -1})}}, {1, kOpen});
    // Phase increment per step is f0 × 2π / 24000: a value of 200 advances about 0.0524 radians.
    // The cumsum below accumulates these increments into phase.
    const std::string step = w.op("mul", {{"x", rate}, {"y", b.floatScalar(2.0f * std::numbers::pi_v<float> / 24000.0f)}},
                                  {1, kOpen});
    const std::string phase = w.op("expand_dims", {{"x", w.op("cumsum", {{"x", step}, {"axis", b.intScalar(1)}}, {1, kOpen})},
                                                   {"axes", b.ints({1})}}, {1, 1, kOpen});
    // Multipliers 1 to 9 shaped [1, 9, 1], so the phase row broadcasts into nine harmonic rows.
    b.constFloats("harmonic_numbers", "fp32", {1, 9, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::string harmonics = w.op("sin", {{"x", w.op("mul", {{"x", phase}, {"y", "harmonic_numbers"}}, {1, 9, kOpen})}},
                                       {1, 9, kOpen});
    // A 1x1 convolution mixes the nine sines into one channel, which tanh then squashes.
    const std::string source = w.op("tanh", {{"x", w.conv(harmonics, 9, 1, 1)}}, {1, 1, kOpen});
    // Twenty taps at stride 5 give 22 channels at one fifth of the steps: 300L becomes 60L.
    const std::string spectrum = w.conv(source, 1, 22, 20, 1, 5);
    // Stride 6 brings 60L down to 10L at 256 channels.
    b.op("identity", {{"x", w.conv(spectrum, 22, 256, 12, 1, 6)}}, {{"x_source_0", "fp32", {1, 256, kOpen}}})
        .output("x_source_0");
    // x_source_1 stays at 60L, with 128 channels.
    b.op("identity", {{"x", w.conv(spectrum, 22, 128, 1)}}, {{"x_source_1", "fp32", {1, 128, kOpen}}}).output("x_source_1");
    b.write(folder / "KokoroNoise_v2.mlmodelc");
}

void writeVocoder(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    b.input("asr", "fp16", {1, 512, kOpen}).input("F0_curve", "fp16", {1, kOpen}).input("N_pred", "fp16", {1, kOpen})
        .input("x_source_0", "fp16", {1, 256, kOpen}).input("x_source_1", "fp16", {1, 128, kOpen})
        .input("style_timbre", "fp16", {1, kStyle});
    const std::string style = w.toSingle("style_timbre", {1, kStyle});
    const std::string asr = w.toSingle("asr", {1, 512, kOpen});
    // A three-tap, stride-2 convolution halves a curve: 2F values become F, matching the frames of
    // asr.
    const auto halved = [&](const char* curve) {
        const std::string row = w.op("reshape", {{"x", w.toSingle(curve, {1, kOpen})}, {"shape", b.ints({1, 1, -1})}},
                                     {1, 1, kOpen});
        return w.conv(row, 1, 1, 3, 1, 2);
    };
    const std::string f0 = halved("F0_curve");
    const std::string n = halved("N_pred");
    // Builds the concat value list as a parenthesized, comma-separated string of names.
    const auto joined = [&](const std::vector<std::string>& parts, int64_t width) {
        std::string list = "(";
        for (size_t i = 0; i < parts.size(); ++i) list += (i ? ", " : "") + parts[i];
        return w.op("concat", {{"values", list + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
                    {1, width, kOpen});
    };
    // 512 + 1 + 1 = 514 channels go in, and the block widens them to 1024.
    std::string x = w.residualBlock(joined({asr, f0, n}, 514), 514, 1024, style, false);
    // asr reduced to 64 channels by a 1x1 convolution and rejoined before each later block: 1024 +
    // 64 + 1 + 1 = 1090.
    const std::string asrResidual = w.conv(asr, 512, 64, 1);
    for (int block = 0; block < 3; ++block) x = w.residualBlock(joined({x, asrResidual, f0, n}, 1090), 1090, 1024, style, false);
    // The last block upsamples, so the frames go from F to 2F at 512 channels.
    x = w.residualBlock(joined({x, asrResidual, f0, n}, 1090), 1090, 512, style, true);

    // Stride 10 turns 2F frames into 20F. This matches x_source_0, which is 10 × 2F for 2F F0
    // values, so the sum lines up.
    x = w.add(w.convTranspose(w.leaky(x, 512), 512, 256, 20, 10), w.toSingle("x_source_0", {1, 256, kOpen}), 256);
    x = w.multiDilationBlock(x, 256, style);
    // Stride 6 brings 20F to 120F, the same length as x_source_1 at 60 × 2F.
    x = w.add(w.convTranspose(w.leaky(x, 256), 256, 128, 12, 6), w.toSingle("x_source_1", {1, 128, kOpen}), 128);
    b.op("identity", {{"x", w.multiDilationBlock(x, 128, style)}}, {{"x_pre", "fp32", {1, 128, kOpen}}}).output("x_pre");
    b.write(folder / "KokoroVocoder.mlmodelc");
}

// Magnitude and phase of 11 bins per frame, and their overlap-add at hop 5.
void writeTail(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    StageWriter w(b, random, weights);
    b.input("x_pre", "fp32", {1, 128, kOpen});
    // Seven taps map 128 channels to 22: 11 for magnitude and 11 for phase.
    const std::string post = w.conv(w.leaky("x_pre", 128), 128, 22, 7);
    // exp of tanh keeps the magnitude between about 0.37 and 2.72.
    const std::string magnitude = w.op("exp", {{"x", w.op("tanh", {{"x", w.op("slice_by_index", {{"x", post},
        {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 11, 0})}, {"end_mask", "tensor<bool, [3]>([true, false, true])"}},
        {1, 11, kOpen})}}, {1, 11, kOpen})}}, {1, 11, kOpen});
    // Channels 11 to 21 go through sin, into the range −1 to 1.
    const std::string phase = w.op("sin", {{"x", w.op("slice_by_index", {{"x", post}, {"begin", b.ints({0, 11, 0})},
        {"end", b.ints({1, 22, 0})}, {"end_mask", "tensor<bool, [3]>([true, false, true])"}}, {1, 11, kOpen})}},
        {1, 11, kOpen});
    const std::string frames = w.op("mul", {{"x", magnitude}, {"y", phase}}, {1, 11, kOpen});
    // Stride 5 turns 120F frames into 600F samples; the fan-in is 11 × 20 / 5 = 44.
    const std::string wave = w.convTranspose(frames, 11, 1, 20, 5);
    b.op("reshape", {{"x", wave}, {"shape", b.ints({1, -1})}}, {{"audio", "fp32", {1, kOpen}}}).output("audio");
    b.write(folder / "KokoroTail.mlmodelc");
}

}  // namespace

// The bundles are written in a fixed order, and that order sets how many values each one takes
// from the generator, so reordering them changes every later weight. The returned total covers all
// seven bundles.
int64_t writeRealSizeKokoroSet(const fs::path& variantFolder, std::mt19937& random) {
    // Creates the folder and any missing parents before anything is written into it.
    fs::create_directories(variantFolder);
    int64_t weights = 0;
    writeAlbert(variantFolder, random, weights);
    writePostAlbert(variantFolder, random, weights);
    writeAlignment(variantFolder, random, weights);
    writeProsody(variantFolder, random, weights);
    writeNoise(variantFolder, random, weights);
    writeVocoder(variantFolder, random, weights);
    writeTail(variantFolder, random, weights);
    testsupport::writeFile(variantFolder / "vocab.json", testsupport::kokoroTinyVocabJson());
    // Drawn after every bundle: 510 × 256 = 130,560 floats, copied as raw bytes in host byte
    // order, which is 522,240 bytes.
    const std::vector<float> pack = testsupport::randomValues(510 * 256, 0.5f, random);
    std::string bytes(pack.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), pack.data(), bytes.size());
    testsupport::writeFile(variantFolder / "af_heart.bin", bytes);
    return weights;
}

}  // namespace sonalith::benchsupport
