/*
 * Writes a Pocket TTS pack of realistic size with random weights under "v2.1/english". It holds a
 * conditioning prefill, a one-token flow step, a fused flow decoder, a two-function state model
 * that keeps its caches as state, an upsampling decoder to 1,920 samples, and the constant files.
 * Every model is written through a Writer, which shares the caller's generator and a running
 * weight count. The transformer layers all come from one layer routine, and layerWeights draws
 * each model's layer weights once. The returned count covers only weights drawn through Writer,
 * not the constant files.
 */
#include "RealSizePocketTtsModels.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/PocketTtsFiles.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace sonalith::benchsupport {

namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;
using Shape = std::vector<int64_t>;

// There are six layers of width 1,024, read as 16 heads of 64. The caches hold 512 positions.
constexpr int layers = 6;
constexpr int64_t width = 1024;
constexpr int64_t feedForward = 4096;
// Keys and values are stacked on axis 0, so index 0 is the keys and index 1 is the values. Each
// half is shaped like split.
const Shape combined{2, 1, 512, 16, 64};
const Shape split{1, 512, 16, 64};

// Ops with generated names over fp32 values; weights are fp16 in the weight file.
class Writer {
public:
    // The Writer keeps references to the builder, the generator and the caller's counter, so all
    // three must outlive it.
    Writer(ModelBundleBuilder& builder, std::mt19937& random, int64_t& weights) : b(builder), random_(random), weights_(weights) {}

    std::string op(const std::string& type, std::vector<std::pair<std::string, std::string>> arguments, Shape shape,
                   const std::string& dtype = "fp32") {
        // Names are the op type plus a counter that weights also draw from, so names never repeat
        // within one Writer. For example, "linear_0" followed by a weight gives "w_1".
        const std::string name = type + "_" + std::to_string(counter_++);
        b.op(type, std::move(arguments), {{name, dtype, std::move(shape)}});
        return name;
    }
    // The count is the product of the dims and is added to the running total. Values are drawn at
    // scale 1/sqrt(fanIn): a {1024, 1024} weight with fanIn 1024 adds 1,048,576 weights at scale
    // 1/32.
    std::string weight(Shape shape, int64_t fanIn) {
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        weights_ += count;
        const std::string name = "w_" + std::to_string(counter_++);
        b.constFloats(name, "fp16", std::move(shape), testsupport::randomValues(count, 1.0f / std::sqrt(static_cast<float>(fanIn)), random_),
                      Blob::weightFile);
        return name;
    }
    // A weight stored once in the weight file and declared in every function that uses it, so
    // the functions of a multifunction bundle share it.
    struct Shared {
        // This is the blob reference text from blobValue, which use() pastes into each const
        // declaration.
        std::string blob;
        Shape shape;
    };
    // The weight is counted once here, however many functions later use it. Each value is
    // converted to fp16 and stored as two bytes, low byte first.
    Shared shared(Shape shape, int64_t fanIn) {
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        weights_ += count;
        const std::vector<float> values = testsupport::randomValues(count, 1.0f / std::sqrt(static_cast<float>(fanIn)), random_);
        std::vector<uint8_t> bytes(values.size() * 2);
        for (size_t i = 0; i < values.size(); ++i) {
            const uint16_t half = ml::floatToFloat16(values[i]);
            bytes[2 * i] = static_cast<uint8_t>(half);
            bytes[2 * i + 1] = static_cast<uint8_t>(half >> 8);
        }
        return {b.blobValue("fp16", shape, std::move(bytes)), shape};
    }
    // Each call declares a fresh const name over the same blob. This lets each function of a
    // multifunction bundle declare its own copy without duplicating the stored weights.
    std::string use(const Shared& weight) {
        const std::string name = "w_" + std::to_string(counter_++);
        b.raw(b.type("fp16", weight.shape) + " " + name + " = const()[name = " + b.string(name) + ", val = " + weight.blob + "]");
        return name;
    }
    // x [1, T, in] -> [1, T, out]
    std::string linear(const std::string& x, int64_t rows, int64_t in, int64_t out) {
        // The weight is {out, in} and the bias {out}, both at scale 1/sqrt(in).
        return op("linear", {{"x", x}, {"weight", weight({out, in}, in)}, {"bias", weight({out}, in)}}, {1, rows, out});
    }

    // This field is public so that free helpers can add ops and literals directly.
    ModelBundleBuilder& b;

private:
    std::mt19937& random_;
    int64_t& weights_;
    int counter_ = 0;
};

// Weights of one transformer layer, made once so the two functions of the state model share them.
struct LayerWeights {
    // q, k, v and o are [1024, 1024], f1 is [4096, 1024] and f2 is [1024, 4096]. That makes
    // 12,582,912 weights a layer, or 75,497,472 for six layers.
    Writer::Shared q, k, v, o, f1, f2;
};

// Each call draws a new set of six layers. Within one model, the functions share weights only by
// reusing this one result.
std::vector<LayerWeights> layerWeights(Writer& w) {
    std::vector<LayerWeights> all;
    for (int i = 0; i < layers; ++i) {
        all.push_back({w.shared({width, width}, width), w.shared({width, width}, width), w.shared({width, width}, width),
                       w.shared({width, width}, width), w.shared({feedForward, width}, width),
                       w.shared({width, feedForward}, feedForward)});
    }
    return all;
}

std::string heads(Writer& w, const std::string& x, int64_t rows) {
    // Reshapes [1, rows, 1024] to [1, rows, 16, 64], then transposes to [1, 16, rows, 64] so the
    // heads lead the positions.
    const std::string split4 = w.op("reshape", {{"x", x}, {"shape", w.b.ints({1, static_cast<int32_t>(rows), 16, 64})}}, {1, rows, 16, 64});
    return w.op("transpose", {{"x", split4}, {"perm", w.b.ints({0, 2, 1, 3})}}, {1, 16, rows, 64});
}

// One layer over `rows` tokens attending to the 512 cached positions of keys and values
// ([1, 512, 16, 64] fp32). Returns the layer output and the new keys and values ([1, rows, 16, 64]).
struct LayerResult {
    std::string out, newKeys, newValues;
};

// The queries come from x, but attention reads only the 512 cached positions. The keys and values
// of the new rows go back to the caller, reshaped to [1, rows, 16, 64], for it to write into the
// cache. The projections have no bias. The layer adds a residual after the output projection and
// normalises before the feed-forward, whose output is added to the attended value.
LayerResult layer(Writer& w, const std::string& x, int64_t rows, const std::string& keys, const std::string& values,
                  const LayerWeights& l) {
    auto& b = w.b;
    const auto project = [&](const Writer::Shared& weight) {
        return w.op("linear", {{"x", x}, {"weight", w.use(weight)}}, {1, rows, width});
    };
    const std::string q = heads(w, project(l.q), rows);
    const std::string k = project(l.k);
    const std::string v = project(l.v);
    // The cached [1, 512, 16, 64] keys and values are transposed to [1, 16, 512, 64] to match the
    // query layout.
    const std::string cachedK = w.op("transpose", {{"x", keys}, {"perm", b.ints({0, 2, 1, 3})}}, {1, 16, 512, 64});
    const std::string cachedV = w.op("transpose", {{"x", values}, {"perm", b.ints({0, 2, 1, 3})}}, {1, 16, 512, 64});
    std::string context = w.op("scaled_dot_product_attention", {{"query", q}, {"key", cachedK}, {"value", cachedV}}, {1, 16, rows, 64});
    // This undoes the head split, going from [1, 16, rows, 64] back to [1, rows, 1024].
    context = w.op("transpose", {{"x", context}, {"perm", b.ints({0, 2, 1, 3})}}, {1, rows, 16, 64});
    context = w.op("reshape", {{"x", context}, {"shape", b.ints({1, static_cast<int32_t>(rows), 1024})}}, {1, rows, width});
    const std::string attended = w.op("add", {{"x", x}, {"y", w.op("linear", {{"x", context}, {"weight", w.use(l.o)}}, {1, rows, width})}}, {1, rows, width});
    const std::string normed = w.op("layer_norm", {{"x", attended}, {"axes", b.ints({-1})}, {"epsilon", b.floatScalar(1e-5f)}}, {1, rows, width});
    std::string ff = w.op("gelu", {{"x", w.op("linear", {{"x", normed}, {"weight", w.use(l.f1)}}, {1, rows, feedForward})}, {"mode", b.string("TANH_APPROXIMATION")}},
                          {1, rows, feedForward});
    ff = w.op("linear", {{"x", ff}, {"weight", w.use(l.f2)}}, {1, rows, width});
    const std::string out = w.op("add", {{"x", attended}, {"y", ff}}, {1, rows, width});
    const auto toHeads = [&](const std::string& y) {
        return w.op("reshape", {{"x", y}, {"shape", b.ints({1, static_cast<int32_t>(rows), 16, 64})}}, {1, rows, 16, 64});
    };
    return {out, toHeads(k), toHeads(v)};
}

// begin [0, .., position, 0, 0] for writing `rows` positions at the position input `position`.
std::string writeBegin(Writer& w, const std::string& position, size_t lead) {
    // The fp32 position is cast to int32. With lead 2 the begin is [0, 0, p, 0, 0], matching the
    // combined cache's rank; with lead 1 it is [0, p, 0, 0], matching split.
    const std::string index = w.op("cast", {{"x", position}, {"dtype", w.b.string("int32")}}, {1}, "int32");
    std::string parts = "(" + w.b.ints(std::vector<int32_t>(lead, 0)) + ", " + index + ", " + w.b.ints({0, 0}) + ")";
    return w.op("concat", {{"values", parts}, {"axis", w.b.intScalar(0)}, {"interleave", w.b.boolScalar(false)}},
                {static_cast<int64_t>(lead + 3)}, "int32");
}

std::string writeEnd(Writer& w, const std::string& begin, const std::vector<int32_t>& extent) {
    // Adds the extent elementwise. For example, [0, 0, p, 0, 0] + [2, 1, 1, 16, 64] gives [2, 1, p
    // + 1, 16, 64]: one position in both halves.
    return w.op("add", {{"x", begin}, {"y", w.b.ints(extent)}}, {static_cast<int64_t>(extent.size())}, "int32");
}

// The flow decoder: eight passes of a 512-wide network over the latent, conditioned on the
// transformer output. Returns "latent_final"-shaped [1, 32].
std::string flowDecoder(Writer& w, const std::string& transformer, const std::string& noise) {
    // transformer must be [1, 1024]. The conditioning projection runs once, and the three weights
    // are reused by all eight steps.
    auto& b = w.b;
    const std::string condition = w.op("linear", {{"x", transformer}, {"weight", w.weight({512, width}, width)}}, {1, 512});
    const std::string in = w.weight({512, 32}, 32);
    const std::string hidden = w.weight({512, 512}, 512);
    const std::string out = w.weight({32, 512}, 512);
    std::string latent = noise;
    for (int step = 0; step < 8; ++step) {
        std::string h = w.op("add", {{"x", w.op("linear", {{"x", latent}, {"weight", in}}, {1, 512})}, {"y", condition}}, {1, 512});
        h = w.op("silu", {{"x", h}}, {1, 512});
        h = w.op("silu", {{"x", w.op("linear", {{"x", h}, {"weight", hidden}}, {1, 512})}}, {1, 512});
        const std::string velocity = w.op("linear", {{"x", h}, {"weight", out}}, {1, 32});
        // Each step moves the latent by 0.125 × velocity, so the eight steps add up to a total
        // factor of 1.
        latent = w.op("add", {{"x", latent}, {"y", w.op("mul", {{"x", velocity}, {"y", b.floatScalar(0.125f)}}, {1, 32})}}, {1, 32});
    }
    return latent;
}

void writeCondPrefill(const fs::path& root, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    Writer w(b, random, weights);
    b.input("conditioning", "fp32", {1, 256, width}).input("valid_len", "fp32", {1});
    // Each layer has its own combined cache and fp32 position input.
    for (int i = 0; i < layers; ++i) b.input("cache" + std::to_string(i), "fp32", combined).input("position" + std::to_string(i), "fp32", {1});
    const auto all = layerWeights(w);
    std::string x = "conditioning";
    for (int i = 0; i < layers; ++i) {
        const std::string cache = "cache" + std::to_string(i);
        // Slicing index 0 on axis 0 gives [1, 1, 512, 16, 64], which is reshaped to the keys [1,
        // 512, 16, 64]. The next line does the same for index 1, the values.
        const std::string keys = w.op("reshape", {{"x", w.op("slice_by_index", {{"x", cache}, {"begin", b.ints({0, 0, 0, 0, 0})}, {"end", b.ints({1, 1, 512, 16, 64})}}, {1, 1, 512, 16, 64})}, {"shape", b.ints({1, 512, 16, 64})}}, split);
        const std::string values = w.op("reshape", {{"x", w.op("slice_by_index", {{"x", cache}, {"begin", b.ints({1, 0, 0, 0, 0})}, {"end", b.ints({2, 1, 512, 16, 64})}}, {1, 1, 512, 16, 64})}, {"shape", b.ints({1, 512, 16, 64})}}, split);
        const LayerResult result = layer(w, x, 256, keys, values, all[static_cast<size_t>(i)]);
        const std::string both = w.op("stack", {{"values", "(" + result.newKeys + ", " + result.newValues + ")"}, {"axis", b.intScalar(0)}}, {2, 1, 256, 16, 64});
        const std::string name = "new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2";
        // The 256 new rows are always written into positions 0..255 of both halves, whatever the
        // position input holds.
        b.op("slice_update", {{"x", cache}, {"update", both}, {"begin", b.ints({0, 0, 0, 0, 0})}, {"end", b.ints({2, 1, 256, 16, 64})}}, {{name, "fp32", combined}});
        // Outputs var_100 to var_105 each hold that layer's position plus valid_len.
        b.op("add", {{"x", "position" + std::to_string(i)}, {"y", "valid_len"}}, {{"var_" + std::to_string(100 + i), "fp32", {1}}});
        b.output(name).output("var_" + std::to_string(100 + i));
        x = result.out;
    }
    b.write(root / "cond_prefill.mlmodelc");
}

// The flow step's transformer over one token; `keys`/`values` give each layer's cache views and
// `store` writes the new ones back. Returns the transformer output [1, 1, 1024].
template <typename Keys, typename Store>
std::string flowTransformer(Writer& w, const std::string& sequence, const std::vector<LayerWeights>& all, Keys keysOf, Store store) {
    // Projects the [1, 1, 32] frame to 1,024 wide. store runs after each layer, in layer order,
    // and receives that layer's new keys and values.
    std::string x = w.linear(sequence, 1, 32, width);
    for (int i = 0; i < layers; ++i) {
        const auto [keys, values] = keysOf(i);
        const LayerResult result = layer(w, x, 1, keys, values, all[static_cast<size_t>(i)]);
        store(i, result);
        x = result.out;
    }
    return x;
}

void writeFlowStep(const fs::path& root, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    Writer w(b, random, weights);
    b.input("sequence", "fp32", {1, 1, 32}).input("bos_emb", "fp32", {32});
    for (int i = 0; i < layers; ++i) b.input("cache" + std::to_string(i), "fp32", combined).input("position" + std::to_string(i), "fp32", {1});
    const auto all = layerWeights(w);
    // x != x is true only for NaN. Wherever the sequence holds NaN, the select takes the matching
    // element of bos_emb instead.
    const std::string isNan = w.op("not_equal", {{"x", "sequence"}, {"y", "sequence"}}, {1, 1, 32}, "bool");
    const std::string sequence = w.op("select", {{"cond", isNan}, {"a", "bos_emb"}, {"b", "sequence"}}, {1, 1, 32});
    const auto keysOf = [&](int i) {
        const std::string cache = "cache" + std::to_string(i);
        const auto half = [&](int32_t which) {
            return w.op("reshape", {{"x", w.op("slice_by_index", {{"x", cache}, {"begin", b.ints({which, 0, 0, 0, 0})}, {"end", b.ints({which + 1, 1, 512, 16, 64})}}, {1, 1, 512, 16, 64})},
                                    {"shape", b.ints({1, 512, 16, 64})}}, split);
        };
        return std::pair{half(0), half(1)};
    };
    const auto store = [&](int i, const LayerResult& result) {
        const std::string cache = "cache" + std::to_string(i);
        const std::string position = "position" + std::to_string(i);
        const std::string both = w.op("stack", {{"values", "(" + result.newKeys + ", " + result.newValues + ")"}, {"axis", b.intScalar(0)}}, {2, 1, 1, 16, 64});
        // The single new position goes in at the position input: begin is [0, 0, p, 0, 0] and end
        // is [2, 1, p + 1, 16, 64].
        const std::string begin = writeBegin(w, position, 2);
        const std::string name = "new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2";
        b.op("slice_update", {{"x", cache}, {"update", both}, {"begin", begin}, {"end", writeEnd(w, begin, {2, 1, 1, 16, 64})}}, {{name, "fp32", combined}});
        // Outputs var_200 to var_205 each advance their layer's position by one.
        b.op("add", {{"x", position}, {"y", b.floatScalar(1.0f)}}, {{"var_" + std::to_string(200 + i), "fp32", {1}}});
        b.output(name).output("var_" + std::to_string(200 + i));
    };
    const std::string transformer = flowTransformer(w, sequence, all, keysOf, store);
    // var_812 exposes the transformer output unchanged, [1, 1, 1024].
    b.op("identity", {{"x", transformer}}, {{"var_812", "fp32", {1, 1, width}}});
    const std::string logit = w.linear(transformer, 1, width, 1);
    // var_815 is logit × 0 − 10, so it is −10 for any finite logit.
    b.op("sub", {{"x", w.op("mul", {{"x", logit}, {"y", b.floatScalar(0.0f)}}, {1, 1, 1})}, {"y", b.floatScalar(10.0f)}}, {{"var_815", "fp32", {1, 1, 1}}});
    b.output("var_812").output("var_815");
    b.write(root / "flowlm_step.mlmodelc");
}

void writeFlowDecoder(const fs::path& root, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    Writer w(b, random, weights);
    // The fused flow decoder takes a flat [1, 1024] transformer output and draws its own weights,
    // separate from the flow decoder inside the state model.
    b.input("transformer_out", "fp32", {1, width}).input("latent_init", "fp32", {1, 32});
    b.op("identity", {{"x", flowDecoder(w, "transformer_out", "latent_init")}}, {{"latent_final", "fp32", {1, 32}}}).output("latent_final");
    b.write(root / "flow_decoder_fused.mlmodelc");
}

// Both functions read the same shared layer weights and twelve fp16 cache states. Each cache is
// read, cast to fp32, updated with slice_update, cast back to fp16 and written. prefill fills rows
// 0..255, while generate writes one row at the position input. The input projection is also
// shared, though only generate uses it.
void writeStateModel(const fs::path& root, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    Writer w(b, random, weights);
    const auto all = layerWeights(w);
    const Writer::Shared inputProjection = w.shared({width, 32}, 32);
    // States are declared inside each function, so this runs once after each function() call.
    const auto declareStates = [&] {
        for (int i = 0; i < layers; ++i) b.state("k_cache" + std::to_string(i), "fp16", split).state("v_cache" + std::to_string(i), "fp16", split);
    };
    const auto readState = [&](const std::string& name) {
        return w.op("cast", {{"x", w.op("read_state", {{"input", name}}, split, "fp16")}, {"dtype", b.string("fp32")}}, split);
    };
    const auto keysOf = [&](int i) { return std::pair{readState("k_cache" + std::to_string(i)), readState("v_cache" + std::to_string(i))}; };
    const auto writeState = [&](const std::string& name, const std::string& cache, const std::string& update, const std::string& begin,
                                const std::string& end) {
        const std::string updated = w.op("slice_update", {{"x", cache}, {"update", update}, {"begin", begin}, {"end", end}}, split);
        b.op("write_state", {{"data", w.op("cast", {{"x", updated}, {"dtype", b.string("fp16")}}, split, "fp16")}, {"input", name}}, {});
    };

    b.function("prefill");
    b.input("conditioning", "fp32", {1, 256, width}).input("valid_len", "fp32", {1}).input("position", "fp32", {1});
    declareStates();
    std::string x = "conditioning";
    for (int i = 0; i < layers; ++i) {
        const auto [keys, values] = keysOf(i);
        const LayerResult result = layer(w, x, 256, keys, values, all[static_cast<size_t>(i)]);
        writeState("k_cache" + std::to_string(i), keys, result.newKeys, b.ints({0, 0, 0, 0}), b.ints({1, 256, 16, 64}));
        writeState("v_cache" + std::to_string(i), values, result.newValues, b.ints({0, 0, 0, 0}), b.ints({1, 256, 16, 64}));
        x = result.out;
    }
    // new_position is position + valid_len. The prefill's cache writes themselves always start at
    // row 0.
    b.op("add", {{"x", "position"}, {"y", "valid_len"}}, {{"new_position", "fp32", {1}}}).output("new_position");

    b.function("generate");
    b.input("sequence", "fp32", {1, 1, 32}).input("latent_init", "fp32", {1, 32}).input("position", "fp32", {1});
    declareStates();
    // The 32-value frame is projected to 1,024 through the shared weight, with no bias.
    std::string h = w.op("linear", {{"x", "sequence"}, {"weight", w.use(inputProjection)}}, {1, 1, width});
    for (int i = 0; i < layers; ++i) {
        const auto [keys, values] = keysOf(i);
        const LayerResult result = layer(w, h, 1, keys, values, all[static_cast<size_t>(i)]);
        // Begin is [0, p, 0, 0] and end is [1, p + 1, 16, 64]. Both states of this layer write the
        // same single row.
        const std::string begin = writeBegin(w, "position", 1);
        const std::string end = writeEnd(w, begin, {1, 1, 16, 64});
        writeState("k_cache" + std::to_string(i), keys, result.newKeys, begin, end);
        writeState("v_cache" + std::to_string(i), values, result.newValues, begin, end);
        h = result.out;
    }
    // Flattens [1, 1, 1024] to [1, 1024] for the flow decoder and the end-of-stream logit.
    const std::string flat = w.op("reshape", {{"x", h}, {"shape", b.ints({1, 1024})}}, {1, width});
    b.op("identity", {{"x", flowDecoder(w, flat, "latent_init")}}, {{"latent_final", "fp32", {1, 32}}});
    const std::string logit = w.op("linear", {{"x", flat}, {"weight", w.weight({1, width}, width)}}, {1, 1});
    // is_eos is logit × 0 − 10, which is −10 for any finite logit.
    b.op("sub", {{"x", w.op("mul", {{"x", w.op("reshape", {{"x", logit}, {"shape", b.ints({1})}}, {1})}, {"y", b.floatScalar(0.0f)}}, {1})},
                 {"y", b.floatScalar(10.0f)}}, {{"is_eos", "fp32", {1}}});
    b.output("latent_final").output("is_eos");
    // generate is the default function; prefill has to be chosen by name.
    b.defaultFunction("generate");
    b.write(root / "pocket_state.mlmodelc");
}

// One latent frame up to 1920 samples through four transposed convolutions (x8, x6, x5, x8);
// the 24 streaming states pass through under their own names.
void writeMimiDecoder(const fs::path& root, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    Writer w(b, random, weights);
    b.input("latent", "fp32", {1, 32});
    for (const char* name : {"upsample_partial", "attn0_cache", "attn0_offset", "attn1_cache", "attn1_offset", "conv0_prev",
                             "conv0_first", "convtr0_partial", "res0_conv0_prev", "res0_conv0_first", "res0_conv1_prev",
                             "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first", "res1_conv1_prev",
                             "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first", "res2_conv1_prev",
                             "res2_conv1_first", "conv_final_prev", "conv_final_first"}) {
        const std::string state(name);
        // Names that start with "attn" and contain "cache" get [2, 1, 8, 250, 64]; every other
        // name, the attn offsets included, gets [1, 512, 2]. Each state is then passed straight
        // through as an output of the same name.
        b.input(state, "fp32", state.find("attn") == 0 && state.find("cache") != std::string::npos ? Shape{2, 1, 8, 250, 64}
                                                                                                  : Shape{1, 512, 2});
        b.output(state);
    }
    std::string x = w.linear("latent", 1, 32, 512);
    // The two reshapes turn [1, 1, 512] into channels-first [1, 512, 1], one frame long.
    x = w.op("reshape", {{"x", w.op("reshape", {{"x", x}, {"shape", b.ints({1, 512})}}, {1, 512})}, {"shape", b.ints({1, 512, 1})}}, {1, 512, 1});
    int64_t channels = 512;
    int64_t length = 1;
    // Channels halve on each pass, 512 → 256 → 128 → 64 → 32, while length grows 1 → 8 → 48 → 240
    // → 1920. Each kernel is 2 × stride wide, and its fanIn is channels × 2.
    for (const int32_t stride : {8, 6, 5, 8}) {
        const int64_t next = channels / 2;
        x = w.op("conv_transpose", {{"x", x}, {"weight", w.weight({channels, next, 2 * stride}, channels * 2)}, {"strides", b.ints({stride})},
                                    {"pad_type", b.string("same")}, {"dilations", b.ints({1})}, {"groups", b.intScalar(1)}},
                 {1, next, length * stride});
        x = w.op("leaky_relu", {{"x", x}, {"alpha", b.floatScalar(0.1f)}}, {1, next, length * stride});
        channels = next;
        length *= stride;
    }
    // A 32 -> 1 convolution of width 7 with "same" padding keeps the 1,920 samples.
    x = w.op("conv", {{"x", x}, {"weight", w.weight({1, channels, 7}, channels * 7)}, {"strides", b.ints({1})}, {"pad_type", b.string("same")},
                      {"dilations", b.ints({1})}, {"groups", b.intScalar(1)}}, {1, 1, 1920});
    b.op("tanh", {{"x", x}}, {{"var_1930", "fp32", {1, 1, 1920}}}).output("var_1930");
    b.write(root / "mimi_decoder.mlmodelc");
}

// Gives a fixed, repeatable pattern: the sine of (layer × 7919 + index) × 0.001, times 0.5, so
// every value lies in [−0.5, 0.5]. Layer 0, index 0 gives 0.
float albaValue(int64_t layer, int64_t index) { return std::sin(static_cast<float>(layer * 7919 + index) * 0.001f) * 0.5f; }

// These values are drawn from the shared generator after all the models and are not added to the
// weight count. The text table is 4001 × 1024 values.
void writeConstants(const fs::path& constants, std::mt19937& random) {
    testsupport::writeFile(constants / "tokenizer.model", testsupport::sentencePieceModelBytes(testsupport::pocketTtsTinyPieces()));
    testsupport::writeFile(constants / "bos_emb.bin", testsupport::floatBytes(testsupport::randomValues(32, 1.0f, random)));
    testsupport::writeFile(constants / "text_embed_table.bin", testsupport::floatBytes(testsupport::randomValues(4001 * 1024, 0.1f, random)));
    testsupport::writeFile(constants / "bos_before_voice.bin", testsupport::floatBytes(testsupport::randomValues(1024, 0.1f, random)));
    testsupport::writeFile(constants / "alba.safetensors", testsupport::voiceSafetensorsBytes(layers, 100, 100, albaValue));
}

}  // namespace

// The writers share one generator and one counter, so this call order fixes every model's weights.
// The result is the total drawn by the five model writers.
int64_t writeRealSizePocketTtsPack(const fs::path& packFolder, std::mt19937& random) {
    const fs::path root = packFolder / "v2.1" / "english";
    fs::create_directories(root);
    int64_t weights = 0;
    writeCondPrefill(root, random, weights);
    writeFlowStep(root, random, weights);
    writeFlowDecoder(root, random, weights);
    writeStateModel(root, random, weights);
    writeMimiDecoder(root, random, weights);
    writeConstants(root / "constants_bin", random);
    return weights;
}

}  // namespace sonalith::benchsupport
