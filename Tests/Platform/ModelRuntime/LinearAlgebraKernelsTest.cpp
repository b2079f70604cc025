/*
 * Tests the matmul, linear and einsum kernels in three ways: small cases with hand-computed
 * results run through expectCase, random operands checked against a brute-force einsum, and bad
 * inputs that must fail with exact messages through expectError. bruteForceEinsum is the shared
 * reference. The einsum shape tests call it with their own equation, the matmul shape tests with
 * an einsum that spells out the same product, and the linear bias test with the product before it
 * adds the bias itself. The small builders assemble the named parameters each op reads, and x23,
 * y32 and their product feed many of the hand cases.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <functional>
#include <map>
#include <random>

namespace sonalith::ml::kerneltest {
namespace {

// Calling markTested in a namespace-scope initializer makes it run during static initialization,
// before any test; the bool only keeps its result.
[[maybe_unused]] const bool tested = markTested({"matmul", "linear", "einsum"});

// Einsum by brute force over every assignment of the letters; a size-1 operand dim broadcasts.
// This is the plain loop the batched-product kernels are held to.
Tensor bruteForceEinsum(const std::string& left, const std::string& right, const std::string& out, const Tensor& a,
                        const Tensor& b) {
    // Each letter takes the largest size it has in either operand, so a size-1 broadcast dim gives
    // way to the other operand's size; in broadcastBatch, 'n' is 1 on the left and 2 on the right,
    // so it becomes 2.
    std::map<char, int64_t> sizes;
    for (size_t i = 0; i < left.size(); ++i) sizes[left[i]] = std::max(sizes[left[i]], a.shape()[i]);
    for (size_t i = 0; i < right.size(); ++i) sizes[right[i]] = std::max(sizes[right[i]], b.shape()[i]);
    Shape outShape;
    for (char c : out) outShape.push_back(sizes[c]);
    // Starts from zeros because every assignment of the letters adds into it, and letters missing
    // from out are summed by landing on the same element many times; an empty out gives a scalar.
    Tensor result = Tensor::zeros(Storage::Float32, outShape);
    std::string letters;
    // std::map keeps its keys sorted, so the loop nest runs the letters alphabetically; the order
    // does not change the sum.
    for (const auto& [letter, size] : sizes) letters += letter;
    // Index each letter currently stands at, written by visit and read by offset.
    std::map<char, int64_t> at;
    auto offset = [&](const std::string& term, const Shape& shape, bool broadcast) {
        int64_t index = 0;
        for (size_t i = 0; i < term.size(); ++i) {
            // Row-major flat index in Horner form; a size-1 dim of a broadcast operand always
            // reads position 0. For "nchw" with shape {1, 3, 4, 5} at n=1, c=2, h=0, w=3 the index
            // is ((0*3+2)*4+0)*5+3 = 43.
            const int64_t position = broadcast && shape[i] == 1 ? 0 : at[term[i]];
            index = index * shape[i] + position;
        }
        return index;
    };
    // One recursion level per distinct letter, so the innermost step runs once per point of the
    // product of all letter sizes. std::function is used so the lambda can call itself.
    std::function<void(size_t)> visit = [&](size_t depth) {
        if (depth == letters.size()) {
            // out is never broadcast: outShape already holds the full sizes.
            result.f32()[offset(out, outShape, false)] +=
                a.f32()[offset(left, a.shape(), true)] * b.f32()[offset(right, b.shape(), true)];
            return;
        }
        // The loop counter lives in at, so offset sees the current value; a letter of size 0 runs
        // no iterations and leaves the result all zeros.
        for (at[letters[depth]] = 0; at[letters[depth]] < sizes[letters[depth]]; ++at[letters[depth]]) visit(depth + 1);
    };
    visit(0);
    return result;
}

std::vector<Param> xy(Tensor x, Tensor y) { return {param("x", std::move(x)), param("y", std::move(y))}; }
// transpose_x and transpose_y are passed as scalar bool tensors next to the operands.
std::vector<Param> xyTransposed(Tensor x, Tensor y, bool transposeX, bool transposeY) {
    return {param("x", std::move(x)), param("y", std::move(y)), param("transpose_x", scalarBool(transposeX)),
            param("transpose_y", scalarBool(transposeY))};
}
// weight is [outputs, inputs]; the overload without bias leaves the bias parameter out entirely.
std::vector<Param> linearParams(Tensor x, Tensor weight) {
    return {param("x", std::move(x)), param("weight", std::move(weight))};
}
std::vector<Param> linearParams(Tensor x, Tensor weight, Tensor bias) {
    return {param("x", std::move(x)), param("weight", std::move(weight)), param("bias", std::move(bias))};
}
// Both einsum operands travel as one tuple parameter named values, with the equation as text.
std::vector<Param> einsumParams(const std::string& equation, Tensor a, Tensor b) {
    return {tupleParam("values", {std::move(a), std::move(b)}), param("equation", text(equation))};
}

const Tensor x23 = floats({2, 3}, {1, 2, 3, 4, 5, 6});
const Tensor y32 = floats({3, 2}, {7, 8, 9, 10, 11, 12});
// Row 0 is 1*7+2*9+3*11 = 58 and 1*8+2*10+3*12 = 64; row 1 is 139 and 154.
const Tensor x23Times32 = floats({2, 2}, {58, 64, 139, 154});

class LinearAlgebraKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(LinearAlgebraKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// The {3, 2} and {2, 3} operands in the transpose cases hold x23 and y32 already transposed, so
// every transpose combination must give x23Times32. In integersWrap, 65536*65536 is 2^32, which
// wraps to 0 in int32, leaving 1*(-1) = -1.
INSTANTIATE_TEST_SUITE_P(
    Matmul, LinearAlgebraKernelsTest,
    ::testing::Values(
        KernelCase{"plain", "matmul", xy(x23, y32), {x23Times32}},
        KernelCase{"transposeX", "matmul", xyTransposed(floats({3, 2}, {1, 4, 2, 5, 3, 6}), y32, true, false),
                   {x23Times32}},
        KernelCase{"transposeY", "matmul", xyTransposed(x23, floats({2, 3}, {7, 9, 11, 8, 10, 12}), false, true),
                   {x23Times32}},
        KernelCase{"transposeBoth",
                   "matmul", xyTransposed(floats({3, 2}, {1, 4, 2, 5, 3, 6}), floats({2, 3}, {7, 9, 11, 8, 10, 12}),
                                          true, true),
                   {x23Times32}},
        KernelCase{"vectorTimesMatrixDropsRow", "matmul", xy(floats({3}, {1, 2, 3}), y32), {floats({2}, {58, 64})}},
        KernelCase{"matrixTimesVectorDropsColumn", "matmul", xy(x23, floats({3}, {1, 1, 1})), {floats({2}, {6, 15})}},
        KernelCase{"vectorDotVectorIsScalar", "matmul", xy(floats({3}, {1, 2, 3}), floats({3}, {4, 5, 6})),
                   {floats({}, {32})}},
        KernelCase{"batchedXSharedY", "matmul", xy(floats({2, 1, 2}, {1, 2, 3, 4}), floats({2, 1}, {5, 6})),
                   {floats({2, 1, 1}, {17, 39})}},
        KernelCase{"sharedXBatchedY", "matmul", xy(floats({1, 2}, {1, 2}), floats({3, 2, 1}, {1, 1, 2, 0, 0, 3})),
                   {floats({3, 1, 1}, {3, 2, 6})}},
        KernelCase{"emptyBatch", "matmul", xy(floats({0, 2, 3}, {}), y32), {floats({0, 2, 2}, {})}},
        KernelCase{"integersTransposedAndBroadcast", "matmul",
                   xyTransposed(ints({2, 1, 2}, {1, 2, -3, 4}), ints({2, 2}, {5, 6, 7, 8}), false, true),
                   {ints({2, 1, 2}, {17, 23, 9, 11})}},
        KernelCase{"integersWrap", "matmul", xy(ints({1, 2}, {65536, 1}), ints({2, 1}, {65536, -1})),
                   {ints({1, 1}, {-1})}}),
    caseName<KernelCase>);

// Linear computes x times the transposed weight plus bias. In withBias, row [1, 2, 3] gives 1-3+10
// = 8 and 3+20 = 23, and row [4, 5, 6] gives 8 and 7.5+20 = 27.5. biasWithUnitDims shows that a
// [1, 1] bias is accepted: 3+8+0.5 = 11.5.
INSTANTIATE_TEST_SUITE_P(
    Linear, LinearAlgebraKernelsTest,
    ::testing::Values(
        KernelCase{"withBias", "linear",
                   linearParams(x23, floats({2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f}), floats({2}, {10, 20})),
                   {floats({2, 2}, {8, 23, 8, 27.5f})}},
        KernelCase{"vectorWithoutBias", "linear",
                   linearParams(floats({3}, {1, 2, 3}), floats({2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f})),
                   {floats({2}, {-2, 3})}},
        KernelCase{"rankThreeKeepsLeadingDims", "linear",
                   linearParams(floats({1, 2, 3}, {1, 2, 3, 4, 5, 6}), floats({2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f}),
                                floats({2}, {10, 20})),
                   {floats({1, 2, 2}, {8, 23, 8, 27.5f})}},
        KernelCase{"biasWithUnitDims", "linear",
                   linearParams(floats({1, 2}, {1, 2}), floats({1, 2}, {3, 4}), floats({1, 1}, {0.5f})),
                   {floats({1, 1}, {11.5f})}}),
    caseName<KernelCase>);

// transposedResult swaps the output letters, so the same four sums come out in column order.
INSTANTIATE_TEST_SUITE_P(
    Einsum, LinearAlgebraKernelsTest,
    ::testing::Values(KernelCase{"matrixProduct", "einsum", einsumParams("ij,jk->ik", x23, y32), {x23Times32}},
                      KernelCase{"transposedResult", "einsum", einsumParams("ij,jk->ki", x23, y32),
                                 {floats({2, 2}, {58, 139, 64, 154})}},
                      KernelCase{"spacesIgnored", "einsum", einsumParams(" ij , jk -> ik ", x23, y32), {x23Times32}}),
    caseName<KernelCase>);

// Random operands against the brute-force sum, for the equations converted speech models use
// and a few renamings; covers transposed operands, permuted results and broadcast batch dims.
struct EinsumCase {
    // Used as the generated test name, so it must be a valid gtest name.
    const char* name;
    // Letters of each operand and of the result; the equation is joined as left,right->out.
    std::string left, right, out;
    Shape leftShape, rightShape;
};

class EinsumShapesTest : public ::testing::TestWithParam<EinsumCase> {};

// Fixed seeds make every run draw the same operands.
TEST_P(EinsumShapesTest, matchesBruteForceSum) {
    const EinsumCase& c = GetParam();
    const Tensor a = randomFloats(c.leftShape, 11);
    const Tensor b = randomFloats(c.rightShape, 12);
    const Tensor result = runOne("einsum", einsumParams(c.left + "," + c.right + "->" + c.out, a, b), DType::Float32);
    EXPECT_TRUE(tensorsMatch(result, bruteForceEinsum(c.left, c.right, c.out, a, b), 1e-5f));
}

// In broadcastBatch both operands broadcast: 'n' widens the left operand from 1 to 2 and 'h'
// widens the right operand from 1 to 4. fullContraction has an empty output, so it sums every
// product into a scalar.
INSTANTIATE_TEST_SUITE_P(
    Equations, EinsumShapesTest,
    ::testing::Values(EinsumCase{"relativePositionShift", "nchw", "nkhw", "nkhc", {2, 3, 4, 5}, {2, 6, 4, 5}},
                      EinsumCase{"attentionScores", "bhqd", "bhkd", "bhqk", {1, 2, 5, 8}, {1, 2, 7, 8}},
                      EinsumCase{"attentionValues", "bhqk", "bhkd", "bhqd", {1, 2, 5, 7}, {1, 2, 7, 8}},
                      EinsumCase{"referenceRankFour", "nchw", "nwhu", "nchu", {2, 3, 4, 5}, {2, 5, 4, 6}},
                      EinsumCase{"referenceRankThree", "chw", "whr", "chr", {3, 4, 5}, {5, 4, 6}},
                      EinsumCase{"batchMatmul", "bij", "bjk", "bik", {3, 4, 5}, {3, 5, 2}},
                      EinsumCase{"sharedWeight", "bij", "jk", "bik", {3, 4, 5}, {5, 6}},
                      EinsumCase{"broadcastBatch", "nchw", "nwhu", "nchu", {1, 3, 4, 5}, {2, 5, 1, 6}},
                      EinsumCase{"outerProduct", "i", "j", "ij", {4}, {3}},
                      EinsumCase{"fullContraction", "ij", "ij", "", {3, 4}, {3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// Matmul's single-product path (shared y) and its per-batch path must agree with the sum.
struct MatmulShapeCase {
    const char* name;
    Shape xShape, yShape;
    // Matmul has no equation, so each case states the equal einsum for the reference.
    std::string left, right, out;  // the same product as an einsum
};

class MatmulShapesTest : public ::testing::TestWithParam<MatmulShapeCase> {};

TEST_P(MatmulShapesTest, matchesBruteForceSum) {
    const MatmulShapeCase& c = GetParam();
    const Tensor x = randomFloats(c.xShape, 21);
    const Tensor y = randomFloats(c.yShape, 22);
    const Tensor result = runOne("matmul", xy(x, y), DType::Float32);
    EXPECT_TRUE(tensorsMatch(result, bruteForceEinsum(c.left, c.right, c.out, x, y), 1e-5f));
}

// In broadcastBoth, x's batch {2, 1} and y's batch {3} broadcast to {2, 3}, so the result is {2,
// 3, 9, 11}.
INSTANTIATE_TEST_SUITE_P(
    Batches, MatmulShapesTest,
    ::testing::Values(MatmulShapeCase{"sharedWeightFlattened", {2, 3, 17, 40}, {40, 33}, "abmk", "kn", "abmn"},
                      MatmulShapeCase{"broadcastBoth", {2, 1, 9, 20}, {3, 20, 11}, "abmk", "bkn", "abmn"},
                      MatmulShapeCase{"broadcastX", {1, 9, 20}, {4, 20, 11}, "amk", "akn", "amn"},
                      MatmulShapeCase{"attentionShaped", {1, 4, 30, 16}, {1, 4, 16, 30}, "abmk", "abkn", "abmn"},
                      // Heads small enough to run side by side across the pool, one per thread.
                      MatmulShapeCase{"headsSideBySide", {1, 8, 64, 32}, {1, 8, 32, 64}, "abmk", "abkn", "abmn"}),
    [](const auto& info) { return std::string(info.param.name); });

// A linear with enough rows that the bias is laid down across the pool before the product.
TEST(LinearBiasTest, manyRowsGetTheBiasAndTheProduct) {
    const Tensor x = randomFloats({1, 67, 40}, 31);
    const Tensor weight = randomFloats({300, 40}, 32);
    const Tensor bias = randomFloats({300}, 33);
    const Tensor result = runOne("linear", linearParams(x, weight, bias), DType::Float32);
    // Weight rows are outputs, so the contraction runs over the shared 'k' of x and weight.
    Tensor expected = bruteForceEinsum("amk", "nk", "amn", x, weight);
    // expected is row-major [1, 67, 300], so i % 300 is the output column; element 305 is row 1,
    // column 5 and takes bias[5].
    for (int64_t i = 0; i < expected.count(); ++i) expected.f32()[i] += bias.f32()[i % 300];
    EXPECT_TRUE(tensorsMatch(result, expected, 1e-5f));
}

class LinearAlgebraErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LinearAlgebraErrorTest, failsWithMessage) { expectError(GetParam()); }

// Type list passed with every error case.
const std::vector<DType> oneFloat{DType::Float32};

// linearBiasCount reshapes y32 to [2, 3] so the weight width fits and only the bias count is
// wrong. einsumContractedMismatch reads j as 3 from x23 and as 2 from y32.
INSTANTIATE_TEST_SUITE_P(
    Errors, LinearAlgebraErrorTest,
    ::testing::Values(
        ErrorCase{"matmulInnerMismatch", "matmul", xy(x23, floats({2, 2}, {1, 2, 3, 4})), oneFloat,
                  "op \"matmul\" (op_0): x [2, 3] and y [2, 2] differ in the contracted dimension (3 vs 2)"},
        ErrorCase{"matmulBatchMismatch", "matmul", xy(floats({2, 1, 1}, {1, 2}), floats({3, 1, 1}, {1, 2, 3})),
                  oneFloat, "op \"matmul\" (op_0): shapes of x batch [2] and y batch [3] do not broadcast"},
        ErrorCase{"matmulTransposedVector", "matmul", xyTransposed(floats({3}, {1, 2, 3}), y32, true, false),
                  oneFloat, "op \"matmul\" (op_0): a rank-1 operand cannot be transposed"},
        ErrorCase{"matmulMixedTypes", "matmul", xy(floats({1, 1}, {1}), ints({1, 1}, {1})), oneFloat,
                  "op \"matmul\" (op_0): y must be float (got int32)"},
        ErrorCase{"linearWidthMismatch", "linear", linearParams(x23, floats({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})),
                  oneFloat, "op \"linear\" (op_0): weight [2, 4] does not take inputs of width 3 (x has shape [2, 3])"},
        ErrorCase{"linearBiasCount", "linear", linearParams(x23, y32.reshaped({2, 3}), floats({3}, {1, 2, 3})),
                  oneFloat, "op \"linear\" (op_0): bias must hold 2 values (got shape [3])"},
        ErrorCase{"einsumImplicitOutput", "einsum", einsumParams("ij,jk", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): equation \"ij,jk\" is not supported: no explicit output (\"->\")"},
        ErrorCase{"einsumEllipsis", "einsum", einsumParams("...j,jk->...k", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): equation \"...j,jk->...k\" is not supported: ellipsis"},
        ErrorCase{"einsumRepeatedLetter", "einsum", einsumParams("ii,ik->ik", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): equation \"ii,ik->ik\" is not supported: a letter repeats within one term"},
        ErrorCase{"einsumSumWithinOperand", "einsum", einsumParams("ij,jk->k", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): equation \"ij,jk->k\" is not supported: letter 'i' is summed within one "
                  "operand"},
        ErrorCase{"einsumRankMismatch", "einsum", einsumParams("ijk,jk->ik", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): operand shapes [2, 3] and [3, 2] do not match the equation \"ijk,jk->ik\""},
        ErrorCase{"einsumContractedMismatch", "einsum", einsumParams("ij,kj->ik", x23, y32), oneFloat,
                  "op \"einsum\" (op_0): contracted dimension 'j' differs between the operands (3 vs 2)"}),
    caseName<ErrorCase>);

// Built by hand because ErrorCase carries no error kind, and this test checks that it is
// unsupported.
TEST(EinsumOperandsTest, threeOperandsAreUnsupported) {
    try {
        runOp("einsum", {tupleParam("values", {x23, y32, y32}), param("equation", text("ij,jk,kl->il"))},
              {DType::Float32});
        // Reached only when runOp returns; any exception other than ModelError propagates and
        // gtest reports it.
        FAIL() << "expected a ModelError";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind, ModelError::Kind::unsupported);
        EXPECT_STREQ(error.what(), "op \"einsum\" (op_0): equation \"ij,jk,kl->il\" is not supported: it must have "
                                   "exactly two operands");
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
