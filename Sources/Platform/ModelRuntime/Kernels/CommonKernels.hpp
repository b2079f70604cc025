#pragma once

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/OpContext.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Shape arithmetic and element access shared by the op families. Private to the kernel library.
namespace sonalith::ml::kernels {

using ml::shapeText;
// A float as a message shows it: shortest round-trip text ("0.5", "1e-05", "-inf").
std::string numberText(float value);
// "float", "int32", "bool", "string": what a message calls a value's storage.
const char* storageName(Storage storage);

// Counts a negative axis from the end; fails naming the parameter when out of [-rank, rank).
int64_t normalizeAxis(const OpContext& context, int64_t axis, int64_t rank, const char* parameter = "axis");
// As above for a list; a repeated axis fails.
std::vector<int64_t> normalizeAxes(const OpContext& context, const std::vector<int64_t>& axes, int64_t rank,
                                   const char* parameter = "axes");

// A shape split around one axis: outer × length × inner.
struct AxisSplit {
    int64_t outer = 1;
    int64_t length = 1;
    int64_t inner = 1;
};
// `axis` must already be normalized to [0, rank).
AxisSplit splitAt(const Shape& shape, int64_t axis);

// NumPy broadcasting of two shapes; fails naming both parameters.
Shape broadcastShapes(const OpContext& context, const Shape& a, const char* aName, const Shape& b,
                      const char* bName);
// Row-major element strides of `shape`.
std::vector<int64_t> rowMajorStrides(const Shape& shape);
// Strides that read `input` (right-aligned) at each index of `output`; broadcast dims get 0.
std::vector<int64_t> broadcastStrides(const Shape& input, const Shape& output);

// Allocates output `index` with the storage its declared type asks for, zero-filled.
Tensor& makeOutput(OpContext& context, size_t index, Shape shape);
// The same for a kernel that writes every element: the contents start unspecified.
Tensor& makeFullOutput(OpContext& context, size_t index, Shape shape);
// Rounds the values a kernel has just written to fp16 precision while they are still in the
// writing core's cache, when the op's output is declared fp16. `finish` then spares the executor
// its own pass over the whole output, which on several cores mostly waits on fetching the values
// other cores wrote. A span is rounded as the executor would round it, so results are unchanged.
class OutputRounding {
public:
    explicit OutputRounding(const OpContext& context, size_t index = 0);
    void span(float* values, int64_t count) const;
    void finish(OpContext& context) const;

private:
    size_t index_;
    bool isRounding_;
};

// An independent copy of `value`; large ones are copied by the intra-op pool.
Tensor copyOf(const Tensor& value);
// Copies `count` values between memory that does not overlap; large copies are split across the
// intra-op pool.
void copyAcrossPool(const float* source, float* target, int64_t count);
void copyAcrossPool(const int32_t* source, int32_t* target, int64_t count);
void copyAcrossPool(const uint8_t* source, uint8_t* target, int64_t count);
// Fails unless the output's declared type is stored as `storage`.
void requireOutputStorage(const OpContext& context, size_t index, Storage storage);
// Fails unless `tensor` (the parameter `name`) is stored as `storage`.
void requireStorage(const OpContext& context, const Tensor& tensor, const char* name, Storage storage);
// Fails unless `tensor` holds float or int32 values.
void requireNumeric(const OpContext& context, const Tensor& tensor, const char* name);

template <typename T> T* dataOf(Tensor& tensor);
template <> inline float* dataOf<float>(Tensor& tensor) { return tensor.f32(); }
template <> inline int32_t* dataOf<int32_t>(Tensor& tensor) { return tensor.i32(); }
template <> inline uint8_t* dataOf<uint8_t>(Tensor& tensor) { return tensor.b8(); }

template <typename T> const T* dataOf(const Tensor& tensor);
template <> inline const float* dataOf<float>(const Tensor& tensor) { return tensor.f32(); }
template <> inline const int32_t* dataOf<int32_t>(const Tensor& tensor) { return tensor.i32(); }
template <> inline const uint8_t* dataOf<uint8_t>(const Tensor& tensor) { return tensor.b8(); }

// Calls `body(T{})` with T the element type of `storage` (float, int32_t or uint8_t), so a
// data-movement kernel is written once for every storage.
template <typename Body>
void visitStorage(const OpContext& context, Storage storage, Body&& body) {
    switch (storage) {
        case Storage::Float32: body(float{}); return;
        case Storage::Int32: body(int32_t{}); return;
        case Storage::Bool: body(uint8_t{}); return;
        case Storage::String: break;
    }
    context.fail("string tensors are not supported here");
}

// Fills `out` (contiguous, same storage as `in`) with in[base + Σ index[d]·strides[d]] for
// every index of out's shape: transposes, flips and strided slices are all this copy.
void copyStrided(const OpContext& context, const Tensor& in, int64_t base, std::vector<int64_t> strides, Tensor& out);

// Dims and per-operand strides with adjacent dims merged wherever every operand is contiguous
// across them, so same-shape operands become one long row.
struct CoalescedLayout {
    Shape shape;
    std::vector<std::vector<int64_t>> strides;
};
CoalescedLayout coalesce(const Shape& shape, std::vector<std::vector<int64_t>> strides);

// Walks rows [firstRow, lastRow) of a coalesced layout (rows of its last dim, in order):
// `row(outOffset, offsets, length, steps)` as for forEachRow below.
template <size_t N, typename RowFn>
void forEachRowOf(const CoalescedLayout& layout, int64_t firstRow, int64_t lastRow, RowFn&& row) {
    std::array<int64_t, N> offsets{};
    std::array<int64_t, N> steps{};
    if (layout.shape.empty()) {
        if (firstRow < lastRow) row(int64_t{0}, offsets, int64_t{1}, steps);
        return;
    }
    const size_t rank = layout.shape.size();
    const int64_t inner = layout.shape.back();
    for (size_t k = 0; k < N; ++k) steps[k] = layout.strides[k][rank - 1];
    std::vector<int64_t> index(rank, 0);
    for (size_t d = rank - 1, rest = static_cast<size_t>(firstRow); d-- > 0;) {
        const int64_t length = layout.shape[d];
        index[d] = static_cast<int64_t>(rest) % length;
        rest /= static_cast<size_t>(length);
        for (size_t k = 0; k < N; ++k) offsets[k] += index[d] * layout.strides[k][d];
    }
    for (int64_t r = firstRow, outOffset = firstRow * inner; r < lastRow; ++r, outOffset += inner) {
        row(outOffset, offsets, inner, steps);
        for (size_t d = rank - 1; d-- > 0;) {
            if (++index[d] < layout.shape[d]) {
                for (size_t k = 0; k < N; ++k) offsets[k] += layout.strides[k][d];
                break;
            }
            index[d] = 0;
            for (size_t k = 0; k < N; ++k) offsets[k] -= layout.strides[k][d] * (layout.shape[d] - 1);
        }
    }
}

// How many rows (runs of its last dim) a coalesced layout of `count` elements has.
inline int64_t rowCountOf(const CoalescedLayout& layout, int64_t count) {
    return layout.shape.empty() ? 1 : count / layout.shape.back();
}

// Walks `shape` one innermost row at a time: `row(outOffset, offsets, length, steps)` gets the
// row's first output element, each operand's first element, the row length and each operand's
// step along the row. `strides` holds N operands' strides for `shape` (0 on broadcast dims).
template <size_t N, typename RowFn>
void forEachRow(const Shape& shape, std::vector<std::vector<int64_t>> strides, RowFn&& row) {
    const int64_t count = elementCount(shape);
    if (count == 0) return;
    const CoalescedLayout layout = coalesce(shape, std::move(strides));
    forEachRowOf<N>(layout, 0, rowCountOf(layout, count), row);
}

// forEachRow with the rows split across the intra-op pool once there are at least
// `parallelElements` elements: `row` must only write its own row's output.
template <size_t N, typename RowFn>
void forEachRowInParallel(const Shape& shape, std::vector<std::vector<int64_t>> strides, int64_t parallelElements,
                          RowFn&& row) {
    const int64_t count = elementCount(shape);
    if (count == 0) return;
    const CoalescedLayout layout = coalesce(shape, std::move(strides));
    const int64_t rows = rowCountOf(layout, count);
    if (count < parallelElements || rows < 2) {
        forEachRowOf<N>(layout, 0, rows, row);
        return;
    }
    const int64_t rowsPerSpan = std::max<int64_t>(1, parallelElements / (count / rows));
    parallelForSpans(rows, rowsPerSpan, [&](int64_t from, int64_t to) { forEachRowOf<N>(layout, from, to, row); });
}

}  // namespace sonalith::ml::kernels
