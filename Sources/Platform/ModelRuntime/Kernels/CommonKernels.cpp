/*
 * Holds the helpers the kernels share: axis and shape arithmetic, broadcasting and strides, error
 * text, storage checks, output creation bounded by the declared shape, and copies split across the
 * intra-op pool. It also handles optional fp16 rounding of float outputs. copyStrided coalesces
 * the strided layout of an output. A layout that forms a stack of 2-D transposes is moved in
 * square blocks; any other is copied row by row across the pool.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Float16.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace sonalith::ml::kernels {

namespace {
// Copies of at least this many bytes are split across the intra-op pool. Their source was most
// often just written by the pool's threads (a product's column parts), so one thread copying it
// waits on the other cores' caches: a conformer's transposes of 188 x 512 took longer on six
// threads than on one until they too were split six ways.
constexpr int64_t parallelCopyBytes = int64_t{1} << 15;
}  // namespace

// Collapses a shape around one axis. For shape [2,3,4,5] and axis 2: outer 2*3 = 6, length 4,
// inner 5.
AxisSplit splitAt(const Shape& shape, int64_t axis) {
    AxisSplit split;
    for (int64_t d = 0; d < static_cast<int64_t>(shape.size()); ++d) {
        if (d < axis) split.outer *= shape[d];
        else if (d == axis) split.length = shape[d];
        else split.inner *= shape[d];
    }
    return split;
}

std::string numberText(float value) {
    char buffer[32];
    // %g gives up to six significant digits with no trailing zeros, so 0.5 prints as "0.5" and
    // 1e-7 as "1e-07".
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
    return buffer;
}

const char* storageName(Storage storage) {
    switch (storage) {
        case Storage::Float32: return "float";
        case Storage::Int32: return "int32";
        case Storage::Bool: return "bool";
        case Storage::String: return "string";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

int64_t normalizeAxis(const OpContext& context, int64_t axis, int64_t rank, const char* parameter) {
    // Accepts [-rank, rank). At rank 4, axis -1 normalises to 3 and axis 4 fails.
    if (axis < -rank || axis >= rank) {
        context.fail(std::string(parameter) + " " + std::to_string(axis) + " is out of range for rank " +
                     std::to_string(rank));
    }
    return axis < 0 ? axis + rank : axis;
}

std::vector<int64_t> normalizeAxes(const OpContext& context, const std::vector<int64_t>& axes, int64_t rank,
                                   const char* parameter) {
    std::vector<int64_t> normalized;
    normalized.reserve(axes.size());
    for (int64_t axis : axes) {
        if (axis < -rank || axis >= rank) {
            context.fail("axis " + std::to_string(axis) + " of " + parameter + " is out of range for rank " +
                         std::to_string(rank));
        }
        int64_t value = axis < 0 ? axis + rank : axis;
        // Duplicates are checked after normalising, so -1 and 3 at rank 4 count as the same axis.
        if (std::find(normalized.begin(), normalized.end(), value) != normalized.end()) {
            context.fail(std::string(parameter) + " " + shapeText(axes) + " name axis " + std::to_string(value) +
                         " twice");
        }
        normalized.push_back(value);
    }
    return normalized;
}

Shape broadcastShapes(const OpContext& context, const Shape& a, const char* aName, const Shape& b,
                      const char* bName) {
    size_t rank = std::max(a.size(), b.size());
    Shape result(rank);
    for (size_t i = 0; i < rank; ++i) {
        // Shapes are right-aligned, with missing leading dims taken as 1. For [3,1,5] and [4,5],
        // the result is [3,4,5].
        int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            context.fail(std::string("shapes of ") + aName + " " + shapeText(a) + " and " + bName + " " +
                         shapeText(b) + " do not broadcast");
        }
        // A dim of 1 takes the other side's dim; equal dims pass through.
        result[i] = da == 1 ? db : da;
    }
    return result;
}

std::vector<int64_t> rowMajorStrides(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // Each stride is the product of the dims after it. For [2,3,4], the strides are [12,4,1]; a
    // rank-0 shape gives none.
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

std::vector<int64_t> broadcastStrides(const Shape& input, const Shape& output) {
    std::vector<int64_t> own = rowMajorStrides(input);
    std::vector<int64_t> strides(output.size(), 0);
    size_t lead = output.size() - input.size();
    for (size_t i = 0; i < input.size(); ++i) {
        // Missing leading dims and dims of size 1 get stride 0, so one element is reused along
        // them. For input [3,1] into output [2,3,4], the strides are [0,1,0].
        strides[lead + i] = input[i] == 1 ? 0 : own[i];
    }
    return strides;
}

namespace {

// An output the program declares with a fixed shape cannot need more elements than that shape
// holds; a damaged parameter (a tile's reps, a pad's widths) would otherwise have the kernel
// allocate gigabytes before anything noticed. Declared shapes with a `?` dimension, or another
// rank, say nothing about the size and pass.
void requireWithinDeclaredShape(OpContext& context, size_t index, const Shape& shape) {
    const Shape& declared = context.outputType(index).shape;
    // A declared rank that differs gives no bound to check against.
    if (declared.size() != shape.size()) return;
    int64_t declaredCount = 1;
    for (const int64_t dimension : declared) {
        // A negative declared dimension is treated as unknown, so the shape is not checked.
        if (dimension < 0) return;
        declaredCount *= dimension;
    }
    // A zero dimension also keeps the division below from dividing by zero.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;  // nothing to allocate
    int64_t count = 1;
    for (const int64_t dimension : shape) {
        // Dividing instead of multiplying means the running product cannot overflow. With declared
        // [4,8] (32) and shape [4,16], count is 4 at the second dim and 4 > 32/16 fails.
        if (count > declaredCount / dimension) {
            context.fail("computes an output of shape " + shapeText(shape) + ", more than the declared " +
                         shapeText(declared) + " holds");
        }
        count *= dimension;
    }
}

}  // namespace

// The output is zero-filled, for kernels that write only part of it.
Tensor& makeOutput(OpContext& context, size_t index, Shape shape) {
    requireWithinDeclaredShape(context, index, shape);
    context.setOutput(index, Tensor::zeros(context.outputStorage(index), std::move(shape)));
    // Returns the tensor now held by the context, not a local copy.
    return context.output(index);
}

// The output is left uninitialised; only for kernels that write every element.
Tensor& makeFullOutput(OpContext& context, size_t index, Shape shape) {
    requireWithinDeclaredShape(context, index, shape);
    context.setOutput(index, Tensor::uninitialized(context.outputStorage(index), std::move(shape)));
    return context.output(index);
}

namespace {

template <typename T>
void copySpans(const T* source, T* target, int64_t count) {
    // Spans are sized in elements, not bytes: 8192 for float or int32, 32768 for uint8.
    parallelForSpans(count, parallelCopyBytes / static_cast<int64_t>(sizeof(T)),
                     [&](int64_t from, int64_t to) { std::copy(source + from, source + to, target + from); });
}

}  // namespace

void copyAcrossPool(const float* source, float* target, int64_t count) { copySpans(source, target, count); }
void copyAcrossPool(const int32_t* source, int32_t* target, int64_t count) { copySpans(source, target, count); }
void copyAcrossPool(const uint8_t* source, uint8_t* target, int64_t count) { copySpans(source, target, count); }

// Whether this output rounds through fp16 is read once, when the object is constructed.
OutputRounding::OutputRounding(const OpContext& context, size_t index)
    : index_(index), isRounding_(context.roundsToFloat16(index)) {}

void OutputRounding::span(float* values, int64_t count) const {
    // Does nothing unless the context asked this output to be rounded, and skips empty spans.
    if (isRounding_ && count > 0) roundThroughFloat16(values, static_cast<size_t>(count));
}

void OutputRounding::finish(OpContext& context) const {
    if (isRounding_) context.markRoundedToFloat16(index_);
}

Tensor copyOf(const Tensor& value) {
    // String tensors and tensors that are not valid go through clone; the numeric storages are
    // copied across the pool below.
    if (value.storage() == Storage::String || !value.isValid()) return value.clone();
    // Left uninitialised because the copy overwrites every element.
    Tensor copy = Tensor::uninitialized(value.storage(), value.shape());
    switch (value.storage()) {
        case Storage::Float32: copyAcrossPool(value.f32(), copy.f32(), value.count()); break;
        case Storage::Int32: copyAcrossPool(value.i32(), copy.i32(), value.count()); break;
        case Storage::Bool: copyAcrossPool(value.b8(), copy.b8(), value.count()); break;
        case Storage::String: break;
    }
    return copy;
}

void requireOutputStorage(const OpContext& context, size_t index, Storage storage) {
    // The index is checked first, before outputStorage reads the declared output.
    if (index >= context.outputCount()) {
        context.fail("expects output " + std::to_string(index) + " to be declared");
    }
    Storage declared = context.outputStorage(index);
    if (declared != storage) {
        context.fail(std::string("output is declared ") + dtypeName(context.outputType(index).dtype) +
                     " but the op produces " + storageName(storage) + " values");
    }
}

void requireStorage(const OpContext& context, const Tensor& tensor, const char* name, Storage storage) {
    if (tensor.storage() != storage) {
        context.fail(std::string(name) + " must be " + storageName(storage) + " (got " +
                     storageName(tensor.storage()) + ")");
    }
}

void requireNumeric(const OpContext& context, const Tensor& tensor, const char* name) {
    if (tensor.storage() != Storage::Float32 && tensor.storage() != Storage::Int32) {
        context.fail(std::string(name) + " must be float or int32 (got " + storageName(tensor.storage()) + ")");
    }
}

// Merges adjacent dims that are contiguous in every stride set at once, and drops dims of size 1.
// For shape [2,3,4] with strides [12,4,1], the result is one dim of 24 with stride 1. A shape made
// only of ones gives an empty layout.
CoalescedLayout coalesce(const Shape& shape, std::vector<std::vector<int64_t>> strides) {
    CoalescedLayout layout;
    layout.strides.resize(strides.size());
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        // The first kept dim has no outer dim to merge into.
        bool isContiguous = !layout.shape.empty();
        for (size_t k = 0; k < strides.size() && isContiguous; ++k) {
            // An outer dim merges only if its stride equals this dim's stride times this dim's
            // size, in every stride set.
            isContiguous = layout.strides[k].back() == strides[k][d] * shape[d];
        }
        if (isContiguous) {
            layout.shape.back() *= shape[d];
            // The merged dim's size is the product of the two, and it steps by the inner dim's
            // stride.
            for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].back() = strides[k][d];
        } else {
            layout.shape.push_back(shape[d]);
            for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].push_back(strides[k][d]);
        }
    }
    return layout;
}

namespace {

// Float copies of at least this many elements are split across the intra-op pool.
constexpr int64_t parallelCopyElements = parallelCopyBytes / static_cast<int64_t>(sizeof(float));
// Side of the square blocks a transposing copy moves at a time: a block's source rows and its
// output rows are each this many cache lines of floats.
constexpr int64_t transposeBlock = 16;

// A copy whose output rows step through the source with a stride while the dim above them is
// contiguous there: a stack of 2-D transposes. Moving it in square blocks reads and writes whole
// cache lines; walking output rows would touch a new source line for every element.
struct TransposedLayout {
    Shape planes;                    // the dims above the transposed pair
    std::vector<int64_t> planeStrides;
    int64_t rows = 0;                // output rows per plane; source stride 1
    int64_t columns = 0;             // output columns; source stride `columnStride`
    int64_t columnStride = 0;
};

std::optional<TransposedLayout> transposedLayout(const CoalescedLayout& layout) {
    const size_t rank = layout.shape.size();
    // The layout qualifies when the output's second-to-last dim reads the source with stride 1 and
    // the last does not. An output [4,3] over strides [1,4] gives 4 rows, 3 columns and column
    // stride 4.
    if (rank < 2 || layout.strides[0][rank - 2] != 1 || layout.strides[0][rank - 1] == 1) return std::nullopt;
    TransposedLayout t{.planes = Shape(layout.shape.begin(), layout.shape.end() - 2),
                       .planeStrides = std::vector<int64_t>(layout.strides[0].begin(), layout.strides[0].end() - 2),
                       .rows = layout.shape[rank - 2],
                       .columns = layout.shape[rank - 1],
                       .columnStride = layout.strides[0][rank - 1]};
    return t;
}

template <typename T>
void copyTransposed(const TransposedLayout& t, const T* source, T* target) {
    // One work unit is a band of up to 16 rows of one plane; 40 rows make 3 bands.
    const int64_t bands = (t.rows + transposeBlock - 1) / transposeBlock;
    const int64_t planes = elementCount(t.planes);
    const auto copyBands = [&](int64_t from, int64_t to) {
        for (int64_t unit = from; unit < to; ++unit) {
            const int64_t plane = unit / bands;
            int64_t planeOffset = 0;
            // Decomposes the plane index into the plane dims, last dim fastest, and sums their
            // source strides. The output side needs none of this because it is contiguous.
            for (size_t d = t.planes.size(), rest = static_cast<size_t>(plane); d-- > 0;) {
                planeOffset += static_cast<int64_t>(rest % static_cast<size_t>(t.planes[d])) * t.planeStrides[d];
                rest /= static_cast<size_t>(t.planes[d]);
            }
            // With 3 bands per plane, unit 5 is plane 1, band 2, covering rows 32 up to min(40,
            // 48) = 40.
            const int64_t firstRow = unit % bands * transposeBlock;
            const int64_t lastRow = std::min(t.rows, firstRow + transposeBlock);
            T* out = target + plane * t.rows * t.columns;
            for (int64_t c0 = 0; c0 < t.columns; c0 += transposeBlock) {
                const int64_t c1 = std::min(t.columns, c0 + transposeBlock);
                // Inside a 16 x 16 block, consecutive rows r read adjacent source addresses, so
                // every source line fetched is used across the block.
                for (int64_t r = firstRow; r < lastRow; ++r) {
                    const T* in = source + planeOffset + r;
                    T* row = out + r * t.columns;
                    for (int64_t c = c0; c < c1; ++c) row[c] = in[c * t.columnStride];
                }
            }
        }
    };
    const int64_t units = planes * bands;
    // Small copies stay on the calling thread.
    if (planes * t.rows * t.columns < parallelCopyElements) {
        copyBands(0, units);
        return;
    }
    // Sizes spans to about 8192 elements of bands. With 512 columns, 8192 / (16*512) = 1 unit. The
    // max of 1 keeps a span from being empty when one band already exceeds the threshold.
    const int64_t unitsPerSpan = std::max<int64_t>(1, parallelCopyElements / (transposeBlock * t.columns));
    parallelForSpans(units, unitsPerSpan, copyBands);
}

}  // namespace

void copyStrided(const OpContext& context, const Tensor& in, int64_t base, std::vector<int64_t> strides, Tensor& out) {
    // An empty output returns before any data pointer is taken.
    if (out.count() == 0) return;
    // Dispatches on the input's storage, so T is the element type of both in and out.
    visitStorage(context, in.storage(), [&](auto tag) {
        using T = decltype(tag);
        // base is an element offset into in, added before any stride.
        const T* source = dataOf<T>(in) + base;
        T* target = dataOf<T>(out);
        // The coalesced layout is used here only to detect the transposed case; the general path
        // gets the original strides.
        const CoalescedLayout layout = coalesce(out.shape(), {strides});
        if (const std::optional<TransposedLayout> transposed = transposedLayout(layout)) {
            copyTransposed(*transposed, source, target);
            return;
        }
        forEachRowInParallel<1>(out.shape(), {std::move(strides)}, parallelCopyElements,
                                [&](int64_t outOffset, const auto& offsets, int64_t length, const auto& steps) {
                                    const T* row = source + offsets[0];
                                    T* destination = target + outOffset;
                                    // A unit source step is a plain contiguous copy; any other
                                    // step gathers one element at a time.
                                    if (steps[0] == 1) {
                                        std::copy(row, row + length, destination);
                                    } else {
                                        for (int64_t j = 0; j < length; ++j) destination[j] = row[j * steps[0]];
                                    }
                                });
    });
}

}  // namespace sonalith::ml::kernels
