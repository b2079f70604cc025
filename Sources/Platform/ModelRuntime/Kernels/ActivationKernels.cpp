/*
 * Implements the activation ops, each registered below under its op name. Most go through
 * mapFloats, which checks that x and output 0 are float. It makes an uninitialised output of x's
 * shape and applies a scalar function to every value, splitting large tensors across the intra-op
 * pool. sigmoid and silu instead run vectorised row functions over pool spans and round the output
 * through fp16 when the context asks. leaky_relu uses 8-lane vector code. prelu and
 * softplus_parametric scale each entry of dim 1 by its own parameter values.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

#include <algorithm>
#include <cmath>

// Activations: elementwise on float tensors, a few with per-channel (dim 1) parameters.
namespace sonalith::ml::kernels {
namespace {

// The float input "x" and a float output of its shape.
struct FloatMap {
    // x's values, read only.
    const float* in;
    // The output's values, all of which the caller must write, since the output is created
    // uninitialised.
    float* out;
    // Number of values in both x and the output.
    int64_t count;
};

// Checks storage before allocating, so a wrongly typed op fails without creating an output.
FloatMap floatMap(OpContext& context) {
    const Tensor& x = context.input("x");
    requireStorage(context, x, "x", Storage::Float32);
    requireOutputStorage(context, 0, Storage::Float32);
    const float* in = x.f32();
    // makeFullOutput skips zero-filling because every mapper writes all count values.
    float* out = makeFullOutput(context, 0, x.shape()).f32();
    return {in, out, x.count()};
}

// Tensors of this many values or more are split across the intra-op pool: a residual network's
// activations are tens of millions of values per prediction, and one core would leave the
// product's threads idle meanwhile. Each value is computed alike whatever the split.
constexpr int64_t parallelMapValues = int64_t{1} << 18;

template <typename Fn>
void mapFloats(OpContext& context, Fn fn) {
    const FloatMap map = floatMap(context);
    const auto mapRange = [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) map.out[i] = fn(map.in[i]);
    };
    // Below 2^18 values the work stays on the calling thread; a 2^20-value tensor on 6 threads is
    // split into 6 parts.
    const int64_t parts = map.count >= parallelMapValues ? intraOpThreads() : 1;
    if (parts <= 1) {
        mapRange(0, map.count);
        return;
    }
    // Part bounds are count * part / parts, which tile the range with no gap or overlap. For
    // example, count 10 and 3 parts give [0,3), [3,6) and [6,10).
    parallelFor(parts, [&](int64_t part) { mapRange(map.count * part / parts, map.count * (part + 1) / parts); });
}

// Equals log(1 + exp(v)) but never exponentiates a large positive value. For v = 100 it returns
// 100 + log1p(exp(-100)), about 100, where exp(100) would overflow a float.
float softplusOf(float v) { return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))); }

// Values per pool part of a lane loop (sigmoid, silu, leaky relu).
constexpr int64_t minLaneSpan = 16384;

// sigmoid and silu are the largest cost of an encoder outside its matrix products: one pass over
// the widest lanes the processor has, split across the pool when large.
void mapRows(OpContext& context, void (*row)(const float*, float*, int64_t, VectorPath)) {
    const FloatMap map = floatMap(context);
    const OutputRounding rounding(context);
    // Each span is rounded by the thread that just wrote it, while the values are still in that
    // core's cache.
    parallelForSpans(map.count, minLaneSpan, [&](int64_t from, int64_t to) {
        row(map.in + from, map.out + from, to - from, bestVectorPath());
        rounding.span(map.out + from, to - from);
    });
    // Marks the output as rounded only once all spans are done, and only when rounding was asked
    // for.
    rounding.finish(context);
}

// v != v is true only for NaN. NaN passes through unchanged instead of becoming 0, since NaN > 0
// is false.
void relu(OpContext& c) { mapFloats(c, [](float v) { return v > 0.0f ? v : (v != v ? v : 0.0f); }); }
void relu6(OpContext& c) {
    // NaN is returned as is; every other value is clamped to [0, 6].
    mapFloats(c, [](float v) { return v != v ? v : std::min(std::max(v, 0.0f), 6.0f); });
}
void sigmoid(OpContext& c) { mapRows(c, sigmoidRow); }
void silu(OpContext& c) { mapRows(c, siluRow); }
void softplus(OpContext& c) { mapFloats(c, softplusOf); }
void softsign(OpContext& c) { mapFloats(c, [](float v) { return v / (1.0f + std::fabs(v)); }); }

void gelu(OpContext& c) {
    // The mode defaults to EXACT when the op gives none.
    const std::string mode = c.stringParam("mode", "EXACT");
    if (mode == "EXACT") {
        // 0.70710678 is 1/sqrt(2), so this is the exact Gaussian CDF form x * Phi(x).
        mapFloats(c, [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678f)); });
    } else if (mode == "TANH_APPROXIMATION") {
        mapFloats(c, [](float v) {
            // 0.79788456 is sqrt(2/pi), the constant of the tanh approximation.
            return 0.5f * v * (1.0f + std::tanh(0.79788456f * (v + 0.044715f * v * v * v)));
        });
    } else if (mode == "SIGMOID_APPROXIMATION") {
        // Approximates the CDF by sigmoid(1.702 v).
        mapFloats(c, [](float v) { return v * sigmoidOf(1.702f * v); });
    } else {
        // Any other mode string fails the op.
        c.fail("mode \"" + mode + "\" is not supported");
    }
}

void elu(OpContext& c) {
    const float alpha = c.floatParam("alpha", 1.0f);
    // expm1 keeps precision for negative v near zero, where exp(v) - 1 would cancel.
    mapFloats(c, [alpha](float v) { return v > 0.0f ? v : alpha * std::expm1(v); });
}

// Whole lanes without a branch: on signed values the processor mispredicts a per-value sign
// test half the time. The test picks the factor (v * 1 is v), so every value, signed zeros,
// infinities and NaN included, is the one the plain choice gives.
typedef float LeakyLanes __attribute__((vector_size(8 * sizeof(float))));

void leakyReluSpan(const float* in, float* out, int64_t count, float alpha) {
    // Broadcasts the scalars into all 8 lanes; the compiler's vector extension adds a scalar to
    // every lane.
    const LeakyLanes one = LeakyLanes{} + 1.0f;
    const LeakyLanes alphas = LeakyLanes{} + alpha;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        LeakyLanes v;
        // Copied through memcpy because in and out carry only float alignment, not that of an
        // 8-float vector.
        __builtin_memcpy(&v, in + i, sizeof v);
        // The lane-wise comparison picks 1 or alpha per lane, and the multiply applies it. NaN
        // compares false and becomes alpha * NaN, which is still NaN.
        v *= v >= 0.0f ? one : alphas;
        __builtin_memcpy(out + i, &v, sizeof v);
    }
    // The tail of fewer than 8 values uses the same rule. For count 20, two vector steps cover 16
    // values and this loop does 4.
    for (; i < count; ++i) out[i] = in[i] * (in[i] >= 0.0f ? 1.0f : alpha);
}

void leakyRelu(OpContext& c) {
    const float alpha = c.floatParam("alpha", 0.01f);
    const FloatMap map = floatMap(c);
    // Spans of at least minLaneSpan values go to the pool; each span runs its own vector loop and
    // tail.
    parallelForSpans(map.count, minLaneSpan, [&](int64_t from, int64_t to) {
        leakyReluSpan(map.in + from, map.out + from, to - from, alpha);
    });
}

void thresholdedRelu(OpContext& c) {
    const float alpha = c.floatParam("alpha", 1.0f);
    // A value exactly equal to alpha is kept.
    mapFloats(c, [alpha](float v) { return v >= alpha ? v : 0.0f; });
}

void clampedRelu(OpContext& c) {
    const float alpha = c.floatParam("alpha");
    const float beta = c.floatParam("beta");
    // Only an upper clamp at beta is applied; negative values are scaled by alpha and have no
    // lower bound.
    mapFloats(c, [alpha, beta](float v) { return std::min(beta, v >= 0.0f ? v : alpha * v); });
}

void linearActivation(OpContext& c) {
    const float alpha = c.floatParam("alpha");
    const float beta = c.floatParam("beta", 0.0f);
    mapFloats(c, [alpha, beta](float v) { return alpha * v + beta; });
}

void scaledTanh(OpContext& c) {
    const float alpha = c.floatParam("alpha", 1.0f);
    const float beta = c.floatParam("beta", 1.0f);
    mapFloats(c, [alpha, beta](float v) { return alpha * std::tanh(beta * v); });
}

void sigmoidHard(OpContext& c) {
    const float alpha = c.floatParam("alpha", 0.2f);
    const float beta = c.floatParam("beta", 0.5f);
    // Clamped to [0, 1]. With the defaults, v = 1 gives 0.7 and v = 3 gives 1.1, which is clamped
    // to 1.
    mapFloats(c, [alpha, beta](float v) { return std::min(std::max(alpha * v + beta, 0.0f), 1.0f); });
}

// Reads a per-channel parameter: one value per entry of x's dim 1.
const float* channelValues(const OpContext& context, const char* name, int64_t channels) {
    // Only the parameter's element count is checked against the channels, not its shape, so any
    // shape with that many values is accepted.
    const Tensor& values = context.input(name);
    requireStorage(context, values, name, Storage::Float32);
    if (values.count() != channels) {
        context.fail(std::string(name) + " has " + std::to_string(values.count()) + " values but x has " +
                     std::to_string(channels) + " channels (dim 1)");
    }
    return values.f32();
}

template <typename Fn>
void perChannel(OpContext& context, Fn fn) {
    const Tensor& x = context.input("x");
    requireStorage(context, x, "x", Storage::Float32);
    requireOutputStorage(context, 0, Storage::Float32);
    // Dim 1 must exist to act as the channel axis.
    if (x.rank() < 2) context.fail("x must have rank 2 or more (got rank " + std::to_string(x.rank()) + ")");
    const int64_t batches = x.shape()[0];
    const int64_t channels = x.shape()[1];
    // inner is the product of the dims after 1. For x of shape [2,3,4,5]: 120 / (2*3) = 20. A zero
    // batch or channel count gives 0, avoiding division by zero.
    const int64_t inner = channels == 0 || batches == 0 ? 0 : x.count() / (batches * channels);
    // makeOutput zero-fills the output, which stays all zero when x is empty.
    fn(x, makeOutput(context, 0, x.shape()), batches, channels, inner);
}

void prelu(OpContext& c) {
    perChannel(c, [&](const Tensor& x, Tensor& out, int64_t batches, int64_t channels, int64_t inner) {
        const float* alpha = channelValues(c, "alpha", channels);
        const float* in = x.f32();
        float* o = out.f32();
        for (int64_t b = 0; b < batches; ++b) {
            for (int64_t ch = 0; ch < channels; ++ch) {
                // Offset of the contiguous run of inner values for batch b and channel ch in
                // row-major layout.
                const int64_t base = (b * channels + ch) * inner;
                for (int64_t i = 0; i < inner; ++i) {
                    float v = in[base + i];
                    // NaN fails v >= 0 and becomes alpha[ch] * NaN.
                    o[base + i] = v >= 0.0f ? v : alpha[ch] * v;
                }
            }
        }
    });
}

void softplusParametric(OpContext& c) {
    perChannel(c, [&](const Tensor& x, Tensor& out, int64_t batches, int64_t channels, int64_t inner) {
        const float* alpha = channelValues(c, "alpha", channels);
        const float* beta = channelValues(c, "beta", channels);
        const float* in = x.f32();
        float* o = out.f32();
        for (int64_t b = 0; b < batches; ++b) {
            for (int64_t ch = 0; ch < channels; ++ch) {
                const int64_t base = (b * channels + ch) * inner;
                // Computes alpha * softplus(beta * x), with both parameters taken per channel.
                for (int64_t i = 0; i < inner; ++i) o[base + i] = alpha[ch] * softplusOf(beta[ch] * in[base + i]);
            }
        }
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Each op name maps to one kernel; registering a name again throws when the table is first built.
void registerActivationKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "relu", relu);
    registerKernel(table, "relu6", relu6);
    registerKernel(table, "sigmoid", sigmoid);
    registerKernel(table, "silu", silu);
    registerKernel(table, "gelu", gelu);
    registerKernel(table, "softplus", softplus);
    registerKernel(table, "softsign", softsign);
    registerKernel(table, "elu", elu);
    registerKernel(table, "leaky_relu", leakyRelu);
    registerKernel(table, "thresholded_relu", thresholdedRelu);
    registerKernel(table, "clamped_relu", clampedRelu);
    registerKernel(table, "linear_activation", linearActivation);
    registerKernel(table, "scaled_tanh", scaledTanh);
    registerKernel(table, "sigmoid_hard", sigmoidHard);
    registerKernel(table, "prelu", prelu);
    registerKernel(table, "softplus_parametric", softplusParametric);
}

}  // namespace sonalith::ml
