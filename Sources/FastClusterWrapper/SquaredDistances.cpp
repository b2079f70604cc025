// Squared distances from one row to whole panels of rows, each lane summed in coordinate order so
// that the results equal the one-pair loop's bit for bit (the linkage's merges and tie decisions
// rest on those exact values). Speed comes from lanes and panels side by side, never from
// reordering or fusing the arithmetic: this file is built without floating-point contraction,
// and the vector variant enables no fused multiply-add. (A 512-bit variant measured slower than
// this one on the machines here, so there is none.)
#include "FastClusterWrapper/SquaredDistances.hpp"

#include <immintrin.h>

namespace fastcluster_detail {
namespace {

using Kernel = void (*)(const double*, const double* const*, int32_t, int32_t, double*) noexcept;

void portableDistancesImpl(const double* x, const double* const* panels, int32_t count, int32_t dim, double* out) noexcept {
    for (int32_t p = 0; p < count; ++p) {
        double sums[panelWidth] = {};
        for (int32_t k = 0; k < dim; ++k) {
            const double* coordinates = panels[p] + static_cast<int64_t>(k) * panelWidth;
            for (int32_t l = 0; l < panelWidth; ++l) {
                const double difference = x[k] - coordinates[l];
                sums[l] += difference * difference;
            }
        }
        for (int32_t l = 0; l < panelWidth; ++l) out[p * panelWidth + l] = sums[l];
    }
}

__attribute__((target("avx2"))) inline __m256d addSquare(__m256d sum, __m256d x, const double* coordinates) noexcept {
    const __m256d difference = _mm256_sub_pd(x, _mm256_loadu_pd(coordinates));
    return _mm256_add_pd(sum, _mm256_mul_pd(difference, difference));
}

// One panel (two vectors of four lanes) at a time, two coordinates per step; measured faster
// here than two panels side by side.
__attribute__((target("avx2"))) void avx2Distances(const double* x, const double* const* panels, int32_t count,
                                                   int32_t dim, double* out) noexcept {
    for (int32_t p = 0; p < count; ++p) {
        const double* panel = panels[p];
        __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
        int64_t k = 0;
        for (; k + 2 <= dim; k += 2) {
            const __m256d first = _mm256_set1_pd(x[k]), second = _mm256_set1_pd(x[k + 1]);
            low = addSquare(low, first, panel + k * panelWidth);
            high = addSquare(high, first, panel + k * panelWidth + 4);
            low = addSquare(low, second, panel + (k + 1) * panelWidth);
            high = addSquare(high, second, panel + (k + 1) * panelWidth + 4);
        }
        if (k < dim) {
            const __m256d last = _mm256_set1_pd(x[k]);
            low = addSquare(low, last, panel + k * panelWidth);
            high = addSquare(high, last, panel + k * panelWidth + 4);
        }
        _mm256_storeu_pd(out + p * panelWidth, low);
        _mm256_storeu_pd(out + p * panelWidth + 4, high);
    }
}

// Four queries against one panel at a time: each panel value loaded once serves all four.
__attribute__((target("avx2"))) void avx2FourQueries(const double* const* xs, const double* const* panels, int32_t count,
                                                     int32_t dim, double* out) noexcept {
    const int64_t stride = static_cast<int64_t>(count) * panelWidth;
    const double *x0 = xs[0], *x1 = xs[1], *x2 = xs[2], *x3 = xs[3];
    for (int32_t p = 0; p < count; ++p) {
        const double* panel = panels[p];
        __m256d lo0 = _mm256_setzero_pd(), hi0 = lo0, lo1 = lo0, hi1 = lo0, lo2 = lo0, hi2 = lo0, lo3 = lo0, hi3 = lo0;
        for (int64_t k = 0; k < dim; ++k) {
            const __m256d lo = _mm256_loadu_pd(panel + k * panelWidth), hi = _mm256_loadu_pd(panel + k * panelWidth + 4);
            __m256d v = _mm256_set1_pd(x0[k]), dl = _mm256_sub_pd(v, lo), dh = _mm256_sub_pd(v, hi);
            lo0 = _mm256_add_pd(lo0, _mm256_mul_pd(dl, dl));
            hi0 = _mm256_add_pd(hi0, _mm256_mul_pd(dh, dh));
            v = _mm256_set1_pd(x1[k]), dl = _mm256_sub_pd(v, lo), dh = _mm256_sub_pd(v, hi);
            lo1 = _mm256_add_pd(lo1, _mm256_mul_pd(dl, dl));
            hi1 = _mm256_add_pd(hi1, _mm256_mul_pd(dh, dh));
            v = _mm256_set1_pd(x2[k]), dl = _mm256_sub_pd(v, lo), dh = _mm256_sub_pd(v, hi);
            lo2 = _mm256_add_pd(lo2, _mm256_mul_pd(dl, dl));
            hi2 = _mm256_add_pd(hi2, _mm256_mul_pd(dh, dh));
            v = _mm256_set1_pd(x3[k]), dl = _mm256_sub_pd(v, lo), dh = _mm256_sub_pd(v, hi);
            lo3 = _mm256_add_pd(lo3, _mm256_mul_pd(dl, dl));
            hi3 = _mm256_add_pd(hi3, _mm256_mul_pd(dh, dh));
        }
        double* o = out + p * panelWidth;
        _mm256_storeu_pd(o, lo0), _mm256_storeu_pd(o + 4, hi0);
        _mm256_storeu_pd(o + stride, lo1), _mm256_storeu_pd(o + stride + 4, hi1);
        _mm256_storeu_pd(o + 2 * stride, lo2), _mm256_storeu_pd(o + 2 * stride + 4, hi2);
        _mm256_storeu_pd(o + 3 * stride, lo3), _mm256_storeu_pd(o + 3 * stride + 4, hi3);
    }
}

bool hasAvx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

Kernel chooseKernel() noexcept { return hasAvx2() ? avx2Distances : portableDistancesImpl; }

}  // namespace

double squaredDistance(const double* x, const double* row, int32_t dim) noexcept {
    double sum = 0.0;
    for (int32_t k = 0; k < dim; ++k) {
        const double difference = x[k] - row[k];
        sum += difference * difference;
    }
    return sum;
}

void portablePanelSquaredDistances(const double* x, const double* const* panels, int32_t count, int32_t dim,
                                   double* out) noexcept {
    portableDistancesImpl(x, panels, count, dim, out);
}

void panelSquaredDistancesForQueries(const double* const* xs, int32_t queries, const double* const* panels, int32_t count,
                                     int32_t dim, double* out) noexcept {
    static const bool avx2 = hasAvx2();
    if (avx2 && queries == 4) {
        avx2FourQueries(xs, panels, count, dim, out);
        return;
    }
    for (int32_t q = 0; q < queries; ++q) {
        panelSquaredDistances(xs[q], panels, count, dim, out + static_cast<int64_t>(q) * count * panelWidth);
    }
}

void panelSquaredDistances(const double* x, const double* const* panels, int32_t count, int32_t dim,
                           double* out) noexcept {
    static const Kernel kernel = chooseKernel();
    kernel(x, panels, count, dim, out);
}

}  // namespace fastcluster_detail
