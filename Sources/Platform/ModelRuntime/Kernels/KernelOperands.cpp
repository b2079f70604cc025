/*
 * Holds the operand checks and index arithmetic shared by the heavier kernels: choosing how a
 * weight is read, float and count checks, refusal errors, broadcast batch offsets, transposition,
 * and window sizing for conv and pooling. Check failures go through `ctx.fail`, which throws, so
 * nothing after a failed check runs. The window helpers work in sequence: the caller fills each
 * axis's `input` and `kernel`, `readStridesAndDilations` adds stride and dilation, then
 * `resolveWindowPadding` uses `span()` and `stride` to set the pads and `output`.
 */
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

#include <algorithm>

namespace sonalith::ml::kernels {

namespace {

// Products of 2 to 15 rows take the widened Float32 copy unless the processor reads fp16 in place;
// for example, 8 rows without that kernel read `f32()`, while 1 or 16 rows read `f16()`.
constexpr int64_t minRowsForStoredHalf = 16;

}  // namespace

MatrixOperand weightOperand(const Tensor& weight, int64_t inputs, int64_t rows) {
    // The fp16 form is only chosen when the tensor holds one. The leading dimension is `inputs`
    // and the operand is marked transposed because the weight is stored [outputs, inputs] and used
    // as its transpose.
    if (weight.f16() != nullptr && (rows >= minRowsForStoredHalf || rows == 1 || readsHalfWeightsInPlace())) {
        return MatrixOperand{nullptr, inputs, true, weight.f16()};
    }
    return MatrixOperand{weight.f32(), inputs, true};
}

const Tensor& floatInput(const OpContext& ctx, const char* name) {
    const Tensor& value = ctx.input(name);
    requireStorage(ctx, value, name, Storage::Float32);
    return value;
}

const Tensor* optionalFloatInput(const OpContext& ctx, const char* name) {
    // An absent input gives nullptr, but a present one of the wrong storage fails exactly as in
    // `floatInput`.
    return ctx.has(name) ? &floatInput(ctx, name) : nullptr;
}

void requireCount(const OpContext& ctx, const char* name, const Tensor& value, int64_t count) {
    // Only the element count is compared, so shapes [C], [1, C] and [1, C, 1] all pass for C
    // values.
    if (value.count() != count) {
        ctx.fail(std::string(name) + " must hold " + std::to_string(count) + " values (got shape " +
                 shapeText(value.shape()) + ")");
    }
}

void refuse(const OpContext& ctx, const std::string& message) {
    throw ModelError(ModelError::Kind::unsupported,
                     "op \"" + ctx.opType() + "\" (" + ctx.opName() + "): " + message);
}

// Strides are matched right-aligned; a source dim of 1, and any leading target axis the source
// lacks, gets stride 0 so its matrix repeats. The offsets are only right when each source dim is 1
// or equals the target dim.
std::vector<int64_t> broadcastOffsets(const Shape& source, const Shape& target) {
    const size_t rank = target.size();
    std::vector<int64_t> strides(rank, 0);
    int64_t stride = 1;
    for (size_t i = rank; i-- > 0;) {
        const size_t back = rank - 1 - i;
        if (back >= source.size()) break;
        const int64_t dim = source[source.size() - 1 - back];
        strides[i] = dim == 1 ? 0 : stride;
        stride *= dim;
    }
    int64_t total = 1;
    for (int64_t dim : target) total *= dim;
    std::vector<int64_t> offsets(static_cast<size_t>(total));
    std::vector<int64_t> index(rank, 0);
    int64_t offset = 0;
    // Walks the target like an odometer, last axis fastest: for source [3, 1] and target [2, 3, 4]
    // the offsets run 0,0,0,0,1,1,1,1,2,2,2,2 and then repeat. A rank-0 target gives the single
    // offset 0, and an empty target gives no offsets.
    for (int64_t n = 0; n < total; ++n) {
        offsets[static_cast<size_t>(n)] = offset;
        for (size_t i = rank; i-- > 0;) {
            ++index[i];
            offset += strides[i];
            if (index[i] < target[i]) break;
            offset -= strides[i] * target[i];
            index[i] = 0;
        }
    }
    return offsets;
}

void permuteInto(const float* source, const Shape& shape, const std::vector<size_t>& perm,
                        float* target) {
    const size_t rank = shape.size();
    std::vector<int64_t> sourceStrides(rank, 1);
    for (size_t i = rank; i-- > 1;) sourceStrides[i - 1] = sourceStrides[i] * shape[i];
    Shape targetShape(rank);
    std::vector<int64_t> strides(rank);
    for (size_t i = 0; i < rank; ++i) {
        targetShape[i] = shape[perm[i]];
        // Target axis i steps through the source by the source stride of axis perm[i]. For shape
        // [2, 3] and perm {1, 0}, the strides are [1, 3] and the source is read at 0,3,1,4,2,5.
        strides[i] = sourceStrides[perm[i]];
    }
    int64_t total = 1;
    for (int64_t dim : shape) total *= dim;
    if (total == 0) return;
    std::vector<int64_t> index(rank, 0);
    int64_t offset = 0;
    for (int64_t n = 0; n < total; ++n) {
        target[n] = source[offset];
        for (size_t i = rank; i-- > 0;) {
            ++index[i];
            offset += strides[i];
            if (index[i] < targetShape[i]) break;
            offset -= strides[i] * targetShape[i];
            index[i] = 0;
        }
    }
}

void readStridesAndDilations(const OpContext& ctx, std::vector<WindowAxis>& axes, bool hasDilations) {
    const std::vector<int64_t> ones(axes.size(), 1);
    const std::vector<int64_t> strides = ctx.intsParam("strides", ones);
    const std::vector<int64_t> dilations = hasDilations ? ctx.intsParam("dilations", ones) : ones;
    // Both lists share the size and positivity checks; the name is picked by comparing addresses.
    for (const auto* list : {&strides, &dilations}) {
        const char* name = list == &strides ? "strides" : "dilations";
        if (list->size() != axes.size()) {
            ctx.fail(std::string(name) + " must have " + std::to_string(axes.size()) + " entries (got " +
                     std::to_string(list->size()) + ")");
        }
        for (int64_t value : *list) {
            if (value < 1) ctx.fail(std::string(name) + " must be positive (got " + shapeText(*list) + ")");
        }
    }
    // `axes` is only written once both lists have passed, since a failed check throws.
    for (size_t i = 0; i < axes.size(); ++i) {
        axes[i].stride = strides[i];
        axes[i].dilation = dilations[i];
    }
}

std::vector<int64_t> readCustomPad(const OpContext& ctx, size_t spatialRank) {
    // The default is all zeros. Entry 2i is axis i's begin pad and entry 2i+1 its end pad.
    const std::vector<int64_t> pad = ctx.intsParam("pad", std::vector<int64_t>(2 * spatialRank, 0));
    if (pad.size() != 2 * spatialRank) {
        ctx.fail("pad must have " + std::to_string(2 * spatialRank) + " entries (got " + std::to_string(pad.size()) +
                 ")");
    }
    for (int64_t value : pad) {
        if (value < 0) ctx.fail("pad must not be negative (got " + shapeText(pad) + ")");
    }
    return pad;
}

void resolveWindowPadding(const OpContext& ctx, std::vector<WindowAxis>& axes, bool isCeilMode) {
    const std::string padType = ctx.stringParam("pad_type", "valid");
    std::vector<int64_t> pad(2 * axes.size(), 0);
    if (padType == "custom") {
        pad = readCustomPad(ctx, axes.size());
    } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
        ctx.fail("pad_type \"" + padType + "\" is not one of valid, same, same_lower, custom");
    }
    for (size_t i = 0; i < axes.size(); ++i) {
        WindowAxis& axis = axes[i];
        if (padType == "same" || padType == "same_lower") {
            // "same" gives ceil(input / stride) outputs. For input 6, kernel 3, stride 2, that is
            // 3 outputs with total pad 4 + 3 - 6 = 1, placed at the end (0, 1) or at the start for
            // same_lower (1, 0). `isCeilMode` has no effect here.
            const int64_t output = (axis.input + axis.stride - 1) / axis.stride;
            const int64_t total = std::max<int64_t>(0, (output - 1) * axis.stride + axis.span() - axis.input);
            axis.padBegin = padType == "same" ? total / 2 : total - total / 2;
            axis.padEnd = total - axis.padBegin;
            axis.output = output;
            continue;
        }
        axis.padBegin = pad[2 * i];
        axis.padEnd = pad[2 * i + 1];
        // `room` is the padded length left over after one window; a negative value means not even
        // one window fits.
        const int64_t room = axis.input + axis.padBegin + axis.padEnd - axis.span();
        if (room < 0) {
            ctx.fail("the window (" + std::to_string(axis.span()) + ") is larger than the padded input (" +
                     std::to_string(axis.input + axis.padBegin + axis.padEnd) + ") on spatial axis " +
                     std::to_string(i));
        }
        // Ceil mode counts a last, partial step as a window. For input 5, kernel 2, stride 2 and
        // no pad, room is 3, giving 2 windows in floor mode and 3 in ceil mode; the third starts
        // at 4 and hangs over the end.
        axis.output = (isCeilMode ? (room + axis.stride - 1) : room) / axis.stride + 1;
        // A last window that would start inside the end padding only is dropped.
        if (isCeilMode && (axis.output - 1) * axis.stride >= axis.input + axis.padBegin) --axis.output;
    }
}

}  // namespace sonalith::ml::kernels
