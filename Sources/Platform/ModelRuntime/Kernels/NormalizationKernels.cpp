// layer_norm, batch_norm, instance_norm, l2_norm, local_response_norm and softmax.
// Statistics accumulate in double so fp16-declared models get fp32-exact means and variances.
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/RowNormalization.hpp"
#include "Platform/ModelRuntime/Kernels/SoftmaxRow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace sonalith::ml {

namespace {

// Rows are independent: large row sets are split across the intra-op pool, at least this many
// elements to a part (a conformer's 188 x 512 activations into six).
constexpr int64_t minElementsPerSpan = 4096;

// Rows per span so that each span holds about minElementsPerSpan elements: width 512 gives 4096 /
// 512 = 8 rows, any width of 4096 or more gives 1 row, and width 0 counts as 1 so the divisor is
// never zero.
int64_t rowsPerSpan(int64_t width) { return std::max<int64_t>(1, minElementsPerSpan / std::max<int64_t>(width, 1)); }

// Splits `count` contiguous rows of `width` into spans that run on the intra-op pool. Each span is
// normalised by normalizeRowsFast with gamma and beta carried per element in RowScaling. When
// `rounding` is given, each span's output is rounded at once while it is still fresh, instead of
// in a later pass over the whole output.
void normalizeRows(const float* x, int64_t count, int64_t width, float epsilon, const float* gamma, const float* beta,
                   float* out, const kernels::OutputRounding* rounding = nullptr) {
    const kernels::RowScaling scaling{.epsilon = epsilon, .gamma = gamma, .beta = beta};
    kernels::parallelForSpans(count, rowsPerSpan(width), [&](int64_t from, int64_t to) {
        kernels::normalizeRowsFast(x + from * width, to - from, width, scaling, out + from * width);
        if (rounding != nullptr) rounding->span(out + from * width, (to - from) * width);
    });
}

// Returns nullptr when the input is absent; otherwise the input must hold exactly `count` values.
// Callers read a null gamma as 1 and a null beta as 0.
const float* optionalVector(const OpContext& ctx, const char* name, int64_t count) {
    const Tensor* value = kernels::optionalFloatInput(ctx, name);
    if (value == nullptr) return nullptr;
    kernels::requireCount(ctx, name, *value, count);
    return value->f32();
}

// Like optionalVector, but the input must be present, and its count is checked the same way.
const float* requiredVector(const OpContext& ctx, const char* name, int64_t count) {
    const Tensor& value = kernels::floatInput(ctx, name);
    kernels::requireCount(ctx, name, value, count);
    return value.f32();
}

// Each row spans the normalised axes, and gamma and beta hold one value per element of that row.
// Trailing axes are normalised in place; any other axes go through a permuted copy.
void layerNorm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const int64_t rank = x.rank();
    std::vector<int64_t> all(static_cast<size_t>(rank));
    std::iota(all.begin(), all.end(), 0);
    // By default every dim is normalised, so the whole tensor is one row.
    std::vector<int64_t> axes = kernels::normalizeAxes(ctx, ctx.intsParam("axes", all), rank);
    // Sorted so the trailing test below works and the permuted row keeps ascending axis order.
    std::sort(axes.begin(), axes.end());
    int64_t width = 1;
    // Row width is the product of the normalised dims: for shape [2, 3, 4] with axes {1, 2}, width
    // is 12 and there are 2 rows.
    for (int64_t axis : axes) width *= x.shape()[static_cast<size_t>(axis)];
    const float* gamma = optionalVector(ctx, "gamma", width);
    const float* beta = optionalVector(ctx, "beta", width);
    const float epsilon = ctx.floatParam("epsilon", 1e-5f);
    Tensor out = Tensor::uninitialized(Storage::Float32, x.shape());
    // An empty output needs no work, and this return also keeps width 0 out of the division below.
    if (width == 0 || x.count() == 0) {
        ctx.setOutput(0, std::move(out));
        return;
    }
    const int64_t rows = x.count() / width;

    bool isTrailing = true;
    // True only when the sorted axes are exactly the last axes.size() dims: for rank 4, axes {2,
    // 3} pass (2 == 4 - 2 and 3 == 4 - 1) but {1, 3} do not.
    for (size_t i = 0; i < axes.size(); ++i) isTrailing &= axes[i] == rank - static_cast<int64_t>(axes.size() - i);
    if (isTrailing) {
        // The rounding object exists only on this path, where rows are written straight into
        // `out`.
        const kernels::OutputRounding rounding(ctx);
        normalizeRows(x.f32(), rows, width, epsilon, gamma, beta, out.f32(), &rounding);
        rounding.finish(ctx);
    } else {
        // Move the normalised axes last (in ascending order, as gamma and beta are laid out),
        // normalise rows, and move them back.
        std::vector<size_t> perm;
        // Kept dims first, in their own order, then the normalised axes. For rank 3 with axes {0},
        // perm is [1, 2, 0].
        for (int64_t d = 0; d < rank; ++d) {
            if (!std::binary_search(axes.begin(), axes.end(), d)) perm.push_back(static_cast<size_t>(d));
        }
        for (int64_t axis : axes) perm.push_back(static_cast<size_t>(axis));
        // inverse[perm[i]] = i undoes perm: for perm [1, 2, 0], inverse is [2, 0, 1]. `moved` is
        // the shape of the permuted data, which the second permuteInto reads back into the
        // original layout.
        std::vector<size_t> inverse(perm.size());
        Shape moved(perm.size());
        for (size_t i = 0; i < perm.size(); ++i) {
            inverse[perm[i]] = i;
            moved[i] = x.shape()[perm[i]];
        }
        // Two scratch copies of the whole tensor: the permuted input and its normalised result.
        std::vector<float> rowsFirst(static_cast<size_t>(x.count()));
        std::vector<float> normalized(rowsFirst.size());
        kernels::permuteInto(x.f32(), x.shape(), perm, rowsFirst.data());
        normalizeRows(rowsFirst.data(), rows, width, epsilon, gamma, beta, normalized.data());
        kernels::permuteInto(normalized.data(), moved, inverse, out.f32());
    }
    ctx.setOutput(0, std::move(out));
}

// Shape seen as [outer, channels, inner] around the channel axis 1.
struct ChannelLayout {
    int64_t batch = 1;
    int64_t channels = 1;
    // Product of the dims after dim 1; it stays 1 for a rank-2 input.
    int64_t inner = 1;
};

// Reports a failure below minRank. Otherwise dim 0 is the batch, dim 1 the channels, and the rest
// fold into inner: [8, 64, 10, 10] gives 8, 64 and 100.
ChannelLayout channelLayout(const OpContext& ctx, const Tensor& x, int64_t minRank) {
    if (x.rank() < minRank) {
        ctx.fail("x must have rank " + std::to_string(minRank) + " or more (got shape " + kernels::shapeText(x.shape()) +
                 ")");
    }
    ChannelLayout layout{.batch = x.shape()[0], .channels = x.shape()[1]};
    for (size_t d = 2; d < x.shape().size(); ++d) layout.inner *= x.shape()[d];
    return layout;
}

// Uses the supplied running mean and variance; it computes no statistics. Each channel folds into
// one scale, gamma / sqrt(variance + epsilon), and one shift, beta, and every element becomes (x -
// mean) * scale + shift.
void batchNorm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const ChannelLayout layout = channelLayout(ctx, x, 2);
    const float* mean = requiredVector(ctx, "mean", layout.channels);
    const float* variance = requiredVector(ctx, "variance", layout.channels);
    const float* gamma = optionalVector(ctx, "gamma", layout.channels);
    const float* beta = optionalVector(ctx, "beta", layout.channels);
    const float epsilon = ctx.floatParam("epsilon", 1e-5f);
    Tensor out = Tensor::uninitialized(Storage::Float32, x.shape());
    const kernels::OutputRounding rounding(ctx);
    // Planes (one channel of one batch item) are independent.
    kernels::parallelForSpans(layout.batch * layout.channels, rowsPerSpan(layout.inner), [&](int64_t from, int64_t to) {
        for (int64_t plane = from; plane < to; ++plane) {
            // Planes are numbered n * channels + c, so with 64 channels plane 130 is batch item 2,
            // channel 2.
            const int64_t c = plane % layout.channels;
            const float scale = (gamma == nullptr ? 1.0f : gamma[c]) / std::sqrt(variance[c] + epsilon);
            const float shift = beta == nullptr ? 0.0f : beta[c];
            const float* in = x.f32() + plane * layout.inner;
            float* result = out.f32() + plane * layout.inner;
            for (int64_t i = 0; i < layout.inner; ++i) result[i] = (in[i] - mean[c]) * scale + shift;
        }
        // A span's planes are contiguous in `out`, so the whole span is rounded in one call.
        rounding.span(out.f32() + from * layout.inner, (to - from) * layout.inner);
    });
    // Called only after every span has finished.
    rounding.finish(ctx);
    ctx.setOutput(0, std::move(out));
}

// Normalises each (batch item, channel) plane with its own mean and variance, then applies that
// channel's gamma and beta. Planes run one after another, each as a single row.
void instanceNorm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const ChannelLayout layout = channelLayout(ctx, x, 3);
    const float* gamma = optionalVector(ctx, "gamma", layout.channels);
    const float* beta = optionalVector(ctx, "beta", layout.channels);
    const float epsilon = ctx.floatParam("epsilon", 1e-5f);
    Tensor out = Tensor::zeros(Storage::Float32, x.shape());
    if (layout.inner == 0) {
        ctx.setOutput(0, std::move(out));
        return;
    }
    for (int64_t n = 0; n < layout.batch; ++n) {
        for (int64_t c = 0; c < layout.channels; ++c) {
            const int64_t offset = (n * layout.channels + c) * layout.inner;
            // Gamma and beta are not passed here because RowScaling wants one value per element of
            // the row, while instance norm has one value per channel; the loop below applies that
            // channel's pair.
            normalizeRows(x.f32() + offset, 1, layout.inner, epsilon, nullptr, nullptr, out.f32() + offset);
            float* plane = out.f32() + offset;
            const float g = gamma == nullptr ? 1.0f : gamma[c];
            const float b = beta == nullptr ? 0.0f : beta[c];
            for (int64_t i = 0; i < layout.inner; ++i) plane[i] = plane[i] * g + b;
        }
    }
    ctx.setOutput(0, std::move(out));
}

// Divides by the root of the sum of squares over the last three dims (all dims below rank 3).
void l2Norm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const float epsilon = ctx.floatParam("epsilon", 1e-6f);
    const size_t rank = x.shape().size();
    int64_t width = 1;
    // Row width is the product of the last three dims: [2, 4, 5, 6] gives width 120 and 2 rows,
    // and [3, 7] gives one row of 21.
    for (size_t d = rank < 3 ? 0 : rank - 3; d < rank; ++d) width *= x.shape()[d];
    Tensor out = Tensor::zeros(Storage::Float32, x.shape());
    // A zero width means no elements; this also keeps the division below safe.
    const int64_t rows = width == 0 ? 0 : x.count() / width;
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = x.f32() + r * width;
        double squares = 0.0;
        for (int64_t i = 0; i < width; ++i) squares += static_cast<double>(row[i]) * row[i];
        // Epsilon sits inside the root, so an all-zero row scales by 1 / sqrt(epsilon) and stays
        // zero.
        const float scale = static_cast<float>(1.0 / std::sqrt(squares + epsilon));
        for (int64_t i = 0; i < width; ++i) out.f32()[r * width + i] = row[i] * scale;
    }
    ctx.setOutput(0, std::move(out));
}

// x / (k + alpha / size * sum of x^2 over the channel window)^beta; the window around channel c
// runs from c - floor((size - 1) / 2) to c + ceil((size - 1) / 2), clipped to the channels.
void localResponseNorm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const ChannelLayout layout = channelLayout(ctx, x, 3);
    const int64_t size = ctx.intParam("size");
    if (size < 1) ctx.fail("size must be positive (got " + std::to_string(size) + ")");
    const float alpha = ctx.floatParam("alpha", 1e-4f);
    const float beta = ctx.floatParam("beta", 0.75f);
    const float k = ctx.floatParam("k", 1.0f);
    // For size 5, before = 2 and after = 2; for an even size the extra channel goes after: size 4
    // gives before 1 and after 2.
    const int64_t before = (size - 1) / 2, after = size - 1 - before;
    Tensor out = Tensor::zeros(Storage::Float32, x.shape());
    for (int64_t n = 0; n < layout.batch; ++n) {
        const float* batch = x.f32() + n * layout.channels * layout.inner;
        for (int64_t c = 0; c < layout.channels; ++c) {
            // The window is clipped at the channel ends: with size 5, channel 0 sums channels 0 to
            // 2. The divisor below is still the full size.
            const int64_t first = std::max<int64_t>(0, c - before);
            const int64_t last = std::min(layout.channels - 1, c + after);
            for (int64_t i = 0; i < layout.inner; ++i) {
                float squares = 0.0f;
                // Sums the squares across the window's channels at the same spatial position i.
                for (int64_t j = first; j <= last; ++j) squares += batch[j * layout.inner + i] * batch[j * layout.inner + i];
                const float value = batch[c * layout.inner + i];
                out.f32()[(n * layout.channels + c) * layout.inner + i] =
                    value / std::pow(k + alpha / static_cast<float>(size) * squares, beta);
            }
        }
    }
    ctx.setOutput(0, std::move(out));
}

// Stable softmax along `axis`: exp(x - max) / sum. A row that is all -inf gives NaN, as the
// reference does; masks of -inf therefore must leave at least one position open.
void softmaxRow(const float* in, int64_t length, int64_t stride, float* out) {
    // The contiguous case hands the row to the shared in-place helper once it is copied to the
    // output.
    if (stride == 1) {
        std::copy_n(in, length, out);
        kernels::softmaxInPlace(out, length);
        return;
    }
    // Subtracting the maximum keeps each exponent at or below 0, so exp stays in (0, 1] and cannot
    // overflow. For inputs 1 and 2: exp(-1) = 0.368 and exp(0) = 1, sum 1.368, giving 0.269 and
    // 0.731.
    float maximum = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < length; ++j) maximum = std::max(maximum, in[j * stride]);
    float sum = 0.0f;
    for (int64_t j = 0; j < length; ++j) {
        out[j * stride] = std::exp(in[j * stride] - maximum);
        sum += out[j * stride];
    }
    const float reciprocal = 1.0f / sum;
    for (int64_t j = 0; j < length; ++j) out[j * stride] *= reciprocal;
}

void softmax(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    if (x.rank() == 0) ctx.fail("x must have rank 1 or more");
    const int64_t axis = kernels::normalizeAxis(ctx, ctx.intParam("axis", -1), x.rank());
    int64_t outer = 1, inner = 1;
    // Outer is the product of the dims before the axis and inner of those after: for [2, 3, 4]
    // with axis 1, outer is 2, inner is 4 and length is 3, so there are 8 rows.
    for (int64_t d = 0; d < axis; ++d) outer *= x.shape()[static_cast<size_t>(d)];
    for (int64_t d = axis + 1; d < x.rank(); ++d) inner *= x.shape()[static_cast<size_t>(d)];
    const int64_t length = x.shape()[static_cast<size_t>(axis)];
    Tensor out = Tensor::uninitialized(Storage::Float32, x.shape());
    const float* in = x.f32();
    float* result = out.f32();
    // Rows along the last axis are whole spans of the output; strided ones are left to the executor.
    const kernels::OutputRounding rounding(ctx);
    // Only with inner == 1 are a span's rows one contiguous range, [from * length, to * length).
    const bool roundsRows = inner == 1;
    kernels::parallelForSpans(outer * inner, rowsPerSpan(length), [&](int64_t from, int64_t to) {
        for (int64_t row = from; row < to; ++row) {
            // Row r = o * inner + i begins at o * length * inner + i and steps by inner. For the
            // [2, 3, 4] case, row 5 begins at 1 * 12 + 1 = 13 and reads elements 13, 17 and 21.
            const int64_t offset = row / inner * length * inner + row % inner;
            softmaxRow(in + offset, length, inner, result + offset);
        }
        if (roundsRows) rounding.span(result + from * length, (to - from) * length);
    });
    if (roundsRows) rounding.finish(ctx);
    ctx.setOutput(0, std::move(out));
}

}  // namespace

// Binds each op name to its kernel function in the table.
void registerNormalizationKernels(KernelTable& table) {
    registerKernel(table, "layer_norm", layerNorm);
    registerKernel(table, "batch_norm", batchNorm);
    registerKernel(table, "instance_norm", instanceNorm);
    registerKernel(table, "l2_norm", l2Norm);
    registerKernel(table, "local_response_norm", localResponseNorm);
    registerKernel(table, "softmax", softmax);
}

}  // namespace sonalith::ml
