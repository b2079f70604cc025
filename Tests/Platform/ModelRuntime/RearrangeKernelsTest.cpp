/*
 * Checks the rearranging kernels against small hand-computed outputs, and checks that rejected
 * inputs give exact messages. The helpers build parameter lists with x first. iota counts 0, 1, 2
 * and so on in row-major order. channels and shuffled are a matched pair, so each inverse op is
 * tested by feeding it the other op's expected output and expecting that op's input back.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

namespace sonalith::ml::kerneltest {
namespace {

[[maybe_unused]] const bool tested =
    markTested({"pixel_shuffle", "pixel_unshuffle", "depth_to_space", "space_to_depth", "upsample_nearest_neighbor",
                "upsample_bilinear", "resize_nearest_neighbor", "sliding_windows", "reverse_sequence", "non_zero"});

// Puts x at the front of the other parameters.
std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
Param integer(const char* name, int32_t value) { return param(name, scalarInt(value)); }
// Row-major counting values: iota({2, 2}) is {0, 1, 2, 3}.
Tensor iota(Shape shape) {
    std::vector<float> values(static_cast<size_t>(elementCount(shape)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    return floats(std::move(shape), std::move(values));
}
// Four channels of two columns each: channel k holds 10k and 10k + 1.
Tensor channels() { return floats({1, 4, 1, 2}, {0, 1, 10, 11, 20, 21, 30, 31}); }
// channels() after pixel_shuffle by 2. Output row 0 interleaves channels 0 and 1 column by column
// (0, 10, 1, 11), and row 1 does the same with channels 2 and 3.
Tensor shuffled() { return floats({1, 1, 2, 4}, {0, 10, 1, 11, 20, 30, 21, 31}); }

class RearrangeKernelsTest : public ::testing::TestWithParam<KernelCase> {};

// Traces: depth_to_space by 2 sends input channels 2k and 2k + 1 to pixel k of output channels 0
// and 1, so channel 0 holds 0, 2, 4, 6. Nearest upsampling of width 2 by 1.5 reads column floor(j
// / 1.5), that is 0, 0, 1, giving 1, 1, 2. Resizing 2 x 3 to 3 x 2 reads rows 0, 0, 1 and columns
// 0, 1.
TEST_P(RearrangeKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Bilinear from width 2 to 4 over the values 0 and 2. With align_corners it samples at j / 3,
// giving 0, 0.667, 1.333, 2. With half-pixel centres it samples at (j + 0.5) / 2 - 0.5, clamped to
// [0, 1], giving 0, 0.5, 1.5, 2. With both off it samples at j / 2 and clamps the last sample,
// giving 0, 1, 2, 2. reverse_sequence flips only the first lengths[b] entries of each row.
INSTANTIATE_TEST_SUITE_P(
    Values, RearrangeKernelsTest,
    ::testing::Values(
        KernelCase{"pixelShuffle", "pixel_shuffle", x(channels(), {integer("upscale_factor", 2)}), {shuffled()}},
        KernelCase{"pixelUnshuffleInverts", "pixel_unshuffle", x(shuffled(), {integer("downscale_factor", 2)}),
                   {channels()}},
        KernelCase{"depthToSpaceTakesChannelBlocks", "depth_to_space", x(iota({1, 8, 1, 1}), {integer("block_size", 2)}),
                   {floats({1, 2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7})}},
        KernelCase{"spaceToDepthInverts", "space_to_depth",
                   x(floats({1, 2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7}), {integer("block_size", 2)}), {iota({1, 8, 1, 1})}},
        KernelCase{"upsampleRepeatsRows", "upsample_nearest_neighbor",
                   x(floats({1, 2, 2}, {1, 2, 3, 4}), {param("scale_factor_height", scalar(2))}),
                   {floats({1, 4, 2}, {1, 2, 1, 2, 3, 4, 3, 4})}},
        KernelCase{"upsampleFractionalWidth", "upsample_nearest_neighbor",
                   x(floats({1, 2, 2}, {1, 2, 3, 4}), {param("scale_factor_width", scalar(1.5f))}),
                   {floats({1, 2, 3}, {1, 1, 2, 3, 3, 4})}},
        KernelCase{"bilinearAlignCornersByDefault", "upsample_bilinear",
                   x(floats({1, 1, 2}, {0, 2}), {param("scale_factor_width", scalar(2))}),
                   {floats({1, 1, 4}, {0, 0.666667f, 1.333333f, 2})}},
        KernelCase{"bilinearHalfPixelCenters", "upsample_bilinear",
                   x(floats({1, 1, 2}, {0, 2}), {param("scale_factor_width", scalar(2)),
                                                 param("align_corners", scalarBool(false))}),
                   {floats({1, 1, 4}, {0, 0.5f, 1.5f, 2})}},
        KernelCase{"bilinearCornerSampling", "upsample_bilinear",
                   x(floats({1, 1, 2}, {0, 2}), {param("scale_factor_width", scalar(2)),
                                                 param("align_corners", scalarBool(false)),
                                                 param("half_pixel_centers", scalarBool(false))}),
                   {floats({1, 1, 4}, {0, 1, 2, 2})}},
        KernelCase{"bilinearRows", "upsample_bilinear",
                   x(floats({1, 2, 2}, {0, 1, 2, 3}), {param("scale_factor_height", scalar(2))}),
                   {floats({1, 4, 2}, {0, 1, 0.666667f, 1.666667f, 1.333333f, 2.333333f, 2, 3})}},
        KernelCase{"resizeNearestBothDims", "resize_nearest_neighbor",
                   x(floats({1, 2, 3}, {1, 2, 3, 4, 5, 6}),
                     {integer("target_size_height", 3), integer("target_size_width", 2)}),
                   {floats({1, 3, 2}, {1, 2, 1, 2, 4, 5})}},
        KernelCase{"slidingWindowsStep1", "sliding_windows", x(iota({5}), {integer("axis", 0), integer("size", 3)}),
                   {floats({3, 3}, {0, 1, 2, 1, 2, 3, 2, 3, 4})}},
        KernelCase{"slidingWindowsStride2", "sliding_windows",
                   x(iota({5}), {integer("axis", 0), integer("size", 3), integer("stride", 2)}),
                   {floats({2, 3}, {0, 1, 2, 2, 3, 4})}},
        KernelCase{"slidingWindowsInnerAxis", "sliding_windows",
                   x(iota({2, 4}), {integer("axis", -1), integer("size", 2), integer("stride", 2)}), {iota({2, 2, 2})}},
        KernelCase{"reverseSequencePerBatch", "reverse_sequence",
                   x(floats({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}),
                     {param("lengths", ints({2}, {2, 3})), integer("seq_axis", 1), integer("batch_axis", 0)}),
                   {floats({2, 4}, {2, 1, 3, 4, 7, 6, 5, 8})}},
        KernelCase{"nonZeroCoordinates", "non_zero", x(floats({2, 2}, {0, 1, 2, 0})), {ints({2, 2}, {0, 1, 1, 0})}},
        KernelCase{"nonZeroNone", "non_zero", x(ints({3}, {0, 0, 0})), {ints({0, 1}, {})}}),
    caseName<KernelCase>);

class RearrangeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RearrangeErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// Scale factors of 1e30 and 3e9 must be rejected with a message instead of yielding an output
// shape; windowTooLarge puts a window of 3 over a dim of 2.
INSTANTIATE_TEST_SUITE_P(
    Errors, RearrangeErrorTest,
    ::testing::Values(
        ErrorCase{"shuffleChannels", "pixel_shuffle", x(iota({1, 3, 1, 1}), {integer("upscale_factor", 2)}),
                  {DType::Float32}, "op \"pixel_shuffle\" (op_0): channels (3) must divide by upscale_factor squared"},
        ErrorCase{"shuffleRank", "pixel_shuffle", x(iota({4, 1, 1}), {integer("upscale_factor", 2)}), {DType::Float32},
                  "op \"pixel_shuffle\" (op_0): x must have rank 4 (got rank 3)"},
        ErrorCase{"windowTooLarge", "sliding_windows", x(iota({2}), {integer("axis", 0), integer("size", 3)}),
                  {DType::Float32}, "op \"sliding_windows\" (op_0): size 3 and stride 1 do not fit dim 0 of size 2"},
        ErrorCase{"sequenceLength", "reverse_sequence",
                  x(iota({1, 2}), {param("lengths", ints({1}, {3})), integer("seq_axis", 1)}), {DType::Float32},
                  "op \"reverse_sequence\" (op_0): length 3 is out of range for a sequence of 2"},
        ErrorCase{"hugeNearestScale", "upsample_nearest_neighbor",
                  x(floats({1, 2, 2}, {1, 2, 3, 4}), {param("scale_factor_height", scalar(1e30f))}), {DType::Float32},
                  "op \"upsample_nearest_neighbor\" (op_0): scale factor 1e+30 makes a dim of 2 too large"},
        ErrorCase{"hugeBilinearScale", "upsample_bilinear",
                  x(floats({1, 1, 2}, {0, 2}), {param("scale_factor_width", scalar(3e9f))}), {DType::Float32},
                  "op \"upsample_bilinear\" (op_0): scale factor 3e+09 makes a dim of 2 too large"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
