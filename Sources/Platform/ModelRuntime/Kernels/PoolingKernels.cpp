// avg_pool, max_pool and l2_pool over the 1 or 2 spatial dims of [N, C, *D].
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sonalith::ml {

namespace {

using kernels::WindowAxis;

enum class PoolKind { average, maximum, l2 };

// The window of output o on one axis: its input positions [first, last), and how many of its
// positions lie in the padded input (a ceil_mode window may hang past the end padding).
struct WindowSpan {
    int64_t first = 0;
    int64_t last = 0;
    int64_t padded = 0;
};

// Example: input 5, kernel 3, stride 2, both pads 1. Output 0 starts at -1 and ends at 2, so it
// reads input [0, 2) and covers 3 padded positions. A ceil_mode output 3 starts at 5: first = last
// = 5, so it reads no input, and it covers 1 padded position, because the padded input ends at 6.
WindowSpan windowSpan(const WindowAxis& axis, int64_t o) {
    const int64_t start = o * axis.stride - axis.padBegin;
    const int64_t end = start + axis.kernel;
    const int64_t paddedStart = std::max(start, -axis.padBegin);
    const int64_t paddedEnd = std::min(end, axis.input + axis.padEnd);
    return {std::max<int64_t>(start, 0), std::min(end, axis.input), std::max<int64_t>(0, paddedEnd - paddedStart)};
}

struct PoolSettings {
    PoolKind kind = PoolKind::average;
    // Read only by average pooling.
    bool isExcludingPadding = false;
};

// One output value from the input plane; an average divides by the window's count of input
// positions (exclude_padding_from_average) or of padded positions. A max window that holds no
// input position at all (padding wider than the kernel) gives -inf.
float poolWindow(const float* plane, const WindowAxis& h, const WindowAxis& w, int64_t oh, int64_t ow,
                 const PoolSettings& settings) {
    // One pass keeps both the maximum and the sum; l2 sums squares instead of values, and each
    // kind uses only the result it needs.
    const WindowSpan rows = windowSpan(h, oh), cols = windowSpan(w, ow);
    float maximum = -std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (int64_t ih = rows.first; ih < rows.last; ++ih) {
        const float* row = plane + ih * w.input;
        for (int64_t iw = cols.first; iw < cols.last; ++iw) {
            maximum = std::max(maximum, row[iw]);
            sum += settings.kind == PoolKind::l2 ? row[iw] * row[iw] : row[iw];
        }
    }
    switch (settings.kind) {
        case PoolKind::maximum: return maximum;
        case PoolKind::l2: return std::sqrt(sum);
        case PoolKind::average: break;
    }
    // A window lying wholly in padding has last <= first on some axis; the clamp makes its count 0
    // rather than negative.
    const int64_t inside = std::max<int64_t>(0, rows.last - rows.first) * std::max<int64_t>(0, cols.last - cols.first);
    const int64_t divisor = settings.isExcludingPadding ? inside : rows.padded * cols.padded;
    // A window with nothing to divide by averages to 0.
    return divisor == 0 ? 0.0f : sum / static_cast<float>(divisor);
}

// Checks x and kernel_sizes, fills one WindowAxis per spatial dim with its input size and kernel,
// then reads strides and dilations and resolves padding, which sets each axis's output size. Every
// (N, C) plane is then pooled window by window. Rank above 4 is refused rather than failed; only
// avg and max pooling read ceil_mode.
void pool(OpContext& ctx, const PoolSettings& settings, bool hasCeilMode) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    if (x.rank() < 3) ctx.fail("x must be [N, C, W] or [N, C, H, W] (got shape " + kernels::shapeText(x.shape()) + ")");
    if (x.rank() > 4) {
        kernels::refuse(ctx, "only 1-D and 2-D pooling is supported (x has shape " + kernels::shapeText(x.shape()) + ")");
    }
    const size_t spatial = static_cast<size_t>(x.rank() - 2);
    const std::vector<int64_t> kernelSizes = ctx.intsParam("kernel_sizes");
    if (kernelSizes.size() != spatial) {
        ctx.fail("kernel_sizes must have " + std::to_string(spatial) + " entries (got " +
                 std::to_string(kernelSizes.size()) + ")");
    }
    std::vector<WindowAxis> axes(spatial);
    for (size_t i = 0; i < spatial; ++i) {
        if (kernelSizes[i] < 1) ctx.fail("kernel_sizes must be positive (got " + kernels::shapeText(kernelSizes) + ")");
        axes[i].input = x.shape()[2 + i];
        axes[i].kernel = kernelSizes[i];
    }
    kernels::readStridesAndDilations(ctx, axes, false);
    kernels::resolveWindowPadding(ctx, axes, hasCeilMode && ctx.boolParam("ceil_mode", false));
    // For 1-D input, h is a default-constructed WindowAxis; plane and output offsets below
    // multiply by its input and output fields.
    const WindowAxis h = spatial == 2 ? axes.front() : WindowAxis{};
    const WindowAxis& w = axes.back();

    // Each of the N * C planes is contiguous in both x and the output.
    const int64_t planes = x.shape()[0] * x.shape()[1];
    Shape outShape{x.shape()[0], x.shape()[1]};
    if (spatial == 2) outShape.push_back(h.output);
    outShape.push_back(w.output);
    Tensor out = Tensor::zeros(Storage::Float32, outShape);
    for (int64_t p = 0; p < planes; ++p) {
        const float* plane = x.f32() + p * h.input * w.input;
        float* outPlane = out.f32() + p * h.output * w.output;
        for (int64_t oh = 0; oh < h.output; ++oh) {
            for (int64_t ow = 0; ow < w.output; ++ow) {
                outPlane[oh * w.output + ow] = poolWindow(plane, h, w, oh, ow, settings);
            }
        }
    }
    ctx.setOutput(0, std::move(out));
}

void avgPool(OpContext& ctx) {
    // Only average pooling reads exclude_padding_from_average.
    pool(ctx, {PoolKind::average, ctx.boolParam("exclude_padding_from_average", false)}, true);
}

void maxPool(OpContext& ctx) { pool(ctx, {PoolKind::maximum, false}, true); }

void l2Pool(OpContext& ctx) { pool(ctx, {PoolKind::l2, false}, false); }

}  // namespace

void registerPoolingKernels(KernelTable& table) {
    registerKernel(table, "avg_pool", avgPool);
    registerKernel(table, "max_pool", maxPool);
    registerKernel(table, "l2_pool", l2Pool);
}

}  // namespace sonalith::ml
