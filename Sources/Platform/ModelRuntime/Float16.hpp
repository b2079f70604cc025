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

// Rounds `count` values in place to the nearest fp16 value, kept as floats (ties to even,
// overflow to +-inf, subnormals kept, NaNs keep their bits), on the calling thread: a kernel
// rounds the block it has just written while it is still in cache.
void roundThroughFloat16(float* values, size_t count);

// Whether the processor (and the system's saved register state) has the F16C conversions.
bool hasF16c();

}  // namespace sonalith::ml
