/*
 * Computes blocks of outputs of a single-threaded matrix-vector product whose matrix is fp32 or
 * stored fp16. `matrixVectorBlock` checks the requested instruction path against the processor and
 * falls back to the plain loop when it is missing. It makes the vector contiguous and fills a
 * per-thread buffer of raw sums, either with one dot product per row (M v) or by adding scaled
 * rows into column sums (Mᵀ v). It then applies alpha and beta to each output. The AVX2 and
 * AVX-512 kernels are templated on the element type, so fp16 is widened in registers by
 * `load8`/`load16` and never copied. `matrixVectorReference` is the straightforward loop they are
 * compared with.
 */
#include "Platform/ModelRuntime/Kernels/MatrixVector.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

// These overloads let every template below read fp32 and fp16 elements through one call.
inline float widen(float value) { return value; }
inline float widen(uint16_t value) { return float16ToFloat(value); }

// Skipping `beta * old` when beta is 0 keeps a NaN or infinite old output from leaking in, because
// 0 * NaN is NaN.
inline float finish(float sum, float alpha, float beta, float old) {
    return alpha * sum + (beta == 0.0f ? 0.0f : beta * old);
}

// The vector as `length` contiguous floats: itself, or a copy when its elements are strided.
const float* contiguousVector(const MatrixVector& p, int64_t length) {
    // With unit stride the caller's pointer is returned and nothing is copied.
    if (p.vectorStride == 1) return p.vector;
    // The buffer is per thread and reused, so repeated calls do not allocate. The returned pointer
    // stays valid only until the next strided gather on the same thread.
    thread_local std::vector<float> gathered;
    gathered.resize(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) gathered[static_cast<size_t>(i)] = p.vector[i * p.vectorStride];
    return gathered.data();
}

// Scalar dot product over columns [from, to). The vector kernels use it for the columns past the
// last full register, and the plain path uses it for whole rows; fp16 elements are widened one at
// a time here.
template <typename Element>
float dotTail(const Element* row, int64_t from, int64_t to, const float* v) {
    float sum = 0.0f;
    for (int64_t j = from; j < to; ++j) sum += widen(row[j]) * v[j];
    return sum;
}

// --- M v: one dot product per row ------------------------------------------------------------

void rowDotsPlain(const float* m, int64_t ld, int64_t from, int64_t to, int64_t cols, const float* v, float* dots) {
    // Writes `dots` relative to `from`, so `dots[0]` belongs to row `from`.
    for (int64_t i = from; i < to; ++i) dots[i - from] = dotTail(m + i * ld, 0, cols, v);
}

// Each row widened whole first: the bulk conversion is far faster than one element at a time.
void rowDotsPlain(const uint16_t* m, int64_t ld, int64_t from, int64_t to, int64_t cols, const float* v, float* dots) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(cols));
    for (int64_t i = from; i < to; ++i) {
        float16ToFloat(m + i * ld, row.data(), row.size());
        dots[i - from] = dotTail(row.data(), 0, cols, v);
    }
}

// For fp16, one 16-byte load holds eight halves, which `_mm256_cvtph_ps` widens to eight floats.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Horizontal sum: adds the two 128-bit halves, then the upper pair onto the lower pair, then the
// last two lanes.
__attribute__((target("avx2,fma,f16c"))) inline float sum8(__m256 lanes) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

// Four rows at a time share each load of the vector.
template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void rowDotsAvx2(const Element* m, int64_t ld, int64_t from, int64_t to,
                                                           int64_t cols, const float* v, float* dots) {
    // Columns handled eight at a time. For example, cols = 30 gives wide = 24, and columns 24 to
    // 29 go to `dotTail`.
    const int64_t wide = cols / 8 * 8;
    int64_t i = from;
    // Rows go in groups of four. When to - from is not a multiple of four, the remaining rows fall
    // to the single-row loop below.
    for (; i + 4 <= to; i += 4) {
        const Element* r = m + i * ld;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        for (int64_t j = 0; j < wide; j += 8) {
            const __m256 x = _mm256_loadu_ps(v + j);
            s0 = _mm256_fmadd_ps(load8(r + j), x, s0);
            s1 = _mm256_fmadd_ps(load8(r + ld + j), x, s1);
            s2 = _mm256_fmadd_ps(load8(r + 2 * ld + j), x, s2);
            s3 = _mm256_fmadd_ps(load8(r + 3 * ld + j), x, s3);
        }
        dots[i - from] = sum8(s0) + dotTail(r, wide, cols, v);
        dots[i + 1 - from] = sum8(s1) + dotTail(r + ld, wide, cols, v);
        dots[i + 2 - from] = sum8(s2) + dotTail(r + 2 * ld, wide, cols, v);
        dots[i + 3 - from] = sum8(s3) + dotTail(r + 3 * ld, wide, cols, v);
    }
    for (; i < to; ++i) {
        const Element* r = m + i * ld;
        __m256 s = _mm256_setzero_ps();
        for (int64_t j = 0; j < wide; j += 8) s = _mm256_fmadd_ps(load8(r + j), _mm256_loadu_ps(v + j), s);
        dots[i - from] = sum8(s) + dotTail(r, wide, cols, v);
    }
}

// GCC 12's unmasked widening and its 512-to-256-bit extracts start from an undefined register,
// which -Wmaybe-uninitialized reports: the zero-masked widening and a store stand in for them.
__attribute__((target("avx512f,avx2,fma,f16c"))) inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
// The all-ones mask keeps all 16 widened lanes.
__attribute__((target("avx512f,avx2,fma,f16c"))) inline __m512 load16(const uint16_t* p) {
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// The lanes are stored to an aligned stack array and the two 256-bit halves are added, then `sum8`
// finishes the sum.
__attribute__((target("avx512f,avx2,fma,f16c"))) inline float sum16(__m512 lanes) {
    alignas(64) float values[16];
    _mm512_store_ps(values, lanes);
    return sum8(_mm256_add_ps(_mm256_load_ps(values), _mm256_load_ps(values + 8)));
}

template <typename Element>
__attribute__((target("avx512f,avx2,fma,f16c"))) void rowDotsAvx512(const Element* m, int64_t ld, int64_t from, int64_t to,
                                                      int64_t cols, const float* v, float* dots) {
    // Columns handled sixteen at a time; the rest go to `dotTail`, as in the AVX2 kernel.
    const int64_t wide = cols / 16 * 16;
    int64_t i = from;
    for (; i + 4 <= to; i += 4) {
        const Element* r = m + i * ld;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
        for (int64_t j = 0; j < wide; j += 16) {
            const __m512 x = _mm512_loadu_ps(v + j);
            s0 = _mm512_fmadd_ps(load16(r + j), x, s0);
            s1 = _mm512_fmadd_ps(load16(r + ld + j), x, s1);
            s2 = _mm512_fmadd_ps(load16(r + 2 * ld + j), x, s2);
            s3 = _mm512_fmadd_ps(load16(r + 3 * ld + j), x, s3);
        }
        dots[i - from] = sum16(s0) + dotTail(r, wide, cols, v);
        dots[i + 1 - from] = sum16(s1) + dotTail(r + ld, wide, cols, v);
        dots[i + 2 - from] = sum16(s2) + dotTail(r + 2 * ld, wide, cols, v);
        dots[i + 3 - from] = sum16(s3) + dotTail(r + 3 * ld, wide, cols, v);
    }
    for (; i < to; ++i) {
        const Element* r = m + i * ld;
        __m512 s = _mm512_setzero_ps();
        for (int64_t j = 0; j < wide; j += 16) s = _mm512_fmadd_ps(load16(r + j), _mm512_loadu_ps(v + j), s);
        dots[i - from] = sum16(s) + dotTail(r, wide, cols, v);
    }
}

// --- Mᵀ v: each row scaled by its vector element and added to the sums of columns [from, to) ---

template <typename Element>
void addScaledRowPlain(const Element* row, float scale, int64_t width, float* sums) {
    // Accumulates into `sums` rather than overwriting it; `columnSums` zeroes the sums first.
    for (int64_t j = 0; j < width; ++j) sums[j] += scale * widen(row[j]);
}

// Plain fp16 path: the row slice is widened whole into a per-thread buffer and then added with the
// scalar loop.
void addScaledWidenedRow(const uint16_t* row, float scale, int64_t width, float* sums) {
    thread_local std::vector<float> wide;
    wide.resize(static_cast<size_t>(width));
    float16ToFloat(row, wide.data(), wide.size());
    addScaledRowPlain(wide.data(), scale, width, sums);
}

void addScaledWidenedRow(const float* row, float scale, int64_t width, float* sums) {
    addScaledRowPlain(row, scale, width, sums);
}

// Adds eight columns per step with a fused multiply-add, then passes the leftover columns (width
// mod 8) to the scalar loop.
template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void addScaledRowAvx2(const Element* row, float scale, int64_t width,
                                                               float* sums) {
    const __m256 s = _mm256_set1_ps(scale);
    int64_t j = 0;
    for (; j + 8 <= width; j += 8) _mm256_storeu_ps(sums + j, _mm256_fmadd_ps(load8(row + j), s, _mm256_loadu_ps(sums + j)));
    addScaledRowPlain(row + j, scale, width - j, sums + j);
}

// Same as the AVX2 version, sixteen columns per step.
template <typename Element>
__attribute__((target("avx512f,avx2,fma,f16c"))) void addScaledRowAvx512(const Element* row, float scale, int64_t width,
                                                          float* sums) {
    const __m512 s = _mm512_set1_ps(scale);
    int64_t j = 0;
    for (; j + 16 <= width; j += 16) _mm512_storeu_ps(sums + j, _mm512_fmadd_ps(load16(row + j), s, _mm512_loadu_ps(sums + j)));
    addScaledRowPlain(row + j, scale, width - j, sums + j);
}

// Only avx512 and avx2 can report true. sse2 and plain both return false, so `matrixVectorBlock`
// runs the plain loop for them. `__builtin_cpu_init` runs before the `__builtin_cpu_supports`
// queries.
bool runs(VectorPath path) {
    __builtin_cpu_init();
    switch (path) {
        case VectorPath::avx512: return __builtin_cpu_supports("avx512f");
        case VectorPath::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
        case VectorPath::plain:
        case VectorPath::sse2: break;
    }
    return false;
}

// Dispatch for M v; any path other than avx512 or avx2 runs the plain loop.
template <typename Element>
void rowDots(VectorPath path, const Element* m, int64_t ld, int64_t from, int64_t to, int64_t cols, const float* v,
             float* dots) {
    if (path == VectorPath::avx512) return rowDotsAvx512(m, ld, from, to, cols, v, dots);
    if (path == VectorPath::avx2) return rowDotsAvx2(m, ld, from, to, cols, v, dots);
    rowDotsPlain(m, ld, from, to, cols, v, dots);
}

template <typename Element>
void columnSums(VectorPath path, const Element* m, int64_t ld, int64_t rows, int64_t from, int64_t to, const float* v,
                float* sums) {
    // The sums start at zero because every row is then added into them. Each row pointer is offset
    // by `from`, so only columns [from, to) are read; for example, from = 8, to = 16 touches eight
    // columns of every row.
    std::fill(sums, sums + (to - from), 0.0f);
    for (int64_t i = 0; i < rows; ++i) {
        const Element* row = m + i * ld + from;
        if (path == VectorPath::avx512) {
            addScaledRowAvx512(row, v[i], to - from, sums);
        } else if (path == VectorPath::avx2) {
            addScaledRowAvx2(row, v[i], to - from, sums);
        } else {
            addScaledWidenedRow(row, v[i], to - from, sums);
        }
    }
}

}  // namespace

// Outputs are indexed by absolute position `i` in `out` (times `outStride`) but by `i - from` in
// the sums buffer.
void matrixVectorBlock(const MatrixVector& p, int64_t from, int64_t to, float alpha, float beta, float* out,
                       int64_t outStride, VectorPath path) {
    // An empty or reversed range leaves `out` untouched.
    if (to <= from) return;
    // Downgrading here means a caller may pass any path, even one the processor lacks.
    if (!runs(path)) path = VectorPath::plain;
    thread_local std::vector<float> sums;
    sums.resize(static_cast<size_t>(to - from));
    // The vector has one element per matrix row when transposed, and one per column otherwise.
    const float* v = contiguousVector(p, p.isTransposed ? p.rows : p.cols);
    if (p.isTransposed) {
        if (p.half != nullptr) {
            columnSums(path, p.half, p.leadingDim, p.rows, from, to, v, sums.data());
        } else {
            columnSums(path, p.matrix, p.leadingDim, p.rows, from, to, v, sums.data());
        }
    } else if (p.half != nullptr) {
        rowDots(path, p.half, p.leadingDim, from, to, p.cols, v, sums.data());
    } else {
        rowDots(path, p.matrix, p.leadingDim, from, to, p.cols, v, sums.data());
    }
    for (int64_t i = from; i < to; ++i) {
        float& target = out[i * outStride];
        target = finish(sums[static_cast<size_t>(i - from)], alpha, beta, target);
    }
}

// Reads the strided vector directly with no gather, and sums every output with k in order,
// widening fp16 one element at a time.
void matrixVectorReference(const MatrixVector& p, float alpha, float beta, float* out, int64_t outStride) {
    const int64_t length = p.isTransposed ? p.rows : p.cols;
    for (int64_t o = 0; o < p.outputs(); ++o) {
        float sum = 0.0f;
        for (int64_t q = 0; q < length; ++q) {
            const int64_t at = p.isTransposed ? q * p.leadingDim + o : o * p.leadingDim + q;
            sum += (p.half != nullptr ? float16ToFloat(p.half[at]) : p.matrix[at]) * p.vector[q * p.vectorStride];
        }
        float& target = out[o * outStride];
        target = finish(sum, alpha, beta, target);
    }
}

}  // namespace sonalith::ml::kernels
