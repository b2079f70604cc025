/*
 * Checks the concat, stack, split, tile and pad kernels against hand-computed tensors through the
 * shared KernelCase and ErrorCase runners, then checks large splits on every axis and the bound a
 * declared output shape puts on a kernel's allocation. The local helpers build parameter lists in
 * the order the ops take them: joined puts a "values" tuple first and x puts an "x" tensor first,
 * ahead of params such as axis or pad. Error cases compare whole messages, which name the op, an
 * op label and the broken rule.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <gmock/gmock.h>

namespace sonalith::ml::kerneltest {
namespace {

// Registers these op names through markTested. Binding the result to a namespace-scope constant
// makes the call run during static initialization, before any test.
[[maybe_unused]] const bool tested = markTested({"concat", "stack", "split", "tile", "pad"});

// Packs the values into a 1-D int tensor of their own length, so list("pad", {1, 1}) becomes
// ints({2}, {1, 1}).
Param list(const char* name, std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param(name, ints({n}, std::move(values)));
}
Param axis(int32_t value) { return param("axis", scalarInt(value)); }
// The values tuple goes in front of the other params, so joined(ts, {axis(0)}) yields values then
// axis.
std::vector<Param> joined(std::vector<Tensor> values, std::vector<Param> more) {
    more.insert(more.begin(), tupleParam("values", std::move(values)));
    return more;
}
std::vector<Param> x(Tensor value, std::vector<Param> more) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
// square is [[1, 2], [3, 4]], other is [[5, 6], [7, 8]] and wide is [[1, 2, 3, 4], [5, 6, 7, 8]].
Tensor square() { return floats({2, 2}, {1, 2, 3, 4}); }
Tensor other() { return floats({2, 2}, {5, 6, 7, 8}); }
Tensor wide() { return floats({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}); }

class MovementKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(MovementKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    ConcatStackSplit, MovementKernelsTest,
    ::testing::Values(
        KernelCase{"concatAxisZero", "concat", joined({floats({1, 2}, {1, 2}), floats({2, 2}, {3, 4, 5, 6})}, {axis(0)}),
                   {floats({3, 2}, {1, 2, 3, 4, 5, 6})}},
        KernelCase{"concatLastAxis", "concat", joined({floats({2, 1}, {1, 2}), floats({2, 2}, {3, 4, 5, 6})}, {axis(-1)}),
                   {floats({2, 3}, {1, 3, 4, 2, 5, 6})}},
        KernelCase{"concatInterleaveRows", "concat",
                   joined({square(), other()}, {axis(0), param("interleave", scalarBool(true))}),
                   {floats({4, 2}, {1, 2, 5, 6, 3, 4, 7, 8})}},
        KernelCase{"concatInterleaveColumns", "concat",
                   joined({square(), other()}, {axis(1), param("interleave", scalarBool(true))}),
                   {floats({2, 4}, {1, 5, 2, 6, 3, 7, 4, 8})}},
        KernelCase{"concatIntWithEmpty", "concat", joined({ints({2}, {1, 2}), ints({0}, {})}, {axis(0)}),
                   {ints({2}, {1, 2})}},
        KernelCase{"stackFront", "stack", joined({floats({2}, {1, 2}), floats({2}, {3, 4})}, {axis(0)}),
                   {floats({2, 2}, {1, 2, 3, 4})}},
        KernelCase{"stackLast", "stack", joined({floats({2}, {1, 2}), floats({2}, {3, 4})}, {axis(-1)}),
                   {floats({2, 2}, {1, 3, 2, 4})}},
        KernelCase{"splitEvenly", "split", x(wide(), {axis(1), param("num_splits", scalarInt(2))}),
                   {floats({2, 2}, {1, 2, 5, 6}), floats({2, 2}, {3, 4, 7, 8})}},
        KernelCase{"splitByOutputCount", "split", x(wide(), {axis(0)}),
                   {floats({1, 4}, {1, 2, 3, 4}), floats({1, 4}, {5, 6, 7, 8})}},
        KernelCase{"splitSizes", "split", x(wide(), {axis(-1), list("split_sizes", {1, 3})}),
                   {floats({2, 1}, {1, 5}), floats({2, 3}, {2, 3, 4, 6, 7, 8})}},
        KernelCase{"splitInt", "split", x(ints({3}, {1, 2, 3}), {axis(0), list("split_sizes", {2, 1})}),
                   {ints({2}, {1, 2}), ints({1}, {3})}}),
    caseName<KernelCase>);

INSTANTIATE_TEST_SUITE_P(
    TileAndPad, MovementKernelsTest,
    ::testing::Values(
        KernelCase{"tileVector", "tile", x(floats({2}, {1, 2}), {list("reps", {2})}), {floats({4}, {1, 2, 1, 2})}},
        KernelCase{"tileColumns", "tile", x(square(), {list("reps", {1, 2})}),
                   {floats({2, 4}, {1, 2, 1, 2, 3, 4, 3, 4})}},
        KernelCase{"tileRows", "tile", x(ints({2, 2}, {1, 2, 3, 4}), {list("reps", {2, 1})}),
                   {ints({4, 2}, {1, 2, 3, 4, 1, 2, 3, 4})}},
        KernelCase{"tileMoreRepsThanDims", "tile", x(floats({2}, {1, 2}), {list("reps", {2, 2})}),
                   {floats({2, 4}, {1, 2, 1, 2, 1, 2, 1, 2})}},
        KernelCase{"padConstantLastDim", "pad", x(square(), {list("pad", {1, 1}), param("constant_val", scalar(9))}),
                   {floats({2, 4}, {9, 1, 2, 9, 9, 3, 4, 9})}},
        KernelCase{"padConstantBothDims", "pad", x(square(), {list("pad", {1, 0, 0, 1})}),
                   {floats({3, 3}, {0, 0, 0, 1, 2, 0, 3, 4, 0})}},
        KernelCase{"padReflectExcludesEdge", "pad",
                   x(floats({4}, {1, 2, 3, 4}), {list("pad", {2, 2}), param("mode", text("reflect"))}),
                   {floats({8}, {3, 2, 1, 2, 3, 4, 3, 2})}},
        KernelCase{"padReflectRows", "pad",
                   x(floats({2, 3}, {1, 2, 3, 4, 5, 6}), {list("pad", {1, 1}), param("mode", text("reflect"))}),
                   {floats({2, 5}, {2, 1, 2, 3, 2, 5, 4, 5, 6, 5})}},
        KernelCase{"padReplicate", "pad",
                   x(floats({3}, {1, 2, 3}), {list("pad", {2, 1}), param("mode", text("replicate"))}),
                   {floats({6}, {1, 1, 1, 2, 3, 3})}},
        KernelCase{"padReplicateBothDims", "pad",
                   x(square(), {list("pad", {1, 1, 1, 1}), param("mode", text("replicate"))}),
                   {floats({4, 4}, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4})}},
        KernelCase{"padInt", "pad", x(ints({2}, {1, 2}), {list("pad", {0, 2}), param("constant_val", scalarInt(-1))}),
                   {ints({4}, {1, 2, -1, -1})}}),
    caseName<KernelCase>);

// Splits large enough to be copied across the pool, with odd sizes, on every axis: each part
// holds its slice of x, and concatenating the parts gives x back.
struct SplitCase {
    // Used only to name the test instance.
    const char* name;
    Shape shape;
    int32_t axis;
    // The sizes must add up to shape[axis]: 512 + 512 = 1024, 50 + 47 = 97, 100 + 11 + 100 = 211
    // and 1 + 299 + 1 = 301.
    std::vector<int32_t> sizes;
};

class LargeSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LargeSplitTest, partsConcatenateBackToX) {
    const SplitCase& c = GetParam();
    // A fixed seed of 11 keeps the values the same from run to run.
    const Tensor value = randomFloats(c.shape, 11);
    const int64_t parts = static_cast<int64_t>(c.sizes.size());
    const std::vector<Tensor> split = runOp("split", x(value, {axis(c.axis), list("split_sizes", c.sizes)}),
                                            std::vector<DType>(c.sizes.size(), DType::Float32));
    ASSERT_EQ(static_cast<int64_t>(split.size()), parts);
    int64_t start = 0;
    // Treats x as [outer, shape[axis], inner]. For the middleAxis case {3, 211, 97} on axis 1,
    // outer = 3 and inner = 97.
    const int64_t inner = dimProduct(c.shape, static_cast<size_t>(c.axis) + 1, c.shape.size());
    const int64_t outer = dimProduct(c.shape, 0, static_cast<size_t>(c.axis));
    for (int64_t i = 0; i < parts; ++i) {
        const int64_t size = c.sizes[static_cast<size_t>(i)];
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t k = 0; k < size * inner; ++k) {
                // Part i is dense [outer, size, inner], so its element (o, k) sits at o * size *
                // inner + k. In x it sits in row start + (offset within the part), at (o *
                // shape[axis] + start) * inner + k.
                ASSERT_EQ(split[static_cast<size_t>(i)].f32()[o * size * inner + k],
                          value.f32()[(o * c.shape[static_cast<size_t>(c.axis)] + start) * inner + k])
                    << i << " " << o << " " << k;
            }
        }
        // start is the running offset of part i along the split axis.
        start += size;
    }
    const Tensor joinedBack = runOne("concat", joined(split, {axis(c.axis)}), DType::Float32);
    // A tolerance of 0 requires the round trip to be bit-exact, since both ops only move floats.
    EXPECT_TRUE(tensorsMatch(joinedBack, value, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeSplitTest,
                         ::testing::Values(SplitCase{"glu", {1, 188, 1024}, 2, {512, 512}},
                                           SplitCase{"oddLastAxis", {3, 211, 97}, 2, {50, 47}},
                                           SplitCase{"middleAxis", {3, 211, 97}, 1, {100, 11, 100}},
                                           SplitCase{"firstAxis", {301, 257}, 0, {1, 299, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

class MovementErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MovementErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Errors, MovementErrorTest,
    ::testing::Values(
        ErrorCase{"concatOtherDimDiffers", "concat", joined({square(), floats({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})}, {axis(0)}),
                  {DType::Float32},
                  "op \"concat\" (op_0): values[1] has shape [3, 3] but values[0] has shape [2, 2]; only dim 0 may differ"},
        ErrorCase{"concatMixedTypes", "concat", joined({square(), ints({1, 2}, {1, 2})}, {axis(0)}), {DType::Float32},
                  "op \"concat\" (op_0): values[1] holds int32 but values[0] holds float"},
        ErrorCase{"stackShapes", "stack", joined({square(), wide()}, {axis(0)}), {DType::Float32},
                  "op \"stack\" (op_0): stack needs equal shapes: values[1] has shape [2, 4] but values[0] has shape [2, 2]"},
        ErrorCase{"splitUneven", "split", x(floats({3}, {1, 2, 3}), {axis(0)}), {DType::Float32, DType::Float32},
                  "op \"split\" (op_0): dim of size 3 does not split evenly into 2"},
        ErrorCase{"splitSizesSum", "split", x(floats({3}, {1, 2, 3}), {axis(0), list("split_sizes", {1, 1})}),
                  {DType::Float32, DType::Float32},
                  "op \"split\" (op_0): split_sizes [1, 1] add up to 2, not to the split dim's 3"},
        ErrorCase{"padReflectTooWide", "pad",
                  x(floats({3}, {1, 2, 3}), {list("pad", {3, 0}), param("mode", text("reflect"))}), {DType::Float32},
                  "op \"pad\" (op_0): reflect padding of dim 0 (size 3) must be at most 2 on each side"},
        ErrorCase{"padMode", "pad", x(floats({1}, {1}), {list("pad", {1, 1}), param("mode", text("wrap"))}),
                  {DType::Float32}, "op \"pad\" (op_0): mode \"wrap\" is not supported"},
        ErrorCase{"padOddLength", "pad", x(floats({1}, {1}), {list("pad", {1})}), {DType::Float32},
                  "op \"pad\" (op_0): pad [1] must hold a before and after entry for at most 1 dims"}),
    caseName<ErrorCase>);

// A program that declares an output's whole shape bounds what its kernel may allocate: a
// damaged parameter asking for billions of elements is refused before any memory is taken, and
// a declared `?` dimension leaves the size to the inputs.
TEST(DeclaredShapeBoundTest, anOutputLargerThanItsDeclaredShapeIsRefusedBeforeItIsAllocated) {
    const Tensor input = floats({1, 1}, {5});
    // Builds the tile op's context by hand, with x, reps = {1, times} and one declared output
    // type, runs the kernel and returns the shape it produced. A -1 in declared leaves that dim
    // open.
    const auto tiled = [&](int32_t times, Shape declared) {
        const Tensor reps = ints({2}, {1, times});
        std::vector<OpArgument> arguments{{"x", {&input}, false}, {"reps", {&reps}, false}};
        OpContext context("tile", "ref_s", 17, std::move(arguments), {TensorType{DType::Float32, std::move(declared)}});
        findKernel("tile")(context);
        return context.outputs().at(0).shape();
    };
    // reps of 2147483647 would ask for that many elements in dim 1. The declared [1, 256] lets the
    // kernel refuse before allocating.
    EXPECT_THAT([&] { tiled(2147483647, {1, 256}); },
                ::testing::ThrowsMessage<ModelError>(::testing::StrEq(
                    "op \"tile\" (ref_s): computes an output of shape [1, 2147483647], more than the declared [1, 256] "
                    "holds")));
    // An output that exactly matches the declared shape passes.
    EXPECT_EQ(tiled(3, {1, 3}), (Shape{1, 3}));
    EXPECT_EQ(tiled(3, {1, -1}), (Shape{1, 3}));
    // Zero repetitions give an empty [1, 0] output, which matches a declared 0.
    EXPECT_EQ(tiled(0, {1, 0}), (Shape{1, 0}));
    // One repetition computes [1, 1], which is larger than the declared [1, 0], so it is refused.
    EXPECT_THAT([&] { tiled(1, {1, 0}); }, ::testing::Throws<ModelError>());
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
