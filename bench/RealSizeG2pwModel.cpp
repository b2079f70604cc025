/*
 * Builds a BERT-style classifier graph with random fp16 weights through ModelBundleBuilder and
 * writes it as one bundle. BertWriter wraps the builder and the caller's generator. It names every
 * op and weight from one shared counter and tallies how many weight values it creates.
 * writeRealSizeG2pwModel drives it in a set order: the mask bias first, then the embeddings, then
 * twelve layers that all reuse that one bias, and last a gather of the target token that feeds a
 * linear classifier. Every shape is fixed at 512 tokens, so no dimension is left open.
 */
#include "RealSizeG2pwModel.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

using testsupport::ModelBundleBuilder;
using Shape = std::vector<int64_t>;

constexpr int64_t kTokens = 512;
constexpr int64_t kWidth = 768;
constexpr int64_t kHeads = 12;
// 768 / 12 gives 64 values per head, and the attention scale 0.125 used in layer is 1 / sqrt(64).
constexpr int64_t kHeadWidth = kWidth / kHeads;
constexpr int64_t kFeedForward = 3072;
constexpr int kLayers = 12;

class BertWriter {
public:
    // The writer keeps only references, so the builder and the generator must outlive it. Each
    // weight it draws advances the caller's generator.
    BertWriter(ModelBundleBuilder& builder, std::mt19937& random) : b_(builder), random_(random) {}

    int64_t weights() const { return weights_; }

    std::string op(const std::string& type, std::vector<std::pair<std::string, std::string>> arguments, Shape shape,
                   const std::string& dtype = "fp16") {
        // The counter is shared with weight, so op names such as "linear_5" and weight names such
        // as "w_6" never repeat within one bundle.
        const std::string name = type + "_" + std::to_string(counter_++);
        b_.op(type, std::move(arguments), {{name, dtype, std::move(shape)}});
        return name;
    }

    std::string weight(Shape shape, float scale) {
        int64_t count = 1;
        for (const int64_t dimension : shape) count *= dimension;
        // Adds the element count, not bytes: a {768, 768} matrix adds 589,824. Only tensors made
        // here are counted; scalars made by the builder are not.
        weights_ += count;
        const std::string name = "w_" + std::to_string(counter_++);
        b_.constFloats(name, "fp16", std::move(shape), testsupport::randomValues(count, scale, random_),
                       ModelBundleBuilder::BlobStorage::weightFile);
        return name;
    }

    std::string linear(const std::string& x, int64_t in, int64_t out, Shape shape) {
        // The matrix is scaled by 1 / sqrt(in), which is about 0.036 for in = 768 and about 0.018
        // for in = 3072. The bias always uses 0.01.
        return op("linear", {{"x", x}, {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                             {"bias", weight({out}, 0.01f)}},
                  std::move(shape));
    }

    std::string layerNorm(const std::string& x) {
        // Normalizes over the last axis only, so each token's 768 values get their own mean and
        // variance. The declared shape is fixed to [1, 512, 768], so this only fits hidden rows.
        return op("layer_norm", {{"x", x}, {"axes", b_.ints({-1})}, {"gamma", weight({kWidth}, 1.0f)},
                                 {"beta", weight({kWidth}, 0.1f)}, {"epsilon", b_.floatScalar(1e-5f, "fp16")}},
                  {1, kTokens, kWidth});
    }

    // [1, T, 768] -> [1, 12, T, 64]
    std::string heads(const std::string& x) {
        const std::string split = op("reshape", {{"x", x}, {"shape", b_.ints({1, kTokens, kHeads, kHeadWidth})}},
                                     {1, kTokens, kHeads, kHeadWidth});
        return op("transpose", {{"x", split}, {"perm", b_.ints({0, 2, 1, 3})}}, {1, kHeads, kTokens, kHeadWidth});
    }

    std::string layer(const std::string& x, const std::string& maskBias) {
        const Shape rows{1, kTokens, kWidth};
        // Each call to linear draws fresh weights, so q, k and v get separate projections.
        const std::string q = heads(linear(x, kWidth, kWidth, rows));
        const std::string k = heads(linear(x, kWidth, kWidth, rows));
        const std::string v = heads(linear(x, kWidth, kWidth, rows));
        const Shape scoreShape{1, kHeads, kTokens, kTokens};
        // q times k transposed gives [1, 12, 512, 512], one score for each head, query and key.
        std::string scores = op("matmul", {{"x", q}, {"y", k}, {"transpose_x", b_.boolScalar(false)},
                                           {"transpose_y", b_.boolScalar(true)}}, scoreShape);
        scores = op("mul", {{"x", scores}, {"y", b_.floatScalar(0.125f, "fp16")}}, scoreShape);
        // The bias is [1, 1, 1, 512], so it broadcasts over heads and query rows and acts only on
        // keys.
        scores = op("add", {{"x", scores}, {"y", maskBias}}, scoreShape);
        const std::string attention = op("softmax", {{"x", scores}, {"axis", b_.intScalar(-1)}}, scoreShape);
        std::string context = op("matmul", {{"x", attention}, {"y", v}, {"transpose_x", b_.boolScalar(false)},
                                            {"transpose_y", b_.boolScalar(false)}}, {1, kHeads, kTokens, kHeadWidth});
        context = op("transpose", {{"x", context}, {"perm", b_.ints({0, 2, 1, 3})}}, {1, kTokens, kHeads, kHeadWidth});
        context = op("reshape", {{"x", context}, {"shape", b_.ints({1, kTokens, kWidth})}}, rows);
        // Post-norm residual: the projected attention is added to the layer input before
        // normalizing. The feed-forward block below does the same with its own input.
        const std::string attended = layerNorm(op("add", {{"x", x}, {"y", linear(context, kWidth, kWidth, rows)}}, rows));
        std::string ff = linear(attended, kWidth, kFeedForward, {1, kTokens, kFeedForward});
        ff = op("gelu", {{"x", ff}, {"mode", b_.string("EXACT")}}, {1, kTokens, kFeedForward});
        ff = linear(ff, kFeedForward, kWidth, rows);
        return layerNorm(op("add", {{"x", attended}, {"y", ff}}, rows));
    }

    // (1 - mask) * -10000 as [1, 1, 1, T], added to every score row.
    std::string maskBias() {
        // The mask is int32, so it is cast before the arithmetic. A 1 gives bias 0 and a 0 gives
        // -10000, which fp16 can hold, so masked keys end up with a near-zero softmax weight.
        const std::string mask = op("cast", {{"x", "attention_mask"}, {"dtype", b_.string("fp16")}}, {1, kTokens});
        const std::string inverted = op("sub", {{"x", b_.floatScalar(1.0f, "fp16")}, {"y", mask}}, {1, kTokens});
        const std::string bias = op("mul", {{"x", inverted}, {"y", b_.floatScalar(-10000.0f, "fp16")}}, {1, kTokens});
        return op("reshape", {{"x", bias}, {"shape", b_.ints({1, 1, 1, kTokens})}}, {1, 1, 1, kTokens});
    }

    std::string embeddings(int64_t vocabulary) {
        const Shape rows{1, kTokens, kWidth};
        // Looks up rows of a [vocabulary, 768] table by token id, so ids must lie below
        // vocabulary.
        const std::string words = op("gather", {{"x", weight({vocabulary, kWidth}, 0.05f)}, {"indices", "input_ids"},
                                                {"axis", b_.intScalar(0)}}, rows);
        // Type ids index a two-row table, so they must be 0 or 1.
        const std::string types = op("gather", {{"x", weight({2, kWidth}, 0.05f)}, {"indices", "token_type_ids"},
                                                {"axis", b_.intScalar(0)}}, rows);
        // Because the length is fixed, the position table is a whole [1, 512, 768] weight added
        // elementwise rather than gathered.
        const std::string positioned = op("add", {{"x", words}, {"y", weight({1, kTokens, kWidth}, 0.05f)}}, rows);
        return layerNorm(op("add", {{"x", positioned}, {"y", types}}, rows));
    }

private:
    ModelBundleBuilder& b_;
    std::mt19937& random_;
    // Running count of weight values, returned to the caller.
    int64_t weights_ = 0;
    int counter_ = 0;
};

}  // namespace

// The generator's state after this call depends on the exact order of weight calls, so reordering
// the graph changes every value drawn after that point.
int64_t writeRealSizeG2pwModel(const std::filesystem::path& bundle, int64_t vocabulary, int64_t labels,
                               std::mt19937& random) {
    ModelBundleBuilder b;
    b.input("input_ids", "int32", {1, kTokens})
        .input("attention_mask", "int32", {1, kTokens})
        .input("token_type_ids", "int32", {1, kTokens})
        .input("target_position", "int32", {1});
    BertWriter w(b, random);
    // Built once and passed to every layer, so the mask ops appear only a single time in the
    // graph.
    const std::string bias = w.maskBias();
    std::string hidden = w.embeddings(vocabulary);
    for (int layer = 0; layer < kLayers; ++layer) hidden = w.layer(hidden, bias);
    // Gathering on axis 1 with the one-element target_position picks that token's hidden row,
    // giving [1, 1, 768].
    const std::string target = w.op("gather", {{"x", hidden}, {"indices", "target_position"}, {"axis", b.intScalar(1)}},
                                    {1, 1, kWidth});
    const std::string flat = w.op("reshape", {{"x", target}, {"shape", b.ints({1, kWidth})}}, {1, kWidth});
    // The classifier goes through the builder directly, so its output gets the fixed name "logits"
    // rather than a generated one. Its weights still come from w.weight and are counted.
    b.op("linear", {{"x", flat}, {"weight", w.weight({labels, kWidth}, 0.05f)}, {"bias", w.weight({labels}, 0.01f)}},
         {{"logits", "fp16", {1, labels}}})
        .output("logits");
    b.write(bundle);
    return w.weights();
}

}  // namespace sonalith::benchsupport
