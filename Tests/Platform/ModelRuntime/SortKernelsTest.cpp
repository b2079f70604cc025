/*
 * Checks topk and argsort on small tensors whose results are worked out by hand. These cover the
 * defaults (k of 1, largest first, last axis), ascending order, ties kept in index order, NaN
 * ranked above every number, signed zeros and k of -1. Error cases check the exact failure text
 * through expectError. A randomized test compares topk on long lines full of ties with
 * std::stable_sort, in both directions, with and without NaN. The helper x puts the input first,
 * followed by the optional k and ascending parameters.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace sonalith::ml::kerneltest {
namespace {

[[maybe_unused]] const bool tested = markTested({"topk", "argsort"});

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Puts the input first. more defaults to empty, so x(t) alone passes only the input and leaves
// every other parameter at its default.
std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
Param k(int32_t value) { return param("k", scalarInt(value)); }
Param ascending() { return param("ascending", scalarBool(true)); }
// Rows {1, 3, 2} and {5, 4, 6}. By default each row yields its largest value: 3 at index 1 and 6
// at index 2.
Tensor pairOfRows() { return floats({2, 3}, {1, 3, 2, 5, 4, 6}); }

class SortKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SortKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Worked examples. topkAscending with k 2 gives row 0 as 1 (index 0) and 2 (index 2), and row 1 as
// 4 (index 1) and 5 (index 0). In the twelve-value line, the NaNs at 1 and 4 come first, then the
// 7s at 3, 6, 11, then the first 5 at index 0. Ascending, 0 at index 1 comes before -0 at index 3
// because they compare equal. argsortAxisZero orders each column largest first: {1, 4} gives 1, 0
// and {3, 2} gives 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Values, SortKernelsTest,
    ::testing::Values(
        KernelCase{"topkDefaultsLargestOne", "topk", x(pairOfRows()), {floats({2, 1}, {3, 6}), ints({2, 1}, {1, 2})}},
        KernelCase{"topkAscending", "topk", x(pairOfRows(), {k(2), ascending()}),
                   {floats({2, 2}, {1, 2, 4, 5}), ints({2, 2}, {0, 2, 1, 0})}},
        KernelCase{"topkTiesKeepFirstIndex", "topk", x(floats({4}, {2, 5, 5, 1}), {k(2)}),
                   {floats({2}, {5, 5}), ints({2}, {1, 2})}},
        KernelCase{"topkAxisZero", "topk", x(floats({2, 2}, {1, 3, 4, 2}), {param("axis", scalarInt(0))}),
                   {floats({1, 2}, {4, 3}), ints({1, 2}, {1, 0})}},
        KernelCase{"topkAllWithMinusOne", "topk", x(floats({3}, {3, 1, 2}), {k(-1)}),
                   {floats({3}, {3, 2, 1}), ints({3}, {0, 2, 1})}},
        KernelCase{"topkValuesOnly", "topk", x(ints({3}, {3, 1, 2}), {k(2), param("return_indices", scalarBool(false))}),
                   {ints({2}, {3, 2})}},
        KernelCase{"topkNanRanksHighest", "topk", x(floats({3}, {1, nan, 3}), {k(2)}),
                   {floats({2}, {nan, 3}), ints({2}, {1, 2})}},
        KernelCase{"topkPartOfALineKeepsTiesAndNans", "topk",
                   x(floats({12}, {5, nan, 5, 7, nan, 1, 7, 5, -0.0f, 0, 2, 7}), {k(6)}),
                   {floats({6}, {nan, nan, 7, 7, 7, 5}), ints({6}, {1, 4, 3, 6, 11, 0})}},
        KernelCase{"topkAscendingPartKeepsSignedZerosInOrder", "topk",
                   x(floats({6}, {3, 0, -1, -0.0f, 4, -1}), {k(4), ascending()}),
                   {floats({4}, {-1, -1, 0, -0.0f}), ints({4}, {2, 5, 1, 3})}},
        KernelCase{"argsortDescendingByDefault", "argsort", x(floats({3}, {3, 1, 2})), {ints({3}, {0, 2, 1})}},
        KernelCase{"argsortAscendingStable", "argsort", x(ints({3}, {1, 1, 0}), {ascending()}), {ints({3}, {2, 0, 1})}},
        KernelCase{"argsortAxisZero", "argsort", x(floats({2, 2}, {1, 3, 4, 2}), {param("axis", scalarInt(0))}),
                   {ints({2, 2}, {1, 0, 0, 1})}}),
    caseName<KernelCase>);

class SortErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SortErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// The trailing 16 in kMinusOneBeforeOpset17 is an extra ErrorCase field. With it, the same k of -1
// that topkAllWithMinusOne accepts is rejected as out of range. argsort needs at least one axis to
// sort along, so a scalar fails.
INSTANTIATE_TEST_SUITE_P(
    Errors, SortErrorTest,
    ::testing::Values(
        ErrorCase{"kTooLarge", "topk", x(floats({3}, {1, 2, 3}), {k(4)}), {DType::Float32, DType::Int32},
                  "op \"topk\" (op_0): k 4 is out of range for dim 0 of size 3"},
        ErrorCase{"kMinusOneBeforeOpset17", "topk", x(floats({3}, {1, 2, 3}), {k(-1)}), {DType::Float32, DType::Int32},
                  "op \"topk\" (op_0): k -1 is out of range for dim 0 of size 3", 16},
        ErrorCase{"argsortScalar", "argsort", x(scalar(1)), {DType::Int32},
                  "op \"argsort\" (op_0): x must have rank 1 or more"}),
    caseName<ErrorCase>);

// Long lines with many ties (a joint network's logits, k of 64 out of 8193), against a stable
// sort: the leading positions picked without sorting the whole line must be the same, in the
// same order, in either direction; a line with NaN takes the sorting path.
TEST(TopkLongLineTest, leadingPositionsMatchStableSort) {
    // One more than 8192, so the line length is not a power of two.
    const int64_t length = 8193;
    // A fixed seed makes every run draw the same values.
    std::mt19937 engine(3);
    // 81 levels spread over 8193 values, so each value appears about a hundred times and ties are
    // everywhere.
    std::uniform_int_distribution<int32_t> level(-40, 40);
    for (const bool withNan : {false, true}) {
        for (const bool isAscending : {false, true}) {
            // 8192 is one short of the whole line, so even the largest k leaves one value out.
            for (const int32_t count : {1, 64, 8192}) {
                SCOPED_TRACE("k " + std::to_string(count) + (isAscending ? ", ascending" : ", descending") +
                             (withNan ? ", with NaN" : ""));
                std::vector<float> values(static_cast<size_t>(length));
                for (float& value : values) value = static_cast<float>(level(engine)) * 0.25f;
                // Two NaNs far apart, so the NaN lines differ from the plain ones in more than one
                // place.
                if (withNan) values[100] = values[5000] = nan;
                std::vector<int32_t> order(values.size());
                std::iota(order.begin(), order.end(), 0);
                // v != v holds only for NaN. Mapping NaN to infinity puts it first when descending
                // and last when ascending. The values hold no real infinity to tie with.
                const auto rank = [](float v) { return v != v ? INFINITY : v; };  // NaN above every number
                // A stable sort keeps equal values in index order, which is the order topk must
                // reproduce among ties.
                std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
                    return isAscending ? rank(values[a]) < rank(values[b]) : rank(values[a]) > rank(values[b]);
                });
                std::vector<float> expectedValues;
                // The first count sorted indices, and the values at them, are the expected topk
                // outputs.
                std::vector<int32_t> expectedIndices(order.begin(), order.begin() + count);
                for (int32_t index : expectedIndices) expectedValues.push_back(values[static_cast<size_t>(index)]);
                std::vector<Param> params = x(floats({length}, values), {k(count)});
                if (isAscending) params.push_back(ascending());
                const std::vector<Tensor> outputs = runOp("topk", params, {DType::Float32, DType::Int32});
                // A tolerance of 0 demands the exact values, not just close ones.
                EXPECT_TRUE(tensorsMatch(outputs[0], floats({count}, expectedValues), 0.0f));
                EXPECT_TRUE(tensorsMatch(outputs[1], ints({count}, expectedIndices)));
            }
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
