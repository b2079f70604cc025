/*
 * Writes a real-size encoder, a one-step transformer decoder with external key and value caches,
 * and a vocabulary file into one folder, all with random weights from one seeded generator. The
 * encoder reduces 3,500 mel frames to 438 fp16 rows of width 1024. DecoderWriter::write declares
 * inputs and shared constants first. Embeddings then build the position masks and the encoder
 * heads that every layer reuses. Eight pre-norm layers each write the step into their caches,
 * attend over them and over the encoder rows, and apply a feed-forward. The updated caches are
 * output after the logits.
 */
#include "RealSizeCohereModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <random>
#include <string>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
using Shape = std::vector<int64_t>;

// Width 1024 splits into 8 heads of 128, and each cache holds 108 positions.
constexpr int64_t kWidth = 1024, kHeads = 8, kHeadWidth = 128, kPositions = 108, kLayers = 8;
// 438 encoder rows of 8 grouped frames cover 3,504 frames, which is why the encoder pads its 3,500
// input frames by 4.
constexpr int64_t kEncoderFrames = 438, kFeedForward = 4096, kVocabulary = 16384;
const std::string kType = "fp16";

class DecoderWriter {
public:
    // One ConformerWriter with frames = 1 supplies the weights and linears for a single decoding
    // step.
    DecoderWriter(ModelBundleBuilder& builder, std::mt19937& random)
        : b_(builder), writer_(builder, {.frames = 1, .width = kWidth, .heads = kHeads, .ffWidth = kFeedForward}, random) {}

    // The order is required: inputs defines ln_axes, to_heads, score_scale and one, and embeddings
    // defines write_here, keep_here and enc_heads, which every block reads. Cache outputs follow
    // the logits in the order the blocks pushed them: each layer's k cache, then its v cache.
    void write() {
        inputs();
        std::string x = embeddings();
        for (int64_t layer = 0; layer < kLayers; ++layer) x = block(x, "l" + std::to_string(layer) + "_");
        const std::string normed = layerNorm(x, "final_");
        const std::string logits = writer_.linear(normed, "logits_", kWidth, kVocabulary, false, 1);
        b_.op("identity", {{"x", logits}}, {{"logits", kType, {1, 1, kVocabulary}}}).output("logits");
        for (const auto& name : caches_) b_.output(name);
    }

private:
    void inputs() {
        b_.input("input_id", "int32", {1, 1})
            .input("position_id", "int32", {1, 1})
            .input("encoder_hidden_states", kType, {1, kEncoderFrames, kWidth})
            .input("cross_attention_mask", kType, {1, 1, 1, kEncoderFrames})
            .input("attention_mask", kType, {1, 1, 1, kPositions});
        for (const char* kind : {"k", "v"}) {
            // All k caches are declared before all v caches, each [1, 8, 108, 128].
            for (int64_t i = 0; i < kLayers; ++i) b_.input(std::string(kind) + "_cache_" + std::to_string(i), kType, cacheShape());
        }
        // score_scale is 1/sqrt(128), about 0.088.
        b_.constInts("ln_axes", {1}, {-1})
            .constInts("to_heads", {4}, {0, 2, 1, 3})
            .constFloats("score_scale", kType, {}, {1.0f / std::sqrt(float(kHeadWidth))})
            .constFloats("one", kType, {}, {1.0f});
    }

    static Shape cacheShape() { return {1, kHeads, kPositions, kHeadWidth}; }

    // Token and position embeddings, the one-hot row of the position in the caches, and the
    // encoder output split into heads (shared by every layer's cross-attention).
    std::string embeddings() {
        writer_.weight("token_table", {kVocabulary, kWidth}, 0.05f);
        writer_.weight("position_table", {kPositions, kWidth}, 0.05f);
        // For position 5, write_here [1, 1, 108, 1] is 1 only at row 5, and keep_here = 1 -
        // write_here is 0 only there. Both broadcast over heads and head width when the caches are
        // updated.
        b_.op("gather", {{"x", "token_table"}, {"indices", "input_id"}, {"axis", b_.intScalar(0)}}, {{"token_emb", kType, {1, 1, kWidth}}})
            .op("gather", {{"x", "position_table"}, {"indices", "position_id"}, {"axis", b_.intScalar(0)}},
                {{"position_emb", kType, {1, 1, kWidth}}})
            .op("add", {{"x", "token_emb"}, {"y", "position_emb"}}, {{"x0", kType, {1, 1, kWidth}}})
            .op("one_hot", {{"indices", "position_id"}, {"one_hot_vector_size", b_.intScalar(int32_t(kPositions))},
                            {"axis", b_.intScalar(-1)}, {"on_value", b_.floatScalar(1.0f)}, {"off_value", b_.floatScalar(0.0f)}},
                {{"position_row32", "fp32", {1, 1, kPositions}}})
            .op("cast", {{"x", "position_row32"}, {"dtype", b_.string(kType)}}, {{"position_row", kType, {1, 1, kPositions}}})
            .op("reshape", {{"x", "position_row"}, {"shape", b_.ints({1, 1, int32_t(kPositions), 1})}},
                {{"write_here", kType, {1, 1, kPositions, 1}}})
            .op("sub", {{"x", "one"}, {"y", "write_here"}}, {{"keep_here", kType, {1, 1, kPositions, 1}}});
        // The encoder states are split into heads once here. Every layer's cross-attention then
        // uses them, unprojected, as both keys and values.
        toHeads("encoder_hidden_states", "enc", kEncoderFrames);
        return "x0";
    }

    std::string toHeads(const std::string& x, const std::string& name, int64_t rows) {
        // [1, rows, 1024] becomes [1, rows, 8, 128], then [1, 8, rows, 128].
        b_.op("reshape", {{"x", x}, {"shape", b_.ints({1, int32_t(rows), int32_t(kHeads), int32_t(kHeadWidth)})}},
              {{name + "_split", kType, {1, rows, kHeads, kHeadWidth}}})
            .op("transpose", {{"x", name + "_split"}, {"perm", "to_heads"}}, {{name + "_heads", kType, {1, kHeads, rows, kHeadWidth}}});
        return name + "_heads";
    }

    std::string fromHeads(const std::string& x, const std::string& name) {
        // The permutation (0, 2, 1, 3) swaps two axes, so it is its own inverse and undoes toHeads
        // for one row.
        b_.op("transpose", {{"x", x}, {"perm", "to_heads"}}, {{name + "_merged4", kType, {1, 1, kHeads, kHeadWidth}}})
            .op("reshape", {{"x", name + "_merged4"}, {"shape", b_.ints({1, 1, int32_t(kWidth)})}}, {{name + "_merged", kType, {1, 1, kWidth}}});
        return name + "_merged";
    }

    std::string layerNorm(const std::string& x, const std::string& p) {
        writer_.weight(p + "gamma", {kWidth}, 1.0f);
        writer_.weight(p + "beta", {kWidth}, 0.1f);
        // Normalises over the last axis, with epsilon 1e-5 given in fp16.
        b_.op("layer_norm", {{"x", x}, {"axes", "ln_axes"}, {"gamma", p + "gamma"}, {"beta", p + "beta"},
                             {"epsilon", b_.floatScalar(1e-5f, kType)}},
              {{p + "ln", kType, {1, 1, kWidth}}});
        return p + "ln";
    }

    // Scaled dot-product attention of one query row against [1, heads, rows, headWidth] keys and values.
    std::string attend(const std::string& q, const std::string& k, const std::string& v, const std::string& mask, int64_t rows,
                       const std::string& p) {
        // Scores are [1, 8, 1, rows]. The mask is added after scaling and before softmax, so it
        // acts additively on the scores.
        b_.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(true)}},
              {{p + "scores", kType, {1, kHeads, 1, rows}}})
            .op("mul", {{"x", p + "scores"}, {"y", "score_scale"}}, {{p + "scaled", kType, {1, kHeads, 1, rows}}})
            .op("add", {{"x", p + "scaled"}, {"y", mask}}, {{p + "masked", kType, {1, kHeads, 1, rows}}})
            .op("softmax", {{"x", p + "masked"}, {"axis", b_.intScalar(-1)}}, {{p + "weights", kType, {1, kHeads, 1, rows}}})
            .op("matmul", {{"x", p + "weights"}, {"y", v}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(false)}},
                {{p + "context", kType, {1, kHeads, 1, kHeadWidth}}});
        return fromHeads(p + "context", p);
    }

    // The new key or value row written into the cache at the position: cache * keep + row * write.
    std::string updatedCache(const std::string& rowHeads, const std::string& cache, const std::string& p) {
        // With position 5, every cache row except 5 is kept, and row 5 takes the new [1, 8, 1,
        // 128] row broadcast through write_here. The result is named after the cache plus "_out",
        // e.g. "k_cache_3_out", and is recorded for write to output.
        b_.op("mul", {{"x", cache}, {"y", "keep_here"}}, {{p + "kept", kType, cacheShape()}})
            .op("mul", {{"x", rowHeads}, {"y", "write_here"}}, {{p + "written", kType, cacheShape()}})
            .op("add", {{"x", p + "kept"}, {"y", p + "written"}}, {{cache + "_out", kType, cacheShape()}});
        caches_.push_back(cache + "_out");
        return cache + "_out";
    }

    std::string residual(const std::string& x, const std::string& y, const std::string& p) {
        b_.op("add", {{"x", x}, {"y", y}}, {{p + "res", kType, {1, 1, kWidth}}});
        return p + "res";
    }

    std::string block(const std::string& x, const std::string& p) {
        // Strips the leading "l" and trailing "_" from the prefix, so "l3_" or "l10_" gives "3" or
        // "10", matching the cache input names.
        const std::string index = p.substr(1, p.size() - 2);
        const std::string n1 = layerNorm(x, p + "self_");
        const std::string q = toHeads(writer_.linear(n1, p + "q_", kWidth, kWidth, true, 1), p + "q", 1);
        const std::string k = toHeads(writer_.linear(n1, p + "k_", kWidth, kWidth, true, 1), p + "k", 1);
        const std::string v = toHeads(writer_.linear(n1, p + "v_", kWidth, kWidth, true, 1), p + "v", 1);
        // The caches are updated before self-attention, so the current token attends to its own
        // key and value along with the earlier positions.
        const std::string keys = updatedCache(k, "k_cache_" + index, p + "kc_");
        const std::string values = updatedCache(v, "v_cache_" + index, p + "vc_");
        const std::string self = attend(q, keys, values, "attention_mask", kPositions, p + "sa_");
        const std::string x1 = residual(x, writer_.linear(self, p + "so_", kWidth, kWidth, true, 1), p + "r1_");

        const std::string n2 = layerNorm(x1, p + "cross_");
        const std::string q2 = toHeads(writer_.linear(n2, p + "cq_", kWidth, kWidth, true, 1), p + "cq", 1);
        // Cross-attention spans all 438 encoder rows, and cross_attention_mask decides which of
        // them count.
        const std::string cross = attend(q2, "enc_heads", "enc_heads", "cross_attention_mask", kEncoderFrames, p + "ca_");
        const std::string x2 = residual(x1, writer_.linear(cross, p + "co_", kWidth, kWidth, true, 1), p + "r2_");

        const std::string n3 = layerNorm(x2, p + "ff_");
        const std::string up = writer_.linear(n3, p + "up_", kWidth, kFeedForward, true, 1);
        b_.op("gelu", {{"x", up}}, {{p + "act", kType, {1, 1, kFeedForward}}});
        return residual(x2, writer_.linear(p + "act", p + "down_", kFeedForward, kWidth, true, 1), p + "r3_");
    }

    ModelBundleBuilder& b_;
    testsupport::ConformerWriter writer_;
    std::vector<std::string> caches_;
};

void writeEncoder(const fs::path& file, std::mt19937& random) {
    ModelBundleBuilder b;
    // 438 * 8 = 3,504 time steps.
    const int32_t padded = int32_t(kEncoderFrames * 8);
    // Averages the 128 bands into one level per frame and pads 4 zeros at the end. It then
    // averages groups of 8 into 438 rows and adds one shared random direction vector, so each row
    // is that vector shifted by the row's level.
    b.input("input_features", "fp32", {1, 128, 3500})
        .input("feature_length", "int32", {1})
        .op("reduce_mean", {{"x", "input_features"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}}, {{"level", "fp32", {1, 3500}}})
        .op("pad", {{"x", "level"}, {"pad", b.ints({0, 0, 0, padded - 3500})}, {"mode", b.string("constant")}, {"constant_val", b.floatScalar(0.0f)}},
            {{"padded", "fp32", {1, padded}}})
        .op("reshape", {{"x", "padded"}, {"shape", b.ints({1, int32_t(kEncoderFrames), 8})}}, {{"grouped", "fp32", {1, kEncoderFrames, 8}}})
        .op("reduce_mean", {{"x", "grouped"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}}, {{"frame", "fp32", {1, kEncoderFrames, 1}}})
        .constFloats("directions", "fp32", {1, 1, kWidth}, testsupport::randomValues(kWidth, 1.0f, random))
        .op("add", {{"x", "frame"}, {"y", "directions"}}, {{"hidden32", "fp32", {1, kEncoderFrames, kWidth}}})
        .op("cast", {{"x", "hidden32"}, {"dtype", b.string(kType)}}, {{"hidden_states", kType, {1, kEncoderFrames, kWidth}}})
        .output("hidden_states");
    b.write(file);
}

}  // namespace

void writeRealSizeCohereSet(const fs::path& folder) {
    fs::create_directories(folder);
    // Seed 11 and the fixed order, encoder then decoder, make the weights repeat between runs.
    std::mt19937 random(11);
    writeEncoder(folder / "cohere_encoder.mlmodelc", random);
    ModelBundleBuilder decoder;
    DecoderWriter(decoder, random).write();
    decoder.write(folder / "cohere_decoder_cache_external_v2.mlmodelc");
    std::string vocabulary = "{";
    for (int64_t id = 0; id < kVocabulary; ++id) vocabulary += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"\\u2581w" + std::to_string(id) + "\"";
    testsupport::writeFile(folder / "vocab.json", vocabulary + "}");
}

}  // namespace sonalith::benchsupport
