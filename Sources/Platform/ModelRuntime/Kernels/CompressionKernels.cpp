// Weight decompression (the constexpr_* ops, evaluated once at load) and the iOS17 runtime
// quantize / dequantize ops.
//
// Sub-byte handover: the weight-file reader unpacks every sub-byte blob (uint1..uint6, int4)
// LSB-first into one Int32 element per value, sign-extending int4, before any kernel runs, kept
// as one byte per value (`Tensor::i8()` / `u8()`, as int8 and uint8 blobs are). So the iOS18
// forms (indices uint1..uint8 [shape], mask uint1 [shape], data int4/uint4) arrive here as Int32
// tensors whose stored bytes the kernels read directly. The iOS16 forms declare their packed
// indices and masks as uint8 byte arrays; those bytes are unpacked here, LSB-first.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace sonalith::ml {

namespace {

float valueAt(const Tensor& tensor, int64_t index) {
    return tensor.storage() == Storage::Float32 ? tensor.f32()[index] : static_cast<float>(tensor.i32()[index]);
}

const Tensor& numericInput(const OpContext& ctx, const char* name) {
    const Tensor& value = ctx.input(name);
    kernels::requireNumeric(ctx, value, name);
    return value;
}

// A scale or zero point given once or once per slice along `axis`.
struct PerAxis {
    const Tensor* values = nullptr;
    int64_t dim = 1;    // 1 when one value serves every element
    int64_t inner = 1;  // elements per step along the axis
};

PerAxis perAxis(const OpContext& ctx, const char* name, const Tensor* values, const Shape& shape, int64_t axis) {
    PerAxis result{.values = values};
    if (values == nullptr || values->count() == 1) return result;
    const int64_t dim = shape[static_cast<size_t>(axis)];
    if (values->rank() != 1 || values->count() != dim) {
        ctx.fail(std::string(name) + " " + kernels::shapeText(values->shape()) + " must be a scalar or hold " +
                 std::to_string(dim) + " values along axis " + std::to_string(axis));
    }
    result.dim = dim;
    for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) result.inner *= shape[d];
    return result;
}

float perAxisValue(const PerAxis& parameter, int64_t index, float fallback) {
    if (parameter.values == nullptr) return fallback;
    return valueAt(*parameter.values, parameter.dim == 1 ? 0 : (index / parameter.inner) % parameter.dim);
}

int64_t readAxis(const OpContext& ctx, const Tensor& data) {
    return data.rank() == 0 ? 0 : kernels::normalizeAxis(ctx, ctx.intParam("axis", 0), data.rank());
}

// Calls `visit` with the elements of a numeric tensor as they are stored: the bytes of an int8
// or uint8 weight, int32 or float values.
template <typename Visit>
void visitIntegers(const Tensor& tensor, Visit&& visit) {
    if (const int8_t* bytes = tensor.i8()) {
        visit(bytes);
    } else if (const uint8_t* bytes = tensor.u8()) {
        visit(bytes);
    } else {
        visit(tensor.i32());
    }
}

template <typename Visit>
void visitStored(const Tensor& tensor, Visit&& visit) {
    if (tensor.storage() == Storage::Float32) {
        visit(tensor.f32());
    } else {
        visitIntegers(tensor, visit);
    }
}

// Weights of a real-sized model run to hundreds of millions of elements; below this many a
// split costs more than it saves.
constexpr int64_t minDequantizeSpan = int64_t{1} << 16;

// The scale and zero point of each channel along the axis (one channel for the per-tensor form):
// channel c covers runs of `inner` elements, one run in every `channels`.
struct ChannelParameters {
    std::vector<float> scales;
    std::vector<float> zeros;
    int64_t inner = 1;
};

ChannelParameters channelParameters(const PerAxis& scales, const PerAxis& zeros, int64_t count) {
    const int64_t channels = std::max(scales.dim, zeros.dim);
    ChannelParameters result{.inner = channels == 1 ? count : std::max(scales.inner, zeros.inner)};
    for (int64_t c = 0; c < channels; ++c) {
        result.scales.push_back(perAxisValue(scales, c * result.inner, 1.0f));
        result.zeros.push_back(perAxisValue(zeros, c * result.inner, 0.0f));
    }
    return result;
}

// The per-element formula, kept in one place so every path computes the same bits.
template <typename Q>
float dequantized(Q q, float scale, float zero) {
    return scale * (static_cast<float>(q) - zero);
}

template <typename Q>
void dequantizeRun(const Q* q, float* out, int64_t count, float scale, float zero) {
    for (int64_t i = 0; i < count; ++i) out[i] = dequantized(q[i], scale, zero);
}

// Elements [from, to): whole runs of one channel each, or, when channels change with every
// element (the last axis), row pieces that read the channel arrays alongside.
template <typename Q>
void dequantizeSpan(const Q* q, float* out, int64_t from, int64_t to, const ChannelParameters& p) {
    const auto channels = static_cast<int64_t>(p.scales.size());
    if (p.inner == 1 && channels > 1) {
        for (int64_t i = from; i < to;) {
            const int64_t first = i % channels, n = std::min(to - i, channels - first);
            const float* scale = p.scales.data() + first;
            const float* zero = p.zeros.data() + first;
            for (int64_t k = 0; k < n; ++k) out[i + k] = dequantized(q[i + k], scale[k], zero[k]);
            i += n;
        }
        return;
    }
    for (int64_t run = from / p.inner; run * p.inner < to; ++run) {
        const int64_t begin = std::max(from, run * p.inner), end = std::min(to, (run + 1) * p.inner);
        const auto channel = static_cast<size_t>(run % channels);
        dequantizeRun(q + begin, out + begin, end - begin, p.scales[channel], p.zeros[channel]);
    }
}

// scale * (q - zero_point) for constexpr_affine_dequantize and dequantize. Run at load over every
// weight of an int8 model, so it reads the stored bytes in place and splits across the pool.
void dequantizeInto(OpContext& ctx, const Tensor& data, const Tensor* scale, const Tensor* zeroPoint) {
    const int64_t axis = readAxis(ctx, data);
    const PerAxis scales = perAxis(ctx, "scale", scale, data.shape(), axis);
    const PerAxis zeros = perAxis(ctx, "zero_point", zeroPoint, data.shape(), axis);
    Tensor out = Tensor::uninitialized(Storage::Float32, data.shape());
    if (data.count() > 0) {
        const ChannelParameters parameters = channelParameters(scales, zeros, data.count());
        float* target = out.f32();
        visitStored(data, [&](const auto* q) {
            kernels::parallelForSpans(data.count(), minDequantizeSpan, [&](int64_t from, int64_t to) {
                dequantizeSpan(q, target, from, to, parameters);
            });
        });
    }
    ctx.setOutput(0, std::move(out));
}

void affineDequantize(OpContext& ctx) {
    const Tensor& data = numericInput(ctx, "quantized_data");
    dequantizeInto(ctx, data, &kernels::floatInput(ctx, "scale"), &numericInput(ctx, "zero_point"));
}

void dequantize(OpContext& ctx) {
    const Tensor& data = numericInput(ctx, "input");
    const Tensor* zeroPoint = ctx.has("zero_point") ? &numericInput(ctx, "zero_point") : nullptr;
    dequantizeInto(ctx, data, &kernels::floatInput(ctx, "scale"), zeroPoint);
}

// clip(round(x / scale) + zero_point) into int8 or uint8, rounding half to even.
void quantize(OpContext& ctx) {
    const Tensor& input = kernels::floatInput(ctx, "input");
    const std::string type = ctx.stringParam("output_dtype");
    if (type != "int8" && type != "uint8") ctx.fail("output_dtype \"" + type + "\" is not one of int8, uint8");
    const float low = type == "int8" ? -128.0f : 0.0f, high = type == "int8" ? 127.0f : 255.0f;
    const int64_t axis = readAxis(ctx, input);
    const PerAxis scales = perAxis(ctx, "scale", &kernels::floatInput(ctx, "scale"), input.shape(), axis);
    const Tensor* zeroPoint = ctx.has("zero_point") ? &numericInput(ctx, "zero_point") : nullptr;
    const PerAxis zeros = perAxis(ctx, "zero_point", zeroPoint, input.shape(), axis);
    Tensor out = Tensor::zeros(Storage::Int32, input.shape());
    for (int64_t i = 0; i < input.count(); ++i) {
        const float value = std::nearbyint(input.f32()[i] / perAxisValue(scales, i, 1.0f)) + perAxisValue(zeros, i, 0.0f);
        out.i32()[i] = static_cast<int32_t>(std::isnan(value) ? 0.0f : std::clamp(value, low, high));
    }
    ctx.setOutput(0, std::move(out));
}

void constexprCast(OpContext& ctx) {
    const Tensor& source = numericInput(ctx, "source_val");
    const Storage target = ctx.outputCount() > 0 ? ctx.outputStorage(0) : Storage::Float32;
    if (target != Storage::Float32 && target != Storage::Int32) {
        ctx.fail(std::string("cannot cast to ") + kernels::storageName(target));
    }
    Tensor out = Tensor::uninitialized(target, source.shape());
    if (target == Storage::Float32 && source.f16() != nullptr) {
        // Widened straight from the stored halves, so the fp16 constant keeps no widened copy.
        float16ToFloat(source.f16(), out.f32(), static_cast<size_t>(source.count()));
        ctx.setOutput(0, std::move(out));
        return;
    }
    for (int64_t i = 0; i < source.count(); ++i) {
        if (target == Storage::Float32) {
            out.f32()[i] = valueAt(source, i);
        } else {
            out.i32()[i] = source.storage() == Storage::Int32 ? source.i32()[i] : static_cast<int32_t>(source.f32()[i]);
        }
    }
    ctx.setOutput(0, std::move(out));
}

// --- palettes and sparse masks ----------------------------------------------------------------

Shape readShapeList(const OpContext& ctx) {
    const std::vector<int64_t> dims = ctx.intsParam("shape");
    for (int64_t dim : dims) {
        if (dim < 0) ctx.fail("shape " + kernels::shapeText(dims) + " has a negative dimension");
    }
    return Shape(dims.begin(), dims.end());
}

// `count` values of `bits` (1 to 8) bits, LSB-first, packed in a byte array held one byte per
// element: read where a weight file's bytes lie, or from a copy of an int32 constant's low bytes.
class PackedValues {
public:
    PackedValues(const OpContext& ctx, const char* name, const Tensor& bytes, int64_t count, int bits)
        : bits_(bits), mask_((1u << bits) - 1) {
        if (bytes.storage() != Storage::Int32) ctx.fail(std::string(name) + " must be a uint8 byte array");
        const int64_t needed = (count * bits + 7) / 8;
        if (bytes.count() != needed) {
            ctx.fail(std::string(name) + " holds " + std::to_string(bytes.count()) + " bytes, but " +
                     std::to_string(count) + " values of " + std::to_string(bits) + " bits need " +
                     std::to_string(needed));
        }
        if (bytes.u8() != nullptr) {
            bytes_ = bytes.u8();
        } else if (bytes.i8() != nullptr) {
            bytes_ = reinterpret_cast<const uint8_t*>(bytes.i8());
        } else {
            copy_.assign(bytes.i32(), bytes.i32() + bytes.count());  // each element's low byte
            bytes_ = copy_.data();
        }
    }

    int32_t operator[](int64_t i) const {
        const int64_t bit = i * bits_;
        const auto shift = static_cast<unsigned>(bit % 8);
        uint32_t word = bytes_[bit / 8];
        if (shift + static_cast<unsigned>(bits_) > 8) word |= static_cast<uint32_t>(bytes_[bit / 8 + 1]) << 8;
        return static_cast<int32_t>((word >> shift) & mask_);
    }

private:
    std::vector<uint8_t> copy_;
    const uint8_t* bytes_ = nullptr;
    int bits_;
    uint32_t mask_;
};

// The output takes the storage of the values it is filled from (a LUT or the nonzero data).
Tensor outputLike(const Tensor& source, Shape shape) { return Tensor::zeros(source.storage(), std::move(shape)); }

// out[i] = lut[entries[i]] for i in [0, count), typed, split across the pool.
template <typename Entry>
void gatherPalette(const Tensor& lut, Tensor& out, int64_t count, const Entry& entries) {
    auto gather = [&](const auto* palette, auto* target) {
        kernels::parallelForSpans(count, minDequantizeSpan, [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) target[i] = palette[entries[i]];
        });
    };
    if (lut.storage() == Storage::Float32) {
        gather(lut.f32(), out.f32());
    } else {
        gather(lut.i32(), out.i32());
    }
}

void copyElement(const Tensor& from, int64_t fromIndex, Tensor& to, int64_t toIndex) {
    if (from.storage() == Storage::Float32) {
        to.f32()[toIndex] = from.f32()[fromIndex];
    } else {
        to.i32()[toIndex] = from.i32()[fromIndex];
    }
}

// iOS16: indices are bytes of n-bit palette entries with n = log2(lut size).
void lutToDenseLegacy(OpContext& ctx, const Tensor& lut) {
    const Shape shape = readShapeList(ctx);
    const int64_t size = lut.count();
    int bits = 0;
    while ((int64_t{1} << bits) < size) ++bits;
    if ((int64_t{1} << bits) != size || (bits != 1 && bits != 2 && bits != 4 && bits != 6 && bits != 8)) {
        ctx.fail("lut holds " + std::to_string(size) + " entries; it must hold 2, 4, 16, 64 or 256");
    }
    const int64_t count = elementCount(shape);
    const PackedValues indices(ctx, "indices", ctx.input("indices"), count, bits);
    Tensor out = Tensor::uninitialized(lut.storage(), shape);
    gatherPalette(lut, out, count, indices);
    ctx.setOutput(0, std::move(out));
}

// iOS18: lut [*groups, palettes, vectorSize], one leading lut dim per indices dim, each
// dividing it; vector palettes expand along vector_axis.
void lutToDenseGrouped(OpContext& ctx, const Tensor& lut) {
    const Tensor& indices = ctx.input("indices");
    if (indices.storage() != Storage::Int32) ctx.fail("indices must be unsigned integers");
    const size_t rank = indices.shape().size();
    if (lut.shape().size() != rank + 2) {
        ctx.fail("lut " + kernels::shapeText(lut.shape()) + " must have rank " + std::to_string(rank + 2) +
                 " for indices " + kernels::shapeText(indices.shape()));
    }
    const int64_t palettes = lut.shape()[rank], vectorSize = lut.shape()[rank + 1];
    std::vector<int64_t> groupSize(rank);
    for (size_t d = 0; d < rank; ++d) {
        if (lut.shape()[d] < 1 || indices.shape()[d] % lut.shape()[d] != 0) {
            ctx.fail("lut " + kernels::shapeText(lut.shape()) + " groups do not divide indices " +
                     kernels::shapeText(indices.shape()));
        }
        groupSize[d] = indices.shape()[d] / lut.shape()[d];
    }
    int64_t vectorAxis = 0;
    Shape outShape = indices.shape();
    if (vectorSize > 1) {
        if (rank == 0) ctx.fail("vector palettes need indices of rank 1 or more");
        vectorAxis = kernels::normalizeAxis(ctx, ctx.intParam("vector_axis"), static_cast<int64_t>(rank), "vector_axis");
        outShape[static_cast<size_t>(vectorAxis)] *= vectorSize;
    }
    Tensor out = Tensor::uninitialized(lut.storage(), outShape);
    const std::vector<int64_t> outStrides = kernels::rowMajorStrides(outShape);
    std::vector<int64_t> index(rank, 0);
    visitIntegers(indices, [&](const auto* entries) {
        for (int64_t i = 0; i < indices.count(); ++i) {
            const int32_t entry = entries[i];
            if (entry < 0 || entry >= palettes) {
                ctx.fail("index " + std::to_string(entry) + " is outside the " + std::to_string(palettes) +
                         " palette entries");
            }
            int64_t group = 0, target = 0;
            for (size_t d = 0; d < rank; ++d) {
                group = group * lut.shape()[d] + index[d] / groupSize[d];
                const int64_t position = static_cast<int64_t>(d) == vectorAxis && vectorSize > 1 ? index[d] * vectorSize
                                                                                                   : index[d];
                target += position * outStrides[d];
            }
            const int64_t vectorStride = rank == 0 ? 0 : outStrides[static_cast<size_t>(vectorAxis)];
            for (int64_t v = 0; v < vectorSize; ++v) {
                copyElement(lut, (group * palettes + entry) * vectorSize + v, out, target + v * vectorStride);
            }
            for (size_t d = rank; d-- > 0;) {
                if (++index[d] < indices.shape()[d]) break;
                index[d] = 0;
            }
        }
    });
    ctx.setOutput(0, std::move(out));
}

void lutToDense(OpContext& ctx) {
    const Tensor& lut = numericInput(ctx, "lut");
    if (ctx.has("shape")) {
        lutToDenseLegacy(ctx, lut);
    } else {
        lutToDenseGrouped(ctx, lut);
    }
}

// The k-th set mask bit takes the k-th nonzero value; every other position is 0.
void sparseToDense(OpContext& ctx) {
    const Tensor& values = numericInput(ctx, "nonzero_data");
    const Tensor& maskInput = ctx.input("mask");
    Shape shape;
    std::vector<int32_t> unpacked;
    const int32_t* mask = nullptr;
    if (ctx.has("shape")) {
        shape = readShapeList(ctx);
        const int64_t count = elementCount(shape);
        const PackedValues bits(ctx, "mask", maskInput, count, 1);
        unpacked.resize(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) unpacked[static_cast<size_t>(i)] = bits[i];
        mask = unpacked.data();
    } else {
        if (maskInput.storage() != Storage::Int32) ctx.fail("mask must be a uint1 tensor");
        shape = maskInput.shape();
        mask = maskInput.i32();
    }
    Tensor out = outputLike(values, shape);
    int64_t next = 0;
    for (int64_t i = 0; i < out.count(); ++i) {
        if (mask[i] == 0) continue;
        if (next == values.count()) break;
        copyElement(values, next++, out, i);
    }
    const int64_t setBits = std::count_if(mask, mask + out.count(), [](int32_t bit) { return bit != 0; });
    if (setBits != values.count()) {
        ctx.fail("mask has " + std::to_string(setBits) + " set positions but nonzero_data holds " +
                 std::to_string(values.count()) + " values");
    }
    ctx.setOutput(0, std::move(out));
}

// Blocks of data sharing one scale and offset: the scale's shape, `blockSize` elements per
// block along each axis.
struct BlockGrid {
    Shape dataShape;
    Shape scaleShape;
    std::vector<int64_t> blockSize;
};

// One row (last axis) of the data: runs of one block each.
template <typename Q>
void dequantizeBlockRow(const Q* q, float* out, int64_t row, const BlockGrid& grid, const float* scales,
                        const float* shifts) {
    const size_t last = grid.dataShape.size() - 1;
    int64_t rowBlock = 0, scaleStride = 1, rest = row;
    for (size_t d = last; d-- > 0;) {
        rowBlock += rest % grid.dataShape[d] / grid.blockSize[d] * scaleStride;
        scaleStride *= grid.scaleShape[d];
        rest /= grid.dataShape[d];
    }
    const int64_t length = grid.dataShape[last], run = grid.blockSize[last];
    const int64_t rowStart = row * length, firstBlock = rowBlock * grid.scaleShape[last];
    for (int64_t begin = 0; begin < length; begin += run) {
        const int64_t block = firstBlock + begin / run;
        dequantizeRun(q + rowStart + begin, out + rowStart + begin, run, scales[block], shifts[block]);
    }
}

// scale[block] * (data - offset[block]); block size = data dim / scale dim on every axis.
void blockwiseShiftScale(OpContext& ctx) {
    const Tensor& data = numericInput(ctx, "data");
    const Tensor& scale = kernels::floatInput(ctx, "scale");
    const Tensor* offset = ctx.has("offset") ? &numericInput(ctx, "offset") : nullptr;
    const size_t rank = data.shape().size();
    if (scale.shape().size() != rank) {
        ctx.fail("scale " + kernels::shapeText(scale.shape()) + " must have the rank of data " +
                 kernels::shapeText(data.shape()));
    }
    if (offset != nullptr && offset->shape() != scale.shape()) {
        ctx.fail("offset " + kernels::shapeText(offset->shape()) + " must have the shape of scale " +
                 kernels::shapeText(scale.shape()));
    }
    std::vector<int64_t> blockSize(rank);
    for (size_t d = 0; d < rank; ++d) {
        if (scale.shape()[d] < 1 || data.shape()[d] % scale.shape()[d] != 0) {
            ctx.fail("scale " + kernels::shapeText(scale.shape()) + " does not divide data " +
                     kernels::shapeText(data.shape()) + " into whole blocks");
        }
        blockSize[d] = data.shape()[d] / scale.shape()[d];
    }
    Tensor out = Tensor::uninitialized(Storage::Float32, data.shape());
    if (data.count() > 0) {
        const BlockGrid grid{.dataShape = rank == 0 ? Shape{1} : data.shape(),
                             .scaleShape = rank == 0 ? Shape{1} : scale.shape(),
                             .blockSize = rank == 0 ? std::vector<int64_t>{1} : blockSize};
        std::vector<float> shifts(static_cast<size_t>(scale.count()), 0.0f);
        if (offset != nullptr) {
            for (int64_t b = 0; b < scale.count(); ++b) shifts[static_cast<size_t>(b)] = valueAt(*offset, b);
        }
        const float* scales = scale.f32();
        float* target = out.f32();
        const int64_t rowLength = grid.dataShape.back();
        visitStored(data, [&](const auto* q) {
            kernels::parallelForSpans(data.count() / rowLength, std::max<int64_t>(1, minDequantizeSpan / rowLength),
                                      [&](int64_t from, int64_t to) {
                                          for (int64_t row = from; row < to; ++row) {
                                              dequantizeBlockRow(q, target, row, grid, scales, shifts.data());
                                          }
                                      });
        });
    }
    ctx.setOutput(0, std::move(out));
}

}  // namespace

void registerCompressionKernels(KernelTable& table) {
    registerKernel(table, "constexpr_affine_dequantize", affineDequantize);
    registerKernel(table, "constexpr_cast", constexprCast);
    registerKernel(table, "constexpr_lut_to_dense", lutToDense);
    registerKernel(table, "constexpr_sparse_to_dense", sparseToDense);
    registerKernel(table, "constexpr_blockwise_shift_scale", blockwiseShiftScale);
    registerKernel(table, "quantize", quantize);
    registerKernel(table, "dequantize", dequantize);
}

}  // namespace sonalith::ml
