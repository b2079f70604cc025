#pragma once

#include <cstdint>

// The exponential family's row loops as built for each instruction set (VectorMath<Set>.cpp).
// A set's functions run only on a processor that has it. Private to VectorMath.
namespace sonalith::ml::kernels {

struct VectorRowFunctions {
    float (*shiftedExpInPlace)(float* values, int64_t count, float shift);
    void (*sigmoidRow)(const float* in, float* out, int64_t count);
    void (*siluRow)(const float* in, float* out, int64_t count);
};

extern const VectorRowFunctions sse2Rows;
extern const VectorRowFunctions avx2Rows;
extern const VectorRowFunctions avx512Rows;

}  // namespace sonalith::ml::kernels
