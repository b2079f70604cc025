#pragma once

#include <span>

namespace sonalith::dsp {

// Element-wise logarithms with a floor. `out` must be at least as long as `x` and may be `x`.

// out[i] = ln(x[i] + floor)
void logAddingFloor(std::span<const float> x, float floor, std::span<float> out);

// out[i] = ln(floor) when x[i] ≤ floor, else ln(x[i])
void logClampedToFloor(std::span<const float> x, float floor, std::span<float> out);

}  // namespace sonalith::dsp
