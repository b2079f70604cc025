/*
 * Writes a set of random-weight StyleTTS2 bundles into one folder, each built with its own
 * ModelBundleBuilder and RandomWeightWriter and exposing fixed feature names. Sequence dimensions
 * are mostly the open kOpen size with explicit input ranges, while the BERT and diffusion-sampler
 * bundles have a fixed token count and are written for 57 and for 256 tokens. All bundles take
 * their weights in turn from the one generator the caller passes in, so the call order in
 * writeRealSizeStyleTTS2Set decides every weight. The returned count is what accumulates in
 * `weights`.
 */
#include "RealSizeStyleTTS2Models.hpp"

#include "RandomWeightWriter.hpp"

#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
// Marks a dimension whose length is chosen at run time; ranged turns each such dimension into a 1
// to 2000000 range.
constexpr int64_t kOpen = kOpenDimension;
// Rows of the embedding table; embed clips every id into 0..177.
constexpr int64_t kSymbols = 178;

// Declares an fp32 input with one range per dimension. A dimension equal to kOpen may take any
// length from 1 to 2000000, and every other dimension is pinned to its own size, e.g. {1, 512,
// kOpen} -> {1,1}, {512,512}, {1,2000000}.
void ranged(ModelBundleBuilder& b, const std::string& name, std::vector<int64_t> shape) {
    b.input(name, "fp32", shape);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t dim : shape) ranges.push_back(dim == kOpen ? std::pair<int64_t, int64_t>{1, 2000000} : std::pair{dim, dim});
    b.inputRange(name, ranges);
}

// Looks token ids up in a fresh random [178, width] table and returns them channel-first as [1,
// width, length]. The ids pass through fp32 for the clip, so 300 becomes 177 and -5 becomes 0
// before the gather, which keeps every index inside the table. The int32 ids are named "ids_" plus
// the token input's name, so a bundle can embed each token input only once.
std::string embed(RandomWeightWriter& w, const std::string& tokens, int64_t length, int64_t width) {
    auto& b = w.b;
    const std::string clipped = w.op("clip", {{"x", w.op("cast", {{"x", tokens}, {"dtype", b.string("fp32")}}, {1, length})},
                                             {"alpha", b.floatScalar(0.0f)}, {"beta", b.floatScalar(kSymbols - 1)}},
                                     {1, length});
    const std::string ids = "ids_" + tokens;
    b.op("cast", {{"x", clipped}, {"dtype", b.string("int32")}}, {{ids, "int32", {1, length}}});
    const std::string rows = w.op("gather", {{"x", w.weight({kSymbols, width}, 1)}, {"indices", ids}, {"axis", b.intScalar(0)}},
                                  {1, length, width});
    return w.op("transpose", {{"x", rows}, {"perm", b.ints({0, 2, 1})}}, {1, width, length});
}

void writeTextEncoder(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    // tokens and text_mask are limited to 1 to 512 positions, narrower than ranged's open range;
    // the three kernel-5 residual stages keep the [1, 512, length] shape, and the identity only
    // gives the result its output name t_en.
    b.input("tokens", "int32", {1, kOpen}).input("input_lengths", "int32", {1}).input("text_mask", "fp32", {1, kOpen});
    b.inputRange("tokens", {{1, 1}, {1, 512}});
    b.inputRange("text_mask", {{1, 1}, {1, 512}});
    RandomWeightWriter w(b, random, weights);
    std::string x = embed(w, "tokens", kOpen, 512);
    for (int i = 0; i < 3; ++i) x = w.residual(x, 512, 5, kOpen);
    b.op("identity", {{"x", x}}, {{"t_en", "fp32", {1, 512, kOpen}}}).output("t_en");
    b.write(folder / "text_encoder_fp16.mlmodelc");
}

// Twelve passes of one block whose weights are written once.
void writeBert(const fs::path& bundle, int64_t t, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    b.input("tokens", "int32", {1, t}).input("attention_mask", "int32", {1, t});
    RandomWeightWriter w(b, random, weights);
    std::string x = embed(w, "tokens", t, 768);
    // Query, key and value are 768-to-768 kernel-1 convolutions, so each acts per token on the
    // channel-first [1, 768, t] tensor; up and down form the 3072-wide feed-forward.
    const std::string q = w.weight({768, 768, 1}, 768), k = w.weight({768, 768, 1}, 768), v = w.weight({768, 768, 1}, 768);
    const std::string up = w.weight({3072, 768, 1}, 768), down = w.weight({768, 3072, 1}, 3072);
    const auto conv = [&](const std::string& in, const std::string& weight, int64_t out) {
        return w.op("conv", {{"x", in}, {"weight", weight}, {"strides", b.ints({1})}, {"pad_type", b.string("valid")},
                             {"dilations", b.ints({1})}, {"groups", b.intScalar(1)}},
                    {1, out, t});
    };
    for (int pass = 0; pass < 12; ++pass) {
        // Scores are [t, 768] × [768, t] = [t, t], softmaxed over the last axis so each query row
        // sums to one; the mixed values are turned back to channel-first before the residual add.
        const std::string qt = w.op("transpose", {{"x", conv(x, q, 768)}, {"perm", b.ints({0, 2, 1})}}, {1, t, 768});
        const std::string scores = w.op("matmul", {{"x", qt}, {"y", conv(x, k, 768)}}, {1, t, t});
        const std::string attention = w.op("softmax", {{"x", scores}, {"axis", b.intScalar(-1)}}, {1, t, t});
        const std::string vt = w.op("transpose", {{"x", conv(x, v, 768)}, {"perm", b.ints({0, 2, 1})}}, {1, t, 768});
        const std::string mixed = w.op("matmul", {{"x", attention}, {"y", vt}}, {1, t, 768});
        x = w.op("add", {{"x", x}, {"y", w.op("transpose", {{"x", mixed}, {"perm", b.ints({0, 2, 1})}}, {1, 768, t})}}, {1, 768, t});
        const std::string wide = w.op("gelu", {{"x", conv(x, up, 3072)}}, {1, 3072, t});
        // layer_norm over axis 1 normalizes each token across its 768 channels, because the tensor
        // is channel-first.
        x = w.op("layer_norm", {{"x", w.op("add", {{"x", x}, {"y", conv(wide, down, 768)}}, {1, 768, t})},
                                {"axes", b.ints({1})}, {"epsilon", b.floatScalar(1e-5f)}},
                 {1, 768, t});
    }
    b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, {{"bert_dur", "fp32", {1, t, 768}}});
    // d_en is a kernel-1 projection from 768 to 512 channels of the same final state that bert_dur
    // returns time-major.
    b.op("identity", {{"x", w.conv(x, 768, 512, 1, t)}}, {{"d_en", "fp32", {1, 512, t}}});
    b.output("bert_dur").output("d_en");
    b.write(bundle);
}

void writeRefEncoder(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    ranged(b, "mel", {1, 1, 80, kOpen});
    RandomWeightWriter w(b, random, weights);
    // mel [1, 1, 80, length] is flattened to [1, 80, length]; after the conv and four residual
    // stages, the mean over the time axis collapses any length to [1, 512, 1], so ref_s is [1,
    // 256] whatever the mel length.
    std::string x = w.conv(w.op("reshape", {{"x", "mel"}, {"shape", b.ints({1, 80, -1})}}, {1, 80, kOpen}), 80, 512, 5, kOpen);
    for (int i = 0; i < 4; ++i) x = w.residual(x, 512, 5, kOpen);
    const std::string pooled = w.op("reduce_mean", {{"x", x}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}}, {1, 512, 1});
    b.op("reshape", {{"x", w.conv(pooled, 512, 256, 1, 1)}, {"shape", b.ints({1, 256})}}, {{"ref_s", "fp32", {1, 256}}})
        .output("ref_s");
    b.write(folder / "ref_encoder_fp16.mlmodelc");
}

void writeSampler(const fs::path& bundle, int64_t t, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    b.input("noise_init", "fp32", {1, 1, 256}).input("noises_aux", "fp32", {4, 1, 1, 256}).input("embedding", "fp32", {1, t, 768})
        .input("features", "fp32", {1, 256});
    RandomWeightWriter w(b, random, weights);
    // The embedding is averaged over its t positions into one 768 vector. Each of the five steps
    // concatenates the 256-wide state, the 256 features and that summary into 1280 = 256 + 256 +
    // 768 values, passes them through the gelu layer whose up and down weights all steps share,
    // and adds the 256-wide result back onto the state.
    const std::string summary = w.op("reduce_mean", {{"x", "embedding"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}}, {1, 768});
    const std::string up = w.weight({1024, 1280}, 1280), down = w.weight({256, 1024}, 1024);
    std::string x = w.op("reshape", {{"x", "noise_init"}, {"shape", b.ints({1, 256})}}, {1, 256});
    for (int step = 0; step < 5; ++step) {
        const std::string joined = w.op("concat", {{"values", "(" + x + ", features, " + summary + ")"}, {"axis", b.intScalar(1)},
                                                   {"interleave", b.boolScalar(false)}}, {1, 1280});
        const std::string hidden = w.op("gelu", {{"x", w.op("linear", {{"x", joined}, {"weight", up}}, {1, 1024})}}, {1, 1024});
        x = w.op("add", {{"x", x}, {"y", w.op("linear", {{"x", hidden}, {"weight", down}}, {1, 256})}}, {1, 256});
    }
    b.op("identity", {{"x", x}}, {{"s_pred", "fp32", {1, 256}}}).output("s_pred");
    b.write(bundle);
}

void writeDurationPredictor(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    ranged(b, "d_en", {1, 512, kOpen});
    b.input("s", "fp32", {1, 128});
    ranged(b, "text_mask", {1, kOpen});
    RandomWeightWriter w(b, random, weights);
    // s is spread along the open length without knowing that length: the first 128 channels of
    // d_en times zero give a [1, 128, length] zero tensor, and adding the [1, 128, 1] style column
    // copies s to every position. Concatenating with d_en then gives 512 + 128 = 640 channels.
    const std::string styleColumn = w.op("expand_dims", {{"x", "s"}, {"axes", b.ints({2})}}, {1, 128, 1});
    const std::string zeros = w.op("mul", {{"x", w.op("slice_by_size", {{"x", "d_en"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 128, -1})}}, {1, 128, kOpen})},
                                          {"y", b.floatScalar(0.0f)}}, {1, 128, kOpen});
    const std::string style = w.op("add", {{"x", zeros}, {"y", styleColumn}}, {1, 128, kOpen});
    std::string x = w.op("concat", {{"values", "(d_en, " + style + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}}, {1, 640, kOpen});
    for (int i = 0; i < 2; ++i) x = w.residual(x, 640, 3, kOpen);
    b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, {{"d", "fp32", {1, kOpen, 640}}});
    // Fixed per-bin bias: bins 0–2 at +10, the other 47 at −10. The conv output is scaled by
    // 0.001, so a conv value of 50 adds only 0.05, and bins 0–2 stay about 20 above the rest at
    // every position.
    std::vector<float> bias(50, -10.0f);
    bias[0] = bias[1] = bias[2] = 10.0f;
    b.constFloats("bins", "fp32", {1, 50, 1}, bias);
    const std::string small = w.op("mul", {{"x", w.conv(x, 640, 50, 1, kOpen)}, {"y", b.floatScalar(0.001f)}}, {1, 50, kOpen});
    const std::string logits = w.op("add", {{"x", small}, {"y", "bins"}}, {1, 50, kOpen});
    b.op("transpose", {{"x", logits}, {"perm", b.ints({0, 2, 1})}}, {{"logits", "fp32", {1, kOpen, 50}}});
    b.output("d").output("logits");
    b.write(folder / "duration_predictor_fp16.mlmodelc");
}

void writeF0nHarSource(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    ranged(b, "en", {1, 640, kOpen});
    b.input("s", "fp32", {1, 128});
    RandomWeightWriter w(b, random, weights);
    // After three residual stages the tensor goes through convTranspose with last argument 2. Two
    // separate kernel-1 convolutions then read f0_curve and n_curve from it, each flattened to [1,
    // length].
    std::string x = w.conv("en", 640, 512, 3, kOpen);
    for (int i = 0; i < 3; ++i) x = w.residual(x, 512, 3, kOpen);
    const std::string up = w.convTranspose(x, 512, 256, 2);
    b.op("reshape", {{"x", w.conv(up, 256, 1, 1, kOpen)}, {"shape", b.ints({1, -1})}}, {{"f0_curve", "fp32", {1, kOpen}}});
    b.op("reshape", {{"x", w.conv(up, 256, 1, 1, kOpen)}, {"shape", b.ints({1, -1})}}, {{"n_curve", "fp32", {1, kOpen}}});
    // Each f0 value is tiled 300 times and flattened, so a curve of L values becomes a held signal
    // of 300·L samples before the sine; e.g. 4 values give 1200 samples.
    const std::string column = w.op("reshape", {{"x", "f0_curve"}, {"shape", b.ints({1, -1, 1})}}, {1, kOpen, 1});
    const std::string held = w.op("tile", {{"x", column}, {"reps", b.ints({1, 1, 300})}}, {1, kOpen, 300});
    b.op("sin", {{"x", w.op("reshape", {{"x", held}, {"shape", b.ints({1, 1, -1})}}, {1, 1, kOpen})}}, {{"source_har", "fp32", {1, 1, kOpen}}});
    b.output("f0_curve").output("n_curve").output("source_har");
    b.write(folder / "fused_f0n_har_source.mlmodelc");
}

void writeDecoderPre(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    ranged(b, "asr", {1, 512, kOpen});
    ranged(b, "f0_pred", {1, kOpen});
    ranged(b, "n_pred", {1, kOpen});
    b.input("ref", "fp32", {1, 128});
    RandomWeightWriter w(b, random, weights);
    // asr goes through convTranspose with last argument 2 before the concat, which needs its
    // length to match f0_pred and n_pred; 512 + 1 + 1 = 514 channels feed the first convolution.
    const std::string up = w.convTranspose("asr", 512, 512, 2);
    const std::string f0 = w.op("expand_dims", {{"x", "f0_pred"}, {"axes", b.ints({1})}}, {1, 1, kOpen});
    const std::string n = w.op("expand_dims", {{"x", "n_pred"}, {"axes", b.ints({1})}}, {1, 1, kOpen});
    std::string x = w.op("concat", {{"values", "(" + up + ", " + f0 + ", " + n + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}}, {1, 514, kOpen});
    x = w.conv(x, 514, 1024, 3, kOpen);
    for (int i = 0; i < 3; ++i) x = w.residual(x, 1024, 3, kOpen);
    b.op("identity", {{"x", w.conv(x, 1024, 512, 1, kOpen)}}, {{"x_pre", "fp32", {1, 512, kOpen}}}).output("x_pre");
    b.write(folder / "decoder_pre_fp16.mlmodelc");
}

void writeDecoderUpsample(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    ranged(b, "x_pre", {1, 512, kOpen});
    b.input("ref", "fp32", {1, 128});
    ranged(b, "har_source", {1, 1, kOpen});
    RandomWeightWriter w(b, random, weights);
    // The three convTranspose calls use 10, 6 and 5, which multiply to 300, the factor by which
    // writeF0nHarSource tiles its f0 values; the add with har_source needs the two lengths to be
    // equal.
    std::string x = w.convTranspose("x_pre", 512, 256, 10);
    for (int i = 0; i < 2; ++i) x = w.residual(x, 256, 3, kOpen);
    x = w.convTranspose(x, 256, 128, 6);
    for (int i = 0; i < 2; ++i) x = w.residual(x, 128, 3, kOpen);
    x = w.convTranspose(x, 128, 64, 5);
    x = w.residual(x, 64, 7, kOpen);
    // tanh bounds the single output channel to (−1, 1) before the harmonic source is added, and
    // the reshape flattens [1, 1, length] to audio [1, length].
    const std::string mono = w.op("tanh", {{"x", w.conv(x, 64, 1, 7, kOpen)}}, {1, 1, kOpen});
    const std::string voiced = w.op("add", {{"x", mono}, {"y", "har_source"}}, {1, 1, kOpen});
    b.op("reshape", {{"x", voiced}, {"shape", b.ints({1, -1})}}, {{"audio", "fp32", {1, kOpen}}}).output("audio");
    b.write(folder / "decoder_upsample_fp16.mlmodelc");
}

}  // namespace

int64_t writeRealSizeStyleTTS2Set(const fs::path& folder, std::mt19937& random) {
    fs::create_directories(folder);
    // Call order matters: every writer draws from the same generator, so moving one call changes
    // the weights of all later bundles. The two 256-token bundles count into bucketWeights, which
    // is not returned, so the result covers only the other eight bundles.
    int64_t weights = 0, bucketWeights = 0;
    writeTextEncoder(folder, random, weights);
    writeBert(folder / "bert_fp16.mlmodelc", 57, random, weights);
    writeRefEncoder(folder, random, weights);
    writeSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57, random, weights);
    writeDurationPredictor(folder, random, weights);
    writeF0nHarSource(folder, random, weights);
    writeDecoderPre(folder, random, weights);
    writeDecoderUpsample(folder, random, weights);
    writeBert(folder / "bert_fp16_t256.mlmodelc", 256, random, bucketWeights);
    writeSampler(folder / "fused_diffusion_sampler_fp16_t256.mlmodelc", 256, random, bucketWeights);
    return weights;
}

}  // namespace sonalith::benchsupport
