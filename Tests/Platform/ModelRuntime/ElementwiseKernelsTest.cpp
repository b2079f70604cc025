/*
 * Checks the elementwise ops against hand-worked values, then checks the broadcasting and
 * pool-split paths against index formulas written out in the tests. Most hand cases pass two
 * operands, x and y, through xy. logical_not takes x alone, and select takes cond, a and b. Shapes
 * broadcast by aligning from the last axis, with a size-1 or missing dimension repeated. Error
 * cases pin the exact message, which names the op and the rule it broke.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <limits>

namespace sonalith::ml::kerneltest {
namespace {

// Registers the twenty op names during static initialization; the result is kept in a constant
// that nothing reads.
[[maybe_unused]] const bool tested = markTested({"add", "sub", "mul", "real_div", "floor_div", "mod", "pow",
                                                 "maximum", "minimum", "equal", "not_equal", "less", "less_equal",
                                                 "greater", "greater_equal", "logical_and", "logical_or",
                                                 "logical_xor", "logical_not", "select"});

// nan feeds maximumPropagatesNan, where a NaN on either side makes the result NaN, and
// lessEqualFloat, where NaN <= 2 is false.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// intMax and intMin drive the wraparound cases: intMax + 1 gives intMin in add, and floor_div of
// intMin by −1 gives intMin back.
constexpr int32_t intMax = std::numeric_limits<int32_t>::max();
constexpr int32_t intMin = std::numeric_limits<int32_t>::min();

// Keeps x and y in that order, which matters for sub, real_div, floor_div, mod, pow and the
// ordered comparisons.
std::vector<Param> xy(Tensor x, Tensor y) { return {param("x", std::move(x)), param("y", std::move(y))}; }

class ElementwiseKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ElementwiseKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// subMiddleBroadcast takes [2, 1, 2] − [3, 1] to [2, 3, 2] with out[i, j, k] = x[i, 0, k] − y[j,
// 0], so out[0, 1, 0] = 1 − 2 = −1. The two int real_div cases differ only in expected type: 7 / 2
// gives 3.5 as float but 3 as int32, truncated toward zero, and int division by 0 gives 0.
// floor_div and mod round down and take the divisor's sign: −7 / 2 = −4, and −7 mod 3 = 2 since −7
// = −3 · 3 + 2. Integer pow gives 2^−1 = 0 and (−1)^−3 = −1.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ElementwiseKernelsTest,
    ::testing::Values(
        KernelCase{"addSameShape", "add", xy(floats({2, 2}, {1, 2, 3, 4}), floats({2, 2}, {10, 20, 30, 40})),
                   {floats({2, 2}, {11, 22, 33, 44})}},
        KernelCase{"addRowBroadcast", "add", xy(floats({2, 3}, {1, 2, 3, 4, 5, 6}), floats({3}, {10, 20, 30})),
                   {floats({2, 3}, {11, 22, 33, 14, 25, 36})}},
        KernelCase{"addColumnTimesRow", "add", xy(floats({2, 1}, {1, 2}), floats({1, 3}, {10, 20, 30})),
                   {floats({2, 3}, {11, 21, 31, 12, 22, 32})}},
        KernelCase{"addScalarFirst", "add", xy(scalar(1), floats({3}, {1, 2, 3})), {floats({3}, {2, 3, 4})}},
        KernelCase{"addRankZero", "add", xy(scalar(1.5f), scalar(2)), {scalar(3.5f)}},
        KernelCase{"addEmpty", "add", xy(floats({0, 3}, {}), floats({3}, {1, 2, 3})), {floats({0, 3}, {})}},
        KernelCase{"addIntWraps", "add", xy(ints({2}, {intMax, -5}), ints({2}, {1, 3})), {ints({2}, {intMin, -2})}},
        KernelCase{"subMiddleBroadcast", "sub", xy(floats({2, 1, 2}, {1, 2, 3, 4}), floats({3, 1}, {1, 2, 3})),
                   {floats({2, 3, 2}, {0, 1, -1, 0, -2, -1, 2, 3, 1, 2, 0, 1})}},
        KernelCase{"mulInt", "mul", xy(ints({3}, {2, -3, 4}), scalarInt(-2)), {ints({3}, {-4, 6, -8})}},
        KernelCase{"realDivFloat", "real_div", xy(floats({3}, {1, -3, 1}), floats({3}, {4, 2, 0})),
                   {floats({3}, {0.25f, -1.5f, std::numeric_limits<float>::infinity()})}},
        KernelCase{"realDivIntToFloat", "real_div", xy(ints({2}, {7, -7}), ints({2}, {2, 2})),
                   {floats({2}, {3.5f, -3.5f})}},
        KernelCase{"realDivIntTruncates", "real_div", xy(ints({3}, {7, -7, 5}), ints({3}, {2, 2, 0})),
                   {ints({3}, {3, -3, 0})}},
        KernelCase{"floorDivFloat", "floor_div", xy(floats({4}, {-7, 7, 7, -7}), floats({4}, {2, 2, -2, -2})),
                   {floats({4}, {-4, 3, -4, 3})}},
        KernelCase{"floorDivInt", "floor_div", xy(ints({5}, {-7, 7, 7, -7, intMin}), ints({5}, {2, 2, -2, -2, -1})),
                   {ints({5}, {-4, 3, -4, 3, intMin})}},
        KernelCase{"modTakesSignOfDivisor", "mod", xy(floats({4}, {-7, 7, 7, -7}), floats({4}, {3, 3, -3, -3})),
                   {floats({4}, {2, 1, -2, -1})}},
        KernelCase{"modFraction", "mod", xy(floats({2}, {5.5f, -5.5f}), scalar(2)), {floats({2}, {1.5f, 0.5f})}},
        KernelCase{"modInt", "mod", xy(ints({5}, {-7, 7, 7, -7, 6}), ints({5}, {3, 3, -3, -3, 3})),
                   {ints({5}, {2, 1, -2, -1, 0})}},
        KernelCase{"modIntByZero", "mod", xy(ints({1}, {5}), ints({1}, {0})), {ints({1}, {0})}},
        KernelCase{"powFloat", "pow", xy(floats({3}, {2, 4, 9}), floats({3}, {3, 0.5f, -0.5f})),
                   {floats({3}, {8, 2, 1.0f / 3})}},
        KernelCase{"powInt", "pow", xy(ints({4}, {2, -3, 2, -1}), ints({4}, {10, 3, -1, -3})),
                   {ints({4}, {1024, -27, 0, -1})}},
        KernelCase{"maximumPropagatesNan", "maximum", xy(floats({3}, {1, nan, 5}), floats({3}, {2, 0, nan})),
                   {floats({3}, {2, nan, nan})}},
        KernelCase{"minimumBroadcastInt", "minimum", xy(ints({2, 2}, {1, 5, -3, 9}), ints({2}, {2, 4})),
                   {ints({2, 2}, {1, 4, -3, 4})}}),
    caseName<KernelCase>);

// Comparisons yield bool whatever the operand type. greaterEqual broadcasts [2, 1] against [1, 2],
// so out[i, j] = x[i] >= y[j]: 1>=2, 1>=3, 3>=2, 3>=3 give 0, 0, 1, 1. select takes a where cond
// is set and b elsewhere, with all three operands broadcast to one shape.
INSTANTIATE_TEST_SUITE_P(
    ComparisonsAndLogic, ElementwiseKernelsTest,
    ::testing::Values(
        KernelCase{"equalBroadcast", "equal", xy(floats({2, 2}, {1, 2, 3, 1}), floats({2}, {1, 2})),
                   {bools({2, 2}, {1, 1, 0, 0})}},
        KernelCase{"notEqualBool", "not_equal", xy(bools({3}, {1, 0, 1}), bools({3}, {1, 1, 0})),
                   {bools({3}, {0, 1, 1})}},
        KernelCase{"lessInt", "less", xy(ints({3}, {1, 2, 3}), scalarInt(2)), {bools({3}, {1, 0, 0})}},
        KernelCase{"lessEqualFloat", "less_equal", xy(floats({3}, {1, 2, nan}), scalar(2)), {bools({3}, {1, 1, 0})}},
        KernelCase{"greater", "greater", xy(scalar(2), floats({3}, {1, 2, 3})), {bools({3}, {1, 0, 0})}},
        KernelCase{"greaterEqual", "greater_equal", xy(ints({2, 1}, {1, 3}), ints({1, 2}, {2, 3})),
                   {bools({2, 2}, {0, 0, 1, 1})}},
        KernelCase{"logicalAnd", "logical_and", xy(bools({4}, {0, 0, 1, 1}), bools({4}, {0, 1, 0, 1})),
                   {bools({4}, {0, 0, 0, 1})}},
        KernelCase{"logicalOr", "logical_or", xy(bools({4}, {0, 0, 1, 1}), bools({4}, {0, 1, 0, 1})),
                   {bools({4}, {0, 1, 1, 1})}},
        KernelCase{"logicalXorBroadcast", "logical_xor", xy(bools({2, 1}, {0, 1}), bools({2}, {0, 1})),
                   {bools({2, 2}, {0, 1, 1, 0})}},
        KernelCase{"logicalNot", "logical_not", {param("x", bools({3}, {1, 0, 1}))}, {bools({3}, {0, 1, 0})}},
        KernelCase{"selectThreeWayBroadcast", "select",
                   {param("cond", bools({2, 1}, {1, 0})), param("a", floats({1, 3}, {1, 2, 3})),
                    param("b", scalar(-1))},
                   {floats({2, 3}, {1, 2, 3, -1, -1, -1})}},
        KernelCase{"selectInt", "select",
                   {param("cond", bools({3}, {0, 1, 0})), param("a", ints({3}, {1, 2, 3})),
                    param("b", ints({3}, {7, 8, 9}))},
                   {ints({3}, {7, 2, 9})}}),
    caseName<KernelCase>);

class ElementwiseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Error cases also list the declared output types, so the op's result type is checked against the
// declaration as well as its operands.
TEST_P(ElementwiseErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// floatIntoIntOutput and comparisonIntoFloat have valid operands and fail on the declared output
// type alone; missingOperand shows that required parameters are checked by name.
INSTANTIATE_TEST_SUITE_P(
    Errors, ElementwiseErrorTest,
    ::testing::Values(
        ErrorCase{"shapesDoNotBroadcast", "add", xy(floats({2, 3}, {1, 2, 3, 4, 5, 6}), floats({2}, {1, 2})),
                  {DType::Float32}, "op \"add\" (op_0): shapes of x [2, 3] and y [2] do not broadcast"},
        ErrorCase{"mixedElementTypes", "mul", xy(floats({1}, {1}), ints({1}, {1})), {DType::Float32},
                  "op \"mul\" (op_0): x and y must have the same element type (got float and int32)"},
        ErrorCase{"missingOperand", "sub", {param("x", scalar(1))}, {DType::Float32},
                  "op \"sub\" (op_0): missing required parameter \"y\""},
        ErrorCase{"floatIntoIntOutput", "add", xy(scalar(1), scalar(2)), {DType::Int32},
                  "op \"add\" (op_0): output is declared int32 but the op produces float values"},
        ErrorCase{"logicalOnFloats", "logical_or", xy(scalar(1), scalar(0)), {DType::Bool},
                  "op \"logical_or\" (op_0): x must be bool (got float)"},
        ErrorCase{"comparisonIntoFloat", "less", xy(scalar(1), scalar(0)), {DType::Float16},
                  "op \"less\" (op_0): output is declared fp16 but the op produces bool values"},
        ErrorCase{"selectCondNotBool", "select",
                  {param("cond", scalar(1)), param("a", scalar(1)), param("b", scalar(2))}, {DType::Float32},
                  "op \"select\" (op_0): cond must be bool (got float)"}),
    caseName<ErrorCase>);

// The flat and row-walking paths must agree with the plain index formula for every layout.
struct BroadcastShapes {
    // x and y are the operand shapes, and out is the broadcast shape the op must report.
    Shape x;
    Shape y;
    Shape out;
};

// Each layout runs sub with operands filled 1, 2, 3, … and 1, 101, 201, …, so every element is
// distinct and a wrong source offset changes the difference.
TEST(ElementwiseBroadcastTest, agreesWithIndexFormula) {
    // The small layouts cover a trailing size-1 axis, size-1 axes on both sides, lower-rank
    // operands and 65-element rows.
    const std::vector<BroadcastShapes> layouts = {
        {{4, 5, 6}, {5, 1}, {4, 5, 6}}, {{4, 1, 6}, {1, 5, 1}, {4, 5, 6}}, {{1, 7}, {7}, {1, 7}},
        {{3, 1, 1, 2}, {1, 4, 5, 1}, {3, 4, 5, 2}}, {{65}, {65}, {65}}, {{2, 65}, {1, 65}, {2, 65}},
        // Large enough for the rows to be split across the pool.
        {{1, 188, 8, 64}, {8, 64}, {1, 188, 8, 64}}, {{97, 1, 211}, {1, 43, 1}, {97, 43, 211}},
        {{2, 61, 1, 70}, {1, 1, 53, 70}, {2, 61, 53, 70}}};
    for (const BroadcastShapes& layout : layouts) {
        auto fill = [](const Shape& shape, float scale) {
            std::vector<float> values(static_cast<size_t>(elementCount(shape)));
            for (size_t i = 0; i < values.size(); ++i) values[i] = scale * static_cast<float>(i) + 1;
            return floats(shape, values);
        };
        Tensor x = fill(layout.x, 1.0f);
        Tensor y = fill(layout.y, 100.0f);
        Tensor out = runOne("sub", xy(x, y), DType::Float32);
        ASSERT_EQ(out.shape(), layout.out);
        // Peels the output indices off from the last axis and right-aligns the operand shape by
        // skipping the leading rank difference. A size-1 operand dimension contributes 0. For x
        // [4, 1, 6] inside out [4, 5, 6], index 37 splits into (1, 1, 1) and gives offset 1 + 0 +
        // 1 · 6 = 7.
        auto offsetOf = [&](const Shape& shape, int64_t flat) {
            int64_t offset = 0;
            int64_t stride = 1;
            int64_t rest = flat;
            // d-- > 0 counts down from the last axis without the unsigned index going below zero.
            for (size_t d = layout.out.size(); d-- > 0;) {
                int64_t index = rest % layout.out[d];
                rest /= layout.out[d];
                size_t lead = layout.out.size() - shape.size();
                if (d >= lead) {
                    int64_t dim = shape[d - lead];
                    offset += (dim == 1 ? 0 : index) * stride;
                    stride *= dim;
                }
            }
            return offset;
        };
        // EXPECT rather than ASSERT, so one wrong layout reports all of its mismatched elements.
        for (int64_t i = 0; i < out.count(); ++i) {
            EXPECT_EQ(out.f32()[i], x.f32()[offsetOf(layout.x, i)] - y.f32()[offsetOf(layout.y, i)])
                << "element " << i << " of layout " << layout.out.size();
        }
    }
}

// Large flat operands are split across the pool: every element as the plain loop gives it, for
// same-shape and scalar operands on either side.
TEST(ElementwiseSpansTest, largeFlatOperandsMatchPlainLoop) {
    const Shape shape{3, 33335};  // past several spans, not a whole number of them
    // The shape holds 3 · 33335 = 100005 elements. Exact equality holds because each output is a
    // single float operation on the same two inputs, with no summation order to differ.
    const Tensor x = randomFloats(shape, 1);
    const Tensor y = randomFloats(shape, 2);
    const Tensor added = runOne("add", {param("x", x), param("y", y)}, DType::Float32);
    const Tensor scaled = runOne("mul", {param("x", x), param("y", scalar(0.5f))}, DType::Float32);
    const Tensor subtracted = runOne("sub", {param("x", scalar(1.0f)), param("y", y)}, DType::Float32);
    for (int64_t i = 0; i < x.count(); ++i) {
        ASSERT_EQ(added.f32()[i], x.f32()[i] + y.f32()[i]) << i;
        ASSERT_EQ(scaled.f32()[i], x.f32()[i] * 0.5f) << i;
        ASSERT_EQ(subtracted.f32()[i], 1.0f - y.f32()[i]) << i;
    }
}

// A large select with every operand broadcast differently, split across the pool by rows.
TEST(ElementwiseSpansTest, largeBroadcastSelectMatchesIndexFormula) {
    const Tensor a = randomFloats({41, 1, 77}, 3);
    const Tensor b = randomFloats({1, 59, 77}, 4);
    Tensor cond = Tensor::zeros(Storage::Bool, {41, 59, 1});
    // Every third cond element is set, so both branches appear throughout the output.
    for (int64_t i = 0; i < cond.count(); ++i) cond.b8()[i] = static_cast<uint8_t>(i % 3 == 0);
    const Tensor out = runOne("select", {param("cond", cond), param("a", a), param("b", b)}, DType::Float32);
    ASSERT_EQ(out.shape(), (Shape{41, 59, 77}));
    for (int64_t i = 0; i < 41; ++i) {
        for (int64_t j = 0; j < 59; ++j) {
            for (int64_t k = 0; k < 77; ++k) {
                // Each operand's flat offset drops its size-1 axis: cond at i·59 + j, a at i·77 +
                // k, b at j·77 + k.
                const float expected = cond.b8()[i * 59 + j] != 0 ? a.f32()[i * 77 + k] : b.f32()[j * 77 + k];
                ASSERT_EQ(out.f32()[(i * 59 + j) * 77 + k], expected) << i << " " << j << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
