/*
 * Checks slice_by_index, slice_by_size, crop and slice_update against results worked out by hand,
 * and checks the exact error text for bad arguments. Each KernelCase names the op, its parameters
 * and the expected outputs, and is run by expectCase. Each ErrorCase adds the declared output
 * types and the full message, and is run by expectError. The helpers build small named parameters.
 * grid puts the shared input x, a 3x4 tensor holding 0..11, in front, so each case lists only its
 * index parameters.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

namespace sonalith::ml::kerneltest {
namespace {

// The call runs during static initialization. The variable only holds its result, so
// [[maybe_unused]] keeps the compiler quiet.
[[maybe_unused]] const bool tested = markTested({"slice_by_index", "slice_by_size", "slice_update", "crop"});

// Makes a rank-1 int32 parameter whose length is the number of values, so {0, 1} becomes a tensor
// of shape [2].
Param list(const char* name, std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param(name, ints({n}, std::move(values)));
}
// Masks are written as 0/1 ints and stored as a rank-1 bool tensor, one entry per dimension of x.
Param mask(const char* name, std::vector<int> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param(name, bools({n}, std::move(values)));
}
// Fills the tensor with its own row-major element index. In a 3x4 tensor, element [r][c] holds 4r
// + c, so an expected slice can be read straight off the indices.
Tensor iota(Shape shape) {
    std::vector<float> values(static_cast<size_t>(elementCount(shape)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    return floats(std::move(shape), std::move(values));
}
// x is 3x4 holding 0..11.
std::vector<Param> grid(std::vector<Param> more) {
    // Inserting at the front keeps x as the first parameter of every grid case, ahead of the index
    // lists.
    more.insert(more.begin(), param("x", iota({3, 4})));
    return more;
}

// Each parameter is one KernelCase, named through caseName.
class SliceKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SliceKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Worked examples on x = 4r + c. window takes rows 0..1 and columns 1..2, end exclusive, giving 1,
// 2, 5, 6. In negativeIndices, begin -2 is row 1 and end -1 stops before column 3. In
// clampsOutOfRange, begin -10 clamps to 0 and end 10 to 3. With both masks set, begin and end are
// ignored, so stride -1 reverses all rows. squeezeToScalar reads only the begins [2][-1], which is
// element 11. In emptyRange, begin 2 is past end 1, giving shape [0, 4].
INSTANTIATE_TEST_SUITE_P(
    ByIndex, SliceKernelsTest,
    ::testing::Values(
        KernelCase{"window", "slice_by_index", grid({list("begin", {0, 1}), list("end", {2, 3})}),
                   {floats({2, 2}, {1, 2, 5, 6})}},
        KernelCase{"negativeIndices", "slice_by_index", grid({list("begin", {-2, 0}), list("end", {3, -1})}),
                   {floats({2, 3}, {4, 5, 6, 8, 9, 10})}},
        KernelCase{"strides", "slice_by_index",
                   grid({list("begin", {0, 0}), list("end", {3, 4}), list("stride", {2, 2})}),
                   {floats({2, 2}, {0, 2, 8, 10})}},
        KernelCase{"negativeStride", "slice_by_index",
                   grid({list("begin", {0, 3}), list("end", {3, 0}), list("stride", {1, -1})}),
                   {floats({3, 3}, {3, 2, 1, 7, 6, 5, 11, 10, 9})}},
        KernelCase{"masksWithNegativeStride", "slice_by_index",
                   grid({list("begin", {0, 0}), list("end", {0, 0}), list("stride", {-1, 1}),
                         mask("begin_mask", {1, 1}), mask("end_mask", {1, 1})}),
                   {floats({3, 4}, {8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3})}},
        KernelCase{"clampsOutOfRange", "slice_by_index", grid({list("begin", {0, -10}), list("end", {10, 2})}),
                   {floats({3, 2}, {0, 1, 4, 5, 8, 9})}},
        KernelCase{"squeezeMask", "slice_by_index",
                   grid({list("begin", {1, 0}), list("end", {2, 4}), mask("squeeze_mask", {1, 0})}),
                   {floats({4}, {4, 5, 6, 7})}},
        KernelCase{"squeezeToScalar", "slice_by_index",
                   grid({list("begin", {2, -1}), list("end", {0, 0}), mask("squeeze_mask", {1, 1})}), {scalar(11)}},
        KernelCase{"emptyRange", "slice_by_index", grid({list("begin", {2, 0}), list("end", {1, 4})}),
                   {floats({0, 4}, {})}},
        // Runs of at least half of x share its storage instead of being copied.
        KernelCase{"lastRowsAsRun", "slice_by_index", grid({list("begin", {1, 0}), list("end", {3, 4})}),
                   {floats({2, 4}, {4, 5, 6, 7, 8, 9, 10, 11})}},
        KernelCase{"squeezedHalfAsRun", "slice_by_index",
                   {param("x", iota({2, 1, 3})), list("begin", {1, 0, 0}), list("end", {2, 1, 3}), mask("squeeze_mask", {1, 0, 0})},
                   {floats({1, 3}, {3, 4, 5})}},
        KernelCase{"wholeAsRun", "slice_by_index", grid({list("begin", {0, 0}), list("end", {3, 4})}),
                   {iota({3, 4})}},
        KernelCase{"intValues", "slice_by_index",
                   {param("x", ints({4}, {1, 2, 3, 4})), list("begin", {1}), list("end", {4}), list("stride", {2})},
                   {ints({2}, {2, 4})}}),
    caseName<KernelCase>);

// sizeToEnd: size -1 runs to the end of the dimension, so columns 1..3 of rows 1..2 give 5, 6, 7,
// 9, 10, 11. cropLastTwoDims removes 1 row at the top, and 1 column before and 2 after, leaving
// column 1 of rows 1..2: 5 and 9. updateStrided: strides 2 and 3 pick rows 0, 2 and columns 0, 3,
// so flat positions 0, 3, 8 and 11 take -1..-4. The other elements keep their values.
INSTANTIATE_TEST_SUITE_P(
    BySizeCropUpdate, SliceKernelsTest,
    ::testing::Values(
        KernelCase{"sizeToEnd", "slice_by_size", grid({list("begin", {1, 1}), list("size", {2, -1})}),
                   {floats({2, 3}, {5, 6, 7, 9, 10, 11})}},
        KernelCase{"sizeNegativeBegin", "slice_by_size", grid({list("begin", {-1, 0}), list("size", {1, 2})}),
                   {floats({1, 2}, {8, 9})}},
        KernelCase{"cropLastTwoDims", "crop",
                   {param("x", iota({1, 3, 4})), list("crop_height", {1, 0}), list("crop_width", {1, 2})},
                   {floats({1, 2, 1}, {5, 9})}},
        KernelCase{"updateWindow", "slice_update",
                   grid({param("update", floats({1, 2}, {-1, -2})), list("begin", {1, 1}), list("end", {2, 3})}),
                   {floats({3, 4}, {0, 1, 2, 3, 4, -1, -2, 7, 8, 9, 10, 11})}},
        KernelCase{"updateStrided", "slice_update",
                   grid({param("update", floats({2, 2}, {-1, -2, -3, -4})), list("begin", {0, 0}), list("end", {3, 4}),
                         list("stride", {2, 3})}),
                   {floats({3, 4}, {-1, 1, 2, -2, 4, 5, 6, 7, -3, 9, 10, -4})}},
        KernelCase{"updateSqueezedRow", "slice_update",
                   grid({param("update", floats({4}, {-1, -2, -3, -4})), list("begin", {1, 0}), list("end", {2, 4}),
                         mask("squeeze_mask", {1, 0})}),
                   {floats({3, 4}, {0, 1, 2, 3, -1, -2, -3, -4, 8, 9, 10, 11})}}),
    caseName<KernelCase>);

// Each ErrorCase carries the declared output types and the full expected message. The message
// starts with the op name and its id op_0.
class SliceErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SliceErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// sizeOutside: begin 2 plus size 2 reaches 4, past the 3 rows of x. squeezedIndexOutside: a
// squeezed dimension reads only its begin, and 3 is not below the size 3. updateShape: the slice
// covers row 0 and columns 0..2, giving [1, 3], which the update of shape [2] does not match.
INSTANTIATE_TEST_SUITE_P(
    Errors, SliceErrorTest,
    ::testing::Values(
        ErrorCase{"beginLength", "slice_by_index", grid({list("begin", {0}), list("end", {1, 1})}), {DType::Float32},
                  "op \"slice_by_index\" (op_0): begin has 1 entries for x of rank 2"},
        ErrorCase{"zeroStride", "slice_by_index",
                  grid({list("begin", {0, 0}), list("end", {1, 1}), list("stride", {1, 0})}), {DType::Float32},
                  "op \"slice_by_index\" (op_0): stride of dim 1 is 0"},
        ErrorCase{"squeezedIndexOutside", "slice_by_index",
                  grid({list("begin", {3, 0}), list("end", {4, 4}), mask("squeeze_mask", {1, 0})}), {DType::Float32},
                  "op \"slice_by_index\" (op_0): begin 3 of squeezed dim 0 is out of range for size 3"},
        ErrorCase{"sizeOutside", "slice_by_size", grid({list("begin", {2, 0}), list("size", {2, 1})}), {DType::Float32},
                  "op \"slice_by_size\" (op_0): begin [2, 0] and size [2, 1] reach outside x of shape [3, 4] in dim 0"},
        ErrorCase{"updateShape", "slice_update",
                  grid({param("update", floats({2}, {1, 2})), list("begin", {0, 0}), list("end", {1, 3})}),
                  {DType::Float32}, "op \"slice_update\" (op_0): update has shape [2] but the slice has shape [1, 3]"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
