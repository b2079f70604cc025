/*
 * Builds the tiny Pocket TTS bundles op by op through ModelBundleBuilder, each a small fp32 graph
 * that keeps running sums in fixed cache slots instead of attending. The anonymous helpers add ops
 * under fixed value names: conditioningSums defines "sums" for addToKeys, and flowOutputs reads
 * "acc_a", "acc_c5", "steps0" and "steps5", which element and countStep must define first. Prefill
 * bundles add to the key slots, while flow-step bundles add to the value slot and derive the
 * outputs from both. The mimi bundles turn latents into samples and audio into conditioning.
 */
#include "Support/PocketTtsTinyModels.hpp"

#include "Support/ModelBundleBuilder.hpp"

#include <string>
#include <vector>

namespace sonalith::testsupport::pockettiny {

namespace {

using B = ModelBundleBuilder;
using Shape = std::vector<int64_t>;
constexpr int layers = 6;
// Key and value halves are stacked on axis 0 of the combined cache; the split shape is one half.
const Shape combined{2, 1, 512, 16, 64};
const Shape split{1, 512, 16, 64};
const std::vector<int> positionNumbers{9, 23, 87, 101, 245, 1002};  // sorted by number, not by text

std::string idx(const std::string& stem, int i) { return stem + std::to_string(i); }
std::vector<int32_t> zeros(size_t rank) { return std::vector<int32_t>(rank, 0); }

// Element 0 and 1 summed over the conditioning block: "sums" [1, 2].
void conditioningSums(B& b) {
    // All 256 rows are summed whatever valid_len says, so any nonzero padding rows add to the
    // sums.
    b.op("slice_by_index", {{"x", "conditioning"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 256, 2})}},
         {{"first_two", "fp32", {1, 256, 2}}})
        .op("reduce_sum", {{"x", "first_two"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}},
            {{"sums", "fp32", {1, 2}}});
}

// cache[prefix + (0,1)] += f × sums, written as `out` (dtype `outType`). `lead` is the index of the
// key half (empty for a split key cache).
void addToKeys(B& b, const std::string& cache, const Shape& shape, int f, const std::string& out,
               const std::string& outType) {
    // The slice is index 0 on every axis but the last, which takes elements 0 and 1; in the
    // combined rank-5 cache that is the key half's position 0, head 0. For example, f = 3 and sums
    // (2, 5) add 6 and 15 there.
    const size_t rank = shape.size();
    std::vector<int32_t> end(rank, 1);
    end.back() = 2;
    Shape accShape(rank, 1);
    accShape.back() = 2;
    std::vector<int32_t> accDims(accShape.begin(), accShape.end());
    // The out_ prefix keeps intermediate names apart when the helper runs once per layer.
    const std::string p = out + "_";
    b.op("slice_by_index", {{"x", cache}, {"begin", b.ints(zeros(rank))}, {"end", b.ints(end)}}, {{p + "acc", "fp32", accShape}})
        .op("mul", {{"x", "sums"}, {"y", b.floatScalar(static_cast<float>(f))}}, {{p + "delta", "fp32", {1, 2}}})
        .op("reshape", {{"x", p + "delta"}, {"shape", b.ints(accDims)}}, {{p + "delta_r", "fp32", accShape}})
        .op("add", {{"x", p + "acc"}, {"y", p + "delta_r"}}, {{p + "acc_new", "fp32", accShape}})
        .op("slice_update", {{"x", cache}, {"update", p + "acc_new"}, {"begin", b.ints(zeros(rank))}, {"end", b.ints(end)}},
            {{outType == "fp32" ? out : p + "full", "fp32", shape}});
    // For a non-fp32 out, the updated cache is built in fp32 under out_full and cast last, so the
    // arithmetic stays fp32.
    if (outType != "fp32") b.op("cast", {{"x", p + "full"}, {"dtype", b.string(outType)}}, {{out, outType, shape}});
}

// cache[valueIndex] += f; `steps` [1, 1, 1] is the new count. `first` is the index of the value
// slot: (1,0,0,0,0) combined, (0,0,0,0) in a split value cache.
void countStep(B& b, const std::string& cache, const Shape& shape, const std::vector<int32_t>& first, int f,
               const std::string& out, const std::string& outType, const std::string& steps) {
    // The end is first + 1 on every axis, which makes a one-element slice.
    std::vector<int32_t> end(first);
    for (auto& v : end) v += 1;
    const Shape one(shape.size(), 1);
    const std::string p = out + "_";
    // The slot gains f, not 1, so layer i's slot holds (i + 1) × the steps taken and `steps`
    // reports that; after 4 steps, layer 5 reads 24.
    b.op("slice_by_index", {{"x", cache}, {"begin", b.ints(first)}, {"end", b.ints(end)}}, {{p + "n", "fp32", one}})
        .op("add", {{"x", p + "n"}, {"y", b.floatScalar(static_cast<float>(f))}}, {{p + "n_new", "fp32", one}})
        .op("slice_update", {{"x", cache}, {"update", p + "n_new"}, {"begin", b.ints(first)}, {"end", b.ints(end)}},
            {{outType == "fp32" ? out : p + "full", "fp32", shape}})
        .op("reshape", {{"x", p + "n_new"}, {"shape", b.ints({1, 1, 1})}}, {{steps, "fp32", {1, 1, 1}}});
    if (outType != "fp32") b.op("cast", {{"x", p + "full"}, {"dtype", b.string(outType)}}, {{out, outType, shape}});
}

// One element of a cache as [1, 1, 1].
void element(B& b, const std::string& cache, const std::vector<int32_t>& at, const std::string& out) {
    std::vector<int32_t> end(at);
    for (auto& v : end) v += 1;
    // Reads the cache name as given, so reading an input cache sees its value before this call's
    // countStep or addToKeys.
    b.op("slice_by_index", {{"x", cache}, {"begin", b.ints(at)}, {"end", b.ints(end)}}, {{out + "_e", "fp32", Shape(at.size(), 1)}})
        .op("reshape", {{"x", out + "_e"}, {"shape", b.ints({1, 1, 1})}}, {{out, "fp32", {1, 1, 1}}});
}

// transformer [1, 1, 1024] = A/8 + steps/64 + half × sign(sequence) tiled; eos = (N5 - C5)/6 - 4.
void flowOutputs(B& b, const std::string& seq, const std::string& half, const std::string& transformer,
                 const std::string& transformerType, const std::string& eos, const Shape& eosShape) {
    // Each of the 32 signs is scaled by half and the block is repeated 32 times, so transformer[k]
    // equals transformer[k + 32]. With acc_a 0.5 and steps0 1, the base is 0.0625 + 0.015625.
    b.op("sign", {{"x", seq}}, {{"seq_sign", "fp32", {1, 1, 32}}})
        .op("mul", {{"x", "seq_sign"}, {"y", half}}, {{"seq_half", "fp32", {1, 1, 32}}})
        .op("tile", {{"x", "seq_half"}, {"reps", b.ints({1, 1, 32})}}, {{"seq_tiled", "fp32", {1, 1, 1024}}})
        .op("mul", {{"x", "acc_a"}, {"y", b.floatScalar(0.125f)}}, {{"a_part", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "steps0"}, {"y", b.floatScalar(1.0f / 64)}}, {{"n_part", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "a_part"}, {"y", "n_part"}}, {{"base", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "seq_tiled"}, {"y", "base"}}, {{transformerType == "fp32" ? transformer : "tout32", "fp32", {1, 1, 1024}}})
        .op("sub", {{"x", "steps5"}, {"y", "acc_c5"}}, {{"gap", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "gap"}, {"y", b.floatScalar(1.0f / 6)}}, {{"gap6", "fp32", {1, 1, 1}}})
        .op("sub", {{"x", "gap6"}, {"y", b.floatScalar(4.0f)}}, {{"eos3", "fp32", {1, 1, 1}}});
    // The ops above give eos = (steps5 − acc_c5) / 6 − 4; with acc_c5 = 18 and steps5 = 24 that is
    // −3. The reshape gives the [1, 1, 1] or [1] shape each bundle declares.
    std::vector<int32_t> dims(eosShape.begin(), eosShape.end());
    b.op("reshape", {{"x", "eos3"}, {"shape", b.ints(dims)}}, {{eos, "fp32", eosShape}});
    // Only a non-fp32 transformer type goes through tout32 and a final cast.
    if (transformerType != "fp32") {
        b.op("cast", {{"x", "tout32"}, {"dtype", b.string(transformerType)}}, {{transformer, transformerType, {1, 1, 1024}}});
    }
}

// `seq` with NaN entries replaced by bos_emb: "seq_eff".
void bosForNaN(B& b) {
    // x != x holds only for NaN, so only NaN entries take the matching bos_emb value.
    b.op("not_equal", {{"x", "sequence"}, {"y", "sequence"}}, {{"is_nan", "bool", {1, 1, 32}}})
        .op("reshape", {{"x", "bos_emb"}, {"shape", b.ints({1, 1, 32})}}, {{"bos_r", "fp32", {1, 1, 32}}})
        .op("select", {{"cond", "is_nan"}, {"a", "bos_r"}, {"b", "sequence"}}, {{"seq_eff", "fp32", {1, 1, 32}}});
}

// Layer l's cache output uses 2l + 1: layer 0 gives new_cache_1_internal_tensor_assign_2 and layer
// 2 gives new_cache_5_….
std::string cacheOutName(int layer) { return "new_cache_" + std::to_string(2 * layer + 1) + "_internal_tensor_assign_2"; }
// For example, layer 2's position output is var_87.
std::string positionOutName(int layer) { return "var_" + std::to_string(positionNumbers[static_cast<size_t>(layer)]); }

}  // namespace

void writeCondPrefill(const std::filesystem::path& bundle) {
    B b;
    b.input("conditioning", "fp32", {1, 256, 1024}).input("valid_len", "fp32", {1});
    for (int i = 0; i < layers; ++i) b.input(idx("cache", i), "fp32", combined).input(idx("position", i), "fp32", {1});
    conditioningSums(b);
    // Generated names in an order that is neither layer order nor text order.
    for (int i : {3, 0, 5, 1, 4, 2}) {
        // Each layer's key slot gains (i + 1) × the sums and its position gains valid_len.
        // slice_update leaves the rest of the cache, value half included, as it came.
        addToKeys(b, idx("cache", i), combined, i + 1, cacheOutName(i), "fp32");
        b.op("add", {{"x", idx("position", i)}, {"y", "valid_len"}}, {{positionOutName(i), "fp32", {1}}});
        b.output(cacheOutName(i)).output(positionOutName(i));
    }
    b.write(bundle);
}

void writeCondPrefillAne(const std::filesystem::path& bundle) {
    B b;
    b.input("conditioning", "fp32", {1, 256, 1024}).input("valid_len", "fp32", {1});
    for (int i = 0; i < layers; ++i) {
        b.input(idx("k_cache", i), "fp32", split).input(idx("v_cache", i), "fp32", split).input(idx("position", i), "fp32", {1});
    }
    conditioningSums(b);
    // Only k_cache is added to; v_cache is copied by identity, so prefill leaves the step slot
    // untouched.
    for (int i = 0; i < layers; ++i) {
        addToKeys(b, idx("k_cache", i), split, i + 1, idx("new_k_cache", i), "fp32");
        b.op("identity", {{"x", idx("v_cache", i)}}, {{idx("new_v_cache", i), "fp32", split}})
            .op("add", {{"x", idx("position", i)}, {"y", "valid_len"}}, {{idx("new_position", i), "fp32", {1}}})
            .output(idx("new_k_cache", i))
            .output(idx("new_v_cache", i))
            .output(idx("new_position", i));
    }
    b.write(bundle);
}

void writeFlowStep(const std::filesystem::path& bundle, bool int8Weights) {
    B b;
    b.input("sequence", "fp32", {1, 1, 32}).input("bos_emb", "fp32", {32});
    for (int i = 0; i < layers; ++i) b.input(idx("cache", i), "fp32", combined).input(idx("position", i), "fp32", {1});
    // NaN entries of sequence are replaced by bos_emb before the signs are taken.
    bosForNaN(b);
    // Layer 0's element-0 sum and layer 5's element-1 sum come from the input caches' key halves,
    // which this bundle leaves as they are.
    element(b, "cache0", {0, 0, 0, 0, 0}, "acc_a");
    element(b, "cache5", {0, 0, 0, 0, 1}, "acc_c5");
    for (int i = 0; i < layers; ++i) {
        // Each layer's value slot (1, 0, 0, 0, 0) counts the step, weighted by i + 1, and each
        // position advances by 1.
        countStep(b, idx("cache", i), combined, {1, 0, 0, 0, 0}, i + 1, cacheOutName(i), "fp32", idx("steps", i));
        b.op("add", {{"x", idx("position", i)}, {"y", b.floatScalar(1.0f)}}, {{positionOutName(i), "fp32", {1}}});
    }
    std::string half = b.floatScalar(0.5f);
    if (int8Weights) {
        // The int8 build keeps its weights quantized: 64 × 1/128.
        const std::string blob = b.blobValue("int8", {1}, {64});
        b.raw("tensor<fp32, [1]> half_weight = constexpr_affine_dequantize()[axis = " + b.intScalar(0) +
              ", name = " + b.string("half_weight") + ", quantized_data = " + blob + ", scale = " +
              b.floatScalar(1.0f / 128) + ", zero_point = " + b.type("int8", {}) + "(0)]");
        half = "half_weight";
    }
    // The int8 build answers in fp32 and the other in fp16; is_eos is var_815, shaped [1, 1, 1].
    flowOutputs(b, "seq_eff", half, "var_812", int8Weights ? "fp32" : "fp16", "var_815", {1, 1, 1});
    b.output("var_812").output("var_815");
    // Cache outputs come in a shuffled layer order, unlike the inputs.
    for (int i : {2, 5, 0, 4, 1, 3}) b.output(cacheOutName(i)).output(positionOutName(i));
    b.write(bundle);
}

void writeFlowStepAne(const std::filesystem::path& bundle) {
    B b;
    // There is no bos_emb input, so sequence feeds the signs as given.
    b.input("sequence", "fp32", {1, 1, 32});
    for (int i = 0; i < layers; ++i) {
        b.input(idx("k_cache", i), "fp32", split).input(idx("v_cache", i), "fp32", split).input(idx("position", i), "fp32", {1});
    }
    element(b, "k_cache0", {0, 0, 0, 0}, "acc_a");
    element(b, "k_cache5", {0, 0, 0, 1}, "acc_c5");
    for (int i = 0; i < layers; ++i) {
        // The split layout counts steps in v_cache position 0 and passes k_cache through.
        b.op("identity", {{"x", idx("k_cache", i)}}, {{idx("new_k_cache", i), "fp32", split}});
        countStep(b, idx("v_cache", i), split, {0, 0, 0, 0}, i + 1, idx("new_v_cache", i), "fp32", idx("steps", i));
        b.op("add", {{"x", idx("position", i)}, {"y", b.floatScalar(1.0f)}}, {{idx("new_position", i), "fp32", {1}}});
    }
    flowOutputs(b, "sequence", b.floatScalar(0.5f), "transformer_out", "fp32", "is_eos", {1, 1, 1});
    b.output("transformer_out").output("is_eos");
    for (int i = 0; i < layers; ++i) b.output(idx("new_k_cache", i)).output(idx("new_v_cache", i)).output(idx("new_position", i));
    b.write(bundle);
}

void writeFlowDecoder(const std::filesystem::path& bundle) {
    B b;
    b.input("transformer_out", "fp32", {1, 1024}).input("latent_init", "fp32", {1, 32});
    // The first 32 of the 1024 transformer values plus latent_init; a head value of 0.578125 with
    // latent_init 0 gives 0.578125.
    b.op("slice_by_index", {{"x", "transformer_out"}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 32})}},
         {{"head", "fp32", {1, 32}}})
        .op("add", {{"x", "head"}, {"y", "latent_init"}}, {{"latent_final", "fp32", {1, 32}}})
        .output("latent_final");
    b.write(bundle);
}

void writeStateModel(const std::filesystem::path& bundle) {
    B b;
    // Both functions declare the same twelve fp16 states by name. Prefill writes only the key
    // states, and generate writes only the value states and reads keys 0 and 5.
    b.function("prefill");
    b.input("conditioning", "fp32", {1, 256, 1024}).input("valid_len", "fp32", {1}).input("position", "fp32", {1});
    for (int i = 0; i < layers; ++i) b.state(idx("k_cache", i), "fp16", split).state(idx("v_cache", i), "fp16", split);
    conditioningSums(b);
    for (int i = 0; i < layers; ++i) {
        // Each state is read as fp16 and cast to fp32 for the sums; addToKeys' final cast returns
        // it to fp16 for write_state.
        b.op("read_state", {{"input", idx("k_cache", i)}}, {{idx("k_read", i), "fp16", split}})
            .op("cast", {{"x", idx("k_read", i)}, {"dtype", b.string("fp32")}}, {{idx("k32_", i), "fp32", split}});
        addToKeys(b, idx("k32_", i), split, i + 1, idx("k_new", i), "fp16");
        b.op("write_state", {{"data", idx("k_new", i)}, {"input", idx("k_cache", i)}}, {});
    }
    // Prefill takes one shared position rather than one per layer.
    b.op("add", {{"x", "position"}, {"y", "valid_len"}}, {{"new_position", "fp32", {1}}}).output("new_position");

    b.function("generate");
    b.input("sequence", "fp32", {1, 1, 32}).input("latent_init", "fp32", {1, 32}).input("position", "fp32", {1});
    for (int i = 0; i < layers; ++i) b.state(idx("k_cache", i), "fp16", split).state(idx("v_cache", i), "fp16", split);
    for (int i = 0; i < layers; ++i) {
        b.op("read_state", {{"input", idx("v_cache", i)}}, {{idx("v_read", i), "fp16", split}})
            .op("cast", {{"x", idx("v_read", i)}, {"dtype", b.string("fp32")}}, {{idx("v32_", i), "fp32", split}});
        countStep(b, idx("v32_", i), split, {0, 0, 0, 0}, i + 1, idx("v_new", i), "fp16", idx("steps", i));
        b.op("write_state", {{"data", idx("v_new", i)}, {"input", idx("v_cache", i)}}, {});
    }
    // Only layers 0 and 5 feed the outputs, so only their key states are read.
    for (int i : {0, 5}) {
        b.op("read_state", {{"input", idx("k_cache", i)}}, {{idx("k_read", i), "fp16", split}})
            .op("cast", {{"x", idx("k_read", i)}, {"dtype", b.string("fp32")}}, {{idx("k32_", i), "fp32", split}});
    }
    element(b, "k32_0", {0, 0, 0, 0}, "acc_a");
    element(b, "k32_5", {0, 0, 0, 1}, "acc_c5");
    // Generate feeds sequence to the signs with no NaN replacement and returns only latent_final
    // and is_eos, with is_eos shaped [1].
    flowOutputs(b, "sequence", b.floatScalar(0.5f), "tout", "fp32", "is_eos", {1});
    b.op("slice_by_index", {{"x", "tout"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 32})}},
         {{"tout_head", "fp32", {1, 1, 32}}})
        .op("reshape", {{"x", "tout_head"}, {"shape", b.ints({1, 32})}}, {{"tout_flat", "fp32", {1, 32}}})
        .op("add", {{"x", "tout_flat"}, {"y", "latent_init"}}, {{"latent_final", "fp32", {1, 32}}})
        .output("latent_final")
        .output("is_eos");
    b.defaultFunction("generate");
    b.write(bundle);
}

namespace {

// One element of a state as [1].
void stateScalar(B& b, const std::string& state, size_t rank, const std::string& out) {
    // Takes the element at index 0 on every axis whatever the rank, so [1] and [1, 4, 3] counters
    // both give one value.
    b.op("slice_by_index", {{"x", state}, {"begin", b.ints(zeros(rank))}, {"end", b.ints(std::vector<int32_t>(rank, 1))}},
         {{out + "_e", "fp32", Shape(rank, 1)}})
        .op("reshape", {{"x", out + "_e"}, {"shape", b.ints({1})}}, {{out, "fp32", {1}}});
}

}  // namespace

void writeMimiDecoder(const std::filesystem::path& bundle) {
    // Counters whose outputs carry generated names: paired by shape, then by trailing number.
    struct Counter {
        const char* input;
        Shape shape;
        const char* output;
        float step;
        float weight;
    };
    // attn0 and res0_conv0 step by 1, attn1 and res0_conv1 by 2, and res1_conv0 by 3; each adds
    // weight × its pre-increment first element to the bias.
    const std::vector<Counter> counters{{"attn0_offset", {1}, "var_91", 1, 0.001f},
                                        {"attn1_offset", {1}, "var_120", 2, 0.0001f},
                                        {"res0_conv0_prev", {1, 4, 3}, "var_3", 1, 0.01f},
                                        {"res0_conv1_prev", {1, 4, 3}, "var_12", 2, 0.1f},
                                        {"res1_conv0_prev", {1, 4, 3}, "var_40", 3, 0.2f}};
    const std::vector<std::string> passThrough{
        "attn0_cache",      "attn1_cache",      "conv0_prev",      "conv0_first",      "convtr0_partial",
        "res0_conv0_first", "res0_conv1_first", "convtr1_partial", "res1_conv0_first", "res1_conv1_prev",
        "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first", "res2_conv1_prev",
        "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    B b;
    b.input("latent", "fp32", {1, 32}).input("upsample_partial", "fp32", {1, 32, 1});
    for (const auto& counter : counters) b.input(counter.input, "fp32", counter.shape);
    // Names starting with "attn" take [2, 1, 4, 8] and the rest take [1, 2, 2]; these inputs
    // reappear unchanged as outputs of the same name.
    for (const auto& name : passThrough) b.input(name, "fp32", name.find("attn") == 0 ? Shape{2, 1, 4, 8} : Shape{1, 2, 2});
    // mix = 0.5 × latent + 0.25 × upsample_partial, tiled 60 times to 1920 samples. var_7 is the
    // latent in upsample_partial's [1, 32, 1] shape.
    b.op("reshape", {{"x", "upsample_partial"}, {"shape", b.ints({1, 32})}}, {{"prev", "fp32", {1, 32}}})
        .op("mul", {{"x", "latent"}, {"y", b.floatScalar(0.5f)}}, {{"half_latent", "fp32", {1, 32}}})
        .op("mul", {{"x", "prev"}, {"y", b.floatScalar(0.25f)}}, {{"quarter_prev", "fp32", {1, 32}}})
        .op("add", {{"x", "half_latent"}, {"y", "quarter_prev"}}, {{"mix", "fp32", {1, 32}}})
        .op("tile", {{"x", "mix"}, {"reps", b.ints({1, 60})}}, {{"mix_tiled", "fp32", {1, 1920}}})
        .op("reshape", {{"x", "mix_tiled"}, {"shape", b.ints({1, 1, 1920})}}, {{"mix3", "fp32", {1, 1, 1920}}})
        .op("reshape", {{"x", "latent"}, {"shape", b.ints({1, 32, 1})}}, {{"var_7", "fp32", {1, 32, 1}}});
    std::string bias;
    for (size_t k = 0; k < counters.size(); ++k) {
        const Counter& counter = counters[k];
        const std::string value = std::string(counter.input) + "_value";
        stateScalar(b, counter.input, counter.shape.size(), value);
        // The output adds step to every element of the counter, while only element 0 reaches the
        // bias.
        b.op("mul", {{"x", value}, {"y", b.floatScalar(counter.weight)}}, {{value + "_w", "fp32", {1}}})
            .op("add", {{"x", counter.input}, {"y", b.floatScalar(counter.step)}}, {{counter.output, "fp32", counter.shape}});
        // The first weighted value starts the sum and each later one is added under bias1 … bias4.
        // With attn1 at 5 and the rest at 0, the sum is 5 × 0.0001 = 0.0005.
        if (bias.empty()) {
            bias = value + "_w";
        } else {
            b.op("add", {{"x", bias}, {"y", value + "_w"}}, {{"bias" + std::to_string(k), "fp32", {1}}});
            bias = "bias" + std::to_string(k);
        }
    }
    // The [1] bias broadcasts over all 1920 samples.
    b.op("add", {{"x", "mix3"}, {"y", bias}}, {{"var_1930", "fp32", {1, 1, 1920}}}).output("var_1930").output("var_7");
    for (const auto& counter : counters) b.output(counter.output);
    for (const auto& name : passThrough) b.output(name);
    b.write(bundle);
}

void writeMimiEncoder(const std::filesystem::path& bundle) {
    // Element 0 of the mask is 1, element 1 is 0 and the rest are 0.5, so a frame mean m becomes
    // (m, 0, m/2, …).
    std::vector<float> mask(1024, 0.5f);
    mask[0] = 1.0f;
    mask[1] = 0.0f;
    B b;
    // The 240000 samples form 125 frames of 1920. Each frame's mean times the mask gives its 1024
    // conditioning values, which are cast to fp16.
    b.input("audio", "fp32", {1, 1, 240000})
        .constFloats("mask", "fp32", {1, 1, 1024}, mask, B::BlobStorage::weightFile)
        .op("reshape", {{"x", "audio"}, {"shape", b.ints({1, 125, 1920})}}, {{"frames", "fp32", {1, 125, 1920}}})
        .op("reduce_mean", {{"x", "frames"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"means", "fp32", {1, 125, 1}}})
        .op("mul", {{"x", "means"}, {"y", "mask"}}, {{"spread", "fp32", {1, 125, 1024}}})
        .op("cast", {{"x", "spread"}, {"dtype", b.string("fp16")}}, {{"conditioning", "fp16", {1, 125, 1024}}})
        .output("conditioning");
    b.write(bundle);
}

}  // namespace sonalith::testsupport::pockettiny
