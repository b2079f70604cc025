/*
 * Implements the binary elementwise kernels and registers them by op name. Every binary op goes
 * through binaryOperands, which checks that both inputs share an element type and computes their
 * broadcast shape. It then goes through applyBinary, which picks a flat or row-wise loop and calls
 * a per-element lambda. Arithmetic picks float, int-to-float or int32 lambdas by storage, while
 * comparisons and logical ops write bytes of 1 or 0. Integer add, sub and mul widen to 64 bits and
 * wrap back to 32, and integer division or modulo by zero gives 0.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

// Elementwise binary arithmetic, comparisons, logical ops and select, all with NumPy broadcasting.
namespace sonalith::ml::kernels {
namespace {

// Runs `fn` over the broadcast of x and y into `out`. Same-shape and scalar operands take flat
// loops; everything else walks rows of the coalesced broadcast layout.
// With `rounding` (float results), the flat loops round each span as they finish it; returns
// whether they did (broadcast rows leave the rounding to the executor).
template <typename In, typename Out, typename Fn>
bool applyBinary(const Tensor& x, const Tensor& y, Tensor& out, Fn fn, const OutputRounding* rounding = nullptr) {
    const In* a = dataOf<In>(x);
    const In* b = dataOf<In>(y);
    Out* o = dataOf<Out>(out);
    const int64_t n = out.count();
    constexpr int64_t minSpan = 4096;  // elements are independent: large flat loops split across the pool
    // Only float outputs can be rounded; for int32 and byte outputs this lambda compiles to
    // nothing, so any rounding pointer is ignored there.
    const auto finishSpan = [&](int64_t from, int64_t to) {
        if constexpr (std::is_same_v<Out, float>) {
            if (rounding != nullptr) rounding->span(o + from, to - from);
        }
    };
    // When both operands hold as many elements as the output, neither is stretched along a
    // dimension larger than 1, so flat index i lines up in x, y and out.
    if (x.count() == n && y.count() == n) {
        parallelForSpans(n, minSpan, [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) o[i] = fn(a[i], b[i]);
            finishSpan(from, to);
        });
    } else if (y.count() == 1) {
        const In bv = b[0];
        parallelForSpans(n, minSpan, [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) o[i] = fn(a[i], bv);
            finishSpan(from, to);
        });
    } else if (x.count() == 1) {
        const In av = a[0];
        parallelForSpans(n, minSpan, [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) o[i] = fn(av, b[i]);
            finishSpan(from, to);
        });
    } else {
        // Each row comes with a start offset per operand and a per-element step, which is 0 for an
        // operand that stays on one element along that row.
        forEachRowInParallel<2>(out.shape(), {broadcastStrides(x.shape(), out.shape()), broadcastStrides(y.shape(), out.shape())},
                                minSpan, [&](int64_t outOffset, const auto& offsets, int64_t length, const auto& steps) {
                                    const In* pa = a + offsets[0];
                                    const In* pb = b + offsets[1];
                                    Out* po = o + outOffset;
                                    // x advances along the row while y stays on one element, as
                                    // when y is [4,1] against x [4,3]; reading y once saves an
                                    // index multiply per element.
                                    if (steps[0] == 1 && steps[1] == 0) {
                                        const In bv = *pb;
                                        for (int64_t j = 0; j < length; ++j) po[j] = fn(pa[j], bv);
                                    } else if (steps[0] == 0 && steps[1] == 1) {
                                        const In av = *pa;
                                        for (int64_t j = 0; j < length; ++j) po[j] = fn(av, pb[j]);
                                    } else {
                                        for (int64_t j = 0; j < length; ++j) po[j] = fn(pa[j * steps[0]], pb[j * steps[1]]);
                                    }
                                });
        // False tells arithmetic that no span was rounded here, so it skips rounding.finish.
        return false;
    }
    // True only when a rounding object was passed; every flat span has then already been rounded
    // by finishSpan.
    return rounding != nullptr;
}

// Holds references to the context's inputs, so it must not outlive the op call; shape is their
// broadcast result.
struct Operands {
    const Tensor& x;
    const Tensor& y;
    Shape shape;
};

Operands binaryOperands(const OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    // Storage is compared before broadcasting, so mixing float and int32 fails even when the
    // shapes would broadcast.
    if (x.storage() != y.storage()) {
        context.fail(std::string("x and y must have the same element type (got ") + storageName(x.storage()) +
                     " and " + storageName(y.storage()) + ")");
    }
    return {x, y, broadcastShapes(context, x.shape(), "x", y.shape(), "y")};
}

// Keeps the low 32 bits of a 64-bit result as two's complement: INT32_MAX + 1 = 2147483648 becomes
// -2147483648.
int32_t wrapInt(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Float inputs give float results; int32 inputs give int32 results, or float results when the
// output is declared float (real_div of integers).
template <typename FloatOp, typename IntOp>
void arithmetic(OpContext& context, FloatOp floatOp, IntOp intOp) {
    Operands operands = binaryOperands(context);
    requireNumeric(context, operands.x, "x");
    // x's storage picks the path; y matches it, as binaryOperands checked.
    if (operands.x.storage() == Storage::Float32) {
        requireOutputStorage(context, 0, Storage::Float32);
        const OutputRounding rounding(context);
        // finish runs only when applyBinary reports that the flat loops rounded each span they
        // wrote.
        if (applyBinary<float, float>(operands.x, operands.y, makeFullOutput(context, 0, operands.shape), floatOp, &rounding)) {
            rounding.finish(context);
        }
    } else if (context.outputStorage(0) == Storage::Float32) {
        applyBinary<int32_t, float>(operands.x, operands.y, makeOutput(context, 0, operands.shape),
                                    [&](int32_t a, int32_t b) {
                                        return floatOp(static_cast<float>(a), static_cast<float>(b));
                                    });
    } else {
        requireOutputStorage(context, 0, Storage::Int32);
        applyBinary<int32_t, int32_t>(operands.x, operands.y, makeOutput(context, 0, operands.shape), intOp);
    }
}

// Integer division by zero has no value; it gives 0 here rather than trapping (NumPy also gives 0).
int32_t truncatingDivide(int32_t a, int32_t b) {
    if (b == 0) return 0;
    // Negating through 64 bits avoids computing INT32_MIN / -1, which overflows; the wrapped
    // result for INT32_MIN is INT32_MIN.
    if (b == -1) return wrapInt(-static_cast<int64_t>(a));
    return a / b;
}

int32_t flooringDivide(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return wrapInt(-static_cast<int64_t>(a));
    int32_t quotient = a / b;
    // C++ division truncates toward zero; with a remainder and operands of opposite sign, stepping
    // down once gives the floor: -7 / 2 is -3 in C++, -4 here.
    if (a % b != 0 && ((a < 0) != (b < 0))) --quotient;
    return quotient;
}

// The remainder takes the sign of the divisor, as Python's %.
int32_t flooringModulo(int32_t a, int32_t b) {
    // Anything modulo -1 is 0, and returning early avoids INT32_MIN % -1, which overflows.
    if (b == 0 || b == -1) return 0;
    int32_t remainder = a % b;
    // -7 % 2 is -1 in C++; its sign differs from b, so adding 2 gives 1.
    if (remainder != 0 && ((remainder < 0) != (b < 0))) remainder += b;
    return remainder;
}

float flooringModulo(float a, float b) {
    float remainder = std::fmod(a, b);
    // The same sign correction applied to fmod: fmod(-7, 2) = -1 becomes 1.
    if (remainder != 0.0f && ((remainder < 0.0f) != (b < 0.0f))) remainder += b;
    return remainder;
}

int32_t integerPower(int32_t base, int32_t exponent) {
    // Negative exponents give the integer part of 1 / base^-e: 1 for base 1, 1 or -1 by parity for
    // base -1, and 0 for any other base, including 0.
    if (exponent < 0) {
        if (base == 1) return 1;
        if (base == -1) return (exponent % 2 == 0) ? 1 : -1;
        return 0;
    }
    uint32_t result = 1;
    uint32_t factor = static_cast<uint32_t>(base);
    // Square-and-multiply in unsigned arithmetic, so overflow wraps modulo 2^32: for 3^5, e = 101b
    // multiplies result by 3 and then by 81, giving 243.
    for (uint32_t e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
        if (e & 1u) result *= factor;
        factor *= factor;
    }
    return static_cast<int32_t>(result);
}

// NaN wins, as NumPy's maximum/minimum propagate it.
float floatMaximum(float a, float b) { return (a != a || a > b) ? a : b; }
// a != a is true only for NaN; a NaN b fails a < b and is returned, so NaN in either operand
// propagates, as in floatMaximum.
float floatMinimum(float a, float b) { return (a != a || a < b) ? a : b; }

void add(OpContext& c) {
    arithmetic(c, [](float a, float b) { return a + b; },
               [](int32_t a, int32_t b) { return wrapInt(int64_t{a} + b); });
}
void sub(OpContext& c) {
    arithmetic(c, [](float a, float b) { return a - b; },
               [](int32_t a, int32_t b) { return wrapInt(int64_t{a} - b); });
}
void mul(OpContext& c) {
    arithmetic(c, [](float a, float b) { return a * b; },
               [](int32_t a, int32_t b) { return wrapInt(int64_t{a} * b); });
}
// Integer real_div with an int32 output truncates toward zero.
void realDiv(OpContext& c) { arithmetic(c, [](float a, float b) { return a / b; }, truncatingDivide); }
void floorDiv(OpContext& c) {
    // Float floor_div floors the true quotient, so -7 / 2 gives -4, matching flooringDivide.
    arithmetic(c, [](float a, float b) { return std::floor(a / b); }, flooringDivide);
}
void mod(OpContext& c) {
    arithmetic(c, [](float a, float b) { return flooringModulo(a, b); },
               [](int32_t a, int32_t b) { return flooringModulo(a, b); });
}
void pow(OpContext& c) { arithmetic(c, [](float a, float b) { return std::pow(a, b); }, integerPower); }
void maximum(OpContext& c) {
    arithmetic(c, floatMaximum, [](int32_t a, int32_t b) { return a > b ? a : b; });
}
void minimum(OpContext& c) {
    arithmetic(c, floatMinimum, [](int32_t a, int32_t b) { return a < b ? a : b; });
}

// Compares in x's element type, which y shares, and stores 1 or 0 into a Bool output of the
// broadcast shape; no rounding is passed.
template <typename Compare>
void comparison(OpContext& context, Compare compare) {
    Operands operands = binaryOperands(context);
    requireOutputStorage(context, 0, Storage::Bool);
    Tensor& out = makeOutput(context, 0, operands.shape);
    visitStorage(context, operands.x.storage(), [&](auto tag) {
        using T = decltype(tag);
        applyBinary<T, uint8_t>(operands.x, operands.y, out,
                                [&](T a, T b) { return static_cast<uint8_t>(compare(a, b) ? 1 : 0); });
    });
}

void equal(OpContext& c) { comparison(c, [](auto a, auto b) { return a == b; }); }
void notEqual(OpContext& c) { comparison(c, [](auto a, auto b) { return a != b; }); }
void less(OpContext& c) { comparison(c, [](auto a, auto b) { return a < b; }); }
void lessEqual(OpContext& c) { comparison(c, [](auto a, auto b) { return a <= b; }); }
void greater(OpContext& c) { comparison(c, [](auto a, auto b) { return a > b; }); }
void greaterEqual(OpContext& c) { comparison(c, [](auto a, auto b) { return a >= b; }); }

template <typename Logic>
void logical(OpContext& context, Logic logic) {
    Operands operands = binaryOperands(context);
    // Only x is checked for Bool; y matches it through binaryOperands. Any nonzero byte counts as
    // true, and results are stored as 0 or 1.
    requireStorage(context, operands.x, "x", Storage::Bool);
    requireOutputStorage(context, 0, Storage::Bool);
    applyBinary<uint8_t, uint8_t>(operands.x, operands.y, makeOutput(context, 0, operands.shape),
                                  [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(logic(a != 0, b != 0)); });
}

void logicalAnd(OpContext& c) { logical(c, [](bool a, bool b) { return a && b; }); }
void logicalOr(OpContext& c) { logical(c, [](bool a, bool b) { return a || b; }); }
void logicalXor(OpContext& c) { logical(c, [](bool a, bool b) { return a != b; }); }

void logicalNot(OpContext& context) {
    const Tensor& x = context.input("x");
    requireStorage(context, x, "x", Storage::Bool);
    requireOutputStorage(context, 0, Storage::Bool);
    Tensor& out = makeOutput(context, 0, x.shape());
    const uint8_t* in = x.b8();
    uint8_t* o = out.b8();
    // Serial loop over x's own shape, with no broadcasting; nonzero bytes read as true.
    for (int64_t i = 0; i < x.count(); ++i) o[i] = in[i] != 0 ? 0 : 1;
}

void select(OpContext& context) {
    const Tensor& cond = context.input("cond");
    const Tensor& a = context.input("a");
    const Tensor& b = context.input("b");
    requireStorage(context, cond, "cond", Storage::Bool);
    if (a.storage() != b.storage()) {
        context.fail(std::string("a and b must have the same element type (got ") + storageName(a.storage()) +
                     " and " + storageName(b.storage()) + ")");
    }
    requireOutputStorage(context, 0, a.storage());
    // cond is broadcast against a first, then the result against b, so all three must broadcast
    // together: cond [4,1], a [3] and b [] give [4,3].
    Shape shape = broadcastShapes(context, cond.shape(), "cond", a.shape(), "a");
    shape = broadcastShapes(context, shape, "cond and a", b.shape(), "b");
    Tensor& out = makeFullOutput(context, 0, shape);
    const uint8_t* pc = cond.b8();
    visitStorage(context, a.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* pa = dataOf<T>(a);
        const T* pb = dataOf<T>(b);
        T* po = dataOf<T>(out);
        constexpr int64_t minSpan = 16384;  // rows are independent: large selections split across the pool
        // Each of the three operands gets its own offset and step per row, with step 0 where it is
        // broadcast, so one loop covers every shape combination.
        forEachRowInParallel<3>(shape, {broadcastStrides(cond.shape(), shape), broadcastStrides(a.shape(), shape),
                                        broadcastStrides(b.shape(), shape)},
                                minSpan, [&](int64_t outOffset, const auto& offsets, int64_t length, const auto& steps) {
                                    for (int64_t j = 0; j < length; ++j) {
                                        po[outOffset + j] = pc[offsets[0] + j * steps[0]] != 0 ? pa[offsets[1] + j * steps[1]]
                                                                                                : pb[offsets[2] + j * steps[2]];
                                    }
                                });
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Binds each op name string in table to its kernel function.
void registerElementwiseKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "add", add);
    registerKernel(table, "sub", sub);
    registerKernel(table, "mul", mul);
    registerKernel(table, "real_div", realDiv);
    registerKernel(table, "floor_div", floorDiv);
    registerKernel(table, "mod", mod);
    registerKernel(table, "pow", pow);
    registerKernel(table, "maximum", maximum);
    registerKernel(table, "minimum", minimum);
    registerKernel(table, "equal", equal);
    registerKernel(table, "not_equal", notEqual);
    registerKernel(table, "less", less);
    registerKernel(table, "less_equal", lessEqual);
    registerKernel(table, "greater", greater);
    registerKernel(table, "greater_equal", greaterEqual);
    registerKernel(table, "logical_and", logicalAnd);
    registerKernel(table, "logical_or", logicalOr);
    registerKernel(table, "logical_xor", logicalXor);
    registerKernel(table, "logical_not", logicalNot);
    registerKernel(table, "select", select);
}

}  // namespace sonalith::ml
