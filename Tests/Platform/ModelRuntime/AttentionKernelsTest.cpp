/*
 * Tests the scaled_dot_product_attention kernel in three ways. A table of tiny cases checks
 * hand-computed outputs for no mask, bool masks, additive float masks and a fully masked row.
 * Random batched and multi-head inputs are checked against a double-precision loop version of the
 * formula. A table of bad inputs checks the exact error messages. The shared query, key and value
 * tensors feed most table cases, and `attention` and `maskedAttention` turn them into the named
 * parameter lists the op reads.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace sonalith::ml::kerneltest {
namespace {

// Held in a namespace-scope constant so the call runs during static initialisation; the value
// itself is never read.
[[maybe_unused]] const bool tested = markTested({"scaled_dot_product_attention"});

// Used below as the additive mask that zeroes a key's weight, since e^-inf is 0.
constexpr float inf = std::numeric_limits<float>::infinity();
// The expected output of a query that can see no key: its weights are 0 / 0.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// One query [1, 0] against keys [1, 0] and [0, 1]: scores 1/sqrt(2) and 0, so the weights are
// e^(1/sqrt 2) / (e^(1/sqrt 2) + 1) = 0.669762 and 0.330238 on the values 10 and 20.
const Tensor oneQuery = floats({1, 1, 2}, {1, 0});
// Shape is [batch 1, positions 2, depth 2]; the last dimension must match the query depth, as the
// keyDepth error case checks.
const Tensor twoKeys = floats({1, 2, 2}, {1, 0, 0, 1});
const Tensor twoValues = floats({1, 2, 1}, {10, 20});
// The second query [0, 1] scores the keys 0 and 1/sqrt(2), the reverse of the first query.
const Tensor twoQueries = floats({1, 2, 2}, {1, 0, 0, 1});
// The second column is the first divided by 10, so the second output column is the first one
// divided by 10 (13.30238 gives 1.330238).
const Tensor twoValuePairs = floats({1, 2, 2}, {10, 1, 20, 2});

// The kernel finds its inputs by these names, not by their order.
std::vector<Param> attention(Tensor query, Tensor key, Tensor value) {
    return {param("query", std::move(query)), param("key", std::move(key)), param("value", std::move(value))};
}

// The mask is added as an optional fourth parameter named attn_mask.
std::vector<Param> maskedAttention(Tensor query, Tensor key, Tensor value, Tensor mask) {
    std::vector<Param> params = attention(std::move(query), std::move(key), std::move(value));
    params.push_back(param("attn_mask", std::move(mask)));
    return params;
}

class AttentionKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(AttentionKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Unmasked: 10·0.669762 + 20·0.330238 = 13.30238. A false bool at key 0 leaves only 20. A -inf
// float on key 1 leaves only 10. Adding 1/sqrt(2) to key 1 makes both scores equal, giving weights
// of one half and an output of 15. Adding -65504 makes e^score underflow to 0 in float, giving
// exactly 20. The [2] mask hides key 1 from both queries, so both rows get [10, 1]. The [2, 1]
// mask broadcasts over the keys, so query 1 sees neither key and its row is NaN.
INSTANTIATE_TEST_SUITE_P(
    Sdpa, AttentionKernelsTest,
    ::testing::Values(
        KernelCase{"unmasked", "scaled_dot_product_attention", attention(oneQuery, twoKeys, twoValues),
                   {floats({1, 1, 1}, {13.30238f})}, 18, 1e-5f},
        KernelCase{"boolMaskFalseHidesKey", "scaled_dot_product_attention",
                   maskedAttention(oneQuery, twoKeys, twoValues, bools({1, 2}, {0, 1})), {floats({1, 1, 1}, {20})}, 18},
        KernelCase{"floatMaskMinusInfinity", "scaled_dot_product_attention",
                   maskedAttention(oneQuery, twoKeys, twoValues, floats({2}, {0, -inf})), {floats({1, 1, 1}, {10})}, 18},
        KernelCase{"floatMaskIsAdded", "scaled_dot_product_attention",
                   maskedAttention(oneQuery, twoKeys, twoValues, floats({1, 2}, {0, 1 / std::sqrt(2.0f)})),
                   {floats({1, 1, 1}, {15})}, 18, 1e-5f},
        KernelCase{"fp16LowestMaskAlmostHides", "scaled_dot_product_attention",
                   maskedAttention(oneQuery, twoKeys, twoValues, floats({2}, {-65504, 0})), {floats({1, 1, 1}, {20})},
                   18},
        KernelCase{"maskBroadcastOverQueries", "scaled_dot_product_attention",
                   maskedAttention(twoQueries, twoKeys, twoValuePairs, bools({2}, {1, 0})),
                   {floats({1, 2, 2}, {10, 1, 10, 1})}, 18},
        KernelCase{"fullyMaskedRowIsNan", "scaled_dot_product_attention",
                   maskedAttention(twoQueries, twoKeys, twoValuePairs, bools({2, 1}, {1, 0})),
                   {floats({1, 2, 2}, {13.30238f, 1.330238f, nan, nan})}, 18, 1e-5f}),
    caseName<KernelCase>);

// queries and keys are the L and S lengths; depth is shared by query and key, and valueDepth is
// the width of each value and output row.
struct HeadSizes {
    int64_t queries, keys, depth, valueDepth;
};

// softmax(q kᵀ / sqrt(depth) + mask) v of one head, in doubles; `mask` is [queries, keys] or null.
void plainHead(const HeadSizes& n, const float* q, const float* k, const float* v, const float* mask, float* out) {
    // All pointers address one head laid out row-major; mask, when given, is indexed as a dense
    // [queries, keys] block.
    for (int64_t l = 0; l < n.queries; ++l) {
        std::vector<double> weights(static_cast<size_t>(n.keys));
        double total = 0;
        for (int64_t s = 0; s < n.keys; ++s) {
            double dot = 0;
            for (int64_t e = 0; e < n.depth; ++e) dot += q[l * n.depth + e] * k[s * n.depth + e];
            // The mask is added to the scaled score before exponentiation, so a mask value of m
            // multiplies that key's weight by e^m.
            weights[s] = std::exp(dot / std::sqrt(double(n.depth)) + (mask ? mask[l * n.keys + s] : 0.0f));
            total += weights[s];
        }
        for (int64_t e = 0; e < n.valueDepth; ++e) {
            double sum = 0;
            // Each weight is divided by the row total, so the weights of a row sum to 1.
            for (int64_t s = 0; s < n.keys; ++s) sum += weights[s] / total * v[s * n.valueDepth + e];
            out[l * n.valueDepth + e] = static_cast<float>(sum);
        }
    }
}

// Batch [2, 3] with key and value shared across the first batch dim and a [L, S] float mask,
// against the formula written as plain loops.
TEST(AttentionBroadcastTest, matchesPlainLoopsAcrossBroadcastBatches) {
    // L = 5, S = 7, depth 8, value depth 3.
    const HeadSizes n{5, 7, 8, 3};
    const Tensor query = randomFloats({2, 3, n.queries, n.depth}, 1);
    // Key's leading 1 must broadcast over the query's first batch dimension of 2.
    const Tensor key = randomFloats({1, 3, n.keys, n.depth}, 2);
    // Value has one fewer dimension than query, so it broadcasts as [1, 3, S, Ev].
    const Tensor value = randomFloats({3, n.keys, n.valueDepth}, 3);
    // A rank-2 mask broadcasts over both batch dimensions; its random values act as additive
    // biases.
    const Tensor mask = randomFloats({n.queries, n.keys}, 4);
    const Tensor result =
        runOne("scaled_dot_product_attention", maskedAttention(query, key, value, mask), DType::Float32, 18);

    Tensor expected = Tensor::zeros(Storage::Float32, {2, 3, n.queries, n.valueDepth});
    for (int64_t a = 0; a < 2; ++a) {
        for (int64_t h = 0; h < 3; ++h) {
            // The query and output advance by the flat batch index a·3 + h. Key and value advance
            // only by h, because they are shared across a. Every head reads the same mask pointer.
            plainHead(n, query.f32() + (a * 3 + h) * n.queries * n.depth, key.f32() + h * n.keys * n.depth,
                      value.f32() + h * n.keys * n.valueDepth, mask.f32(),
                      expected.f32() + (a * 3 + h) * n.queries * n.valueDepth);
        }
    }
    // The 1e-5 tolerance absorbs the gap between the kernel's float arithmetic and the double
    // reference.
    EXPECT_TRUE(tensorsMatch(result, expected, 1e-5f));
}

// Heads run side by side across the pool (each with its own scores): every head must land in its
// own block of the output, whether there are fewer heads than threads or many more, one query
// (a decoder step over its cache) or many (a prefill).
struct HeadsCase {
    const char* name;
    int64_t heads;
    HeadSizes sizes;
};

class AttentionHeadsTest : public ::testing::TestWithParam<HeadsCase> {};

TEST_P(AttentionHeadsTest, everyHeadMatchesPlainLoops) {
    // Each case supplies its own head count and per-head sizes.
    const auto& [name, heads, n] = GetParam();
    const Tensor query = randomFloats({1, heads, n.queries, n.depth}, 5);
    const Tensor key = randomFloats({1, heads, n.keys, n.depth}, 6);
    const Tensor value = randomFloats({1, heads, n.keys, n.valueDepth}, 7);
    // No attn_mask is passed, so the reference is called with a null mask below.
    const Tensor result = runOne("scaled_dot_product_attention", attention(query, key, value), DType::Float32, 18);

    Tensor expected = Tensor::zeros(Storage::Float32, {1, heads, n.queries, n.valueDepth});
    // Each head owns the h-th contiguous block of query, key, value and output in the [1, heads,
    // …] layout.
    for (int64_t h = 0; h < heads; ++h) {
        plainHead(n, query.f32() + h * n.queries * n.depth, key.f32() + h * n.keys * n.depth,
                  value.f32() + h * n.keys * n.valueDepth, nullptr, expected.f32() + h * n.queries * n.valueDepth);
    }
    EXPECT_TRUE(tensorsMatch(result, expected, 1e-5f));
}

// Cases cover 2 heads; 16 heads with one query over 512 keys; 16 heads with 48 queries over 300
// keys; and 13 heads whose sizes are not powers of two.
INSTANTIATE_TEST_SUITE_P(
    Heads, AttentionHeadsTest,
    ::testing::Values(HeadsCase{"twoHeads", 2, {3, 9, 8, 5}},
                      HeadsCase{"stepOverACache", 16, {1, 512, 64, 64}},
                      HeadsCase{"prefillOverACache", 16, {48, 300, 64, 64}},
                      HeadsCase{"oddSizes", 13, {7, 33, 17, 11}}),
    caseName<HeadsCase>);

class AttentionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AttentionErrorTest, failsWithMessage) { expectError(GetParam()); }

// keyDepth gives a key depth of 3 against a query depth of 2. valuePositions gives 3 value
// positions against 2 keys. maskTooLarge gives a mask whose leading 2 cannot broadcast to the
// single query. integerMask passes an int32 mask, which is rejected whatever its values.
INSTANTIATE_TEST_SUITE_P(
    Errors, AttentionErrorTest,
    ::testing::Values(
        ErrorCase{"keyDepth", "scaled_dot_product_attention",
                  attention(oneQuery, floats({1, 2, 3}, {1, 2, 3, 4, 5, 6}), twoValues), {DType::Float32},
                  "op \"scaled_dot_product_attention\" (op_0): key [1, 2, 3] must end in the query depth 2", 18},
        ErrorCase{"valuePositions", "scaled_dot_product_attention",
                  attention(oneQuery, twoKeys, floats({1, 3, 1}, {1, 2, 3})), {DType::Float32},
                  "op \"scaled_dot_product_attention\" (op_0): value [1, 3, 1] must have 2 positions, as key has", 18},
        ErrorCase{"maskTooLarge", "scaled_dot_product_attention",
                  maskedAttention(oneQuery, twoKeys, twoValues, bools({2, 2}, {1, 1, 1, 1})), {DType::Float32},
                  "op \"scaled_dot_product_attention\" (op_0): attn_mask [2, 2] does not broadcast to the scores "
                  "[1, 1, 2]",
                  18},
        ErrorCase{"integerMask", "scaled_dot_product_attention",
                  maskedAttention(oneQuery, twoKeys, twoValues, ints({2}, {1, 0})), {DType::Float32},
                  "op \"scaled_dot_product_attention\" (op_0): attn_mask must be float or bool (got int32)", 18}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
