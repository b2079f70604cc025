/*
 * Implements the elementwise unary kernels, clip and threshold, dtype casts and identity. Most
 * kernels pass a float lambda, and where an integer form exists an int32 lambda, to `unary`.
 * `unary` chooses by x's storage, fills an output of x's shape and rejects any storage it has no
 * form for. Integer forms wrap on overflow through wrapInt. cast converts through the storage
 * chosen for the target dtype and then applies fp16 rounding or narrow-integer truncation. The
 * registration function at the end binds op names to these kernels.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

// Elementwise unary maths, clip/threshold, cast and identity.
namespace sonalith::ml::kernels {
namespace {

using FloatOnly = std::nullptr_t;

// Keeps the low 32 bits in two's complement. For example, 2147483648 becomes -2147483648 and 2^32
// becomes 0.
int32_t wrapInt(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Float input gives float output; int32 input gives int32 output where the op has an integer
// form (`intFn`), and fails otherwise.
template <typename FloatFn, typename IntFn = FloatOnly>
void unary(OpContext& context, FloatFn floatFn, IntFn intFn = nullptr) {
    // With no integer form, an int32 x falls through to the final requireStorage, which demands
    // Float32.
    const Tensor& x = context.input("x");
    const int64_t n = x.count();
    if (x.storage() == Storage::Float32) {
        requireOutputStorage(context, 0, Storage::Float32);
        const float* in = x.f32();
        float* out = makeFullOutput(context, 0, x.shape()).f32();
        for (int64_t i = 0; i < n; ++i) out[i] = floatFn(in[i]);
        return;
    }
    // An int32 form exists here, so any other numeric storage is rejected before the Float32
    // check.
    if constexpr (!std::is_same_v<IntFn, FloatOnly>) {
        if (x.storage() == Storage::Int32) {
            requireOutputStorage(context, 0, Storage::Int32);
            const int32_t* in = x.i32();
            int32_t* out = makeOutput(context, 0, x.shape()).i32();
            for (int64_t i = 0; i < n; ++i) out[i] = intFn(in[i]);
            return;
        }
        requireNumeric(context, x, "x");
    }
    requireStorage(context, x, "x", Storage::Float32);
}

// Gives -1, 0 or 1 of the input's type. For floats, NaN is returned unchanged and both zeros give
// 0.
template <typename T>
T signOf(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (value != value) return value;
    }
    return static_cast<T>((value > T{0}) - (value < T{0}));
}

// Negative exponents give 0, because 2^-n truncates to no integer. Exponent 31 sets only the sign
// bit, which gives the int32 minimum.
int32_t integerExp2(int32_t exponent) {
    if (exponent < 0 || exponent > 31) return 0;
    return static_cast<int32_t>(uint32_t{1} << exponent);
}

// The integer abs of -2147483648 negates in 64 bits to 2147483648 and wraps back to -2147483648.
void abs(OpContext& c) {
    unary(c, [](float v) { return std::fabs(v); },
          [](int32_t v) { return v < 0 ? wrapInt(-int64_t{v}) : v; });
}
void sign(OpContext& c) { unary(c, signOf<float>, signOf<int32_t>); }
// The integer square is computed in 64 bits and wrapped, so 65536 squared gives 0.
void square(OpContext& c) {
    unary(c, [](float v) { return v * v; }, [](int32_t v) { return wrapInt(int64_t{v} * v); });
}
void exp2(OpContext& c) { unary(c, [](float v) { return std::exp2(v); }, integerExp2); }
void ceil(OpContext& c) { unary(c, [](float v) { return std::ceil(v); }); }
void floor(OpContext& c) { unary(c, [](float v) { return std::floor(v); }); }
// nearbyint in the default rounding mode: halves go to the even neighbour (0.5 -> 0, 1.5 -> 2).
void round(OpContext& c) { unary(c, [](float v) { return std::nearbyint(v); }); }
void sqrt(OpContext& c) { unary(c, [](float v) { return std::sqrt(v); }); }
void exp(OpContext& c) { unary(c, [](float v) { return std::exp(v); }); }
void sin(OpContext& c) { unary(c, [](float v) { return std::sin(v); }); }
void cos(OpContext& c) { unary(c, [](float v) { return std::cos(v); }); }
void tan(OpContext& c) { unary(c, [](float v) { return std::tan(v); }); }
void tanh(OpContext& c) { unary(c, [](float v) { return std::tanh(v); }); }
void sinh(OpContext& c) { unary(c, [](float v) { return std::sinh(v); }); }
void cosh(OpContext& c) { unary(c, [](float v) { return std::cosh(v); }); }
void asin(OpContext& c) { unary(c, [](float v) { return std::asin(v); }); }
void acos(OpContext& c) { unary(c, [](float v) { return std::acos(v); }); }
void atan(OpContext& c) { unary(c, [](float v) { return std::atan(v); }); }
void atanh(OpContext& c) { unary(c, [](float v) { return std::atanh(v); }); }
void erf(OpContext& c) { unary(c, [](float v) { return std::erf(v); }); }

// The default epsilon is the smallest fp32 denormal (1e-45 rounds to 2^-149): log(0) becomes
// about -103.3 instead of -inf. An epsilon declared fp16 arrives as 0 and log(0) is -inf.
void log(OpContext& c) {
    const float epsilon = c.floatParam("epsilon", 0x1p-149f);
    unary(c, [epsilon](float v) { return std::log(v + epsilon); });
}
// The epsilon keeps rsqrt(0) finite, at about 1e6 with the default.
void rsqrt(OpContext& c) {
    const float epsilon = c.floatParam("epsilon", 1e-12f);
    unary(c, [epsilon](float v) { return 1.0f / std::sqrt(v + epsilon); });
}
// With the default epsilon, inverse(0) is 1 / 1e-4 = 10000.
void inverse(OpContext& c) {
    const float epsilon = c.floatParam("epsilon", 1e-4f);
    unary(c, [epsilon](float v) { return 1.0f / (v + epsilon); });
}

// alpha is read as an integer for int32 x. The float lambda is only a placeholder, because `unary`
// chooses by storage.
void threshold(OpContext& c) {
    const Tensor& x = c.input("x");
    if (x.storage() == Storage::Int32) {
        const int64_t alpha = c.intParam("alpha");
        unary(c, [](float v) { return v; }, [alpha](int32_t v) { return v < alpha ? static_cast<int32_t>(alpha) : v; });
        return;
    }
    const float alpha = c.floatParam("alpha");
    unary(c, [alpha](float v) { return v < alpha ? alpha : v; });
}

// NaN inputs pass through unchanged because both comparisons are false. Under opset 17 and later,
// a NaN alpha or beta fails the `alpha < beta` check. Before that, alpha >= beta is allowed: with
// alpha 2 and beta 1, 0 gives 2 and 1.5 gives 1.
void clip(OpContext& c) {
    const float alpha = c.floatParam("alpha");
    const float beta = c.floatParam("beta");
    if (c.opsetVersion() >= 17 && !(alpha < beta)) {
        c.fail("alpha (" + numberText(alpha) + ") must be less than beta (" + numberText(beta) + ")");
    }
    unary(c, [alpha, beta](float v) { return v < alpha ? alpha : (v > beta ? beta : v); });
}

// String tensors skip the output storage check and are cloned like any other.
void identity(OpContext& c) {
    const Tensor& x = c.input("x");
    if (x.storage() != Storage::String) requireOutputStorage(c, 0, x.storage());
    c.setOutput(0, x.clone());
}

struct CastTarget {
    const char* name;
    DType dtype;
};

// castTarget matches dtype names against this table by linear search, and an unlisted name fails.
constexpr CastTarget castTargets[] = {
    {"fp32", DType::Float32}, {"fp16", DType::Float16}, {"fp64", DType::Float64}, {"int32", DType::Int32},
    {"int64", DType::Int64},  {"int16", DType::Int16},  {"int8", DType::Int8},     {"uint16", DType::UInt16},
    {"uint8", DType::UInt8},  {"bool", DType::Bool},
};

DType castTarget(const OpContext& c, const std::string& name) {
    for (const CastTarget& target : castTargets) {
        if (name == target.name) return target.dtype;
    }
    c.fail("dtype \"" + name + "\" is not supported");
}

// Truncation toward zero as NumPy's astype; values beyond int32 (and NaN) have no integer
// value, so they saturate (NaN gives 0) instead of invoking undefined behaviour.
int32_t truncateToInt(float value) {
    if (value != value) return 0;
    // 2147483648.0f is exactly 2^31. The next float below it is 2147483520, so every value below
    // this bound converts without overflow.
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Narrow integer targets keep the low bits (two's complement), as a C cast does.
int32_t narrowTo(DType dtype, int32_t value) {
    switch (dtype) {
        // Example: 200 keeps byte 0xc8, which reads as -56 in int8. For UInt16, -1 becomes 65535.
        case DType::Int8: return static_cast<int8_t>(static_cast<uint8_t>(value & 0xff));
        case DType::UInt8: return value & 0xff;
        case DType::Int16: return static_cast<int16_t>(static_cast<uint16_t>(value & 0xffff));
        case DType::UInt16: return value & 0xffff;
        default: return value;
    }
}

void cast(OpContext& c) {
    const Tensor& x = c.input("x");
    const DType target = castTarget(c, c.stringParam("dtype"));
    requireOutputStorage(c, 0, storageOf(target));
    Tensor& out = makeOutput(c, 0, x.shape());
    const int64_t n = x.count();
    visitStorage(c, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        // The branch follows the output's storage rather than the target dtype, so several dtypes
        // share each branch.
        switch (out.storage()) {
            case Storage::Float32: {
                float* o = out.f32();
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(in[i]);
                // An fp16 target is held in float storage, and each value is rounded to the
                // nearest fp16-representable value after conversion.
                if (target == DType::Float16) roundToFloat16(std::span<float>(o, static_cast<size_t>(n)));
                break;
            }
            case Storage::Int32: {
                int32_t* o = out.i32();
                for (int64_t i = 0; i < n; ++i) {
                    // Float sources saturate through truncateToInt before narrowing. Other sources
                    // convert directly.
                    if constexpr (std::is_same_v<T, float>) {
                        o[i] = narrowTo(target, truncateToInt(in[i]));
                    } else {
                        o[i] = narrowTo(target, static_cast<int32_t>(in[i]));
                    }
                }
                break;
            }
            default: {
                uint8_t* o = out.b8();
                // The remaining storage is written as bytes: 1 for any nonzero source, 0
                // otherwise. A NaN source gives 1.
                for (int64_t i = 0; i < n; ++i) o[i] = in[i] != T{0} ? 1 : 0;
                break;
            }
        }
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Names that clash with C library functions are written as kernels::name, so they don't collide
// with the global functions declared by <cmath>.
void registerUnaryKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "abs", kernels::abs);
    registerKernel(table, "sign", sign);
    registerKernel(table, "square", square);
    registerKernel(table, "exp2", kernels::exp2);
    registerKernel(table, "ceil", kernels::ceil);
    registerKernel(table, "floor", kernels::floor);
    registerKernel(table, "round", kernels::round);
    registerKernel(table, "sqrt", kernels::sqrt);
    registerKernel(table, "rsqrt", rsqrt);
    registerKernel(table, "exp", kernels::exp);
    registerKernel(table, "log", kernels::log);
    registerKernel(table, "sin", kernels::sin);
    registerKernel(table, "cos", kernels::cos);
    registerKernel(table, "tan", kernels::tan);
    registerKernel(table, "tanh", kernels::tanh);
    registerKernel(table, "sinh", kernels::sinh);
    registerKernel(table, "cosh", kernels::cosh);
    registerKernel(table, "asin", kernels::asin);
    registerKernel(table, "acos", kernels::acos);
    registerKernel(table, "atan", kernels::atan);
    registerKernel(table, "atanh", kernels::atanh);
    registerKernel(table, "erf", kernels::erf);
    registerKernel(table, "inverse", inverse);
    registerKernel(table, "threshold", threshold);
    registerKernel(table, "clip", clip);
    registerKernel(table, "identity", identity);
    registerKernel(table, "cast", cast);
}

}  // namespace sonalith::ml
