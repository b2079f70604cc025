#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <limits>

namespace sonalith::ml::kerneltest {
namespace {

[[maybe_unused]] const bool tested = markTested({"topk", "argsort"});

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
Param k(int32_t value) { return param("k", scalarInt(value)); }
Param ascending() { return param("ascending", scalarBool(true)); }
Tensor pairOfRows() { return floats({2, 3}, {1, 3, 2, 5, 4, 6}); }

class SortKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SortKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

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

}  // namespace
}  // namespace sonalith::ml::kerneltest
