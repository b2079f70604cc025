#pragma once

#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/OpContext.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Operand checks and index arithmetic the heavier op families (linear algebra, convolution,
// pooling, normalization, recurrent, attention, compression) add to CommonKernels.hpp.
// Private to the kernel library; checks report through `OpContext::fail`, naming the parameter.
namespace sonalith::ml::kernels {

// The float parameter `name` (every float dtype is held as Float32 storage).
const Tensor& floatInput(const OpContext& ctx, const char* name);
const Tensor* optionalFloatInput(const OpContext& ctx, const char* name);

// A weight [outputs, inputs] as the right operand of a product over `rows` rows (x · weightᵀ).
// One stored as fp16 is read in place, widened in registers, by a product of any number of rows
// where the processor has the in-place kernel (`readsHalfWeightsInPlace`). Elsewhere a product
// over many rows widens it a panel at a time and a single row (a decoder step) still widens it
// in registers, but a product of a few rows reads its widened copy, since widening per call
// would cost as much as the product.
MatrixOperand weightOperand(const Tensor& weight, int64_t inputs, int64_t rows);

// A per-channel parameter (gamma, bias, mean ...) must hold exactly `count` values; its shape
// may carry extra 1s (`[C]`, `[1, C, 1]`), which converters sometimes leave in.
void requireCount(const OpContext& ctx, const char* name, const Tensor& value, int64_t count);

// Throws ModelError(unsupported) in the op-failure wording: the program is well-formed but asks
// for something this runtime does not run (a 3-D convolution, an einsum form...).
[[noreturn]] void refuse(const OpContext& ctx, const std::string& message);

// For each position of the batch shape `target`, the position (row-major index) of the
// `source` batch that broadcasts to it; `source` is right-aligned and may be shorter. Callers
// multiply by their matrix size. One entry per batch position, so the vector stays small.
std::vector<int64_t> broadcastOffsets(const Shape& source, const Shape& target);

// Writes `source` (of `shape`) transposed by `perm` into `target`: target dim i is source dim
// perm[i], as NumPy's transpose.
void permuteInto(const float* source, const Shape& shape, const std::vector<size_t>& perm, float* target);

// The window of a conv or pooling op along one spatial axis.
struct WindowAxis {
    int64_t input = 1;
    int64_t kernel = 1;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t padBegin = 0;
    int64_t padEnd = 0;
    int64_t output = 1;

    int64_t span() const { return (kernel - 1) * dilation + 1; }
};

// Reads the `strides` and `dilations` lists (default all 1; one entry per spatial axis, each
// at least 1) into `axes`, whose `input` and `kernel` are already set.
void readStridesAndDilations(const OpContext& ctx, std::vector<WindowAxis>& axes, bool hasDilations);

// The custom `pad` list: two non-negative entries (begin, end) per spatial axis.
std::vector<int64_t> readCustomPad(const OpContext& ctx, size_t spatialRank);

// Sets the pads and output size of each axis of a conv or pooling op from `pad_type`
// ("valid" by default, "same", "same_lower", "custom") and `pad`. "same" puts the odd extra
// pad at the end, "same_lower" at the start. `isCeilMode` is pooling's ceil_mode, which only
// applies to valid and custom padding (the window may then hang over the end).
void resolveWindowPadding(const OpContext& ctx, std::vector<WindowAxis>& axes, bool isCeilMode);

}  // namespace sonalith::ml::kernels
