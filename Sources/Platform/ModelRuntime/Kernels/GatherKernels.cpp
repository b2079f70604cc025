/*
 * Implements the gather and scatter kernels over int32 index tensors and registers them by op
 * name. Each kernel validates its parameters and shapes, builds the output shape, and flattens the
 * tensors into outer, axis and inner extents with dimProduct before walking them in nested loops.
 * Every index passes through resolveIndex, which applies the opset's negative-index rule and fails
 * on out-of-range values. The scatter variants share scatterInto: the output starts as a copy of
 * data, and each update is folded in by combine under the chosen mode, in index order.
 */
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>
#include <type_traits>

// Indexed reads (gather, gather_along_axis, gather_nd) and writes (scatter, scatter_along_axis,
// scatter_nd). Every index is checked before it is used: out-of-range values fail by name.
namespace sonalith::ml::kernels {
namespace {

// Negative indices count from the end before opset 17; from 17 on they are out of range.
int64_t resolveIndex(const OpContext& context, int64_t index, int64_t size, int64_t dim) {
    // Example with size 5: index -1 resolves to 4 below opset 17 but fails from 17 on; index 5
    // fails under both.
    const int64_t resolved = index < 0 && context.opsetVersion() < 17 ? index + size : index;
    if (resolved < 0 || resolved >= size) {
        std::string message = "index " + std::to_string(index) + " is out of range for dim " + std::to_string(dim) +
                              " of size " + std::to_string(size);
        // The hint is added only when wrapping would have found an element, that is, for an index
        // in [-size, -1].
        if (index < 0 && index >= -size) message += " (negative indices do not wrap from opset 17 on)";
        context.fail(message);
    }
    return resolved;
}

const Tensor& indicesOf(const OpContext& context) {
    const Tensor& indices = context.input("indices");
    // Every kernel reads indices as int32, so other storages are rejected here.
    requireStorage(context, indices, "indices", Storage::Int32);
    return indices;
}

void requireSameLeadingDims(const OpContext& context, const Shape& x, const Shape& indices, int64_t count,
                            const char* xName) {
    // Compares the first count dims of both shapes; a count of 0 checks nothing.
    for (int64_t d = 0; d < count; ++d) {
        if (x[d] != indices[d]) {
            context.fail("batch dim " + std::to_string(d) + " of indices (" + std::to_string(indices[d]) +
                         ") differs from " + xName + "'s (" + std::to_string(x[d]) + ")");
        }
    }
}

template <typename Body>
void withElements(const OpContext& context, const Tensor& x, Body&& body) {
    visitStorage(context, x.storage(), [&](auto tag) { body(tag); });
}

void gather(OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = indicesOf(context);
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", 0), x.rank());
    const int64_t batchDims = context.intParam("batch_dims", 0);
    // The batch_dims leading dims of x and indices are paired, so they must lie before axis and
    // within the rank of indices.
    if (batchDims < 0 || batchDims > axis || batchDims > indices.rank()) {
        context.fail("batch_dims " + std::to_string(batchDims) + " must be between 0 and both axis (" +
                     std::to_string(axis) + ") and the rank of indices (" + std::to_string(indices.rank()) + ")");
    }
    requireSameLeadingDims(context, x.shape(), indices.shape(), batchDims, "x");
    // Output shape is x's dims before axis, then indices' dims after the batch dims, then x's dims
    // after axis: x [2,5,3], axis 1 and indices [4] give [2,4,3].
    Shape shape(x.shape().begin(), x.shape().begin() + axis);
    shape.insert(shape.end(), indices.shape().begin() + batchDims, indices.shape().end());
    shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
    // batches spans the paired dims, outer the dims between them and axis, size the axis, inner
    // the dims after it, and picks the indices per batch. In the example above these are 1, 2, 5,
    // 3 and 4.
    const int64_t batches = dimProduct(x.shape(), 0, static_cast<size_t>(batchDims));
    const int64_t outer = dimProduct(x.shape(), static_cast<size_t>(batchDims), static_cast<size_t>(axis));
    const int64_t size = x.shape()[axis];
    const int64_t inner = dimProduct(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
    const int64_t picks = dimProduct(indices.shape(), static_cast<size_t>(batchDims), indices.shape().size());
    Tensor& out = makeFullOutput(context, 0, shape);
    const int32_t* index = indices.i32();
    // Calls copy(from, to) with the element offsets of each picked slice of `inner` elements.
    auto forEachPick = [&](auto&& copy) {
        // Each batch reads its own run of picks indices, and every outer position reuses that run;
        // indices are resolved on each use, so a bad one fails before its slice is copied.
        for (int64_t b = 0; b < batches; ++b) {
            for (int64_t i = 0; i < outer; ++i) {
                for (int64_t n = 0; n < picks; ++n) {
                    const int64_t at = resolveIndex(context, index[b * picks + n], size, axis);
                    // Source: block (b, i) of x, row at of its size rows, scaled by inner.
                    // Destination: the same block with picks rows instead of size.
                    copy(((b * outer + i) * size + at) * inner, ((b * outer + i) * picks + n) * inner);
                }
            }
        }
    };
    // A table kept as stored fp16 (an embedding) is widened a picked slice at a time, so a lookup
    // of a few rows never widens the whole table.
    if (const uint16_t* half = x.f16()) {
        // This path writes float32 output and returns before the typed copy below.
        float* o = out.f32();
        forEachPick([&](int64_t from, int64_t to) { float16ToFloat(half + from, o + to, static_cast<size_t>(inner)); });
        return;
    }
    withElements(context, x, [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        // Copies inner elements per pick; with inner 1 each pick is a single element.
        forEachPick([&](int64_t from, int64_t to) { std::copy(in + from, in + from + inner, o + to); });
    });
}

// indices has x's rank and x's dims everywhere but `axis`.
void requireAlongAxisShape(const OpContext& context, const Shape& x, const Shape& indices, int64_t axis,
                           const char* xName) {
    // Ranks must match first; after that every dim except axis must be equal, while the axis dim
    // of indices may differ from x's.
    bool matches = x.size() == indices.size();
    for (size_t d = 0; d < x.size() && matches; ++d) matches = static_cast<int64_t>(d) == axis || x[d] == indices[d];
    if (!matches) {
        context.fail("indices of shape " + shapeText(indices) + " must match " + xName + " of shape " + shapeText(x) +
                     " except in dim " + std::to_string(axis));
    }
}

void gatherAlongAxis(OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = indicesOf(context);
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", 0), x.rank());
    requireAlongAxisShape(context, x.shape(), indices.shape(), axis, "x");
    const int64_t outer = dimProduct(x.shape(), 0, static_cast<size_t>(axis));
    const int64_t inner = dimProduct(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
    const int64_t size = x.shape()[axis];
    const int64_t picks = indices.shape()[axis];
    // The output takes indices' shape; each element keeps its own coordinates and swaps only the
    // axis coordinate for its index.
    Tensor& out = makeOutput(context, 0, indices.shape());
    const int32_t* index = indices.i32();
    withElements(context, x, [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t i = 0; i < outer; ++i) {
            for (int64_t k = 0; k < picks; ++k) {
                for (int64_t j = 0; j < inner; ++j) {
                    // at is the flat position in both indices and the output, which share a shape:
                    // with x [2,3], axis 1 and indices [2,4], element (1,2) has at 6 and reads row
                    // 1 of x at its index.
                    const int64_t at = (i * picks + k) * inner + j;
                    o[at] = in[(i * size + resolveIndex(context, index[at], size, axis)) * inner + j];
                }
            }
        }
    });
}

// The element offset in x that row `row` of an [..., K] index tensor names.
int64_t ndOffset(const OpContext& context, const int32_t* index, int64_t depth, const Shape& x, int64_t firstDim) {
    // Mixed-radix accumulation over depth dims starting at firstDim: for dims [4,5] and row (2,3),
    // offset = 2*5 + 3 = 13. With depth 0 the offset is 0.
    int64_t offset = 0;
    for (int64_t j = 0; j < depth; ++j) {
        const int64_t dim = firstDim + j;
        offset = offset * x[dim] + resolveIndex(context, index[j], x[dim], dim);
    }
    return offset;
}

void gatherNd(OpContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = indicesOf(context);
    requireOutputStorage(context, 0, x.storage());
    const int64_t batchDims = context.intParam("batch_dims", 0);
    // indices needs a rank above batch_dims so that its last dim, the row length, is not a batch
    // dim.
    if (indices.rank() < 1 || batchDims < 0 || batchDims >= indices.rank()) {
        context.fail("indices must have rank above batch_dims (" + std::to_string(batchDims) + "), got rank " +
                     std::to_string(indices.rank()));
    }
    const int64_t depth = indices.shape().back();
    // Each row addresses the depth dims that follow the batch dims, so those dims must exist in x.
    if (batchDims + depth > x.rank()) {
        context.fail("indices rows of length " + std::to_string(depth) + " need x of rank at least " +
                     std::to_string(batchDims + depth) + " (got " + std::to_string(x.rank()) + ")");
    }
    requireSameLeadingDims(context, x.shape(), indices.shape(), batchDims, "x");
    // Output shape is indices without its last dim, then x's dims after the addressed ones: x
    // [3,4,5] and indices [2,2] give [2,5].
    Shape shape(indices.shape().begin(), indices.shape().end() - 1);
    shape.insert(shape.end(), x.shape().begin() + batchDims + depth, x.shape().end());
    const int64_t batches = dimProduct(x.shape(), 0, static_cast<size_t>(batchDims));
    // rows counts the index rows per batch, slice the elements one row selects, and batchStride
    // the elements of x per batch.
    const int64_t rows = dimProduct(indices.shape(), static_cast<size_t>(batchDims), indices.shape().size() - 1);
    const int64_t slice = dimProduct(x.shape(), static_cast<size_t>(batchDims + depth), x.shape().size());
    const int64_t batchStride = dimProduct(x.shape(), static_cast<size_t>(batchDims), x.shape().size());
    Tensor& out = makeOutput(context, 0, shape);
    withElements(context, x, [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t b = 0; b < batches; ++b) {
            for (int64_t r = 0; r < rows; ++r) {
                // Index rows are contiguous runs of depth int32 values.
                const int32_t* row = indices.i32() + (b * rows + r) * depth;
                const T* source = in + b * batchStride + ndOffset(context, row, depth, x.shape(), batchDims) * slice;
                std::copy(source, source + slice, o + (b * rows + r) * slice);
            }
        }
    });
}

enum class ScatterMode { update, add, sub, mul, div, max, min };

ScatterMode scatterMode(const OpContext& context) {
    // The coded default is "add", whatever older documentation says.
    const std::string mode = context.stringParam("mode", "add");
    // Names are matched exactly; any other string fails with the mode quoted.
    if (mode == "update") return ScatterMode::update;
    if (mode == "add") return ScatterMode::add;
    if (mode == "sub") return ScatterMode::sub;
    if (mode == "mul") return ScatterMode::mul;
    if (mode == "div") return ScatterMode::div;
    if (mode == "max") return ScatterMode::max;
    if (mode == "min") return ScatterMode::min;
    context.fail("mode \"" + mode + "\" is not supported");
}

template <typename T>
T wrapping(int64_t value) {
    // int32 keeps the low 32 bits as two's complement; other types go through a plain static_cast.
    if constexpr (std::is_same_v<T, int32_t>) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    } else {
        return static_cast<T>(value);
    }
}

template <typename T>
void combine(ScatterMode mode, T& target, T value) {
    if constexpr (std::is_same_v<T, float>) {
        switch (mode) {
            case ScatterMode::update: target = value; break;
            case ScatterMode::add: target += value; break;
            case ScatterMode::sub: target -= value; break;
            case ScatterMode::mul: target *= value; break;
            case ScatterMode::div: target /= value; break;
            case ScatterMode::max: target = std::max(target, value); break;
            case ScatterMode::min: target = std::min(target, value); break;
        }
    } else {
        // Integer modes compute in int64 and wrap back, so int32 add, sub and mul overflow wraps
        // instead of being undefined.
        const int64_t a = target;
        const int64_t b = value;
        switch (mode) {
            case ScatterMode::update: target = value; break;
            case ScatterMode::add: target = wrapping<T>(a + b); break;
            case ScatterMode::sub: target = wrapping<T>(a - b); break;
            case ScatterMode::mul: target = wrapping<T>(a * b); break;
            case ScatterMode::div: target = b == 0 ? T{0} : wrapping<T>(a / b); break;  // no trap on division by 0
            case ScatterMode::max: target = std::max(target, value); break;
            case ScatterMode::min: target = std::min(target, value); break;
        }
    }
}

struct ScatterOperands {
    const Tensor& data;
    const Tensor& indices;
    const Tensor& updates;
    ScatterMode mode;
};

// The output starts as a copy of data; `apply(out, updates)` folds the updates in.
template <typename Apply>
void scatterInto(OpContext& context, ScatterOperands operands, Apply&& apply) {
    // updates must share data's storage; the type of indices was already checked in indicesOf.
    requireStorage(context, operands.updates, "updates", operands.data.storage());
    requireOutputStorage(context, 0, operands.data.storage());
    // The output always has data's shape, whatever the shapes of indices and updates.
    Tensor& out = makeOutput(context, 0, operands.data.shape());
    withElements(context, operands.data, [&](auto tag) {
        using T = decltype(tag);
        const T* source = dataOf<T>(operands.data);
        T* o = dataOf<T>(out);
        // The copy must come before apply, because every mode but update combines with data's
        // values.
        std::copy(source, source + operands.data.count(), o);
        apply(o, dataOf<T>(operands.updates));
    });
}

ScatterOperands scatterOperands(const OpContext& context) {
    return {context.input("data"), indicesOf(context), context.input("updates"), scatterMode(context)};
}

void requireUpdatesShape(const OpContext& context, const Tensor& updates, const Shape& expected) {
    if (updates.shape() != expected) {
        context.fail("updates has shape " + shapeText(updates.shape()) + " but must have shape " + shapeText(expected));
    }
}

void scatter(OpContext& context) {
    const ScatterOperands operands = scatterOperands(context);
    const Shape& dataShape = operands.data.shape();
    if (dataShape.empty()) context.fail("data must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", 0), operands.data.rank());
    // updates must be data's dims before axis, then all of indices' dims, then data's dims after
    // axis: data [3,4], axis 0 and indices [2] need updates [2,4].
    Shape expected(dataShape.begin(), dataShape.begin() + axis);
    expected.insert(expected.end(), operands.indices.shape().begin(), operands.indices.shape().end());
    expected.insert(expected.end(), dataShape.begin() + axis + 1, dataShape.end());
    requireUpdatesShape(context, operands.updates, expected);
    const int64_t outer = dimProduct(dataShape, 0, static_cast<size_t>(axis));
    const int64_t size = dataShape[axis];
    const int64_t inner = dimProduct(dataShape, static_cast<size_t>(axis) + 1, dataShape.size());
    // indices is flattened: its element count is the number of picks, whatever its rank.
    const int64_t picks = operands.indices.count();
    scatterInto(context, operands, [&](auto* out, const auto* updates) {
        for (int64_t i = 0; i < outer; ++i) {
            for (int64_t n = 0; n < picks; ++n) {
                // Picks are folded in order within each outer block, so duplicate indices apply in
                // turn: with update the last one wins, and with add they sum.
                const int64_t at = resolveIndex(context, operands.indices.i32()[n], size, axis);
                for (int64_t j = 0; j < inner; ++j) {
                    combine(operands.mode, out[(i * size + at) * inner + j], updates[(i * picks + n) * inner + j]);
                }
            }
        }
    });
}

void scatterAlongAxis(OpContext& context) {
    const ScatterOperands operands = scatterOperands(context);
    const Shape& dataShape = operands.data.shape();
    if (dataShape.empty()) context.fail("data must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", 0), operands.data.rank());
    // indices must have data's shape except along axis, and updates must have exactly indices'
    // shape.
    requireAlongAxisShape(context, dataShape, operands.indices.shape(), axis, "data");
    requireUpdatesShape(context, operands.updates, operands.indices.shape());
    const int64_t outer = dimProduct(dataShape, 0, static_cast<size_t>(axis));
    const int64_t size = dataShape[axis];
    const int64_t inner = dimProduct(dataShape, static_cast<size_t>(axis) + 1, dataShape.size());
    const int64_t picks = operands.indices.shape()[axis];
    scatterInto(context, operands, [&](auto* out, const auto* updates) {
        for (int64_t i = 0; i < outer; ++i) {
            for (int64_t k = 0; k < picks; ++k) {
                for (int64_t j = 0; j < inner; ++j) {
                    const int64_t at = (i * picks + k) * inner + j;
                    // Each update lands at its own coordinates, with only the axis coordinate
                    // replaced by its index.
                    const int64_t target = resolveIndex(context, operands.indices.i32()[at], size, axis);
                    combine(operands.mode, out[(i * size + target) * inner + j], updates[at]);
                }
            }
        }
    });
}

void scatterNd(OpContext& context) {
    const ScatterOperands operands = scatterOperands(context);
    const Shape& dataShape = operands.data.shape();
    const Shape& indexShape = operands.indices.shape();
    if (indexShape.empty()) context.fail("indices must have rank 1 or more");
    const int64_t depth = indexShape.back();
    // depth is the length of each index row; it may address every dim of data, leaving slices of
    // one element.
    if (depth > operands.data.rank()) {
        context.fail("indices rows of length " + std::to_string(depth) + " need data of rank at least " +
                     std::to_string(depth) + " (got " + std::to_string(operands.data.rank()) + ")");
    }
    Shape expected(indexShape.begin(), indexShape.end() - 1);
    // updates must be indices without its last dim, then data's dims after depth: data [4,5] and
    // indices [3,1] need updates [3,5], one slice of 5 per row.
    expected.insert(expected.end(), dataShape.begin() + depth, dataShape.end());
    requireUpdatesShape(context, operands.updates, expected);
    const int64_t rows = dimProduct(indexShape, 0, indexShape.size() - 1);
    const int64_t slice = dimProduct(dataShape, static_cast<size_t>(depth), dataShape.size());
    scatterInto(context, operands, [&](auto* out, const auto* updates) {
        for (int64_t r = 0; r < rows; ++r) {
            // Unlike gather_nd there are no batch dims here, so every row addresses data from dim
            // 0.
            const int64_t base = ndOffset(context, operands.indices.i32() + r * depth, depth, dataShape, 0) * slice;
            for (int64_t j = 0; j < slice; ++j) combine(operands.mode, out[base + j], updates[r * slice + j]);
        }
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Binds each op name string in table to its gather or scatter kernel.
void registerGatherKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "gather", gather);
    registerKernel(table, "gather_along_axis", gatherAlongAxis);
    registerKernel(table, "gather_nd", gatherNd);
    registerKernel(table, "scatter", scatter);
    registerKernel(table, "scatter_along_axis", scatterAlongAxis);
    registerKernel(table, "scatter_nd", scatterNd);
}

}  // namespace sonalith::ml
