#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>

// Ops that change a shape or the order of elements without arithmetic: reshape, reshape_like, squeeze,
// expand_dims, flatten2d, shape, transpose, reverse. Results are fresh copies, never views of
// their input, so the executor may round or overwrite one without touching the other.
namespace sonalith::ml::kernels {
namespace {

// A copy, not a view of x: sharing x's storage saves the copy, but the process then held about
// 100 MB more at its peak on a real-sized speech encoder (the allocator kept more freed memory),
// which brought long audio to the edge of its memory budget.
void setReshaped(OpContext& context, const Tensor& x, Shape shape) {
    requireOutputStorage(context, 0, x.storage());
    context.setOutput(0, copyOf(x).reshaped(std::move(shape)));
}

// A 0 entry copies a dim of x: at the same position (and only when the ranks agree) before
// opset 17; right-aligned from opset 17 on, where a 0 with no partner dim becomes 1.
Shape resolveReshape(const OpContext& context, const Tensor& x, const std::vector<int64_t>& requested) {
    const int64_t rank = x.rank();
    const int64_t length = static_cast<int64_t>(requested.size());
    Shape shape(requested.size());
    int64_t inferred = -1;
    int64_t knownCount = 1;
    for (int64_t i = 0; i < length; ++i) {
        int64_t value = requested[i];
        if (value == 0) {
            if (context.opsetVersion() >= 17) {
                const int64_t partner = rank - length + i;
                value = partner >= 0 ? x.shape()[partner] : 1;
            } else if (length == rank) {
                value = x.shape()[i];
            } else {
                context.fail("shape " + shapeText(requested) + " copies dims with 0, which needs as many entries as x has dims (" +
                             std::to_string(rank) + ")");
            }
        } else if (value == -1) {
            if (inferred >= 0) context.fail("shape " + shapeText(requested) + " has more than one -1");
            inferred = i;
            continue;
        } else if (value < 0) {
            context.fail("shape " + shapeText(requested) + " has a negative entry " + std::to_string(value));
        }
        shape[i] = value;
        knownCount *= value;
    }
    if (inferred >= 0) {
        if (knownCount == 0 || x.count() % knownCount != 0) {
            context.fail("cannot reshape x of shape " + shapeText(x.shape()) + " to " + shapeText(requested));
        }
        shape[inferred] = x.count() / knownCount;
    } else if (knownCount != x.count()) {
        context.fail("cannot reshape x of shape " + shapeText(x.shape()) + " to " + shapeText(requested));
    }
    return shape;
}

void reshape(OpContext& context) {
    const Tensor& x = context.input("x");
    setReshaped(context, x, resolveReshape(context, x, context.intsParam("shape")));
}

// The new shape is made of pieces of reference shapes: ref_tensors[i].shape[begins[i] : ends[i]]
// (to the end when end_masks[i] is set), in order.
void reshapeLike(OpContext& context) {
    const Tensor& x = context.input("x");
    const std::vector<const Tensor*> references = context.inputList("ref_tensors");
    const std::vector<int64_t> begins = context.intsParam("begins");
    const std::vector<int64_t> ends = context.intsParam("ends");
    const std::vector<int64_t> endMasks = context.intsParam("end_masks");
    if (begins.size() != references.size() || ends.size() != references.size() || endMasks.size() != references.size()) {
        context.fail("begins, ends and end_masks need one entry per reference tensor (" +
                     std::to_string(references.size()) + ")");
    }
    Shape shape;
    for (size_t i = 0; i < references.size(); ++i) {
        const Shape& reference = references[i]->shape();
        const int64_t rank = static_cast<int64_t>(reference.size());
        const int64_t end = endMasks[i] != 0 ? rank : ends[i];
        if (begins[i] < 0 || begins[i] > end || end > rank) {
            context.fail("dims " + std::to_string(begins[i]) + " to " + std::to_string(end) +
                         " are out of range for reference " + std::to_string(i) + " of shape " + shapeText(reference));
        }
        shape.insert(shape.end(), reference.begin() + begins[i], reference.begin() + end);
    }
    if (elementCount(shape) != x.count()) {
        context.fail("cannot reshape x of shape " + shapeText(x.shape()) + " to " + shapeText(shape));
    }
    setReshaped(context, x, std::move(shape));
}

// A listed axis must have size 1: squeezing it cannot mean anything else, and keeping it
// silently would hand later ops a rank they do not expect.
void squeeze(OpContext& context) {
    const Tensor& x = context.input("x");
    std::vector<bool> drop(x.shape().size(), false);
    if (const Tensor* axes = context.optionalInput("axes"); axes != nullptr && axes->count() > 0) {
        for (int64_t axis : normalizeAxes(context, context.intsParam("axes"), x.rank())) {
            if (x.shape()[axis] != 1) {
                context.fail("axis " + std::to_string(axis) + " has size " + std::to_string(x.shape()[axis]) + ", not 1");
            }
            drop[axis] = true;
        }
    } else {
        for (size_t d = 0; d < drop.size(); ++d) drop[d] = x.shape()[d] == 1;
    }
    Shape shape;
    for (size_t d = 0; d < drop.size(); ++d) {
        if (!drop[d]) shape.push_back(x.shape()[d]);
    }
    setReshaped(context, x, std::move(shape));
}

void expandDims(OpContext& context) {
    const Tensor& x = context.input("x");
    const std::vector<int64_t> axes = context.intsParam("axes");
    const int64_t outRank = x.rank() + static_cast<int64_t>(axes.size());
    std::vector<int64_t> inserted = normalizeAxes(context, axes, outRank);
    std::sort(inserted.begin(), inserted.end());
    Shape shape;
    size_t next = 0;
    for (int64_t d = 0; d < outRank; ++d) {
        if (std::binary_search(inserted.begin(), inserted.end(), d)) {
            shape.push_back(1);
        } else {
            shape.push_back(x.shape()[next++]);
        }
    }
    setReshaped(context, x, std::move(shape));
}

void flatten2d(OpContext& context) {
    const Tensor& x = context.input("x");
    int64_t axis = context.intParam("axis", 1);
    if (axis < -x.rank() || axis > x.rank()) {
        context.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(x.rank()));
    }
    if (axis < 0) axis += x.rank();
    int64_t leading = 1;
    for (int64_t d = 0; d < axis; ++d) leading *= x.shape()[d];
    setReshaped(context, x, {leading, leading == 0 ? 0 : x.count() / leading});
}

void shape(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, Storage::Int32);
    int32_t* out = makeOutput(context, 0, {x.rank()}).i32();
    for (int64_t d = 0; d < x.rank(); ++d) out[d] = static_cast<int32_t>(x.shape()[d]);
}

void transpose(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    const std::vector<int64_t> requested = context.intsParam("perm");
    if (static_cast<int64_t>(requested.size()) != x.rank()) {
        context.fail("perm " + shapeText(requested) + " must have one entry per dim of x (rank " +
                     std::to_string(x.rank()) + ")");
    }
    const std::vector<int64_t> perm = normalizeAxes(context, requested, x.rank(), "perm");
    const std::vector<int64_t> inStrides = rowMajorStrides(x.shape());
    Shape shape;
    std::vector<int64_t> strides;
    for (int64_t axis : perm) {
        shape.push_back(x.shape()[axis]);
        strides.push_back(inStrides[axis]);
    }
    copyStrided(context, x, 0, std::move(strides), makeFullOutput(context, 0, std::move(shape)));
}

void reverse(OpContext& context) {
    const Tensor& x = context.input("x");
    requireOutputStorage(context, 0, x.storage());
    std::vector<int64_t> axes;
    if (const Tensor* given = context.optionalInput("axes"); given != nullptr && given->count() > 0) {
        axes = normalizeAxes(context, context.intsParam("axes"), x.rank());
    } else {
        for (int64_t d = 0; d < x.rank(); ++d) axes.push_back(d);
    }
    std::vector<int64_t> strides = rowMajorStrides(x.shape());
    int64_t base = 0;
    for (int64_t axis : axes) {
        if (x.shape()[axis] == 0) continue;
        base += (x.shape()[axis] - 1) * strides[axis];
        strides[axis] = -strides[axis];
    }
    copyStrided(context, x, base, std::move(strides), makeFullOutput(context, 0, x.shape()));
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

void registerShapeKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "reshape", reshape);
    registerKernel(table, "reshape_like", reshapeLike);
    registerKernel(table, "squeeze", squeeze);
    registerKernel(table, "expand_dims", expandDims);
    registerKernel(table, "flatten2d", flatten2d);
    registerKernel(table, "shape", kernels::shape);
    registerKernel(table, "transpose", transpose);
    registerKernel(table, "reverse", reverse);
}

}  // namespace sonalith::ml
