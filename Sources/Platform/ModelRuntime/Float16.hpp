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

}  // namespace sonalith::ml
