#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <optional>

// topk and argsort along one axis. Both sort stably, so equal values keep their original
// order (the first index wins), and NaN counts as larger than every number.
namespace sonalith::ml::kernels {
namespace {

template <typename T>
bool isNan(T value) {
    return value != value;
}

constexpr int32_t selectionBlock = 16;

// The leading `count` (< the line's length) positions of a line without NaN, in order, into
// `order`. Candidates gather in a buffer of twice `count`; a full buffer is cut back to its best
// `count`, whose worst becomes the bar a later position must beat to enter. Positions are tested
// against the bar a block at a time (an equal value loses the tie to the earlier position); a
// candidate let in just before the bar rose is only cut later. The order is the same total order
// as the sort's below, so the result is too.
template <typename T>
void selectLeading(const std::vector<T>& values, bool ascending, int64_t count, std::vector<int32_t>& order) {
    const auto precedes = [&](int32_t a, int32_t b) {
        const T va = values[a], vb = values[b];
        if (va != vb) return ascending ? va < vb : va > vb;
        return a < b;
    };
    // Bit j set when position first + j beats the bar.
    const auto beatingBar = [&](int32_t first, T bar) {
        uint32_t mask = 0;
        if (ascending) {
            for (int32_t j = 0; j < selectionBlock; ++j) mask |= static_cast<uint32_t>(values[first + j] < bar) << j;
        } else {
            for (int32_t j = 0; j < selectionBlock; ++j) mask |= static_cast<uint32_t>(values[first + j] > bar) << j;
        }
        return mask;
    };
    const auto keep = static_cast<size_t>(count);
    std::optional<int32_t> bar;
    const auto admit = [&](int32_t k) {
        order.push_back(k);
        if (order.size() < 2 * keep) return;
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep - 1), order.end(), precedes);
        order.resize(keep);
        bar = order[keep - 1];
    };
    order.clear();
    if (keep == 0) return;
    const auto length = static_cast<int32_t>(values.size());
    int32_t k = 0;
    for (; k + selectionBlock <= length; k += selectionBlock) {
        if (!bar) {
            for (int32_t j = k; j < k + selectionBlock; ++j) admit(j);
            continue;
        }
        for (uint32_t mask = beatingBar(k, values[*bar]); mask != 0; mask &= mask - 1) admit(k + std::countr_zero(mask));
    }
    for (; k < length; ++k) {
        if (!bar || precedes(k, *bar)) admit(k);
    }
    if (order.size() > keep) {
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep - 1), order.end(), precedes);
        order.resize(keep);
    }
    std::sort(order.begin(), order.end(), precedes);
}

// Calls `line(values, order, outer, inner)` for every line along the axis, with `order`
// holding the line's positions sorted as asked (at least its leading `leading`).
template <typename T, typename Line>
void forEachSortedLine(const Tensor& x, const AxisSplit& lines, bool ascending, int64_t leading, Line&& line) {
    const T* in = dataOf<T>(x);
    std::vector<T> values(static_cast<size_t>(lines.length));
    std::vector<int32_t> order(static_cast<size_t>(lines.length));
    const auto before = [&](T va, T vb) {
        if (ascending) return (!isNan(va) && isNan(vb)) || va < vb;
        return (isNan(va) && !isNan(vb)) || va > vb;
    };
    // Equal values keep their index order, as a stable sort would leave them; with that tie rule
    // the order is total, so sorting only the leading entries gives the same first `leading`.
    const auto precedes = [&](int32_t a, int32_t b) {
        if (before(values[a], values[b])) return true;
        if (before(values[b], values[a])) return false;
        return a < b;
    };
    for (int64_t o = 0; o < lines.outer; ++o) {
        for (int64_t i = 0; i < lines.inner; ++i) {
            bool hasNan = false;
            for (int64_t k = 0; k < lines.length; ++k) {
                values[k] = in[(o * lines.length + k) * lines.inner + i];
                hasNan |= isNan(values[k]);
            }
            if (leading < lines.length && !hasNan) {
                selectLeading(values, ascending, leading, order);
                line(values, order, o, i);
                continue;
            }
            order.resize(static_cast<size_t>(lines.length));
            std::iota(order.begin(), order.end(), 0);
            if (leading < lines.length) {
                std::partial_sort(order.begin(), order.begin() + leading, order.end(), precedes);
            } else {
                std::sort(order.begin(), order.end(), precedes);
            }
            line(values, order, o, i);
        }
    }
}

void topk(OpContext& context) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", -1), x.rank());
    const bool ascending = context.boolParam("ascending", false);
    const bool returnIndices = context.boolParam("return_indices", true);
    const int64_t length = x.shape()[axis];
    int64_t k = context.intParam("k", 1);
    if (k == -1 && context.opsetVersion() >= 17) k = length;
    if (k < 0 || k > length) {
        context.fail("k " + std::to_string(k) + " is out of range for dim " + std::to_string(axis) + " of size " +
                     std::to_string(length));
    }
    requireOutputStorage(context, 0, x.storage());
    if (returnIndices) requireOutputStorage(context, 1, Storage::Int32);
    Shape shape = x.shape();
    shape[axis] = k;
    const AxisSplit lines = splitAt(x.shape(), axis);
    Tensor& values = makeOutput(context, 0, shape);
    int32_t* indices = returnIndices ? makeOutput(context, 1, shape).i32() : nullptr;
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        T* out = dataOf<T>(values);
        forEachSortedLine<T>(x, lines, ascending, k, [&](const auto& line, const auto& order, int64_t o, int64_t i) {
            for (int64_t j = 0; j < k; ++j) {
                const int64_t at = (o * k + j) * lines.inner + i;
                out[at] = line[order[j]];
                if (indices != nullptr) indices[at] = order[j];
            }
        });
    });
}

void argsort(OpContext& context) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    requireOutputStorage(context, 0, Storage::Int32);
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", -1), x.rank());
    const bool ascending = context.boolParam("ascending", false);
    const AxisSplit lines = splitAt(x.shape(), axis);
    int32_t* indices = makeOutput(context, 0, x.shape()).i32();
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        forEachSortedLine<T>(x, lines, ascending, lines.length, [&](const auto&, const auto& order, int64_t o, int64_t i) {
            for (int64_t j = 0; j < lines.length; ++j) indices[(o * lines.length + j) * lines.inner + i] = order[j];
        });
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

void registerSortKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "topk", topk);
    registerKernel(table, "argsort", argsort);
}

}  // namespace sonalith::ml
