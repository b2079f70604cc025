/*
 * Checks transpose, reverse, stepped slice_by_index and pad on large and odd-sized tensors against
 * reference copies computed one element at a time here. stridesOf gives row-major strides.
 * forEachPosition walks every output position in order. Each reference turns a position into a
 * source offset in the input, and tensorsMatch with tolerance 0 requires exact equality. ramp
 * fills the inputs with distinct values, so any element taken from the wrong place shows up.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <string>
#include <vector>

// The copying ops on tensors large enough to be split across the intra-op pool, with odd sizes
// and with the blocked copy of transposes (rows that read along the input's rows), against
// element-by-element copies written out here.
namespace sonalith::ml::kerneltest {
namespace {

std::vector<int64_t> stridesOf(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // The last stride is 1 and each earlier one is the next stride times the next size, so {3, 4,
    // 5} gives {20, 5, 1}. For rank 0 or 1 the loop does not run.
    for (size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    return strides;
}

// Calls `element(outIndex, position)` for every output position in row-major order.
template <typename Fn>
void forEachPosition(const Shape& shape, Fn&& element) {
    // position works like an odometer: the last index moves fastest and carries leftward when it
    // reaches its size. If any dimension is 0, count is 0 and element is never called. Rank 0
    // calls it once with an empty position.
    std::vector<int64_t> position(shape.size(), 0);
    const int64_t count = elementCount(shape);
    for (int64_t i = 0; i < count; ++i) {
        element(i, position);
        for (size_t d = shape.size(); d-- > 0;) {
            if (++position[d] < shape[d]) break;
            position[d] = 0;
        }
    }
}

// Output dimension d has the size of input axis perm[d], and each output index steps through the
// input by that axis's stride. For input shape {2, 3} and perm {1, 0}, output [2][1] reads offset
// 2·1 + 1·3 = 5, which is input [1][2].
Tensor plainTranspose(const Tensor& x, const std::vector<int64_t>& perm) {
    Shape shape;
    for (int64_t axis : perm) shape.push_back(x.shape()[static_cast<size_t>(axis)]);
    const std::vector<int64_t> inStrides = stridesOf(x.shape());
    Tensor out = Tensor::zeros(x.storage(), shape);
    forEachPosition(shape, [&](int64_t i, const std::vector<int64_t>& at) {
        int64_t source = 0;
        for (size_t d = 0; d < at.size(); ++d) source += at[d] * inStrides[static_cast<size_t>(perm[d])];
        // Only int32 is read as ints. Every other storage is read through f32.
        if (x.storage() == Storage::Int32) {
            out.i32()[i] = x.i32()[source];
        } else {
            out.f32()[i] = x.f32()[source];
        }
    });
    return out;
}

// Int32 tensors hold their index. Float tensors hold index·0.5 − 7, so index 0 is −7 and index 14
// is 0. Every value is distinct and exact in float32 at these sizes.
Tensor ramp(const Shape& shape, Storage storage) {
    Tensor tensor = Tensor::zeros(storage, shape);
    for (int64_t i = 0; i < tensor.count(); ++i) {
        if (storage == Storage::Int32) {
            tensor.i32()[i] = static_cast<int32_t>(i);
        } else {
            tensor.f32()[i] = static_cast<float>(i) * 0.5f - 7.0f;
        }
    }
    return tensor;
}

struct TransposeCase {
    const char* name;
    Shape shape;
    std::vector<int64_t> perm;
    Storage storage;
};

class StridedTransposeTest : public ::testing::TestWithParam<TransposeCase> {};

// The op takes perm as int32, while the reference takes the int64 list.
TEST_P(StridedTransposeTest, matchesElementCopy) {
    const TransposeCase& c = GetParam();
    const Tensor x = ramp(c.shape, c.storage);
    std::vector<int32_t> perm(c.perm.begin(), c.perm.end());
    const Tensor fast = runOne("transpose", {param("x", x), param("perm", ints({static_cast<int64_t>(perm.size())}, perm))},
                               c.storage == Storage::Int32 ? DType::Int32 : DType::Float32);
    EXPECT_TRUE(tensorsMatch(fast, plainTranspose(x, c.perm), 0.0f));
}

// The shapes cover conformer-style layouts, odd sizes, one int32 matrix and one int32 4-D
// reversal, rows too short for a block, blocks crossing an outer dimension, and an identity perm.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StridedTransposeTest,
    ::testing::Values(TransposeCase{"channelsToFrames", {1, 1024, 188}, {0, 2, 1}, Storage::Float32},
                      TransposeCase{"framesToHeads", {1, 188, 8, 128}, {0, 2, 1, 3}, Storage::Float32},
                      TransposeCase{"oddMatrix", {37, 251}, {1, 0}, Storage::Float32},
                      TransposeCase{"oddLargeMatrix", {331, 517}, {1, 0}, Storage::Int32},
                      TransposeCase{"rowsFewerThanABlock", {5, 7, 3}, {2, 1, 0}, Storage::Float32},
                      TransposeCase{"blockCrossesOuterDim", {6, 19, 300}, {0, 2, 1}, Storage::Float32},
                      TransposeCase{"fullReversal", {9, 17, 33, 5}, {3, 2, 1, 0}, Storage::Int32},
                      TransposeCase{"middleAxes", {3, 40, 50, 70}, {0, 2, 3, 1}, Storage::Float32},
                      TransposeCase{"identity", {64, 1000}, {0, 1}, Storage::Float32}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative and non-unit strides: reverse along an axis and a stepped slice of a large tensor.
TEST(StridedCopyTest, reverseAndSteppedSlicesMatchElementCopies) {
    // The odd sizes 333 and 47 leave uneven remainders when the work is split.
    const Shape shape{12, 333, 47};
    const Tensor x = ramp(shape, Storage::Float32);
    const Tensor reversed = runOne("reverse", {param("x", x), param("axes", ints({1}, {1}))}, DType::Float32);
    Tensor expected = Tensor::zeros(Storage::Float32, shape);
    forEachPosition(shape, [&](int64_t i, const std::vector<int64_t>& at) {
        // Row at[1] of the output reads row shape[1]−1−at[1] of the input, so output row 0 comes
        // from row 332.
        expected.f32()[i] = x.f32()[(at[0] * shape[1] + (shape[1] - 1 - at[1])) * shape[2] + at[2]];
    });
    EXPECT_TRUE(tensorsMatch(reversed, expected, 0.0f));

    const Tensor sliced = runOne("slice_by_index",
                                 {param("x", x), param("begin", ints({3}, {1, 2, 0})), param("end", ints({3}, {12, 333, 47})),
                                  param("stride", ints({3}, {2, 3, 5}))},
                                 DType::Float32);
    // dim 0 takes 1, 3, …, 11 (6 rows). dim 1 takes 2, 5, …, 332 (111). dim 2 takes 0, 5, …, 45
    // (10), because 50 is past 46.
    const Shape slicedShape{6, 111, 10};
    Tensor slicedExpected = Tensor::zeros(Storage::Float32, slicedShape);
    forEachPosition(slicedShape, [&](int64_t i, const std::vector<int64_t>& at) {
        slicedExpected.f32()[i] = x.f32()[((1 + 2 * at[0]) * shape[1] + 2 + 3 * at[1]) * shape[2] + 5 * at[2]];
    });
    EXPECT_TRUE(tensorsMatch(sliced, slicedExpected, 0.0f));
}

struct PadCase {
    const char* name;
    Shape shape;
    // pads holds before/after pairs for the last pads.size()/2 dimensions, in order.
    std::vector<int32_t> pads;  // before/after for the trailing dims
    const char* mode;
};

class StridedPadTest : public ::testing::TestWithParam<PadCase> {};

// Each output element from the pad rule written out: constant 2.5 outside, reflect mirrors
// around the edge element, replicate repeats it.
TEST_P(StridedPadTest, matchesElementRule) {
    const PadCase& c = GetParam();
    const Tensor x = ramp(c.shape, Storage::Float32);
    const size_t rank = c.shape.size();
    // With rank 3 and 4 pads, first is 1: dimensions 1 and 2 are padded and dimension 0 is not.
    const size_t first = rank - c.pads.size() / 2;
    std::vector<int64_t> before(rank, 0);
    Shape shape = c.shape;
    for (size_t d = first; d < rank; ++d) {
        before[d] = c.pads[2 * (d - first)];
        shape[d] += c.pads[2 * (d - first)] + c.pads[2 * (d - first) + 1];
    }
    const std::string mode = c.mode;
    Tensor expected = Tensor::zeros(Storage::Float32, shape);
    const std::vector<int64_t> inStrides = stridesOf(c.shape);
    forEachPosition(shape, [&](int64_t i, const std::vector<int64_t>& at) {
        int64_t source = 0;
        for (size_t d = 0; d < rank; ++d) {
            // k is the input coordinate along dimension d. Reflect mirrors without repeating the
            // edge: for size 5, k = −2 maps to 2 and k = 6 maps to 2·4−6 = 2. Replicate clamps to
            // 0 or size−1. For constant, −1 marks the element as outside, and the loop stops.
            int64_t k = at[d] - before[d];
            const int64_t size = c.shape[d];
            if (k < 0 || k >= size) {
                if (mode == "constant") {
                    source = -1;
                    break;
                }
                k = mode == "reflect" ? (k < 0 ? -k : 2 * (size - 1) - k) : (k < 0 ? 0 : size - 1);
            }
            source += k * inStrides[d];
        }
        // Each padded element expects constant_val, 2.5, which is also passed to the op in reflect
        // and replicate modes.
        expected.f32()[i] = source < 0 ? 2.5f : x.f32()[source];
    });
    const Tensor fast = runOne("pad",
                               {param("x", x), param("pad", ints({static_cast<int64_t>(c.pads.size())}, c.pads)),
                                param("mode", text(c.mode)), param("constant_val", scalar(2.5f))},
                               DType::Float32);
    EXPECT_TRUE(tensorsMatch(fast, expected, 0.0f));
}

// attentionShift adds one column before the last dimension only, since the first pair (0, 0)
// covers dimension 2, giving 1x8x188x376. replicateOdd pads dimension 1 by 5 and 1, and dimension
// 2 by 2 and 9. emptyRowsPadded turns width 0 into 5, all of it constant, from an input with no
// elements.
INSTANTIATE_TEST_SUITE_P(
    Modes, StridedPadTest,
    ::testing::Values(PadCase{"attentionShift", {1, 8, 188, 375}, {0, 0, 1, 0}, "constant"},
                      PadCase{"constantEveryDim", {7, 33, 41}, {2, 3, 1, 0, 4, 5}, "constant"},
                      PadCase{"reflectLastTwo", {5, 64, 301}, {3, 2, 7, 7}, "reflect"},
                      PadCase{"replicateOdd", {3, 101, 77}, {0, 0, 5, 1, 2, 9}, "replicate"},
                      PadCase{"emptyRowsPadded", {4, 0}, {0, 0, 2, 3}, "constant"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::ml::kerneltest
