/*
 * Fills a float32 output, shaped by the "shape" param, with draws from a std::mt19937 generator.
 * Each kernel checks its params first. draw then seeds the generator, makes the output through
 * randomOutput and fills the elements in row-major order, one draw each. A normal distribution
 * with zero deviation skips the generator and fills with the mean.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>
#include <random>

// Random tensors. No generator can match the platform's own, so a model that samples noise
// runs here but does not reproduce the platform's numbers. A seed of -1 (the default) draws a
// fresh seed per call; any other seed makes the values repeat from call to call.
namespace sonalith::ml::kernels {
namespace {

std::mt19937 generatorFor(const OpContext& context) {
    const int64_t seed = context.intParam("seed", -1);
    if (seed == -1) return std::mt19937(std::random_device{}());
    return std::mt19937(static_cast<std::mt19937::result_type>(seed));
}

// The output must be declared float32, and a negative dim fails before any output is made.
Tensor& randomOutput(OpContext& context) {
    requireOutputStorage(context, 0, Storage::Float32);
    const std::vector<int64_t> shape = context.intsParam("shape");
    for (int64_t dim : shape) {
        if (dim < 0) context.fail("shape " + shapeText(shape) + " has a negative entry");
    }
    return makeOutput(context, 0, shape);
}

template <typename Distribution>
void draw(OpContext& context, Distribution distribution) {
    std::mt19937 generator = generatorFor(context);
    Tensor& out = randomOutput(context);
    float* values = out.f32();
    for (int64_t i = 0; i < out.count(); ++i) values[i] = static_cast<float>(distribution(generator));
}

void randomNormal(OpContext& context) {
    const float mean = context.floatParam("mean", 0.0f);
    const float stddev = context.floatParam("stddev", 1.0f);
    // The negated test also rejects NaN.
    if (!(stddev >= 0.0f)) context.fail("stddev must not be negative (got " + numberText(stddev) + ")");
    // std::normal_distribution needs a positive deviation, so a zero deviation is handled here as
    // a constant fill.
    if (stddev == 0.0f) {
        Tensor& out = randomOutput(context);
        std::fill(out.f32(), out.f32() + out.count(), mean);
        return;
    }
    draw(context, std::normal_distribution<float>(mean, stddev));
}

void randomUniform(OpContext& context) {
    const float low = context.floatParam("low", 0.0f);
    const float high = context.floatParam("high", 1.0f);
    // std::uniform_real_distribution needs low < high; the negated form also rejects NaN bounds.
    if (!(low < high)) context.fail("low (" + numberText(low) + ") must be less than high (" + numberText(high) + ")");
    draw(context, std::uniform_real_distribution<float>(low, high));
}

void randomBernoulli(OpContext& context) {
    const float probability = context.floatParam("prob", 0.5f);
    if (!(probability >= 0.0f && probability <= 1.0f)) {
        context.fail("prob must be between 0 and 1 (got " + numberText(probability) + ")");
    }
    // Each draw is a bool, stored as 0.0 or 1.0.
    draw(context, std::bernoulli_distribution(probability));
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

void registerRandomKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "random_normal", randomNormal);
    registerKernel(table, "random_uniform", randomUniform);
    registerKernel(table, "random_bernoulli", randomBernoulli);
}

}  // namespace sonalith::ml
