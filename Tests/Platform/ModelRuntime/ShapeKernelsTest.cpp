/*
 * Checks the shape kernels. Table cases go through expectCase; some carry as their last field the
 * opset that their names mention. Error cases go through expectError with exact messages.
 * PermuteTest compares transpose with permutedOneByOne over many layouts, and two standalone tests
 * check a large reverse and a large reshape. iota fills each element with its flat index, so an
 * output shows which source element landed in each slot.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <algorithm>

namespace sonalith::ml::kerneltest {
namespace {

// Runs during static initialisation and passes the shape op names to markTested.
[[maybe_unused]] const bool tested =
    markTested({"reshape", "reshape_like", "squeeze", "expand_dims", "flatten2d", "shape", "transpose", "reverse"});

// The input goes in front as the param named "x"; later params follow in the order given.
std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
// Wraps the values as a 1-D int32 tensor whose length equals their count, under the given param
// name.
Param list(const char* name, std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param(name, ints({n}, std::move(values)));
}
Tensor grid() { return floats({2, 3}, {1, 2, 3, 4, 5, 6}); }
// Element (i,j,k) holds 4i+2j+k.
Tensor cube() { return floats({2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}); }
// iota({2,3}) is 0..5 in row-major order. Because reshape keeps element order, a correct reshape
// of iota equals iota of the new shape.
Tensor iota(Shape shape) {
    std::vector<float> values(static_cast<size_t>(elementCount(shape)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    return floats(std::move(shape), std::move(values));
}

class ShapeKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ShapeKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// In opset 16, [0,-1,2] on [2,3,4] copies dim 0 (2) and infers 24/(2*2)=6. In opset 17, zeros
// align from the right, so [-1,0] copies the last dim 4 and infers 6. In [0,0,0,0] on rank 3, the
// leftmost zero has no partner dim and becomes 1. reshape_like takes dims 0..1 of [6,5], giving
// [6], and, with end mask 1, dim 1 to the end of [1,2,2], giving [2,2]; together that is [6,2,2].
// An empty shape list yields a scalar.
INSTANTIATE_TEST_SUITE_P(
    Reshape, ShapeKernelsTest,
    ::testing::Values(
        KernelCase{"plain", "reshape", x(grid(), {list("shape", {3, 2})}), {floats({3, 2}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"inferredDim", "reshape", x(grid(), {list("shape", {-1})}), {floats({6}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"inferredInner", "reshape", x(ints({2, 3}, {1, 2, 3, 4, 5, 6}), {list("shape", {3, -1})}),
                   {ints({3, 2}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"zeroSamePositionOpset16", "reshape", x(iota({2, 3, 4}), {list("shape", {0, -1, 2})}),
                   {iota({2, 6, 2})}, 16},
        KernelCase{"zeroRightAlignedOpset17", "reshape", x(iota({2, 3, 4}), {list("shape", {-1, 0})}),
                   {iota({6, 4})}, 17},
        KernelCase{"zeroWithoutPartnerIsOneOpset17", "reshape", x(iota({2, 3, 4}), {list("shape", {0, 0, 0, 0})}),
                   {iota({1, 2, 3, 4})}, 17},
        KernelCase{"likePiecesOfReferences", "reshape_like",
                   {param("x", iota({2, 3, 4})), tupleParam("ref_tensors", {iota({6, 5}), iota({1, 2, 2})}),
                    list("begins", {0, 1}), list("ends", {1, 0}), param("end_masks", bools({2}, {0, 1}))},
                   {iota({6, 2, 2})}},
        KernelCase{"toScalar", "reshape", x(floats({1, 1}, {7}), {param("shape", ints({0}, {}))}), {scalar(7)}}),
    caseName<KernelCase>);

// Squeeze without axes drops every size-1 dim. In expand_dims, negative axes count against the
// output rank: -1 and 1 on rank 2 become axes 3 and 1 of rank 4, giving [2,1,3,1]. flatten2d
// splits the dims at axis: the default 1 gives [2,12] and -1 gives [6,4], while axis 0 and axis 2
// on [2,3] give [1,6] and [6,1]. The shape of a scalar is an empty int tensor.
INSTANTIATE_TEST_SUITE_P(
    Dims, ShapeKernelsTest,
    ::testing::Values(
        KernelCase{"squeezeAllOnes", "squeeze", x(floats({1, 3, 1}, {1, 2, 3})), {floats({3}, {1, 2, 3})}},
        KernelCase{"squeezeListed", "squeeze", x(floats({1, 3, 1}, {1, 2, 3}), {list("axes", {0})}),
                   {floats({3, 1}, {1, 2, 3})}},
        KernelCase{"squeezeNegativeAxis", "squeeze", x(floats({1, 3, 1}, {1, 2, 3}), {list("axes", {-1})}),
                   {floats({1, 3}, {1, 2, 3})}},
        KernelCase{"squeezeToScalar", "squeeze", x(floats({1, 1}, {4})), {scalar(4)}},
        KernelCase{"expandDimsFront", "expand_dims", x(grid(), {list("axes", {0})}), {floats({1, 2, 3}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"expandDimsNegativeCountsOutputRank", "expand_dims", x(grid(), {list("axes", {-1})}),
                   {floats({2, 3, 1}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"expandDimsSeveral", "expand_dims", x(grid(), {list("axes", {-1, 1})}),
                   {floats({2, 1, 3, 1}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"flatten2dDefaultAxis", "flatten2d", x(iota({2, 3, 4})), {iota({2, 12})}},
        KernelCase{"flatten2dNegativeAxis", "flatten2d", x(iota({2, 3, 4}), {param("axis", scalarInt(-1))}),
                   {iota({6, 4})}},
        KernelCase{"flatten2dAxisZero", "flatten2d", x(iota({2, 3}), {param("axis", scalarInt(0))}), {iota({1, 6})}},
        KernelCase{"flatten2dAxisRank", "flatten2d", x(iota({2, 3}), {param("axis", scalarInt(2))}), {iota({6, 1})}},
        KernelCase{"shapeOfTensor", "shape", x(iota({2, 3, 4})), {ints({3}, {2, 3, 4})}},
        KernelCase{"shapeOfScalar", "shape", x(scalar(1)), {ints({0}, {})}}),
    caseName<KernelCase>);

// Output dim d takes input dim perm[d]. With perm [2,0,1], out(a,b,c)=in(b,c,a), so
// out(0,0,1)=in(0,1,0)=2. With perm [1,0,2], each inner pair stays together: out(1,0,·) is 2,3.
INSTANTIATE_TEST_SUITE_P(
    Order, ShapeKernelsTest,
    ::testing::Values(
        KernelCase{"transpose2d", "transpose", x(grid(), {list("perm", {1, 0})}), {floats({3, 2}, {1, 4, 2, 5, 3, 6})}},
        KernelCase{"transposeNegativePerm", "transpose", x(grid(), {list("perm", {-1, -2})}),
                   {floats({3, 2}, {1, 4, 2, 5, 3, 6})}},
        KernelCase{"transposeRotate3d", "transpose", x(cube(), {list("perm", {2, 0, 1})}),
                   {floats({2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7})}},
        KernelCase{"transposeKeepsInnerRuns", "transpose", x(iota({2, 3, 2}), {list("perm", {1, 0, 2})}),
                   {floats({3, 2, 2}, {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11})}},
        KernelCase{"transposeBool", "transpose", x(bools({2, 2}, {1, 0, 0, 0}), {list("perm", {1, 0})}),
                   {bools({2, 2}, {1, 0, 0, 0})}},
        KernelCase{"reverseAllByDefault", "reverse", x(grid()), {floats({2, 3}, {6, 5, 4, 3, 2, 1})}},
        KernelCase{"reverseLastAxis", "reverse", x(grid(), {list("axes", {1})}), {floats({2, 3}, {3, 2, 1, 6, 5, 4})}},
        KernelCase{"reverseNegativeAxis", "reverse", x(ints({2, 3}, {1, 2, 3, 4, 5, 6}), {list("axes", {-2})}),
                   {ints({2, 3}, {4, 5, 6, 1, 2, 3})}}),
    caseName<KernelCase>);

// Transposes of every layout the copy treats apart (contiguous runs, square blocks of a 2-D
// transpose, stacks of them, parts across the pool past 32768 elements), checked against a copy
// made one index at a time.
struct PermuteCase {
    // Also used as the gtest case name by the naming lambda below.
    const char* name;
    Shape shape;
    // Must hold non-negative axes, because permutedOneByOne indexes the input shape with them
    // directly.
    std::vector<int32_t> perm;
};

// Reads the input as Float32. The output shape takes in[perm[d]] for each output dim d; each
// output element is then fetched from the input by converting between coordinates and flat
// indices.
Tensor permutedOneByOne(const Tensor& x, const std::vector<int32_t>& perm) {
    const Shape& in = x.shape();
    Shape shape;
    for (int32_t axis : perm) shape.push_back(in[static_cast<size_t>(axis)]);
    Tensor out = Tensor::zeros(Storage::Float32, shape);
    std::vector<int64_t> index(shape.size(), 0);
    for (int64_t o = 0; o < out.count(); ++o) {
        int64_t rest = o;
        // Decodes the flat output index o into per-dim coordinates, last dim first, by mod and
        // divide.
        for (size_t d = shape.size(); d-- > 0;) {
            index[d] = rest % shape[d];
            rest /= shape[d];
        }
        int64_t source = 0;
        for (size_t d = 0; d < in.size(); ++d) {
            // The output dim that holds input dim d is the position of d within perm, found by
            // linear search.
            const size_t outDim = static_cast<size_t>(std::find(perm.begin(), perm.end(), static_cast<int32_t>(d)) - perm.begin());
            source = source * in[d] + index[outDim];
        }
        out.f32()[o] = x.f32()[source];
    }
    return out;
}

class PermuteTest : public ::testing::TestWithParam<PermuteCase> {};

TEST_P(PermuteTest, matchesACopyMadeIndexByIndex) {
    const PermuteCase& c = GetParam();
    const Tensor value = iota(c.shape);
    const int64_t rank = static_cast<int64_t>(c.perm.size());
    // iota values stay exact integers in float at these sizes, so the zero tolerance below holds
    // only for an exact copy.
    const Tensor out = runOne("transpose", x(value, {param("perm", ints({rank}, c.perm))}), DType::Float32);
    EXPECT_TRUE(tensorsMatch(out, permutedOneByOne(value, c.perm), 0.0f));
}

// The shapes mix odd sides that do not divide evenly into blocks, batched 2-D transposes and
// several layouts above 32768 elements, such as 188*517=97196.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PermuteTest,
    ::testing::Values(PermuteCase{"smallSquare", {5, 7}, {1, 0}}, PermuteCase{"oddSidesOfBlocks", {33, 17}, {1, 0}},
                      PermuteCase{"largeTwoD", {188, 517}, {1, 0}}, PermuteCase{"toChannels", {1, 188, 512}, {0, 2, 1}},
                      PermuteCase{"stackOfTransposes", {3, 97, 131}, {0, 2, 1}}, PermuteCase{"planesMoveToo", {37, 5, 211}, {2, 1, 0}},
                      PermuteCase{"toHeads", {1, 188, 8, 64}, {0, 2, 1, 3}}, PermuteCase{"fromHeadsOddSizes", {1, 7, 191, 33}, {0, 2, 1, 3}},
                      PermuteCase{"rotateLarge", {19, 41, 53}, {1, 2, 0}}, PermuteCase{"identityLarge", {61, 700}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reversal walks the source backwards: large enough to be split across the pool.
TEST(ReverseTest, largeReversalMatchesReversedOrder) {
    // Holds 3*127*131=49911 elements.
    const Tensor value = iota({3, 127, 131});
    const Tensor out = runOne("reverse", x(value, {list("axes", {0, 2})}), DType::Float32);
    ASSERT_EQ(out.shape(), value.shape());
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t b = 0; b < 127; ++b) {
            for (int64_t c = 0; c < 131; ++c) {
                // With axes 0 and 2 reversed and axis 1 untouched, out(a,b,c) must equal in(2-a,
                // b, 130-c).
                ASSERT_EQ(out.f32()[(a * 127 + b) * 131 + c], value.f32()[((2 - a) * 127 + b) * 131 + (130 - c)]) << a << " " << b << " " << c;
            }
        }
    }
}

// A large reshape is copied across the pool into storage of its own.
TEST(ReshapeCopyTest, largeReshapeIsAnIndependentCopy) {
    // Holds 3*211*97=61401 floats, so the -1 in [211,-1] resolves to 61401/211=291.
    const Tensor value = randomFloats({3, 211, 97}, 5);
    const Tensor out = runOne("reshape", x(value, {list("shape", {211, -1})}), DType::Float32);
    ASSERT_EQ(out.shape(), (Shape{211, 291}));
    // A different data pointer shows that the output does not share the input's storage.
    EXPECT_NE(out.f32(), value.f32());
    // Reshaping back and matching exactly shows that the element order was kept.
    EXPECT_TRUE(tensorsMatch(out.reshaped(value.shape()), value, 0.0f));
}

class ShapeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ShapeErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// 6/4 is not whole, so -1 cannot be inferred. reshape_like takes [4] from dims 0..1 of [4,1], and
// 4≠6 elements. Under opset 16 a 0 copies the dim at the same position, so the shape list needs
// one entry per dim of x (3). -2 on rank 2 is 0, which repeats it in perm. expand_dims on a rank-1
// input yields rank 2, so axis 2 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Errors, ShapeErrorTest,
    ::testing::Values(
        ErrorCase{"reshapeCount", "reshape", x(grid(), {list("shape", {4, 2})}), {DType::Float32},
                  "op \"reshape\" (op_0): cannot reshape x of shape [2, 3] to [4, 2]"},
        ErrorCase{"reshapeInferNotDividing", "reshape", x(grid(), {list("shape", {4, -1})}), {DType::Float32},
                  "op \"reshape\" (op_0): cannot reshape x of shape [2, 3] to [4, -1]"},
        ErrorCase{"reshapeLikeCount", "reshape_like",
                  {param("x", grid()), tupleParam("ref_tensors", {iota({4, 1})}), list("begins", {0}), list("ends", {1}),
                   param("end_masks", bools({1}, {0}))},
                  {DType::Float32}, "op \"reshape_like\" (op_0): cannot reshape x of shape [2, 3] to [4]"},
        ErrorCase{"reshapeTwoInferred", "reshape", x(grid(), {list("shape", {-1, -1})}), {DType::Float32},
                  "op \"reshape\" (op_0): shape [-1, -1] has more than one -1"},
        ErrorCase{"reshapeZeroNeedsSameRankOpset16", "reshape", x(iota({2, 3, 4}), {list("shape", {-1, 0})}),
                  {DType::Float32},
                  "op \"reshape\" (op_0): shape [-1, 0] copies dims with 0, which needs as many entries as x has "
                  "dims (3)",
                  16},
        ErrorCase{"transposePermLength", "transpose", x(grid(), {list("perm", {0})}), {DType::Float32},
                  "op \"transpose\" (op_0): perm [0] must have one entry per dim of x (rank 2)"},
        ErrorCase{"transposeRepeatedAxis", "transpose", x(grid(), {list("perm", {0, -2})}), {DType::Float32},
                  "op \"transpose\" (op_0): perm [0, -2] name axis 0 twice"},
        ErrorCase{"expandDimsOutOfRange", "expand_dims", x(floats({2}, {1, 2}), {list("axes", {2})}), {DType::Float32},
                  "op \"expand_dims\" (op_0): axis 2 of axes is out of range for rank 2"},
        ErrorCase{"flatten2dAxis", "flatten2d", x(grid(), {param("axis", scalarInt(3))}), {DType::Float32},
                  "op \"flatten2d\" (op_0): axis 3 is out of range for rank 2"},
        ErrorCase{"squeezeAxisNotOne", "squeeze", x(floats({1, 3, 1}, {1, 2, 3}), {list("axes", {1, -1})}), {DType::Float32},
                  "op \"squeeze\" (op_0): axis 1 has size 3, not 1"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
