#pragma once

#include <cstdint>

// Products whose right operand is an fp16 weight in its stored layout ([n x k], one output
// column's k weights contiguous, as a linear layer keeps them), read in place: each weight is
// widened to fp32 in a register as the product loads it and multiplied at full fp16 precision
// with fp32 sums. Private to the kernel library.
namespace sonalith::ml::kernels {

// c[m x width] = alpha * a[m x k] · w[width x k]ᵀ + beta * c, all row-major with the given row
// pitches; with beta == 0 c's old contents (even NaN) do not matter. One thread; the caller
// splits a large product into column blocks and keeps a block's weights (width * k halves)
// small enough for the core's L2, since every row of `a` reads all of them.
struct HalfWeightBlock {
    int64_t m, width, k;
    float alpha;
    const float* a;
    int64_t lda;
    const uint16_t* w;
    int64_t ldw;
    float beta;
    float* c;
    int64_t ldc;
    // The weight is in the panel layout of HalfPanelKernels.hpp (`packHalfWeightPanels`), `w`
    // pointing at the block's first panel and `ldw` its depth k; only the panel kernel reads it.
    bool isPacked = false;
    // A row of `width` values added to every row's sums before c's own (beta) share; only the
    // panel kernel reads it.
    const float* bias = nullptr;
};

// Whether this processor runs `multiplyHalfWeightBlock` (AVX-512 with its byte/word and
// 256-bit forms). Callers without it widen the weights to fp32 first.
bool hasHalfWeightKernel();
void multiplyHalfWeightBlock(const HalfWeightBlock& block);

}  // namespace sonalith::ml::kernels
