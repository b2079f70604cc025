/*
 * Checks avg_pool, max_pool and l2_pool against outputs worked out by hand and against exact error
 * messages. PoolArgs names the pooling options, and poolParams turns them into the kernel's named
 * parameters. It adds strides, pad and exclude_padding_from_average only when a case sets them, so
 * the kernel's defaults apply otherwise. Inputs are [N, C, W] or [N, C, H, W].
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

namespace sonalith::ml::kerneltest {
namespace {

[[maybe_unused]] const bool tested = markTested({"avg_pool", "max_pool", "l2_pool"});

// Wraps a list of ints as a 1-D int32 tensor parameter.
Param intList(const char* name, std::vector<int32_t> values) {
    const int64_t size = static_cast<int64_t>(values.size());
    return param(name, ints({size}, std::move(values)));
}

// By default a case uses valid padding and floor mode, and counts padding in averages; empty
// strides and pad are left out.
struct PoolArgs {
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides{};
    std::string padType = "valid";
    std::vector<int32_t> pad{};
    bool isCeilMode = false;
    bool isExcludingPadding = false;
};

std::vector<Param> poolParams(Tensor x, const PoolArgs& args) {
    std::vector<Param> params{param("x", std::move(x)), intList("kernel_sizes", args.kernel),
                              param("pad_type", text(args.padType)), param("ceil_mode", scalarBool(args.isCeilMode))};
    // Without strides the kernel uses its default, which the cases show to be 1: a kernel of 3
    // over 5 values padded by 1 on each side yields 5 outputs.
    if (!args.strides.empty()) params.push_back(intList("strides", args.strides));
    if (!args.pad.empty()) params.push_back(intList("pad", args.pad));
    if (args.isExcludingPadding) params.push_back(param("exclude_padding_from_average", scalarBool(true)));
    return params;
}

const Tensor ramp5 = floats({1, 1, 5}, {1, 2, 3, 4, 5});
// With same padding and an even 2×2 kernel, the padding goes after the data. The window at [0, 2]
// holds 3, 6 and two padded zeros, and averages to 2.25.
const Tensor grid3x3 = floats({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});

class PoolingKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(PoolingKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Padding ramp5 gives [0, 1, 2, 3, 4, 5, 0], so the last average is (4 + 5 + 0) / 3 = 3, or (4 +
// 5) / 2 = 4.5 when padding is excluded. In ceil mode the third window covers only 5 and divides
// by 1. In maxCeilModeDropsWindowInPadding, a window at padded position 4 would hold only padding,
// so it is dropped. Padding never wins a max, so -3 survives. l2 gives sqrt(9 + 16) = 5 and sqrt(1
// + 1 + 1 + 1) = 2.
INSTANTIATE_TEST_SUITE_P(
    Pools, PoolingKernelsTest,
    ::testing::Values(
        KernelCase{"averageValid", "avg_pool", poolParams(ramp5, {.kernel = {2}, .strides = {2}}),
                   {floats({1, 1, 2}, {1.5f, 3.5f})}},
        KernelCase{"averageCountsPadding", "avg_pool",
                   poolParams(ramp5, {.kernel = {3}, .padType = "custom", .pad = {1, 1}}),
                   {floats({1, 1, 5}, {1, 2, 3, 4, 3})}},
        KernelCase{"averageExcludesPadding", "avg_pool",
                   poolParams(ramp5, {.kernel = {3}, .padType = "custom", .pad = {1, 1}, .isExcludingPadding = true}),
                   {floats({1, 1, 5}, {1.5f, 2, 3, 4, 4.5f})}},
        KernelCase{"averageCeilModeDividesByCoveredPositions", "avg_pool",
                   poolParams(ramp5, {.kernel = {2}, .strides = {2}, .isCeilMode = true}),
                   {floats({1, 1, 3}, {1.5f, 3.5f, 5})}},
        KernelCase{"averageSame2dPadsAtEnd", "avg_pool", poolParams(grid3x3, {.kernel = {2, 2}, .padType = "same"}),
                   {floats({1, 1, 3, 3}, {3, 4, 2.25f, 6, 7, 3.75f, 3.75f, 4.25f, 2.25f})}},
        KernelCase{"maxSameEvenKernel", "max_pool",
                   poolParams(floats({1, 1, 4}, {1, 3, 2, 4}), {.kernel = {2}, .padType = "same"}),
                   {floats({1, 1, 4}, {3, 3, 4, 4})}},
        KernelCase{"maxFloorMode", "max_pool", poolParams(ramp5, {.kernel = {2}, .strides = {2}}),
                   {floats({1, 1, 2}, {2, 4})}},
        KernelCase{"maxCeilModeKeepsPartialWindow", "max_pool",
                   poolParams(ramp5, {.kernel = {2}, .strides = {2}, .isCeilMode = true}), {floats({1, 1, 3}, {2, 4, 5})}},
        KernelCase{"maxCeilModeDropsWindowInPadding", "max_pool",
                   poolParams(floats({1, 1, 3}, {1, 2, 3}),
                              {.kernel = {2}, .strides = {2}, .padType = "custom", .pad = {1, 1}, .isCeilMode = true}),
                   {floats({1, 1, 2}, {1, 3})}},
        KernelCase{"maxNegativeValuesIgnorePadding", "max_pool",
                   poolParams(floats({1, 1, 2}, {-3, -1}), {.kernel = {2}, .padType = "custom", .pad = {1, 1}}),
                   {floats({1, 1, 3}, {-3, -1, -1})}},
        KernelCase{"max2d", "max_pool", poolParams(grid3x3, {.kernel = {2, 2}}), {floats({1, 1, 2, 2}, {5, 6, 8, 9})}},
        KernelCase{"l2", "l2_pool", poolParams(floats({1, 2, 2, 2}, {3, 4, 0, 0, 1, 1, 1, 1}), {.kernel = {2, 2}}),
                   {floats({1, 2, 1, 1}, {5, 2})}}),
    caseName<KernelCase>);

class PoolingErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PoolingErrorTest, failsWithMessage) { expectError(GetParam()); }

// kernel_sizes needs one entry per spatial axis, which is 1 for [1, 1, 5]. A window of 6 exceeds
// the 5 positions available, and a rank-1 input lacks the batch and channel axes.
INSTANTIATE_TEST_SUITE_P(
    Errors, PoolingErrorTest,
    ::testing::Values(
        ErrorCase{"kernelSizeCount", "max_pool", poolParams(ramp5, {.kernel = {2, 2}}), {DType::Float32},
                  "op \"max_pool\" (op_0): kernel_sizes must have 1 entries (got 2)"},
        ErrorCase{"kernelLargerThanInput", "avg_pool", poolParams(ramp5, {.kernel = {6}}), {DType::Float32},
                  "op \"avg_pool\" (op_0): the window (6) is larger than the padded input (5) on spatial axis 0"},
        ErrorCase{"vector", "avg_pool", poolParams(floats({5}, {1, 2, 3, 4, 5}), {.kernel = {2}}), {DType::Float32},
                  "op \"avg_pool\" (op_0): x must be [N, C, W] or [N, C, H, W] (got shape [5])"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
