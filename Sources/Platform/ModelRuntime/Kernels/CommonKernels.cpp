#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include <algorithm>
#include <cstdio>

namespace sonalith::ml::kernels {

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
    return "unknown";
}

int64_t normalizeAxis(const OpContext& context, int64_t axis, int64_t rank, const char* parameter) {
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
        int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            context.fail(std::string("shapes of ") + aName + " " + shapeText(a) + " and " + bName + " " +
                         shapeText(b) + " do not broadcast");
        }
        result[i] = da == 1 ? db : da;
    }
    return result;
}

std::vector<int64_t> rowMajorStrides(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

std::vector<int64_t> broadcastStrides(const Shape& input, const Shape& output) {
    std::vector<int64_t> own = rowMajorStrides(input);
    std::vector<int64_t> strides(output.size(), 0);
    size_t lead = output.size() - input.size();
    for (size_t i = 0; i < input.size(); ++i) {
        strides[lead + i] = input[i] == 1 ? 0 : own[i];
    }
    return strides;
}

Tensor& makeOutput(OpContext& context, size_t index, Shape shape) {
    context.setOutput(index, Tensor::zeros(context.outputStorage(index), std::move(shape)));
    return context.output(index);
}

Tensor& makeFullOutput(OpContext& context, size_t index, Shape shape) {
    context.setOutput(index, Tensor::uninitialized(context.outputStorage(index), std::move(shape)));
    return context.output(index);
}

void requireOutputStorage(const OpContext& context, size_t index, Storage storage) {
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

CoalescedLayout coalesce(const Shape& shape, std::vector<std::vector<int64_t>> strides) {
    CoalescedLayout layout;
    layout.strides.resize(strides.size());
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        bool isContiguous = !layout.shape.empty();
        for (size_t k = 0; k < strides.size() && isContiguous; ++k) {
            isContiguous = layout.strides[k].back() == strides[k][d] * shape[d];
        }
        if (isContiguous) {
            layout.shape.back() *= shape[d];
            for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].back() = strides[k][d];
        } else {
            layout.shape.push_back(shape[d]);
            for (size_t k = 0; k < strides.size(); ++k) layout.strides[k].push_back(strides[k][d]);
        }
    }
    return layout;
}

namespace {

// Output elements per part of a strided copy split across the pool.
constexpr int64_t minCopyPartElements = int64_t{1} << 15;
// Rows copied together when consecutive rows read consecutive input elements (a transpose): each
// column of the block is then one contiguous read instead of a stride through memory per element.
constexpr int64_t gatherBlockRows = 16;

// Output rows [from, to) of a strided copy over the coalesced `layout` (row r holds output
// elements [r * inner, (r + 1) * inner)).
template <typename T>
void copyRows(const T* source, T* target, const CoalescedLayout& layout, int64_t from, int64_t to) {
    const size_t rank = layout.shape.size();
    const std::vector<int64_t>& strides = layout.strides[0];
    const int64_t inner = layout.shape[rank - 1];
    const int64_t step = strides[rank - 1];
    std::vector<int64_t> index(rank - 1, 0);
    int64_t offset = 0;
    for (int64_t remaining = from, d = static_cast<int64_t>(rank) - 2; d >= 0; --d) {
        index[d] = remaining % layout.shape[d];
        remaining /= layout.shape[d];
        offset += index[d] * strides[d];
    }
    const bool readsAlongRows = step != 1 && rank >= 2 && strides[rank - 2] == 1;
    for (int64_t row = from; row < to;) {
        const int64_t block =
            readsAlongRows ? std::min({gatherBlockRows, to - row, layout.shape[rank - 2] - index[rank - 2]}) : 1;
        T* out = target + row * inner;
        const T* in = source + offset;
        if (block > 1) {
            for (int64_t j = 0; j < inner; ++j) {
                for (int64_t b = 0; b < block; ++b) out[b * inner + j] = in[j * step + b];
            }
        } else if (step == 1) {
            std::copy(in, in + inner, out);
        } else {
            for (int64_t j = 0; j < inner; ++j) out[j] = in[j * step];
        }
        row += block;
        for (int64_t b = 0; b < block; ++b) {
            for (size_t d = rank - 1; d-- > 0;) {
                if (++index[d] < layout.shape[d]) {
                    offset += strides[d];
                    break;
                }
                index[d] = 0;
                offset -= strides[d] * (layout.shape[d] - 1);
            }
        }
    }
}

}  // namespace

void copyStrided(const OpContext& context, const Tensor& in, int64_t base, std::vector<int64_t> strides, Tensor& out) {
    if (out.count() == 0) return;
    visitStorage(context, in.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* source = dataOf<T>(in) + base;
        T* target = dataOf<T>(out);
        const CoalescedLayout layout = coalesce(out.shape(), {std::move(strides)});
        if (layout.shape.empty()) {
            target[0] = source[0];
            return;
        }
        const int64_t inner = layout.shape.back();
        parallelForSpans(out.count() / inner, std::max<int64_t>(1, minCopyPartElements / inner),
                         [&](int64_t from, int64_t to) { copyRows(source, target, layout, from, to); });
    });
}

}  // namespace sonalith::ml::kernels
