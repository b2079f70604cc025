/*
 * Checks unary element-wise kernels against hand-computed outputs, and checks the error messages
 * they raise for bad inputs. Each KernelCase gives a case name, the op, its parameters with x
 * first, and the expected output tensors, and expectCase runs it. Some cases also set extra fields
 * after the outputs. Each ErrorCase gives the declared output types and the full expected message,
 * which expectError checks. The op names given to markTested are passed in while the file's
 * statics are initialised.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <limits>

namespace sonalith::ml::kerneltest {
namespace {

// This runs during static initialisation only for its call to markTested. The bool itself is never
// read.
[[maybe_unused]] const bool tested =
    markTested({"abs", "sign", "square", "exp2", "ceil", "floor", "round", "sqrt", "rsqrt", "exp", "log", "sin",
                "cos", "tan", "tanh", "sinh", "cosh", "asin", "acos", "atan", "atanh", "erf", "inverse", "threshold",
                "clip", "identity", "cast"});

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
// Several cases below expect this value back from a wrap. Both |intMin| and 2^31 fall outside
// int32, so abs of intMin and integer exp2 of 31 each end here.
constexpr int32_t intMin = std::numeric_limits<int32_t>::min();

// Builds the parameter list for cases where x is the only input.
std::vector<Param> x(Tensor value) { return {param("x", std::move(value))}; }
std::vector<Param> xWith(Tensor value, std::vector<Param> more) {
    // x is inserted at the front, so it comes before any extra parameters such as epsilon, alpha,
    // beta or dtype.
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}

class UnaryKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(UnaryKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Traced expectations: rsqrt of 0 giving 1e6 fits 1/sqrt(0 + 1e-12), and rsqrt of 3 with epsilon 1
// is 1/sqrt(4) = 0.5. Inverse gives 1/(1 + 1e-4) = 0.99990001 for 1 and 10000 for 0. For log of 0,
// -103.278929 is the natural log of the smallest positive denormal float, about 1.4e-45; with
// epsilon 0 the result is -inf. Integer exp2 of -1 truncates to 0. Round sends ties to the even
// neighbour, so 0.5 gives 0 and 2.5 gives 2. Sign keeps NaN, and asin(2) gives NaN.
INSTANTIATE_TEST_SUITE_P(
    Maths, UnaryKernelsTest,
    ::testing::Values(
        KernelCase{"absFloat", "abs", x(floats({3}, {-2.5f, 0, 3})), {floats({3}, {2.5f, 0, 3})}},
        KernelCase{"absIntWrapsAtMinimum", "abs", x(ints({3}, {-4, 5, intMin})), {ints({3}, {4, 5, intMin})}},
        KernelCase{"signFloat", "sign", x(floats({4}, {-2, 0, 3, nan})), {floats({4}, {-1, 0, 1, nan})}},
        KernelCase{"signInt", "sign", x(ints({3}, {-7, 0, 9})), {ints({3}, {-1, 0, 1})}},
        KernelCase{"squareInt", "square", x(ints({2}, {-3, 4})), {ints({2}, {9, 16})}},
        KernelCase{"exp2Float", "exp2", x(floats({3}, {0, -1, 0.5f})), {floats({3}, {1, 0.5f, 1.41421356f})}},
        KernelCase{"exp2Int", "exp2", x(ints({4}, {0, 3, -1, 31})), {ints({4}, {1, 8, 0, intMin})}},
        KernelCase{"ceil", "ceil", x(floats({3}, {-1.5f, 1.2f, 2})), {floats({3}, {-1, 2, 2})}},
        KernelCase{"floor", "floor", x(floats({3}, {-1.5f, 1.7f, 2})), {floats({3}, {-2, 1, 2})}},
        KernelCase{"roundHalvesToEven", "round", x(floats({6}, {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 0.6f})),
                   {floats({6}, {0, 2, 2, 0, -2, 1})}},
        KernelCase{"sqrt", "sqrt", x(floats({2}, {4, 2})), {floats({2}, {2, 1.41421356f})}},
        KernelCase{"rsqrtDefaultEpsilon", "rsqrt", x(floats({2}, {4, 0})), {floats({2}, {0.5f, 1.0e6f})}},
        KernelCase{"rsqrtEpsilon", "rsqrt", xWith(floats({1}, {3}), {param("epsilon", scalar(1))}),
                   {floats({1}, {0.5f})}},
        KernelCase{"exp", "exp", x(floats({2}, {0, 1})), {floats({2}, {1, 2.71828183f})}},
        KernelCase{"logOfZeroUsesDenormalEpsilon", "log", x(floats({2}, {0, 2.71828183f})),
                   {floats({2}, {-103.278929f, 1})}},
        KernelCase{"logWithZeroEpsilon", "log", xWith(floats({1}, {0}), {param("epsilon", scalar(0))}),
                   {floats({1}, {-inf})}},
        KernelCase{"sin", "sin", x(floats({2}, {0, 1.57079633f})), {floats({2}, {0, 1})}},
        KernelCase{"cos", "cos", x(floats({2}, {0, 3.14159265f})), {floats({2}, {1, -1})}},
        KernelCase{"tan", "tan", x(floats({1}, {0.78539816f})), {floats({1}, {1})}},
        KernelCase{"tanh", "tanh", x(floats({2}, {0.5f, -20})), {floats({2}, {0.46211716f, -1})}},
        KernelCase{"sinh", "sinh", x(floats({1}, {1})), {floats({1}, {1.17520119f})}},
        KernelCase{"cosh", "cosh", x(floats({1}, {1})), {floats({1}, {1.54308063f})}},
        KernelCase{"asin", "asin", x(floats({2}, {1, 2})), {floats({2}, {1.57079633f, nan})}},
        KernelCase{"acos", "acos", x(floats({1}, {0})), {floats({1}, {1.57079633f})}},
        KernelCase{"atan", "atan", x(floats({1}, {1})), {floats({1}, {0.78539816f})}},
        KernelCase{"atanh", "atanh", x(floats({1}, {0.5f})), {floats({1}, {0.54930614f})}},
        KernelCase{"erf", "erf", x(floats({2}, {1, -1})), {floats({2}, {0.84270079f, -0.84270079f})}},
        KernelCase{"inverseDefaultEpsilon", "inverse", x(floats({2}, {1, 0})), {floats({2}, {0.99990001f, 10000})}}),
    caseName<KernelCase>);

// Traced expectations: threshold lifts values below alpha up to alpha (-1 gives 0.5) and keeps the
// rest, and clip passes NaN through. The fp16 cast rounds 0.1 to the nearest half value,
// 0.0999755859375, and overflows 70000 to inf. Casting float to int32 truncates toward zero, turns
// NaN into 0 and saturates 3e9 at 2147483647. 16777217 is 2^24 + 1, which fp32 cannot hold, so it
// becomes 16777216. Casting to bool tests for non-zero, so -0 is false and NaN is true. int8
// truncates, then wraps: 200 - 256 = -56. uint8 maps 300 to 44 and -1 to 255.
INSTANTIATE_TEST_SUITE_P(
    ClipCastIdentity, UnaryKernelsTest,
    ::testing::Values(
        KernelCase{"thresholdFloat", "threshold", xWith(floats({3}, {-1, 0.5f, 2}), {param("alpha", scalar(0.5f))}),
                   {floats({3}, {0.5f, 0.5f, 2})}},
        KernelCase{"thresholdInt", "threshold", xWith(ints({2}, {-3, 4}), {param("alpha", scalarInt(0))}),
                   {ints({2}, {0, 4})}},
        KernelCase{"clip", "clip",
                   xWith(floats({4}, {-2, 0.5f, 3, nan}), {param("alpha", scalar(0)), param("beta", scalar(1))}),
                   {floats({4}, {0, 0.5f, 1, nan})}},
        KernelCase{"clipEqualBoundsBeforeOpset17", "clip",
                   xWith(floats({2}, {-2, 3}), {param("alpha", scalar(1)), param("beta", scalar(1))}),
                   {floats({2}, {1, 1})}, 16},
        KernelCase{"identityInt", "identity", x(ints({2}, {4, 5})), {ints({2}, {4, 5})}},
        KernelCase{"castToFp16Rounds", "cast", xWith(floats({3}, {0.1f, 70000, -1}), {param("dtype", text("fp16"))}),
                   {floats({3}, {0.0999755859375f, inf, -1})}, 17, 0, {DType::Float16}},
        KernelCase{"castFloatToIntTruncates", "cast",
                   xWith(floats({5}, {-1.7f, 1.7f, 2.5f, nan, 3e9f}), {param("dtype", text("int32"))}),
                   {ints({5}, {-1, 1, 2, 0, 2147483647})}},
        KernelCase{"castIntToFloat", "cast", xWith(ints({2}, {-3, 16777217}), {param("dtype", text("fp32"))}),
                   {floats({2}, {-3, 16777216})}},
        KernelCase{"castToBoolIsNonZero", "cast",
                   xWith(floats({4}, {0, -0.0f, 2, nan}), {param("dtype", text("bool"))}),
                   {bools({4}, {0, 0, 1, 1})}},
        KernelCase{"castBoolToInt", "cast", xWith(bools({2}, {1, 0}), {param("dtype", text("int32"))}),
                   {ints({2}, {1, 0})}},
        KernelCase{"castToInt8Wraps", "cast", xWith(floats({2}, {200.7f, -3.2f}), {param("dtype", text("int8"))}),
                   {ints({2}, {-56, -3})}, 17, 0, {DType::Int8}},
        KernelCase{"castToUInt8Wraps", "cast", xWith(ints({2}, {300, -1}), {param("dtype", text("uint8"))}),
                   {ints({2}, {44, 255})}, 17, 0, {DType::UInt8}}),
    caseName<KernelCase>);

class UnaryErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UnaryErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// Each expected message starts with the op name and op_0, then states the rule. sqrt accepts only
// float, and abs accepts float or int32. clip needs beta, and an alpha above beta fails. cast
// rejects a dtype name it does not know, and rejects a declared output type that differs from the
// requested dtype.
INSTANTIATE_TEST_SUITE_P(
    Errors, UnaryErrorTest,
    ::testing::Values(
        ErrorCase{"floatOnlyOpOnInt", "sqrt", x(ints({1}, {4})), {DType::Int32},
                  "op \"sqrt\" (op_0): x must be float (got int32)"},
        ErrorCase{"absOnBool", "abs", x(bools({1}, {1})), {DType::Bool},
                  "op \"abs\" (op_0): x must be float or int32 (got bool)"},
        ErrorCase{"clipBoundsFromOpset17", "clip",
                  xWith(floats({1}, {0}), {param("alpha", scalar(1)), param("beta", scalar(0.5f))}), {DType::Float32},
                  "op \"clip\" (op_0): alpha (1) must be less than beta (0.5)"},
        ErrorCase{"clipNeedsBeta", "clip", xWith(floats({1}, {0}), {param("alpha", scalar(1))}), {DType::Float32},
                  "op \"clip\" (op_0): missing required parameter \"beta\""},
        ErrorCase{"castUnknownType", "cast", xWith(floats({1}, {0}), {param("dtype", text("complex64"))}),
                  {DType::Float32}, "op \"cast\" (op_0): dtype \"complex64\" is not supported"},
        ErrorCase{"castDeclaredOtherwise", "cast", xWith(floats({1}, {0}), {param("dtype", text("int32"))}),
                  {DType::Float32}, "op \"cast\" (op_0): output is declared fp32 but the op produces int32 values"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
