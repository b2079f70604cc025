#pragma once

#include <cstddef>
#include <cstdint>

namespace sonalith::ml {

// IEEE binary16 conversions. Narrowing rounds to nearest, ties to even; values beyond the
// fp16 range become +-inf; NaN stays NaN; subnormals are kept (no flush to zero).
float float16ToFloat(uint16_t bits);
uint16_t floatToFloat16(float value);

void float16ToFloat(const uint16_t* source, float* destination, size_t count);
void floatToFloat16(const float* source, uint16_t* destination, size_t count);

// Rounds values[0, n) in place to the nearest fp16 value (as floats) with the processor's F16C
// conversion, eight at a time, where it has one; NaNs keep their bits. Returns n, a multiple of 8
// at most `count` (0 without F16C): the caller rounds the rest.
size_t roundEightsThroughFloat16(float* values, size_t count);

}  // namespace sonalith::ml
