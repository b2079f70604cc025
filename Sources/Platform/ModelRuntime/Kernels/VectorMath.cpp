/*
 * Runs the exponential-family row loops on one chosen vector path. `runs` probes the processor for
 * each path. `availableVectorPaths` keeps the supported ones in widening order, and
 * `bestVectorPath` remembers the last of them. Each row function asks `rowsOf` for that path's
 * table of functions. `plain` has no table, so for it the scalar loop in the same function runs.
 */
#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

#include "Platform/ModelRuntime/Kernels/VectorMathSets.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith::ml::kernels {
float sigmoidOf(float v) {
    // Split by sign so exp never overflows.
    if (v >= 0.0f) return 1.0f / (1.0f + std::exp(-v));
    // Below zero e^v lies in (0, 1). For v = -100, e^v underflows toward 0 and the result goes to
    // 0 without ever forming e^100.
    const float e = std::exp(v);
    return e / (1.0f + e);
}

namespace {

bool runs(VectorPath path) {
    // `__builtin_cpu_supports` reads feature data that `__builtin_cpu_init` fills in, so the init
    // must come first.
    __builtin_cpu_init();
    switch (path) {
        case VectorPath::plain:
        // plain and sse2 need no probe and are always reported as runnable.
        case VectorPath::sse2: return true;
        case VectorPath::avx2: return __builtin_cpu_supports("avx2");
        case VectorPath::avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

const VectorRowFunctions* rowsOf(VectorPath path) {
    switch (path) {
        case VectorPath::sse2: return &sse2Rows;
        case VectorPath::avx2: return &avx2Rows;
        case VectorPath::avx512: return &avx512Rows;
        case VectorPath::plain: break;
    }
    return nullptr;
}

}  // namespace

VectorPath bestVectorPath() {
    // The list always holds plain, so back() exists, and because it is built in widening order
    // back() is the widest path. The static is initialised once and reused by every later call.
    static const VectorPath best = availableVectorPaths().back();
    return best;
}

std::vector<VectorPath> availableVectorPaths() {
    std::vector<VectorPath> paths;
    for (VectorPath path : {VectorPath::plain, VectorPath::sse2, VectorPath::avx2, VectorPath::avx512}) {
        if (runs(path)) paths.push_back(path);
    }
    return paths;
}

const char* vectorPathName(VectorPath path) {
    switch (path) {
        case VectorPath::plain: return "plain";
        case VectorPath::sse2: return "sse2";
        case VectorPath::avx2: return "avx2";
        case VectorPath::avx512: return "avx512";
    }
    return "?";
}

float shiftedExpInPlace(float* values, int64_t count, float shift, VectorPath path) {
    // A null table means the plain path, which falls through to the scalar loop below.
    if (const VectorRowFunctions* rows = rowsOf(path)) return rows->shiftedExpInPlace(values, count, shift);
    float sum = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
        values[i] = std::exp(values[i] - shift);
        sum += values[i];
    }
    return sum;
}

void sigmoidRow(const float* in, float* out, int64_t count, VectorPath path) {
    if (const VectorRowFunctions* rows = rowsOf(path)) return rows->sigmoidRow(in, out, count);
    for (int64_t i = 0; i < count; ++i) out[i] = sigmoidOf(in[i]);
}

void siluRow(const float* in, float* out, int64_t count, VectorPath path) {
    if (const VectorRowFunctions* rows = rowsOf(path)) return rows->siluRow(in, out, count);
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] * sigmoidOf(in[i]);
}

}  // namespace sonalith::ml::kernels
