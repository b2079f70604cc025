/*
 * Rearranges tensor elements without arithmetic, except bilinear upsampling. The block moves
 * (pixel shuffle, depth and space moves) view x as 6-D, permute that view's strides and let
 * copyStrided gather into a tensor that is then reshaped; sliding windows build overlapping
 * strides the same way. Nearest-neighbour and bilinear scaling first work out, per axis, which
 * input rows and columns each output position reads, then walk every plane. reverse_sequence walks
 * a multi-index over the output, and non_zero collects flat indices and splits them into
 * coordinates. Most kernels handle any storage through visitStorage; bilinear takes float32 only.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

// Index rearrangements on top of the strided copy: pixel (un)shuffle, depth/space moves,
// nearest-neighbour and bilinear upsampling, sliding windows, sequence reversal and non_zero.
namespace sonalith::ml::kernels {
namespace {

// Copies x viewed as `viewShape`, permuted by `perm`, into an output of `outShape`.
void permuteView(OpContext& context, const Tensor& x, const Shape& viewShape, const std::vector<int64_t>& perm,
                 Shape outShape) {
    // Taking the view's row-major strides in perm order means that a row-major walk of `permuted`
    // reads x at the permuted positions. The result has x's element count, so it can be reshaped
    // to outShape.
    const std::vector<int64_t> viewStrides = rowMajorStrides(viewShape);
    Shape permuted;
    std::vector<int64_t> strides;
    for (int64_t axis : perm) {
        permuted.push_back(viewShape[axis]);
        strides.push_back(viewStrides[axis]);
    }
    Tensor walked = Tensor::uninitialized(context.outputStorage(0), permuted);
    copyStrided(context, x, 0, std::move(strides), walked);
    context.setOutput(0, walked.reshaped(std::move(outShape)));
}

struct Image {
    int64_t batch;
    int64_t channels;
    int64_t height;
    int64_t width;
};

// The output must use x's storage, x must have rank 4, and the factor must be positive.
Image imageOf(const OpContext& context, const Tensor& x, const char* factorName, int64_t factor) {
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() != 4) context.fail("x must have rank 4 (got rank " + std::to_string(x.rank()) + ")");
    if (factor <= 0) context.fail(std::string(factorName) + " must be positive (got " + std::to_string(factor) + ")");
    return {x.shape()[0], x.shape()[1], x.shape()[2], x.shape()[3]};
}

// Where the f² block offsets sit in the channel dim: pixel_shuffle reads channel c·f² + i·f + j,
// TensorFlow's depth_to_space (DCR order) reads channel (i·f + j)·C + c, for offset (i, j).
enum class BlockOrder { channelMajor, blockMajor };

// [N, C·f², H, W] → [N, C, H·f, W·f].
void blocksToSpace(OpContext& context, const char* factorName, BlockOrder order) {
    const Tensor& x = context.input("x");
    const int64_t f = context.intParam(factorName);
    const Image image = imageOf(context, x, factorName, f);
    // The channels must split into f² blocks: 12 channels with f = 2 give c = 3.
    if (image.channels % (f * f) != 0) {
        context.fail("channels (" + std::to_string(image.channels) + ") must divide by " + factorName + " squared");
    }
    const int64_t c = image.channels / (f * f);
    const int64_t n = image.batch;
    if (order == BlockOrder::channelMajor) {
        // With f = 2 and C = 1, the view [1, 1, 2, 2, H, W] permuted to [1, 1, H, 2, W, 2] puts
        // channel i * 2 + j at output pixel (2y + i, 2x + j).
        permuteView(context, x, {n, c, f, f, image.height, image.width}, {0, 1, 4, 2, 5, 3},
                    {n, c, image.height * f, image.width * f});
    } else {
        // DCR order keeps the block offsets ahead of the channel in the view, and the permutation
        // moves them beside their spatial dims.
        permuteView(context, x, {n, f, f, c, image.height, image.width}, {0, 3, 4, 1, 5, 2},
                    {n, c, image.height * f, image.width * f});
    }
}

// [N, C, H, W] → [N, C·f², H/f, W/f]: the inverse of blocksToSpace in the same order.
void spaceToBlocks(OpContext& context, const char* factorName, BlockOrder order) {
    const Tensor& x = context.input("x");
    const int64_t f = context.intParam(factorName);
    const Image image = imageOf(context, x, factorName, f);
    if (image.height % f != 0 || image.width % f != 0) {
        context.fail(std::string("height and width must divide by ") + factorName + " " + std::to_string(f));
    }
    const int64_t h = image.height / f;
    const int64_t w = image.width / f;
    const int64_t n = image.batch;
    // The view splits each spatial dim into (h, f) and (w, f). Channel-major gathers [n, C, f, f,
    // h, w], so channel c * f² + i * f + j; block-major gathers [n, f, f, C, h, w], so channel (i
    // * f + j) * C + c.
    const std::vector<int64_t> permutation = order == BlockOrder::channelMajor
                                                 ? std::vector<int64_t>{0, 1, 3, 5, 2, 4}
                                                 : std::vector<int64_t>{0, 3, 5, 1, 2, 4};
    permuteView(context, x, {n, image.channels, h, f, w, f}, permutation, {n, image.channels * f * f, h, w});
}

void pixelShuffle(OpContext& context) { blocksToSpace(context, "upscale_factor", BlockOrder::channelMajor); }
void pixelUnshuffle(OpContext& context) { spaceToBlocks(context, "downscale_factor", BlockOrder::channelMajor); }
void depthToSpace(OpContext& context) { blocksToSpace(context, "block_size", BlockOrder::blockMajor); }
void spaceToDepth(OpContext& context) { spaceToBlocks(context, "block_size", BlockOrder::blockMajor); }

// floor(size * scale), refused before the conversion when it is no dim a tensor can have
// (a huge scale would otherwise overflow the integer and ask for any amount of memory).
int64_t scaledSize(const OpContext& context, int64_t size, float scale) {
    // Worked in double so the limit test comes before any integer conversion; the negated test
    // also rejects NaN.
    const double scaled = std::floor(static_cast<double>(size) * static_cast<double>(scale));
    if (!(scaled <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
        context.fail("scale factor " + numberText(scale) + " makes a dim of " + std::to_string(size) + " too large");
    }
    return static_cast<int64_t>(scaled);
}

// Output row i of a scaled dim reads input row floor(i / scale); integer scales repeat rows.
std::vector<int64_t> nearestSources(const OpContext& context, int64_t size, float scale, int64_t& outSize) {
    // outSize is written straight into the caller's shape entry. For size 3 and scale 1.5, outSize
    // is 4 and the sources are floor(i / 1.5) = [0, 0, 1, 2]; scale 0.5 on size 5 gives [0, 2].
    outSize = scaledSize(context, size, scale);
    std::vector<int64_t> sources(static_cast<size_t>(std::max<int64_t>(outSize, 0)));
    for (int64_t i = 0; i < outSize; ++i) {
        sources[i] = std::min<int64_t>(size - 1, static_cast<int64_t>(std::floor(static_cast<double>(i) / scale)));
    }
    return sources;
}

struct UpsampleScales {
    float height;
    float width;
};

// The two scale factors of an upsample over the last two dims of `x` (rank 3 or more).
UpsampleScales upsampleScales(const OpContext& context, const Tensor& x) {
    if (x.rank() < 3) context.fail("x must have rank 3 or more (got rank " + std::to_string(x.rank()) + ")");
    const float scaleHeight = context.floatParam("scale_factor_height", 1.0f);
    const float scaleWidth = context.floatParam("scale_factor_width", 1.0f);
    // Written as negations so NaN scales fail too.
    if (!(scaleHeight > 0.0f) || !(scaleWidth > 0.0f)) {
        context.fail("scale factors must be positive (got " + numberText(scaleHeight) + " and " + numberText(scaleWidth) +
                     ")");
    }
    return {scaleHeight, scaleWidth};
}

void upsampleNearestNeighbor(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    const auto [scaleHeight, scaleWidth] = upsampleScales(context, x);
    // Index of the height dim; the rank check above guarantees at least two dims after the leading
    // ones.
    const size_t h = x.shape().size() - 2;
    const int64_t height = x.shape()[h];
    const int64_t width = x.shape()[h + 1];
    Shape shape = x.shape();
    const std::vector<int64_t> rows = nearestSources(context, height, scaleHeight, shape[h]);
    const std::vector<int64_t> columns = nearestSources(context, width, scaleWidth, shape[h + 1]);
    // All dims before height and width fold into planes; an empty image gives 0 planes, which
    // avoids dividing by zero.
    const int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    Tensor& out = makeOutput(context, 0, shape);
    // Output elements are written in row-major output order through a single advancing pointer.
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t p = 0; p < planes; ++p) {
            for (size_t i = 0; i < rows.size(); ++i) {
                const T* source = in + (p * height + rows[i]) * width;
                for (size_t j = 0; j < columns.size(); ++j) *o++ = source[columns[j]];
            }
        }
    });
}

// Resizes the last two dims to a target size; output row i reads input row
// floor(i · in / out), which is the corner-aligned (not half-pixel) nearest sampling.
void resizeNearestNeighbor(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() < 3) context.fail("x must have rank 3 or more (got rank " + std::to_string(x.rank()) + ")");
    const int64_t targetHeight = context.intParam("target_size_height");
    const int64_t targetWidth = context.intParam("target_size_width");
    if (targetHeight <= 0 || targetWidth <= 0) {
        context.fail("target sizes must be positive (got " + std::to_string(targetHeight) + " and " +
                     std::to_string(targetWidth) + ")");
    }
    const size_t h = x.shape().size() - 2;
    const int64_t height = x.shape()[h];
    const int64_t width = x.shape()[h + 1];
    // Integer source index i * in / out: in 4 and out 6 give [0, 0, 1, 2, 2, 3], clamped to the
    // last row.
    auto sources = [](int64_t in, int64_t out) {
        std::vector<int64_t> result(static_cast<size_t>(out));
        for (int64_t i = 0; i < out; ++i) result[i] = std::min(in - 1, i * in / out);
        return result;
    };
    const std::vector<int64_t> rows = sources(height, targetHeight);
    const std::vector<int64_t> columns = sources(width, targetWidth);
    Shape shape = x.shape();
    shape[h] = targetHeight;
    shape[h + 1] = targetWidth;
    const int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    if (planes > 0 && (height == 0 || width == 0)) context.fail("cannot resize an empty image");
    Tensor& out = makeOutput(context, 0, shape);
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t p = 0; p < planes; ++p) {
            for (int64_t row : rows) {
                const T* source = in + (p * height + row) * width;
                for (int64_t column : columns) *o++ = source[column];
            }
        }
    });
}

// Where output position i of a bilinearly scaled dim samples the input: the two neighbours
// and the weight of the upper one. align_corners maps the end points onto each other;
// otherwise half-pixel centres (the default when corners are not aligned) map pixel centres.
struct LinearTap {
    int64_t low;
    int64_t high;
    float weight;
};

// Picks a fractional source position per output position, then splits it into a lower neighbour,
// an upper neighbour clamped to the edge, and the upper one's weight. Half-pixel example: size 2,
// scale 2, so outSize 4. i = 1 maps to 0.25 (low 0, high 1, weight 0.25); i = 0 maps to -0.25,
// clamped to 0; i = 3 maps to 1.25, and both neighbours clamp to 1.
std::vector<LinearTap> linearTaps(const OpContext& context, int64_t size, float scale, bool alignCorners,
                                  bool halfPixelCenters, int64_t& outSize) {
    outSize = scaledSize(context, size, scale);
    std::vector<LinearTap> taps(static_cast<size_t>(std::max<int64_t>(outSize, 0)));
    for (int64_t i = 0; i < outSize; ++i) {
        double source;
        if (alignCorners) {
            // Corner alignment: for size 3 and outSize 5, i = 1 maps to 1 * 2 / 4 = 0.5. A single
            // output maps to 0.
            source = outSize > 1 ? static_cast<double>(i) * static_cast<double>(size - 1) / static_cast<double>(outSize - 1) : 0.0;
        } else if (halfPixelCenters) {
            source = std::max(0.0, (static_cast<double>(i) + 0.5) / scale - 0.5);
        } else {
            source = static_cast<double>(i) / scale;
        }
        const int64_t low = std::min<int64_t>(static_cast<int64_t>(std::floor(source)), size - 1);
        taps[i] = {low, std::min<int64_t>(low + 1, size - 1), static_cast<float>(source - static_cast<double>(low))};
    }
    return taps;
}

void upsampleBilinear(OpContext& context) {
    const Tensor& x = context.input("x");
    requireStorage(context, x, "x", Storage::Float32);
    requireOutputStorage(context, 0, Storage::Float32);
    const auto [scaleHeight, scaleWidth] = upsampleScales(context, x);
    const bool alignCorners = context.boolParam("align_corners", true);
    // Half-pixel centres default to the opposite of align_corners; when both are set,
    // align_corners is checked first in linearTaps and wins.
    const bool halfPixelCenters = context.boolParam("half_pixel_centers", !alignCorners);
    const size_t h = x.shape().size() - 2;
    const int64_t height = x.shape()[h];
    const int64_t width = x.shape()[h + 1];
    Shape shape = x.shape();
    const std::vector<LinearTap> rows = linearTaps(context, height, scaleHeight, alignCorners, halfPixelCenters, shape[h]);
    const std::vector<LinearTap> columns = linearTaps(context, width, scaleWidth, alignCorners, halfPixelCenters, shape[h + 1]);
    const int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    float* o = makeOutput(context, 0, shape).f32();
    for (int64_t p = 0; p < planes; ++p) {
        const float* plane = x.f32() + p * height * width;
        for (const LinearTap& row : rows) {
            const float* upper = plane + row.low * width;
            const float* lower = plane + row.high * width;
            for (const LinearTap& column : columns) {
                // Interpolates along the width in both source rows, then blends the two results
                // along the height.
                const float top = upper[column.low] + column.weight * (upper[column.high] - upper[column.low]);
                const float bottom = lower[column.low] + column.weight * (lower[column.high] - lower[column.low]);
                *o++ = top + row.weight * (bottom - top);
            }
        }
    }
}

// Dim `axis` of size D becomes (D − size) / stride + 1 windows, each of `size` items.
void slidingWindows(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis"), x.rank());
    const int64_t size = context.intParam("size");
    const int64_t stride = context.intParam("stride", 1);
    const int64_t length = x.shape()[axis];
    if (size <= 0 || size > length || stride <= 0) {
        context.fail("size " + std::to_string(size) + " and stride " + std::to_string(stride) +
                     " do not fit dim " + std::to_string(axis) + " of size " + std::to_string(length));
    }
    const std::vector<int64_t> xStrides = rowMajorStrides(x.shape());
    Shape shape = x.shape();
    std::vector<int64_t> strides = xStrides;
    // For D = 10, size 4 and stride 3 there are (10 - 4) / 3 + 1 = 3 windows, starting at 0, 3 and
    // 6.
    shape[axis] = (length - size) / stride + 1;
    strides[axis] = xStrides[axis] * stride;
    shape.insert(shape.begin() + axis + 1, size);
    // The new window dim steps by the axis's original stride, so a window's items are consecutive
    // and windows overlap when stride < size.
    strides.insert(strides.begin() + axis + 1, xStrides[axis]);
    copyStrided(context, x, 0, std::move(strides), makeFullOutput(context, 0, shape));
}

// Reverses the first lengths[b] items along seq_axis for each entry b along batch_axis.
void reverseSequence(OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& lengths = context.input("lengths");
    requireOutputStorage(context, 0, x.storage());
    requireStorage(context, lengths, "lengths", Storage::Int32);
    if (x.rank() < 2) context.fail("x must have rank 2 or more (got rank " + std::to_string(x.rank()) + ")");
    // Both axes default to 0, so a call must set at least one of them for them to differ.
    const int64_t seqAxis = normalizeAxis(context, context.intParam("seq_axis", 0), x.rank(), "seq_axis");
    const int64_t batchAxis = normalizeAxis(context, context.intParam("batch_axis", 0), x.rank(), "batch_axis");
    if (seqAxis == batchAxis) context.fail("seq_axis and batch_axis must differ");
    const int64_t steps = x.shape()[seqAxis];
    if (lengths.count() != x.shape()[batchAxis]) {
        context.fail("lengths has " + std::to_string(lengths.count()) + " entries but batch dim " +
                     std::to_string(batchAxis) + " has size " + std::to_string(x.shape()[batchAxis]));
    }
    for (int64_t b = 0; b < lengths.count(); ++b) {
        // Each length must lie in [0, steps]: 0 leaves its sequence as it is, and steps reverses
        // the whole of it.
        if (lengths.i32()[b] < 0 || lengths.i32()[b] > steps) {
            context.fail("length " + std::to_string(lengths.i32()[b]) + " is out of range for a sequence of " +
                         std::to_string(steps));
        }
    }
    const std::vector<int64_t> strides = rowMajorStrides(x.shape());
    Tensor& out = makeOutput(context, 0, x.shape());
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        std::vector<int64_t> index(x.shape().size(), 0);
        // Output position t reads length - 1 - t in the same sequence when t < length, and itself
        // otherwise. For length 3, t = 0 reads 2, t = 2 reads 0, and t = 4 reads 4. Only the seq
        // coordinate changes, so the source is at + (source - t) * its stride.
        for (int64_t at = 0; at < x.count(); ++at) {
            const int64_t t = index[seqAxis];
            const int64_t length = lengths.i32()[index[batchAxis]];
            const int64_t source = t < length ? length - 1 - t : t;
            o[at] = in[at + (source - t) * strides[seqAxis]];
            // Advances the multi-index with the last dim fastest, so it matches `at` in row-major
            // order.
            for (size_t d = index.size(); d-- > 0;) {
                if (++index[d] < x.shape()[d]) break;
                index[d] = 0;
            }
        }
    });
}

// The row-major index of every non-zero element, one row of `rank` coordinates each.
void nonZero(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, Storage::Int32);
    std::vector<int64_t> found;
    // Flat indices are collected in ascending order, which sets the order of the output rows.
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        for (int64_t i = 0; i < x.count(); ++i) {
            if (in[i] != T{0}) found.push_back(i);
        }
    });
    const std::vector<int64_t> strides = rowMajorStrides(x.shape());
    int32_t* out = makeOutput(context, 0, {static_cast<int64_t>(found.size()), x.rank()}).i32();
    // Splits each flat index into coordinates with the row-major strides: for shape [2, 3]
    // (strides [3, 1]), flat 5 gives 5 / 3 = 1, then 5 % 3 = 2, so (1, 2).
    for (int64_t flat : found) {
        for (int64_t d = 0; d < x.rank(); ++d) {
            *out++ = static_cast<int32_t>(flat / strides[d]);
            flat %= strides[d];
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Binds each rearrangement op name to its kernel in the table.
void registerRearrangeKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "pixel_shuffle", pixelShuffle);
    registerKernel(table, "pixel_unshuffle", pixelUnshuffle);
    registerKernel(table, "depth_to_space", depthToSpace);
    registerKernel(table, "space_to_depth", spaceToDepth);
    registerKernel(table, "upsample_nearest_neighbor", upsampleNearestNeighbor);
    registerKernel(table, "upsample_bilinear", upsampleBilinear);
    registerKernel(table, "resize_nearest_neighbor", resizeNearestNeighbor);
    registerKernel(table, "sliding_windows", slidingWindows);
    registerKernel(table, "reverse_sequence", reverseSequence);
    registerKernel(table, "non_zero", nonZero);
}

}  // namespace sonalith::ml
