/*
 * Implements the slice_by_index, slice_by_size, crop and slice_update kernels. Each one turns its
 * parameters into a starting offset plus per-dim strides over x's row-major layout, and copies
 * that window into a new output through copyStrided or a row walk. indexWindow is shared by
 * slice_by_index and slice_update, so the write-back touches exactly the elements the read would
 * return. slice_by_index may skip the copy and return a view that shares x's storage. Per-dim
 * parameters must have one entry per dim of x, and out-of-range values end in context.fail.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>

// Strided slices (slice_by_index, slice_by_size, crop) and their write-back (slice_update).
namespace sonalith::ml::kernels {
namespace {

// A slice as a strided window on x: `walkShape` keeps squeezed dims as 1s, `shape` drops them.
struct SliceWindow {
    // Flat offset in x of the window's first element, summed over dims as index * row-major
    // stride.
    int64_t base = 0;
    // Change in x's offset per step along each walkShape dim. A squeezed dim gets 0 because it
    // walks only one position, and a negative slice stride gives a negative entry.
    std::vector<int64_t> strides;
    Shape walkShape;
    Shape shape;
};

// An absent mask input means no dim is masked. A present one must have exactly `rank` entries, and
// any nonzero entry sets the mask for that dim.
std::vector<bool> maskParam(const OpContext& context, const char* name, int64_t rank) {
    std::vector<bool> mask(static_cast<size_t>(rank), false);
    const Tensor* value = context.optionalInput(name);
    if (value == nullptr) return mask;
    const std::vector<int64_t> entries = context.intsParam(name);
    if (static_cast<int64_t>(entries.size()) != rank) {
        context.fail(std::string(name) + " has " + std::to_string(entries.size()) + " entries for x of rank " +
                     std::to_string(rank));
    }
    for (size_t d = 0; d < entries.size(); ++d) mask[d] = entries[d] != 0;
    return mask;
}

// When a fallback is given and the input is absent, every dim gets the fallback. Without a
// fallback, the parameter is read unconditionally.
std::vector<int64_t> perDimParam(const OpContext& context, const char* name, int64_t rank,
                                 std::optional<int64_t> fallback = std::nullopt) {
    if (fallback && context.optionalInput(name) == nullptr) return std::vector<int64_t>(static_cast<size_t>(rank), *fallback);
    std::vector<int64_t> values = context.intsParam(name);
    if (static_cast<int64_t>(values.size()) != rank) {
        context.fail(std::string(name) + " has " + std::to_string(values.size()) + " entries for x of rank " +
                     std::to_string(rank));
    }
    return values;
}

// Python slicing per dim: negative indices count from the end and are clamped; masks take the
// whole range in the stride's direction; a squeezed dim takes the single index `begin`.
SliceWindow indexWindow(const OpContext& context, const Shape& xShape) {
    const int64_t rank = static_cast<int64_t>(xShape.size());
    const std::vector<int64_t> begin = perDimParam(context, "begin", rank);
    const std::vector<int64_t> end = perDimParam(context, "end", rank);
    const std::vector<int64_t> stride = perDimParam(context, "stride", rank, 1);
    const std::vector<bool> beginMask = maskParam(context, "begin_mask", rank);
    const std::vector<bool> endMask = maskParam(context, "end_mask", rank);
    const std::vector<bool> squeezeMask = maskParam(context, "squeeze_mask", rank);
    const std::vector<int64_t> xStrides = rowMajorStrides(xShape);
    SliceWindow window;
    for (int64_t d = 0; d < rank; ++d) {
        const int64_t size = xShape[d];
        if (squeezeMask[d]) {
            // A negative index counts from the end, so begin -1 on a dim of size 5 selects index
            // 4. Unlike unsqueezed dims, this index is range-checked rather than clamped.
            const int64_t index = begin[d] < 0 ? begin[d] + size : begin[d];
            if (index < 0 || index >= size) {
                context.fail("begin " + std::to_string(begin[d]) + " of squeezed dim " + std::to_string(d) +
                             " is out of range for size " + std::to_string(size));
            }
            window.base += index * xStrides[d];
            window.strides.push_back(0);
            window.walkShape.push_back(1);
            continue;
        }
        const int64_t step = stride[d];
        if (step == 0) context.fail("stride of dim " + std::to_string(d) + " is 0");
        int64_t first;
        int64_t stop;
        int64_t count;
        if (step > 0) {
            // For a positive step, begin and end clamp to [0, size]. Example: size 10, begin -3 ->
            // 7, end 10, step 2 gives count (10 - 7 + 1) / 2 = 2, which selects 7 and 9.
            first = beginMask[d] ? 0 : std::clamp(begin[d] < 0 ? begin[d] + size : begin[d], int64_t{0}, size);
            stop = endMask[d] ? size : std::clamp(end[d] < 0 ? end[d] + size : end[d], int64_t{0}, size);
            count = stop > first ? (stop - first + step - 1) / step : 0;
        } else {
            // For a negative step, clamping goes to [-1, size - 1], so a masked end of -1 sits
            // before element 0. Example: size 5, both masks set, step -2 gives (4 + 1 + 2 - 1) / 2
            // = 3, which selects 4, 2 and 0.
            first = beginMask[d] ? size - 1 : std::clamp(begin[d] < 0 ? begin[d] + size : begin[d], int64_t{-1}, size - 1);
            stop = endMask[d] ? -1 : std::clamp(end[d] < 0 ? end[d] + size : end[d], int64_t{-1}, size - 1);
            count = first > stop ? (first - stop - step - 1) / -step : 0;
        }
        // The base advances only when the dim is non-empty, so an empty slice never offsets base
        // by a clamped first that may equal size.
        if (count > 0) window.base += first * xStrides[d];
        window.strides.push_back(step * xStrides[d]);
        window.walkShape.push_back(count);
        window.shape.push_back(count);
    }
    return window;
}

// Whether the window walks one run of x's elements in order, of at least half of them. Such a
// slice (one half of a key-value cache) shares x's storage instead of copying it: holding the
// rest of x while the slice lives costs no more than the copy would.
bool isLargeRun(const SliceWindow& window, const Tensor& x) {
    if (x.f16() != nullptr || x.i8() != nullptr || x.u8() != nullptr) return false;
    int64_t expected = 1;
    // Walks dims from innermost outward and skips size-1 dims, whose stride is never used. Each
    // other dim's stride must equal the product of the sizes inside it. Example: x [2,8,4] with
    // dim 0 squeezed at index 1 gives strides [0,4,1] and a run of 32, half of x's 64 elements.
    for (size_t d = window.walkShape.size(); d-- > 0;) {
        if (window.walkShape[d] == 1) continue;
        if (window.strides[d] != expected) return false;
        expected *= window.walkShape[d];
    }
    // The `expected > 0` test excludes empty windows.
    return expected > 0 && 2 * expected >= x.count();
}

void sliceByIndex(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    const SliceWindow window = indexWindow(context, x.shape());
    if (isLargeRun(window, x)) {
        // The view starts at base and has the squeezed shape, with no copy made.
        context.setOutput(0, x.part(window.base, window.shape));
        return;
    }
    // The output is laid out in walkShape so that each of its dims lines up with an entry of
    // window.strides. Reshaping afterwards drops the squeezed 1s without moving any data.
    Tensor& out = makeFullOutput(context, 0, window.walkShape);
    copyStrided(context, x, window.base, window.strides, out);
    context.setOutput(0, out.reshaped(window.shape));
}

void sliceBySize(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    const std::vector<int64_t> begin = perDimParam(context, "begin", x.rank());
    const std::vector<int64_t> size = perDimParam(context, "size", x.rank());
    const std::vector<int64_t> xStrides = rowMajorStrides(x.shape());
    int64_t base = 0;
    Shape shape;
    for (int64_t d = 0; d < x.rank(); ++d) {
        const int64_t dim = x.shape()[d];
        const int64_t first = begin[d] < 0 ? begin[d] + dim : begin[d];
        // A size of -1 takes the rest of the dim. Example: dim 6 with begin -2 -> 4 and size -1
        // gives count 2.
        const int64_t count = size[d] == -1 ? dim - first : size[d];
        if (first < 0 || first > dim || count < 0 || first + count > dim) {
            context.fail("begin " + shapeText(begin) + " and size " + shapeText(size) + " reach outside x of shape " +
                         shapeText(x.shape()) + " in dim " + std::to_string(d));
        }
        base += first * xStrides[d];
        shape.push_back(count);
    }
    // Every step is 1, so x's own strides serve as the walk strides.
    copyStrided(context, x, base, xStrides, makeFullOutput(context, 0, shape));
}

// Removes crop_height[0], crop_height[1] rows and crop_width[0], crop_width[1] columns from
// the last two dims.
void crop(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() < 2) context.fail("x must have rank 2 or more (got rank " + std::to_string(x.rank()) + ")");
    const std::vector<int64_t> height = context.intsParam("crop_height", std::vector<int64_t>{0, 0});
    const std::vector<int64_t> width = context.intsParam("crop_width", std::vector<int64_t>{0, 0});
    if (height.size() != 2 || width.size() != 2) context.fail("crop_height and crop_width must have two entries each");
    const std::vector<int64_t> xStrides = rowMajorStrides(x.shape());
    Shape shape = x.shape();
    const size_t h = shape.size() - 2;
    const size_t w = shape.size() - 1;
    const int64_t keptHeight = shape[h] - height[0] - height[1];
    const int64_t keptWidth = shape[w] - width[0] - width[1];
    if (height[0] < 0 || height[1] < 0 || width[0] < 0 || width[1] < 0 || keptHeight < 0 || keptWidth < 0) {
        context.fail("crop_height " + shapeText(height) + " and crop_width " + shapeText(width) +
                     " do not fit x of shape " + shapeText(x.shape()));
    }
    shape[h] = keptHeight;
    shape[w] = keptWidth;
    // The last dim's row-major stride is 1, so width[0] is added unscaled. Example: last two dims
    // [10,8] with crop_height {1,2} and crop_width {3,0} keep [7,5] starting at offset 1 * 8 + 3 =
    // 11.
    copyStrided(context, x, height[0] * xStrides[h] + width[0], xStrides, makeFullOutput(context, 0, shape));
}

// A copy of x with the slice that slice_by_index would read replaced by `update`.
void sliceUpdate(OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& update = context.input("update");
    requireOutputStorage(context, 0, x.storage());
    requireStorage(context, update, "update", x.storage());
    const SliceWindow window = indexWindow(context, x.shape());
    // update may give the slice with squeezed dims dropped or kept as 1s. Both forms hold the same
    // elements in the same order.
    if (update.shape() != window.shape && update.shape() != window.walkShape) {
        context.fail("update has shape " + shapeText(update.shape()) + " but the slice has shape " +
                     shapeText(window.shape));
    }
    // A decoder's cache (megabytes) is updated a row at a time: copying it is the op's whole
    // cost, so the copy goes across the pool into storage it fills, not into zeroed storage.
    context.setOutput(0, copyOf(x));
    Tensor& out = context.output(0);
    // x and update were both required to have this storage, so one element type serves source and
    // target.
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* values = dataOf<T>(update);
        T* target = dataOf<T>(out) + window.base;
        // Rows follow walkShape. Each row reads `length` consecutive update values from
        // updateOffset and scatters them into the copy at offsets[0] + j * steps[0], relative to
        // window.base.
        forEachRow<1>(window.walkShape, {window.strides},
                      [&](int64_t updateOffset, const auto& offsets, int64_t length, const auto& steps) {
                          for (int64_t j = 0; j < length; ++j) target[offsets[0] + j * steps[0]] = values[updateOffset + j];
                      });
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Binds each op name to its kernel in the table.
void registerSliceKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "slice_by_index", sliceByIndex);
    registerKernel(table, "slice_by_size", sliceBySize);
    registerKernel(table, "slice_update", sliceUpdate);
    registerKernel(table, "crop", crop);
}

}  // namespace sonalith::ml
