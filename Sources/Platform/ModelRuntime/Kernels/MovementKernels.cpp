/*
 * Implements the concat, stack, split, tile and pad ops and registers them under those names. Each
 * kernel validates its inputs and parameters through `OpContext`, which fails with a message
 * naming the offending values. It then sizes output 0 (or every output, for split) and moves
 * elements. Block moves go through `copyBlock`, which dispatches on the storage type; tile and pad
 * index typed data directly inside `visitStorage` or per-type templates. split and pad spread
 * their outer rows across the intra-op pool with `parallelForSpans`, while concat, stack and tile
 * run on the calling thread.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>

// Ops that assemble or repeat blocks of elements: concat, split, stack, tile, pad.
namespace sonalith::ml::kernels {
namespace {

// Copies `count` elements between tensors of one storage at the given element offsets.
void copyBlock(const OpContext& context, const Tensor& from, int64_t fromOffset, Tensor& to, int64_t toOffset,
               int64_t count) {
    // Dispatches on the source's storage only; callers ensure the destination has the same storage
    // through `sameKindValues` or `requireOutputStorage`.
    visitStorage(context, from.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* source = dataOf<T>(from) + fromOffset;
        std::copy(source, source + count, dataOf<T>(to) + toOffset);
    });
}

// Requires at least one value, all of one storage, and output 0 of that same storage.
std::vector<const Tensor*> sameKindValues(const OpContext& context) {
    std::vector<const Tensor*> values = context.inputList("values");
    if (values.empty()) context.fail("values is empty");
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i]->storage() != values[0]->storage()) {
            context.fail("values[" + std::to_string(i) + "] holds " + storageName(values[i]->storage()) +
                         " but values[0] holds " + storageName(values[0]->storage()));
        }
    }
    requireOutputStorage(context, 0, values[0]->storage());
    return values;
}

void requireSameShape(const OpContext& context, const std::vector<const Tensor*>& values, const char* why) {
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i]->shape() != values[0]->shape()) {
            context.fail(std::string(why) + ": values[" + std::to_string(i) + "] has shape " +
                         shapeText(values[i]->shape()) + " but values[0] has shape " + shapeText(values[0]->shape()));
        }
    }
}

// Example: values [2,3] and [2,5] on axis 1 give [2,8] with outer = 2 and inner = 1. For each
// outer index it copies 3 elements from the first value and then 5 from the second. With
// interleave, equal shapes [2,3] and [2,3] instead alternate one inner block from each value for
// every k.
void concat(OpContext& context) {
    const std::vector<const Tensor*> values = sameKindValues(context);
    const Shape& first = values[0]->shape();
    if (first.empty()) context.fail("values must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis"), values[0]->rank());
    const bool interleave = context.boolParam("interleave", false);
    Shape shape = first;
    shape[axis] = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const Shape& own = values[i]->shape();
        Shape expected = first;
        // `expected` is values[0]'s shape with this value's axis size, so only the axis may
        // differ. A value of another rank keeps `expected` unequal and fails.
        if (own.size() == first.size()) expected[axis] = own[axis];
        if (own != expected) {
            context.fail("values[" + std::to_string(i) + "] has shape " + shapeText(own) + " but values[0] has shape " +
                         shapeText(first) + "; only dim " + std::to_string(axis) + " may differ");
        }
        shape[axis] += own[axis];
    }
    if (interleave) requireSameShape(context, values, "interleave needs equal shapes");
    // `outer` and `inner` come from values[0], which is valid because every other dim was just
    // checked equal.
    const int64_t outer = dimProduct(first, 0, static_cast<size_t>(axis));
    const int64_t inner = dimProduct(first, static_cast<size_t>(axis) + 1, first.size());
    Tensor& out = makeFullOutput(context, 0, shape);
    int64_t written = 0;
    for (int64_t o = 0; o < outer; ++o) {
        if (interleave) {
            for (int64_t k = 0; k < first[axis]; ++k) {
                for (const Tensor* value : values) {
                    // Reads block k of outer index o from each value in turn, so the output axis
                    // runs value0[k], value1[k], and so on.
                    copyBlock(context, *value, (o * first[axis] + k) * inner, out, written, inner);
                    written += inner;
                }
            }
            continue;
        }
        for (const Tensor* value : values) {
            // A value's slice for one outer index is contiguous: its axis size times `inner`
            // elements.
            const int64_t block = value->shape()[axis] * inner;
            copyBlock(context, *value, o * block, out, written, block);
            written += block;
        }
    }
}

// The axis is normalized against rank + 1, so the new dim can go after the last one. Example: two
// [2,3] values at axis 1 give [2,2,3]. Here outer = 2 and inner = 3, and each outer index takes
// three elements from each value in turn.
void stack(OpContext& context) {
    const std::vector<const Tensor*> values = sameKindValues(context);
    requireSameShape(context, values, "stack needs equal shapes");
    const Shape& first = values[0]->shape();
    const int64_t axis = normalizeAxis(context, context.intParam("axis"), values[0]->rank() + 1);
    Shape shape = first;
    shape.insert(shape.begin() + axis, static_cast<int64_t>(values.size()));
    const int64_t outer = dimProduct(first, 0, static_cast<size_t>(axis));
    const int64_t inner = dimProduct(first, static_cast<size_t>(axis), first.size());
    Tensor& out = makeFullOutput(context, 0, shape);
    int64_t written = 0;
    for (int64_t o = 0; o < outer; ++o) {
        for (const Tensor* value : values) {
            copyBlock(context, *value, o * inner, out, written, inner);
            written += inner;
        }
    }
}

// With a `split_sizes` input, the sizes must be non-negative, one per declared output, and add up
// to the split dim. Otherwise `num_splits` (defaulting to the output count) must equal the output
// count and divide the dim evenly. For example, length 10 with 2 outputs gives [5,5], and with 3
// outputs it fails.
std::vector<int64_t> splitSizes(const OpContext& context, int64_t length) {
    const int64_t outputs = static_cast<int64_t>(context.outputCount());
    if (context.optionalInput("split_sizes") != nullptr) {
        std::vector<int64_t> sizes = context.intsParam("split_sizes");
        int64_t total = 0;
        for (int64_t size : sizes) {
            if (size < 0) context.fail("split_sizes " + shapeText(sizes) + " has a negative entry");
            total += size;
        }
        if (static_cast<int64_t>(sizes.size()) != outputs) {
            context.fail("split_sizes " + shapeText(sizes) + " has " + std::to_string(sizes.size()) +
                         " entries but the op declares " + std::to_string(outputs) + " outputs");
        }
        if (total != length) {
            context.fail("split_sizes " + shapeText(sizes) + " add up to " + std::to_string(total) +
                         ", not to the split dim's " + std::to_string(length));
        }
        return sizes;
    }
    const int64_t parts = context.intParam("num_splits", outputs);
    if (parts != outputs) {
        context.fail("num_splits is " + std::to_string(parts) + " but the op declares " + std::to_string(outputs) +
                     " outputs");
    }
    // `parts <= 0` is tested first so the modulo never divides by zero.
    if (parts <= 0 || length % parts != 0) {
        context.fail("dim of size " + std::to_string(length) + " does not split evenly into " + std::to_string(parts));
    }
    return std::vector<int64_t>(static_cast<size_t>(parts), length / parts);
}

void split(OpContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis"), x.rank());
    const std::vector<int64_t> sizes = splitSizes(context, x.shape()[axis]);
    const int64_t outer = dimProduct(x.shape(), 0, static_cast<size_t>(axis));
    const int64_t inner = dimProduct(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
    // `rowLength` is the number of x elements per outer index; each output takes a contiguous
    // piece of every such row.
    const int64_t rowLength = x.shape()[axis] * inner;
    std::vector<Tensor*> outputs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        requireOutputStorage(context, i, x.storage());
        Shape shape = x.shape();
        shape[axis] = sizes[i];
        outputs.push_back(&makeFullOutput(context, i, shape));
    }
    // Rows of x are independent: large splits copy them across the pool.
    constexpr int64_t minSpanElements = 16384;
    // Each span holds about 16384 elements of x and at least one row. For example, rowLength 1000
    // gives 16 rows per span, and rowLength 50000 gives 1.
    const int64_t rowsPerSpan = std::max<int64_t>(1, minSpanElements / std::max<int64_t>(rowLength, 1));
    parallelForSpans(outer, rowsPerSpan, [&](int64_t from, int64_t to) {
        for (int64_t o = from; o < to; ++o) {
            int64_t start = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                const int64_t block = sizes[i] * inner;
                // Piece i of row o starts `start` axis positions into the row and lands at the
                // start of row o in output i.
                copyBlock(context, x, o * rowLength + start * inner, *outputs[i], o * block, block);
                start += sizes[i];
            }
        }
    });
}

// NumPy tile: the shorter of x's shape and reps is padded with leading 1s.
void tile(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    std::vector<int64_t> reps = context.intsParam("reps");
    Shape inShape = x.shape();
    while (inShape.size() < reps.size()) inShape.insert(inShape.begin(), 1);
    while (reps.size() < inShape.size()) reps.insert(reps.begin(), 1);
    Shape shape(inShape.size());
    for (size_t d = 0; d < inShape.size(); ++d) {
        if (reps[d] < 0) context.fail("reps " + shapeText(reps) + " has a negative entry");
        shape[d] = inShape[d] * reps[d];
    }
    Tensor& out = makeOutput(context, 0, shape);
    // An empty output returns here. This also means `shape[last]` is non-zero below, so the loop
    // that steps by it always advances.
    if (out.count() == 0) return;
    // Rank 0 with no reps: the single element is copied.
    if (shape.empty()) {
        copyBlock(context, x, 0, out, 0, 1);
        return;
    }
    const std::vector<int64_t> inStrides = rowMajorStrides(inShape);
    const size_t last = shape.size() - 1;
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        std::vector<int64_t> index(last, 0);
        // Writes one output row of the last dim per step, with `index` holding the outer output
        // coordinates. Each input coordinate is the output coordinate modulo the input size. For
        // example, with inShape[last] = 3 and shape[last] = 6, j = 4 reads input column 1.
        for (int64_t written = 0; written < out.count(); written += shape[last]) {
            int64_t base = 0;
            for (size_t d = 0; d < last; ++d) base += (index[d] % inShape[d]) * inStrides[d];
            for (int64_t j = 0; j < shape[last]; ++j) o[written + j] = in[base + j % inShape[last]];
            // Advances `index` like an odometer, last outer dim fastest.
            for (size_t d = last; d-- > 0;) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

enum class PadMode { constant, reflect, replicate };

PadMode padMode(const OpContext& context) {
    const std::string mode = context.stringParam("mode", "constant");
    if (mode == "constant") return PadMode::constant;
    if (mode == "reflect") return PadMode::reflect;
    if (mode == "replicate") return PadMode::replicate;
    context.fail("mode \"" + mode + "\" is not supported");
}

// Where output index `i` of a padded dim reads from, or -1 for the constant.
int64_t sourceIndex(int64_t i, int64_t before, int64_t size, PadMode mode) {
    int64_t at = i - before;
    if (at >= 0 && at < size) return at;
    switch (mode) {
        case PadMode::constant: return -1;
        case PadMode::reflect: return at < 0 ? -at : 2 * (size - 1) - at;
        case PadMode::replicate: return at < 0 ? 0 : size - 1;
    }
    return -1;
}

// Before/after amounts per dim (zero for the leading dims the pad list does not reach).
struct PadPlan {
    PadMode mode = PadMode::constant;
    std::vector<int64_t> before;
    std::vector<int64_t> after;
    Shape shape;
};

// Pad entries are before/after pairs for the trailing dims. For example, rank 3 with pad [1,2]
// pads only dim 2, with 1 before and 2 after. Any checks apply only to dims that actually get
// padding.
PadPlan planPad(const OpContext& context, const Tensor& x) {
    const std::vector<int64_t> pads = context.intsParam("pad");
    const int64_t rank = x.rank();
    if (pads.size() % 2 != 0 || static_cast<int64_t>(pads.size()) > 2 * rank) {
        context.fail("pad " + shapeText(pads) + " must hold a before and after entry for at most " +
                     std::to_string(rank) + " dims");
    }
    PadPlan plan{padMode(context), std::vector<int64_t>(static_cast<size_t>(rank), 0),
                 std::vector<int64_t>(static_cast<size_t>(rank), 0), x.shape()};
    const int64_t first = rank - static_cast<int64_t>(pads.size() / 2);
    for (int64_t d = first; d < rank; ++d) {
        const int64_t before = pads[2 * (d - first)];
        const int64_t after = pads[2 * (d - first) + 1];
        const int64_t size = x.shape()[d];
        if (before < 0 || after < 0) context.fail("pad " + shapeText(pads) + " has a negative entry");
        const bool isPadded = before != 0 || after != 0;
        // Reflection skips the edge element, so each side can take at most size - 1. A dim of size
        // 4 allows up to 3.
        if (plan.mode == PadMode::reflect && isPadded && (before > size - 1 || after > size - 1)) {
            context.fail("reflect padding of dim " + std::to_string(d) + " (size " + std::to_string(size) +
                         ") must be at most " + std::to_string(std::max<int64_t>(size - 1, 0)) + " on each side");
        }
        // An empty dim has no element to repeat.
        if (plan.mode == PadMode::replicate && isPadded && size == 0) {
            context.fail("replicate padding of dim " + std::to_string(d) + " needs at least one element");
        }
        plan.before[d] = before;
        plan.after[d] = after;
        plan.shape[d] = size + before + after;
    }
    return plan;
}

// Output elements per part of a pad split across the pool.
constexpr int64_t minPadPartElements = int64_t{1} << 15;

// Walks output rows [from, to) one innermost row at a time: a row whose outer index falls in
// constant padding is all fill; any other row is its input row copied whole between the padded
// ends.
template <typename T>
void padRows(const Tensor& x, const PadPlan& plan, T fill, T* o, int64_t from, int64_t to) {
    // `from` is split into outer coordinates of the padded shape by mixed radix, so a span can
    // start at any row. For example, plan.shape [3,4,w] with from = 6 gives index [1,2].
    const std::vector<int64_t> inStrides = rowMajorStrides(x.shape());
    const size_t last = plan.shape.size() - 1;
    const int64_t width = plan.shape[last];
    const int64_t size = x.shape()[last];
    const int64_t before = plan.before[last];
    const T* in = dataOf<T>(x);
    std::vector<int64_t> index(last, 0);
    for (int64_t remaining = from, d = static_cast<int64_t>(last) - 1; d >= 0; --d) {
        index[d] = remaining % plan.shape[d];
        remaining /= plan.shape[d];
    }
    auto edge = [&](const T* line, int64_t j) {
        const int64_t source = sourceIndex(j, before, size, plan.mode);
        return source < 0 ? fill : line[source];
    };
    for (int64_t row = from; row < to; ++row) {
        T* target = o + row * width;
        int64_t base = 0;
        bool isOutside = false;
        // Reflect and replicate map outer indices back into input rows, so rows beyond the input
        // edges are re-read from the input. Constant padding marks the whole row as fill instead.
        for (size_t d = 0; d < last && !isOutside; ++d) {
            const int64_t source = sourceIndex(index[d], plan.before[d], x.shape()[d], plan.mode);
            isOutside = source < 0;
            base += source * inStrides[d];
        }
        if (isOutside) {
            std::fill(target, target + width, fill);
        } else {
            const T* line = in + base;
            // The left padding, then the input row copied whole, then the right padding; the edges
            // use `sourceIndex` on the last dim.
            for (int64_t j = 0; j < before; ++j) target[j] = edge(line, j);
            std::copy(line, line + size, target + before);
            for (int64_t j = before + size; j < width; ++j) target[j] = edge(line, j);
        }
        for (size_t d = last; d-- > 0;) {
            if (++index[d] < plan.shape[d]) break;
            index[d] = 0;
        }
    }
}

template <typename T>
void padAcrossPool(const Tensor& x, const PadPlan& plan, T fill, Tensor& out) {
    // Work is split into output rows of the last dim, about 32768 elements per span. `width` is
    // non-zero here because `pad` returns early on an empty output.
    const int64_t width = plan.shape.back();
    parallelForSpans(out.count() / width, std::max<int64_t>(1, minPadPartElements / width),
                     [&](int64_t from, int64_t to) { padRows(x, plan, fill, dataOf<T>(out), from, to); });
}

void pad(OpContext& context) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    requireOutputStorage(context, 0, x.storage());
    const PadPlan plan = planPad(context, x);
    Tensor& out = makeFullOutput(context, 0, plan.shape);
    if (out.count() == 0) return;
    // A rank-0 x only passes `planPad` with an empty pad list, so its single element is copied.
    if (x.rank() == 0) {
        copyBlock(context, x, 0, out, 0, 1);
    } else if (x.storage() == Storage::Int32) {
        padAcrossPool<int32_t>(x, plan, static_cast<int32_t>(context.intParam("constant_val", 0)), out);
    } else {
        padAcrossPool<float>(x, plan, context.floatParam("constant_val", 0.0f), out);
    }
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

// Binds each op name to its kernel in `table`.
void registerMovementKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "concat", concat);
    registerKernel(table, "stack", stack);
    registerKernel(table, "split", split);
    registerKernel(table, "tile", tile);
    registerKernel(table, "pad", pad);
}

}  // namespace sonalith::ml
