#include "Platform/ModelRuntime/Kernels/CommonKernels.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <cmath>
#include <limits>
#include <vector>

// Reductions over a set of axes, argmax/argmin along one axis, and cumulative sums.
namespace sonalith::ml::kernels {
namespace {

int32_t wrapInt(double value) {
    // Beyond int64 nothing sensible is left to wrap; saturate instead of undefined behaviour.
    if (value != value) return 0;
    if (value >= 9.2e18) return std::numeric_limits<int32_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

// Which input dims are reduced and where each input element lands in the output.
struct ReducePlan {
    Shape outShape;
    std::vector<int64_t> outStrides;  // per input dim; 0 on reduced dims
    int64_t groupSize = 1;            // input elements per output element
};

ReducePlan planReduction(const OpContext& context, const Shape& inShape) {
    const int64_t rank = static_cast<int64_t>(inShape.size());
    std::vector<bool> reduced(inShape.size(), true);
    if (const Tensor* axesValue = context.optionalInput("axes"); axesValue != nullptr && axesValue->count() > 0) {
        reduced.assign(inShape.size(), false);
        for (int64_t axis : normalizeAxes(context, context.intsParam("axes"), rank)) reduced[axis] = true;
    }
    const bool keepDims = context.boolParam("keep_dims", false);
    ReducePlan plan;
    Shape keptShape;
    for (size_t d = 0; d < inShape.size(); ++d) {
        if (reduced[d]) {
            plan.groupSize *= inShape[d];
            if (keepDims) plan.outShape.push_back(1);
        } else {
            keptShape.push_back(inShape[d]);
            plan.outShape.push_back(inShape[d]);
        }
    }
    std::vector<int64_t> keptStrides = rowMajorStrides(keptShape);
    size_t kept = 0;
    for (size_t d = 0; d < inShape.size(); ++d) plan.outStrides.push_back(reduced[d] ? 0 : keptStrides[kept++]);
    return plan;
}

// Folds every input element into its output slot: acc = step(acc, value). A row that folds into
// one slot (the reduced axis innermost) keeps its running value in a register rather than storing
// and reloading the slot per element; the order of the steps is the same.
template <typename T, typename Step>
void accumulate(const Tensor& x, const ReducePlan& plan, std::vector<double>& acc, Step step) {
    const T* in = dataOf<T>(x);
    forEachRow<1>(x.shape(), {plan.outStrides}, [&](int64_t inOffset, const auto& offsets, int64_t length, const auto& steps) {
        double* slot = acc.data() + offsets[0];
        if (steps[0] == 0) {
            double running = *slot;
            for (int64_t j = 0; j < length; ++j) running = step(running, static_cast<double>(in[inOffset + j]));
            *slot = running;
            return;
        }
        for (int64_t j = 0; j < length; ++j) {
            slot[j * steps[0]] = step(slot[j * steps[0]], static_cast<double>(in[inOffset + j]));
        }
    });
}

// One reduction: `initial` per slot, `step` per element, `finish(acc, groupSize)` per slot.
// With `needsMaximum` each slot's maximum is found first, subtracted from its elements and
// added back to the result (log_sum_exp).
template <typename Step, typename Finish>
void reduce(OpContext& context, double initial, Step step, Finish finish, bool needsMaximum = false) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    if (x.storage() == Storage::Float32) requireOutputStorage(context, 0, Storage::Float32);
    if (context.outputStorage(0) != Storage::Float32) requireOutputStorage(context, 0, Storage::Int32);
    const ReducePlan plan = planReduction(context, x.shape());
    Tensor& out = makeOutput(context, 0, plan.outShape);
    const size_t slots = static_cast<size_t>(out.count());
    std::vector<double> maxima;
    std::vector<double> acc(slots, initial);
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        if (needsMaximum) {
            maxima.assign(slots, -std::numeric_limits<double>::infinity());
            accumulate<T>(x, plan, maxima, [](double a, double v) { return (v > a || v != v) ? v : a; });
            const T* in = dataOf<T>(x);
            forEachRow<1>(x.shape(), {plan.outStrides},
                          [&](int64_t inOffset, const auto& offsets, int64_t length, const auto& steps) {
                              for (int64_t j = 0; j < length; ++j) {
                                  const int64_t slot = offsets[0] + j * steps[0];
                                  acc[slot] = step(acc[slot], static_cast<double>(in[inOffset + j]) - maxima[slot]);
                              }
                          });
        } else {
            accumulate<T>(x, plan, acc, step);
        }
    });
    for (size_t i = 0; i < slots; ++i) {
        double value;
        if (needsMaximum && !std::isfinite(maxima[i])) {
            value = maxima[i];  // +inf or NaN dominates; -inf means every term (or none) was -inf
        } else {
            value = finish(acc[i], static_cast<double>(plan.groupSize));
            if (needsMaximum) value += maxima[i];
        }
        if (out.storage() == Storage::Float32) {
            out.f32()[i] = static_cast<float>(value);
        } else {
            out.i32()[i] = wrapInt(std::trunc(value));
        }
    }
}

constexpr double infinity = std::numeric_limits<double>::infinity();

double sumStep(double a, double v) { return a + v; }
double keep(double a, double) { return a; }

void reduceSum(OpContext& c) { reduce(c, 0.0, sumStep, keep); }
void reduceMean(OpContext& c) { reduce(c, 0.0, sumStep, [](double a, double n) { return a / n; }); }
void reduceProd(OpContext& c) { reduce(c, 1.0, [](double a, double v) { return a * v; }, keep); }
// reduce_max and reduce_min of float values over trailing axes only, so that each output is one
// contiguous run of the input (a joint network's logits): a float loop the compiler vectorises
// instead of the general fold in double. The results are the same, the extremes being exact and
// NaN winning as it does there (the run's last NaN). False when the general fold must do it.
template <bool isMax>
bool foldTrailingExtremes(OpContext& context) {
    const Tensor& x = context.input("x");
    if (x.storage() != Storage::Float32 || x.count() == 0 || context.outputStorage(0) != Storage::Float32) return false;
    const ReducePlan plan = planReduction(context, x.shape());
    const Shape& shape = x.shape();
    size_t firstReduced = shape.size();
    while (firstReduced > 0 && plan.outStrides[firstReduced - 1] == 0) --firstReduced;
    if (firstReduced == shape.size()) return false;
    for (size_t d = 0; d < firstReduced; ++d) {
        if (plan.outStrides[d] == 0 && shape[d] != 1) return false;
    }
    Tensor& out = makeFullOutput(context, 0, plan.outShape);
    const int64_t length = plan.groupSize;
    for (int64_t slot = 0; slot < out.count(); ++slot) {
        const float* run = x.f32() + slot * length;
        float extreme = isMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        bool hasNan = false;
        for (int64_t j = 0; j < length; ++j) {
            const float v = run[j];
            hasNan |= v != v;
            extreme = (isMax ? v > extreme : v < extreme) ? v : extreme;
        }
        for (int64_t j = length; hasNan && j-- > 0;) {
            if (run[j] != run[j]) {
                extreme = run[j];
                break;
            }
        }
        out.f32()[slot] = extreme;
    }
    return true;
}

void reduceMax(OpContext& c) {
    if (foldTrailingExtremes<true>(c)) return;
    reduce(c, -infinity, [](double a, double v) { return (v > a || v != v) ? v : a; }, keep);
}
void reduceMin(OpContext& c) {
    if (foldTrailingExtremes<false>(c)) return;
    reduce(c, infinity, [](double a, double v) { return (v < a || v != v) ? v : a; }, keep);
}
void reduceSumSquare(OpContext& c) { reduce(c, 0.0, [](double a, double v) { return a + v * v; }, keep); }
void reduceL1Norm(OpContext& c) { reduce(c, 0.0, [](double a, double v) { return a + std::fabs(v); }, keep); }
void reduceL2Norm(OpContext& c) {
    reduce(c, 0.0, [](double a, double v) { return a + v * v; }, [](double a, double) { return std::sqrt(a); });
}
void reduceLogSum(OpContext& c) { reduce(c, 0.0, sumStep, [](double a, double) { return std::log(a); }); }
// log Σ exp(x) = m + log Σ exp(x − m) with m the slot's maximum, so large inputs do not overflow.
void reduceLogSumExp(OpContext& c) {
    reduce(c, 0.0, [](double a, double v) { return a + std::exp(v); }, [](double a, double) { return std::log(a); },
           true);
}

// First index wins ties; the first NaN counts as the extreme, as NumPy's argmax does.
template <typename Better>
void argExtreme(OpContext& context, Better better) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    requireOutputStorage(context, 0, Storage::Int32);
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", -1), x.rank());
    if (x.shape()[axis] == 0) context.fail("cannot take an extreme along an empty axis " + std::to_string(axis));
    Shape outShape = x.shape();
    if (context.boolParam("keep_dims", false)) {
        outShape[axis] = 1;
    } else {
        outShape.erase(outShape.begin() + axis);
    }
    const AxisSplit split = splitAt(x.shape(), axis);
    int32_t* out = makeOutput(context, 0, outShape).i32();
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        for (int64_t o = 0; o < split.outer; ++o) {
            for (int64_t i = 0; i < split.inner; ++i) {
                const T* base = in + o * split.length * split.inner + i;
                int64_t best = 0;
                for (int64_t k = 1; k < split.length; ++k) {
                    const T value = base[k * split.inner];
                    const T current = base[best * split.inner];
                    if (current == current && (value != value || better(value, current))) best = k;
                }
                out[o * split.inner + i] = static_cast<int32_t>(best);
            }
        }
    });
}

void reduceArgmax(OpContext& c) { argExtreme(c, [](auto a, auto b) { return a > b; }); }
void reduceArgmin(OpContext& c) { argExtreme(c, [](auto a, auto b) { return a < b; }); }

template <typename T>
T addValues(T a, T b) {
    if constexpr (std::is_same_v<T, int32_t>) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    } else {
        return a + b;
    }
}

void cumsum(OpContext& context) {
    const Tensor& x = context.input("x");
    requireNumeric(context, x, "x");
    requireOutputStorage(context, 0, x.storage());
    if (x.rank() == 0) context.fail("x must have rank 1 or more");
    const int64_t axis = normalizeAxis(context, context.intParam("axis", 0), x.rank());
    const bool exclusive = context.boolParam("exclusive", false);
    const bool reverse = context.boolParam("reverse", false);
    const AxisSplit split = splitAt(x.shape(), axis);
    Tensor& out = makeOutput(context, 0, x.shape());
    visitStorage(context, x.storage(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = dataOf<T>(x);
        T* o = dataOf<T>(out);
        for (int64_t outer = 0; outer < split.outer; ++outer) {
            const int64_t base = outer * split.length * split.inner;
            for (int64_t step = 0; step < split.length; ++step) {
                const int64_t k = reverse ? split.length - 1 - step : step;
                const int64_t previous = reverse ? k + 1 : k - 1;
                for (int64_t i = 0; i < split.inner; ++i) {
                    const int64_t at = base + k * split.inner + i;
                    const int64_t before = base + previous * split.inner + i;
                    if (step == 0) {
                        o[at] = exclusive ? T{0} : in[at];
                    } else {
                        o[at] = addValues(o[before], exclusive ? in[before] : in[at]);
                    }
                }
            }
        }
    });
}

}  // namespace
}  // namespace sonalith::ml::kernels

namespace sonalith::ml {

void registerReductionKernels(KernelTable& table) {
    using namespace kernels;
    registerKernel(table, "reduce_sum", reduceSum);
    registerKernel(table, "reduce_mean", reduceMean);
    registerKernel(table, "reduce_prod", reduceProd);
    registerKernel(table, "reduce_max", reduceMax);
    registerKernel(table, "reduce_min", reduceMin);
    registerKernel(table, "reduce_sum_square", reduceSumSquare);
    registerKernel(table, "reduce_l1_norm", reduceL1Norm);
    registerKernel(table, "reduce_l2_norm", reduceL2Norm);
    registerKernel(table, "reduce_log_sum", reduceLogSum);
    registerKernel(table, "reduce_log_sum_exp", reduceLogSumExp);
    registerKernel(table, "reduce_argmax", reduceArgmax);
    registerKernel(table, "reduce_argmin", reduceArgmin);
    registerKernel(table, "cumsum", cumsum);
}

}  // namespace sonalith::ml
