/*
 * Checks the reduction and cumulative-sum kernels in three ways. Table cases go through expectCase
 * and are compared with hand-worked output tensors. Error cases go through expectError and must
 * produce an exact message. Two larger tests compare kernel output with folds written out here in
 * loops, with zero tolerance. The helpers x, axes, keepDims and grid build the parameter lists
 * that every case shares.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <limits>

namespace sonalith::ml::kerneltest {
namespace {

// The call runs during static initialisation of this namespace-scope constant, so the listed op
// names are passed to markTested before any test body runs.
[[maybe_unused]] const bool tested =
    markTested({"reduce_sum", "reduce_mean", "reduce_prod", "reduce_max", "reduce_min", "reduce_sum_square",
                "reduce_l1_norm", "reduce_l2_norm", "reduce_log_sum", "reduce_log_sum_exp", "reduce_argmax",
                "reduce_argmin", "cumsum"});

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The input goes in front as the param named "x", so x(grid(), {axes({1})}) yields [x, axes].
std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}
// Packs the axis list into a 1-D int tensor whose length equals the list size, so axes({0, 2}) has
// shape {2}.
Param axes(std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return param("axes", ints({n}, std::move(values)));
}
// Only ever sets true; sumAllByDefault (scalar 21) against sumAllKeepDims ([1, 1] holding 21)
// shows that leaving it out drops the reduced axes.
Param keepDims() { return param("keep_dims", scalarBool(true)); }
// Rows [1,2,3] and [4,5,6]: the row sums are 6 and 15, the column sums are 5, 7 and 9, and the
// total is 21.
Tensor grid() { return floats({2, 3}, {1, 2, 3, 4, 5, 6}); }

class ReductionKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ReductionKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Worked values: reducing axes 0 and 2 of the 2x2x2 input leaves axis 1, giving 0+1+4+5=10 and
// 2+3+6+7=18. The int mean truncates toward zero: 3/2 gives 1 and -3/2 gives -1. 2147483647+1
// wraps to the int32 minimum. ln(1+2+3)=ln 6≈1.7918. For [1000, 1000] the result is 1000+ln 2;
// exp(1000) alone overflows float. Row [1,2] gives ln(e+e²)≈2.3133. All -inf inputs must give
// -inf.
INSTANTIATE_TEST_SUITE_P(
    Reductions, ReductionKernelsTest,
    ::testing::Values(
        KernelCase{"sumAllByDefault", "reduce_sum", x(grid()), {scalar(21)}},
        KernelCase{"sumAllKeepDims", "reduce_sum", x(grid(), {keepDims()}), {floats({1, 1}, {21})}},
        KernelCase{"sumLastAxis", "reduce_sum", x(grid(), {axes({1})}), {floats({2}, {6, 15})}},
        KernelCase{"sumKeepDims", "reduce_sum", x(grid(), {axes({1}), keepDims()}), {floats({2, 1}, {6, 15})}},
        KernelCase{"sumNegativeAxis", "reduce_sum", x(grid(), {axes({-2})}), {floats({3}, {5, 7, 9})}},
        KernelCase{"sumOuterAndInnerAxes", "reduce_sum", x(floats({2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}), {axes({0, 2})}),
                   {floats({2}, {10, 18})}},
        KernelCase{"sumIntWraps", "reduce_sum", x(ints({2}, {2147483647, 1})), {scalarInt(-2147483647 - 1)}},
        KernelCase{"meanKeepDims", "reduce_mean", x(grid(), {axes({0}), keepDims()}),
                   {floats({1, 3}, {2.5f, 3.5f, 4.5f})}},
        KernelCase{"meanIntTruncates", "reduce_mean", x(ints({2, 2}, {1, 2, -1, -2}), {axes({1})}),
                   {ints({2}, {1, -1})}},
        KernelCase{"prod", "reduce_prod", x(floats({4}, {1, 2, 3, 4})), {scalar(24)}},
        KernelCase{"maxPropagatesNan", "reduce_max", x(floats({2, 2}, {1, nan, 2, 3}), {axes({1})}),
                   {floats({2}, {nan, 3})}},
        KernelCase{"maxInt", "reduce_max", x(ints({2, 2}, {-5, -7, 2, 9}), {axes({1})}), {ints({2}, {-5, 9})}},
        KernelCase{"minInt", "reduce_min", x(ints({2, 2}, {-5, -7, 2, 9}), {axes({0})}), {ints({2}, {-5, -7})}},
        KernelCase{"sumSquare", "reduce_sum_square", x(floats({3}, {1, 2, 3})), {scalar(14)}},
        KernelCase{"l1Norm", "reduce_l1_norm", x(floats({3}, {-1, 2, -3})), {scalar(6)}},
        KernelCase{"l2Norm", "reduce_l2_norm", x(floats({2}, {3, -4})), {scalar(5)}},
        KernelCase{"logSum", "reduce_log_sum", x(floats({3}, {1, 2, 3})), {scalar(1.79175947f)}},
        KernelCase{"logSumExpLargeValues", "reduce_log_sum_exp", x(floats({2}, {1000, 1000})),
                   {scalar(1000.69314718f)}},
        KernelCase{"logSumExpPerRow", "reduce_log_sum_exp", x(floats({2, 2}, {0, 0, 1, 2}), {axes({1})}),
                   {floats({2}, {0.69314718f, 2.31326169f})}},
        KernelCase{"logSumExpAllMinusInfinity", "reduce_log_sum_exp", x(floats({2}, {-inf, -inf})), {scalar(-inf)}}),
    caseName<KernelCase>);

// The argmax without an axis on a 2x3 input yields shape {2}, so it reduces the last axis. Row
// [1,3,3] ties at 1 and 2 and yields the first, 1. Argmin down axis 0 gives columns (1,5)→0,
// (3,0)→1, (3,5)→0. Cumsum with no axis runs down axis 0: [1,2],[4,6]. Exclusive shifts by one
// slot: row [1,2] becomes [0,1]. Reverse accumulates from the end: [3,4] becomes [7,4]. Exclusive
// plus reverse on [1,2,3] gives [5,3,0].
INSTANTIATE_TEST_SUITE_P(
    ArgExtremesAndCumsum, ReductionKernelsTest,
    ::testing::Values(
        KernelCase{"argmaxLastAxisFirstTieWins", "reduce_argmax", x(floats({2, 3}, {1, 3, 3, 5, 0, 5})),
                   {ints({2}, {1, 0})}},
        KernelCase{"argminAxisZeroKeepDims", "reduce_argmin",
                   x(floats({2, 3}, {1, 3, 3, 5, 0, 5}), {param("axis", scalarInt(0)), keepDims()}),
                   {ints({1, 3}, {0, 1, 0})}},
        KernelCase{"argmaxNanWins", "reduce_argmax", x(floats({3}, {1, nan, 5})), {scalarInt(1)}},
        KernelCase{"argmaxInt", "reduce_argmax", x(ints({3}, {-4, 7, 2})), {scalarInt(1)}},
        KernelCase{"cumsumDefaultAxisZero", "cumsum", x(floats({2, 2}, {1, 2, 3, 4})), {floats({2, 2}, {1, 2, 4, 6})}},
        KernelCase{"cumsumExclusive", "cumsum",
                   x(floats({2, 2}, {1, 2, 3, 4}), {param("axis", scalarInt(-1)), param("exclusive", scalarBool(true))}),
                   {floats({2, 2}, {0, 1, 0, 3})}},
        KernelCase{"cumsumReverse", "cumsum",
                   x(floats({2, 2}, {1, 2, 3, 4}), {param("axis", scalarInt(1)), param("reverse", scalarBool(true))}),
                   {floats({2, 2}, {3, 2, 7, 4})}},
        KernelCase{"cumsumExclusiveReverse", "cumsum",
                   x(floats({3}, {1, 2, 3}),
                     {param("exclusive", scalarBool(true)), param("reverse", scalarBool(true))}),
                   {floats({3}, {5, 3, 0})}},
        KernelCase{"cumsumInt", "cumsum", x(ints({4}, {1, 1, 1, 1})), {ints({4}, {1, 2, 3, 4})}}),
    caseName<KernelCase>);

class ReductionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReductionErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// Each message starts with the op name and its id op_0. The braces give the declared output
// dtypes, which floatIntoInt relies on. In repeatedAxis, -1 on rank 2 normalises to 1 and so
// repeats axis 1. Axis -3 lies below -rank.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReductionErrorTest,
    ::testing::Values(
        ErrorCase{"axisOutOfRange", "reduce_sum", x(grid(), {axes({2})}), {DType::Float32},
                  "op \"reduce_sum\" (op_0): axis 2 of axes is out of range for rank 2"},
        ErrorCase{"repeatedAxis", "reduce_mean", x(grid(), {axes({1, -1})}), {DType::Float32},
                  "op \"reduce_mean\" (op_0): axes [1, -1] name axis 1 twice"},
        ErrorCase{"floatIntoInt", "reduce_max", x(grid()), {DType::Int32},
                  "op \"reduce_max\" (op_0): output is declared int32 but the op produces float values"},
        ErrorCase{"argmaxAxis", "reduce_argmax", x(grid(), {param("axis", scalarInt(-3))}), {DType::Int32},
                  "op \"reduce_argmax\" (op_0): axis -3 is out of range for rank 2"},
        ErrorCase{"argmaxEmptyAxis", "reduce_argmax", x(floats({2, 0}, {})), {DType::Int32},
                  "op \"reduce_argmax\" (op_0): cannot take an extreme along an empty axis 1"},
        ErrorCase{"cumsumScalar", "cumsum", x(scalar(1)), {DType::Float32},
                  "op \"cumsum\" (op_0): x must have rank 1 or more"}),
    caseName<ErrorCase>);

// Reductions along the innermost axis (each row folds into one slot) against sums and maxima taken
// here in the same order in double, bit for bit, for rows of several lengths.
TEST(ReductionRowsTest, innermostAxisFoldsMatchPlainLoops) {
    // The leading 3x5 dims give 15 rows of 8193 floats each, and row r starts at r*8193.
    const Tensor values = randomFloats({3, 5, 8193}, 4);
    // Axes -1 and 2 name the same innermost axis, so the sums come out as [3, 5] and the maxima,
    // with keepDims, as [3, 5, 1].
    const std::vector<Tensor> sums = runOp("reduce_sum", x(values, {axes({-1})}), {DType::Float32});
    const std::vector<Tensor> maxima = runOp("reduce_max", x(values, {axes({2}), keepDims()}), {DType::Float32});
    std::vector<float> expectedSums;
    std::vector<float> expectedMaxima;
    for (int64_t row = 0; row < 15; ++row) {
        double sum = 0.0;
        // Starts at -infinity so that the first value always replaces it.
        double maximum = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < 8193; ++j) {
            const double value = values.f32()[row * 8193 + j];
            sum += value;
            maximum = value > maximum ? value : maximum;
        }
        // The sum is accumulated in double and rounded to float once; with zero tolerance below,
        // the kernel must land on exactly this float.
        expectedSums.push_back(static_cast<float>(sum));
        expectedMaxima.push_back(static_cast<float>(maximum));
    }
    EXPECT_TRUE(tensorsMatch(sums[0], floats({3, 5}, expectedSums), 0.0f));
    EXPECT_TRUE(tensorsMatch(maxima[0], floats({3, 5, 1}, expectedMaxima), 0.0f));

    // Along the middle axis each row folds into consecutive slots (a spectrum's two halves summed).
    const std::vector<Tensor> folded = runOp("reduce_sum", x(values, {axes({1})}), {DType::Float32});
    // Filled outer first, then j, which is the row-major order of the [3, 8193] result.
    std::vector<float> expectedFolded;
    for (int64_t outer = 0; outer < 3; ++outer) {
        for (int64_t j = 0; j < 8193; ++j) {
            double sum = 0.0;
            // Element (outer, middle, j) sits at flat index (outer*5+middle)*8193+j.
            for (int64_t middle = 0; middle < 5; ++middle) sum += values.f32()[(outer * 5 + middle) * 8193 + j];
            expectedFolded.push_back(static_cast<float>(sum));
        }
    }
    EXPECT_TRUE(tensorsMatch(folded[0], floats({3, 8193}, expectedFolded), 0.0f));
}

// reduce_max and reduce_min over trailing axes (each output one contiguous run) and over others,
// with NaN and infinities in some runs, against the fold written out here: NaN wins, the extremes
// otherwise.
TEST(ExtremeReductionTest, everyAxisSetMatchesPlainFold) {
    // Each outer block holds 4*37=148 floats in runs of 37 along the last axis.
    const Shape shape{3, 1, 4, 37};
    Tensor values = randomFloats(shape, 6);
    values.f32()[5] = nan;                      // run 0 along the last axis
    values.f32()[40] = inf;                     // run 1
    values.f32()[80] = -inf;                    // run 2
    values.f32()[3 * 37 + 2 * 148] = nan;       // a run of the last block
    // The sets cover trailing axes ({-1}, {2,3}, {1,2,3}), leading or middle axes ({0}, {2}), all
    // axes, and {1}, which reduces the size-1 axis and so leaves the values unchanged.
    const std::vector<std::vector<int32_t>> axisSets{{-1}, {2, 3}, {1, 2, 3}, {0}, {2}, {0, 1, 2, 3}, {1}};
    for (const bool isMax : {true, false}) {
        for (const std::vector<int32_t>& reduced : axisSets) {
            SCOPED_TRACE(std::string(isMax ? "max" : "min") + " over " + std::to_string(reduced.size()) + " axes, first " +
                         std::to_string(reduced[0]));
            std::vector<bool> isReduced(shape.size(), false);
            // A negative axis is normalised by adding the rank 4, so -1 marks axis 3.
            for (int32_t axis : reduced) isReduced[static_cast<size_t>(axis < 0 ? axis + 4 : axis)] = true;
            Shape outShape;
            for (size_t d = 0; d < shape.size(); ++d) outShape.push_back(isReduced[d] ? 1 : shape[d]);
            // Seeded with -inf for max and inf for min, so any finite value replaces the seed.
            std::vector<float> expected(static_cast<size_t>(elementCount(outShape)), isMax ? -inf : inf);
            std::vector<int64_t> at(shape.size(), 0);
            for (int64_t i = 0; i < values.count(); ++i) {
                int64_t slot = 0;
                // Row-major index into outShape with each reduced coordinate pinned to 0. With
                // {-1} reduced, outShape is [3,1,4,1], and element (2,0,3,5) maps to
                // ((2*1+0)*4+3)*1+0=11.
                for (size_t d = 0; d < shape.size(); ++d) slot = slot * outShape[d] + (isReduced[d] ? 0 : at[d]);
                const float v = values.f32()[i];
                float& e = expected[static_cast<size_t>(slot)];
                // v != v holds only for NaN, so a NaN always lands in e. Once e is NaN, e == e is
                // false and nothing replaces it. Otherwise a strictly larger (or smaller) value
                // wins.
                if (v != v || (e == e && (isMax ? v > e : v < e))) e = v;
                // Advances the coordinate odometer from the last dim, carrying on wrap, so at
                // stays equal to the coordinates of flat index i.
                for (size_t d = shape.size(); d-- > 0;) {
                    if (++at[d] < shape[d]) break;
                    at[d] = 0;
                }
            }
            const std::vector<Tensor> result =
                runOp(isMax ? "reduce_max" : "reduce_min", x(values, {axes(reduced), keepDims()}), {DType::Float32});
            EXPECT_TRUE(tensorsMatch(result[0], floats(outShape, expected), 0.0f));
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
