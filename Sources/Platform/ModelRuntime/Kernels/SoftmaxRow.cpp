// The softmax of one contiguous row, four lanes at a time, shared by `softmax` and attention.
// Our -O2 build does not vectorise plain loops, and with std::exp the softmax of attention cost
// three times the Q·Kᵀ product that feeds it. Private to the kernel library.
//
// The exponential only ever sees shifted scores (score - row maximum: <= 0, -inf or NaN). It is
// Cephes' expf: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n built in
// the exponent bits. Within 2 ulp of std::exp on [-87.3, 0]. Below -87.3 the true value is
// under 1.2e-38 and the result is 0 (it can only ever be added to a row sum of at least 1);
// -inf gives 0 and NaN stays NaN.
#include "Platform/ModelRuntime/Kernels/SoftmaxRow.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonalith::ml::kernels {

#if defined(__SSE2__)
namespace {

__m128 exp4(__m128 x) {
    const __m128 lowest = _mm_set1_ps(-87.33654f);
    const __m128 isNan = _mm_cmpunord_ps(x, x);
    const __m128 isTiny = _mm_cmplt_ps(x, lowest);
    x = _mm_max_ps(x, lowest);  // NaN lanes become `lowest` here and are restored below

    __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
    __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
    fx = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, fx), _mm_set1_ps(1.0f)));  // floor

    x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(0.693359375f)));
    x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(-2.12194440e-4f)));
    const __m128 z = _mm_mul_ps(x, x);
    __m128 y = _mm_set1_ps(1.9875691500e-4f);
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.3981999507e-3f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(8.3334519073e-3f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(4.1665795894e-2f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.6666665459e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(5.0000001201e-1f));
    y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), x), _mm_set1_ps(1.0f));

    const __m128i exponent = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(fx), _mm_set1_epi32(127)), 23);
    y = _mm_mul_ps(y, _mm_castsi128_ps(exponent));
    y = _mm_andnot_ps(isTiny, y);
    return _mm_or_ps(_mm_andnot_ps(isNan, y), _mm_and_ps(isNan, _mm_set1_ps(NAN)));
}

}  // namespace
#endif

float shiftedExpInPlace(float* values, int64_t count, float shift) {
    int64_t i = 0;
    float sum = 0.0f;
#if defined(__SSE2__)
    const __m128 shift4 = _mm_set1_ps(shift);
    __m128 sum4 = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        const __m128 y = exp4(_mm_sub_ps(_mm_loadu_ps(values + i), shift4));
        _mm_storeu_ps(values + i, y);
        sum4 = _mm_add_ps(sum4, y);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sum4);
    sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; i < count; ++i) {
        values[i] = std::exp(values[i] - shift);
        sum += values[i];
    }
    return sum;
}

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
