/*
 * Checks the kernels that build tensors from parameters alone or mask one: fill, fill_like,
 * range_1d, one_hot and band_part. Small helpers build the named parameters. One table checks
 * hand-computed outputs, another the exact error messages.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

namespace sonalith::ml::kerneltest {
namespace {

// Static-initialisation registration read by KernelTableTest.
[[maybe_unused]] const bool tested = markTested({"fill", "fill_like", "range_1d", "one_hot", "band_part"});

// Wraps the values in a 1-D int tensor whose length is the value count, e.g. {2, 2} becomes shape
// [2].
Param list(const char* name, std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param(name, ints({n}, std::move(values)));
}
std::vector<Param> rangeOf(Tensor start, Tensor end, Tensor step) {
    return {param("start", std::move(start)), param("end", std::move(end)), param("step", std::move(step))};
}
// The result starts with indices and one_hot_vector_size, followed by options such as axis or
// on_value.
std::vector<Param> oneHot(Tensor indices, int32_t size, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("one_hot_vector_size", scalarInt(size)));
    more.insert(more.begin(), param("indices", std::move(indices)));
    return more;
}
// An all-ones 3x3 input makes the output show the kept band directly as 1s and 0s.
std::vector<Param> band(int32_t lower, int32_t upper) {
    return {param("x", floats({3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1})), param("lower", scalarInt(lower)),
            param("upper", scalarInt(upper))};
}

class GeneratorKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(GeneratorKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// fillDefaultZeroInt gives no value, so the declared Int32 output must be zeros. fillLike takes
// its shape from an int tensor but yields floats, since the output type follows the expected
// storage. Ranges exclude the end: 1 to 10 by 3 gives 1,4,7. A step pointing away from the end
// gives shape [0]. In one_hot, indices 5 and -1 both produce an all-off row, not a wrapped one.
// band(0,-1) keeps the diagonal and everything above.
INSTANTIATE_TEST_SUITE_P(
    Values, GeneratorKernelsTest,
    ::testing::Values(
        KernelCase{"fillFloat", "fill", {list("shape", {2, 2}), param("value", scalar(3.5f))},
                   {floats({2, 2}, {3.5f, 3.5f, 3.5f, 3.5f})}},
        KernelCase{"fillDefaultZeroInt", "fill", {list("shape", {3})}, {ints({3}, {0, 0, 0})}},
        KernelCase{"fillBool", "fill", {list("shape", {2}), param("value", scalarBool(true))}, {bools({2}, {1, 1})}},
        KernelCase{"fillLike", "fill_like", {param("ref_tensor", ints({2}, {4, 5})), param("value", scalar(7))},
                   {floats({2}, {7, 7})}},
        KernelCase{"rangeFloat", "range_1d", rangeOf(scalar(0), scalar(1), scalar(0.25f)),
                   {floats({4}, {0, 0.25f, 0.5f, 0.75f})}},
        KernelCase{"rangeFloatDescending", "range_1d", rangeOf(scalar(3), scalar(0), scalar(-1)), {floats({3}, {3, 2, 1})}},
        KernelCase{"rangeIntPartialStep", "range_1d", rangeOf(scalarInt(1), scalarInt(10), scalarInt(3)),
                   {ints({3}, {1, 4, 7})}},
        KernelCase{"rangeIntDescending", "range_1d", rangeOf(scalarInt(5), scalarInt(0), scalarInt(-2)),
                   {ints({3}, {5, 3, 1})}},
        KernelCase{"rangeEmptyWhenStepPointsAway", "range_1d", rangeOf(scalarInt(0), scalarInt(5), scalarInt(-1)),
                   {ints({0}, {})}},
        KernelCase{"oneHotLastAxisOutOfRangeIsOff", "one_hot", oneHot(ints({3}, {0, 2, 5}), 3),
                   {floats({3, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0})}},
        KernelCase{"oneHotFirstAxis", "one_hot", oneHot(ints({2}, {1, 0}), 2, {param("axis", scalarInt(0))}),
                   {floats({2, 2}, {0, 1, 1, 0})}},
        KernelCase{"oneHotIntValues", "one_hot",
                   oneHot(ints({2}, {1, -1}), 2, {param("on_value", scalarInt(5)), param("off_value", scalarInt(-1))}),
                   {ints({2, 2}, {-1, 5, -1, -1})}},
        KernelCase{"bandUpperTriangle", "band_part", band(0, -1), {floats({3, 3}, {1, 1, 1, 0, 1, 1, 0, 0, 1})}},
        KernelCase{"bandLowerBidiagonal", "band_part", band(1, 0), {floats({3, 3}, {1, 0, 0, 1, 1, 0, 0, 1, 1})}},
        KernelCase{"bandDefaultKeepsAll", "band_part", {param("x", ints({1, 2, 2}, {1, 2, 3, 4}))},
                   {ints({1, 2, 2}, {1, 2, 3, 4})}}),
    caseName<KernelCase>);

class GeneratorErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GeneratorErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// rangeMixedTypes declares an Int32 output, so a float end is reported against int32.
INSTANTIATE_TEST_SUITE_P(
    Errors, GeneratorErrorTest,
    ::testing::Values(
        ErrorCase{"rangeZeroStep", "range_1d", rangeOf(scalar(0), scalar(1), scalar(0)), {DType::Float32},
                  "op \"range_1d\" (op_0): step must not be 0"},
        ErrorCase{"rangeMixedTypes", "range_1d", rangeOf(scalarInt(0), scalar(1), scalarInt(1)), {DType::Int32},
                  "op \"range_1d\" (op_0): end must be int32 (got float)"},
        ErrorCase{"fillNegativeShape", "fill", {list("shape", {2, -1})}, {DType::Float32},
                  "op \"fill\" (op_0): shape [2, -1] has a negative entry"},
        ErrorCase{"oneHotNegativeSize", "one_hot", oneHot(ints({1}, {0}), -2), {DType::Float32},
                  "op \"one_hot\" (op_0): one_hot_vector_size must not be negative (got -2)"},
        ErrorCase{"bandNeedsMatrix", "band_part", {param("x", floats({2}, {1, 2}))}, {DType::Float32},
                  "op \"band_part\" (op_0): x must have rank 2 or more (got rank 1)"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
