/*
 * Builds the outputs of five ops from their parameters and inputs. fill and fill_like size the
 * output from a shape parameter or a reference tensor and pass it to fillWith, which chooses the
 * value by the output's storage. range_1d counts its elements from start, end and step inputs that
 * share one storage. one_hot expands an Int32 index tensor along a new axis. band_part copies x,
 * zeroing entries outside a band of its last two dims. registerGeneratorKernels binds each kernel
 * to its op name in a KernelTable.
 */
#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <algorithm>
#include <cmath>

// Ops that make new values rather than transform their input's: fill, fill_like, range_1d,
// one_hot, and the band mask band_part.
namespace sonalith::ml::kernels {
namespace {

// Fills `out` with the scalar parameter `name` (default 0), read in out's storage.
void fillWith(OpContext& context, Tensor& out, const char* name) {
    const int64_t n = out.count();
    switch (out.storage()) {
        case Storage::Float32: std::fill(out.f32(), out.f32() + n, context.floatParam(name, 0.0f)); break;
        case Storage::Int32: {
            const Tensor* value = context.optionalInput(name);
            int32_t fill = 0;
            // For Int32 output the value comes from the optional input: an Int32 input is used as
            // is, any other input goes through floatParam and is truncated (2.7 becomes 2), and a
            // missing input leaves 0.
            if (value != nullptr && value->storage() == Storage::Int32) fill = static_cast<int32_t>(value->intValue());
            if (value != nullptr && value->storage() != Storage::Int32) fill = static_cast<int32_t>(context.floatParam(name));
            std::fill(out.i32(), out.i32() + n, fill);
            break;
        }
        case Storage::Bool: std::fill(out.b8(), out.b8() + n, context.boolParam(name, false) ? 1 : 0); break;
        case Storage::String: context.fail("cannot fill a string tensor");
    }
}

void fill(OpContext& context) {
    const std::vector<int64_t> shape = context.intsParam("shape");
    for (int64_t dim : shape) {
        // Only negative entries are rejected; a zero entry gives an empty output that fillWith
        // writes nothing into.
        if (dim < 0) context.fail("shape " + shapeText(shape) + " has a negative entry");
    }
    fillWith(context, makeOutput(context, 0, shape), "value");
}

void fillLike(OpContext& context) {
    fillWith(context, makeOutput(context, 0, context.input("ref_tensor").shape()), "value");
}

void range1d(OpContext& context) {
    const Tensor& start = context.input("start");
    const Tensor& end = context.input("end");
    const Tensor& step = context.input("step");
    requireNumeric(context, start, "start");
    requireStorage(context, end, "end", start.storage());
    requireStorage(context, step, "step", start.storage());
    requireOutputStorage(context, 0, start.storage());
    if (start.storage() == Storage::Int32) {
        const int64_t first = start.intValue();
        const int64_t last = end.intValue();
        const int64_t stride = step.intValue();
        if (stride == 0) context.fail("step must not be 0");
        const int64_t span = last - first;
        // Ceiling division of span by stride, and zero when span is 0 or points against the step:
        // 0 to 10 by 3 gives (10+3-1)/3 = 4 values (0, 3, 6, 9); 10 to 0 by -3 gives (-10-3+1)/-3
        // = 4 values (10, 7, 4, 1); 0 to 10 by -3 gives 0.
        const int64_t count = (span > 0) == (stride > 0) && span != 0 ? (span + stride - (stride > 0 ? 1 : -1)) / stride : 0;
        int32_t* out = makeOutput(context, 0, {count}).i32();
        for (int64_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(first + i * stride);
        return;
    }
    const double first = start.floatValue();
    const double last = end.floatValue();
    const double stride = step.floatValue();
    if (stride == 0.0) context.fail("step must not be 0");
    // 0 to 1 by 0.25 gives ceil(4) = 4 values; NaN or infinite inputs make steps non-finite and
    // are rejected below.
    const double steps = std::ceil((last - first) / stride);
    if (!std::isfinite(steps)) context.fail("start, end and step do not describe a finite range");
    const int64_t count = steps > 0 ? static_cast<int64_t>(steps) : 0;
    float* out = makeOutput(context, 0, {count}).f32();
    // Each value is computed from first rather than by adding stride repeatedly, so rounding error
    // does not build up along the range.
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(first + static_cast<double>(i) * stride);
}

// An index outside [0, depth) gives a vector of off values, as TensorFlow's one_hot does.
void oneHot(OpContext& context) {
    const Tensor& indices = context.input("indices");
    requireStorage(context, indices, "indices", Storage::Int32);
    const int64_t depth = context.intParam("one_hot_vector_size");
    if (depth < 0) context.fail("one_hot_vector_size must not be negative (got " + std::to_string(depth) + ")");
    // The axis is normalized against rank + 1 because the output gains one dim; the default -1
    // puts depth last.
    const int64_t axis = normalizeAxis(context, context.intParam("axis", -1), indices.rank() + 1);
    Shape shape = indices.shape();
    shape.insert(shape.begin() + axis, depth);
    int64_t outer = 1;
    // outer is the product of the index dims before axis and inner the rest. For indices [2,3],
    // axis 1 and depth 4, outer = 2 and inner = 3, so the output is [2,4,3]. Element (i,k,j) is on
    // when index[i*3+j] == k.
    for (int64_t d = 0; d < axis; ++d) outer *= indices.shape()[d];
    // An empty leading dim makes outer 0, and this guard keeps the division from running.
    const int64_t inner = outer == 0 ? 0 : indices.count() / outer;
    Tensor& out = makeOutput(context, 0, shape);
    const int32_t* index = indices.i32();
    auto write = [&](auto* o, auto on, auto off) {
        for (int64_t i = 0; i < outer; ++i) {
            for (int64_t k = 0; k < depth; ++k) {
                for (int64_t j = 0; j < inner; ++j) o[(i * depth + k) * inner + j] = index[i * inner + j] == k ? on : off;
            }
        }
    };
    // The output's storage picks the value type; any storage other than Float32 must be Int32.
    if (out.storage() == Storage::Float32) {
        write(out.f32(), context.floatParam("on_value", 1.0f), context.floatParam("off_value", 0.0f));
    } else {
        requireOutputStorage(context, 0, Storage::Int32);
        write(out.i32(), static_cast<int32_t>(context.intParam("on_value", 1)),
              static_cast<int32_t>(context.intParam("off_value", 0)));
    }
}

// Keeps element (m, n) of the last two dims when (lower < 0 or m − n ≤ lower) and
// (upper < 0 or n − m ≤ upper); zeroes the rest.
void bandPart(OpContext& context) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() < 2) context.fail("x must have rank 2 or more (got rank " + std::to_string(x.rank()) + ")");
    const int64_t lower = context.intParam("lower", -1);
    const int64_t upper = context.intParam("upper", -1);
    const int64_t rows = x.shape()[x.shape().size() - 2];
    const int64_t columns = x.shape().back();
    // matrices is the batch count over the leading dims, or 0 when either of the last two dims is
    // empty.
    const int64_t matrices = rows * columns == 0 ? 0 : x.count() / (rows * columns);
    Tensor& out = makeOutput(context, 0, x.shape());
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t b = 0; b < matrices; ++b) {
            for (int64_t m = 0; m < rows; ++m) {
                for (int64_t n = 0; n < columns; ++n) {
                    // lower = 0 with upper = -1 keeps n ≥ m, the upper triangle. lower = -1 with
                    // upper = 0 keeps the lower triangle. Both 0 keep only the diagonal.
                    const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                    const int64_t at = (b * rows + m) * columns + n;
                    o[at] = keep ? in[at] : T{0};
                }
            }
        }
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

void registerGeneratorKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "fill", fill);
    registerKernel(table, "fill_like", fillLike);
    registerKernel(table, "range_1d", range1d);
    registerKernel(table, "one_hot", oneHot);
    registerKernel(table, "band_part", bandPart);
}

}  // namespace sonalith::ml
