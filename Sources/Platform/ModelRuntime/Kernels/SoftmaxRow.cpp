// The softmax of one contiguous row, shared by `softmax` and attention. Our -O2 build does not
// vectorise plain loops, and with std::exp the softmax of attention cost three times the Q·Kᵀ
// product that feeds it. The exponential only ever sees shifted scores (score - row maximum:
// <= 0, -inf or NaN), where flushing results under 1.2e-38 to 0 is harmless: they are only ever
// added to a row sum of at least 1. Private to the kernel library.
#include "Platform/ModelRuntime/Kernels/SoftmaxRow.hpp"

#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonalith::ml::kernels {

namespace {

float rowMaximum(const float* values, int64_t count) {
    float maximum = -INFINITY;
    int64_t i = 0;
#if defined(__SSE2__)
    __m128 maximum4 = _mm_set1_ps(-INFINITY);
    for (; i + 4 <= count; i += 4) maximum4 = _mm_max_ps(maximum4, _mm_loadu_ps(values + i));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, maximum4);
    maximum = std::fmax(std::fmax(lanes[0], lanes[1]), std::fmax(lanes[2], lanes[3]));
#endif
    for (; i < count; ++i) maximum = std::fmax(maximum, values[i]);
    return maximum;
}

void scaleInPlace(float* values, int64_t count, float scale) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 scale4 = _mm_set1_ps(scale);
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(values + i, _mm_mul_ps(_mm_loadu_ps(values + i), scale4));
#endif
    for (; i < count; ++i) values[i] *= scale;
}

}  // namespace

void softmaxInPlace(float* values, int64_t count) {
    if (count == 0) return;
    const float sum = shiftedExpInPlace(values, count, rowMaximum(values, count));
    scaleInPlace(values, count, 1.0f / sum);
}

}  // namespace sonalith::ml::kernels
