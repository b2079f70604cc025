#include "Platform/ModelRuntime/Kernels/HalfMatrixKernels.hpp"

#include <immintrin.h>

#include <algorithm>

namespace sonalith::ml::kernels {

namespace {

#define SONALITH_HALF_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

// Every lane of a 16-wide register; the zero-masked conversion (GCC 12 warns about the undefined
// source of the unmasked one).
constexpr __mmask16 allLanes = 0xFFFF;
constexpr int64_t lanes = 16;

// One step of a tile along k: sixteen terms of every dot product (fewer, under `mask`, in the
// last step). Each of the tile's weight rows is loaded and widened once and used by every row
// of `a`; each row of `a` is used by every weight row.
template <int rows, int columns, bool isMasked>
SONALITH_HALF_TARGET __attribute__((always_inline)) inline void accumulateStep(__m512 (&sums)[rows][columns], const float* a,
                                                                                int64_t lda, const uint16_t* w, int64_t ldw,
                                                                                __mmask16 mask) {
    __m512 weights[columns];
    for (int q = 0; q < columns; ++q) {
        const uint16_t* source = w + q * ldw;
        const __m256i halves = isMasked ? _mm256_maskz_loadu_epi16(mask, source)
                                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
        weights[q] = _mm512_maskz_cvtph_ps(allLanes, halves);
    }
    for (int r = 0; r < rows; ++r) {
        const __m512 left = isMasked ? _mm512_maskz_loadu_ps(mask, a + r * lda) : _mm512_loadu_ps(a + r * lda);
        for (int q = 0; q < columns; ++q) sums[r][q] = _mm512_fmadd_ps(left, weights[q], sums[r][q]);
    }
}

// The sum of a register's lanes (GCC 12's own reduction trips its uninitialised-value warning).
SONALITH_HALF_TARGET __attribute__((always_inline)) inline float laneSum(__m512 v) {
    const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(v), 0));
    const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(v), 1));
    const __m256 eight = _mm256_add_ps(low, high);
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

// A tile of `rows` x `columns` outputs as dot products along k, in fp32 sums reduced across the
// lanes at the end.
template <int rows, int columns>
SONALITH_HALF_TARGET void multiplyTile(const HalfWeightBlock& b, int64_t row, int64_t column) {
    const float* a = b.a + row * b.lda;
    const uint16_t* w = b.w + column * b.ldw;
    __m512 sums[rows][columns];
    for (int r = 0; r < rows; ++r) {
        for (int q = 0; q < columns; ++q) sums[r][q] = _mm512_setzero_ps();
    }
    int64_t p = 0;
    for (; p + lanes <= b.k; p += lanes) accumulateStep<rows, columns, false>(sums, a + p, b.lda, w + p, b.ldw, allLanes);
    if (p < b.k) {
        const auto mask = static_cast<__mmask16>((1u << (b.k - p)) - 1u);
        accumulateStep<rows, columns, true>(sums, a + p, b.lda, w + p, b.ldw, mask);
    }
    for (int r = 0; r < rows; ++r) {
        float* out = b.c + (row + r) * b.ldc + column;
        for (int q = 0; q < columns; ++q) {
            const float sum = b.alpha * laneSum(sums[r][q]);
            out[q] = b.beta == 0.0f ? sum : sum + b.beta * out[q];
        }
    }
}

// Tiles of 6 rows by 4 columns keep 24 sums, 4 widened weights and a row of `a` in the 32
// vector registers (faster here than 4 by 6 or 5 by 5 at every depth from 640 to 4096). Narrower
// tiles at the block's right edge are taller, up to as many sums (and at most 12 rows, beyond
// which the compiler keeps the row pointers on the stack), so that every row of `a` they load
// still feeds several weights.
constexpr int tileRows = 6;
constexpr int tileColumns = 4;
constexpr int maxSums = tileRows * tileColumns;
constexpr int maxTallRows = 12;
constexpr int shortRows = 4;

// Rows [row, m) of columns [column, column + columns): tall tiles, then 4-row ones, then the rest.
template <int columns>
SONALITH_HALF_TARGET void multiplyStrip(const HalfWeightBlock& b, int64_t row, int64_t column) {
    constexpr int tallRows = std::clamp(maxSums / columns, tileRows, maxTallRows);
    for (; row + tallRows <= b.m; row += tallRows) multiplyTile<tallRows, columns>(b, row, column);
    for (; row + shortRows <= b.m; row += shortRows) multiplyTile<shortRows, columns>(b, row, column);
    switch (b.m - row) {
        case 3: multiplyTile<3, columns>(b, row, column); break;
        case 2: multiplyTile<2, columns>(b, row, column); break;
        case 1: multiplyTile<1, columns>(b, row, column); break;
        default: break;
    }
}

}  // namespace

bool hasHalfWeightKernel() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return has;
}

// Rows outside, columns inside: a tile's rows of `a` stay in L1 while it passes along the
// block's weights, which stay in L2.
void multiplyHalfWeightBlock(const HalfWeightBlock& block) {
    const int64_t fullWidth = block.width / tileColumns * tileColumns;
    int64_t row = 0;
    for (; row + tileRows <= block.m; row += tileRows) {
        for (int64_t column = 0; column < fullWidth; column += tileColumns) {
            multiplyTile<tileRows, tileColumns>(block, row, column);
        }
    }
    for (int64_t column = 0; row < block.m && column < fullWidth; column += tileColumns) {
        multiplyStrip<tileColumns>(block, row, column);
    }
    switch (block.width - fullWidth) {
        case 3: multiplyStrip<3>(block, 0, fullWidth); break;
        case 2: multiplyStrip<2>(block, 0, fullWidth); break;
        case 1: multiplyStrip<1>(block, 0, fullWidth); break;
        default: break;
    }
}

}  // namespace sonalith::ml::kernels
