#pragma once

#include <span>

namespace sonalith::dsp {

// Element-wise loops written so the compiler vectorises them. Every output span must be at
// least as long as the inputs; outputs may alias inputs.

// out[i] = a[i] · b[i]
void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out);

// out[i] = ln(x[i] + floor)
void logAddingFloor(std::span<const float> x, float floor, std::span<float> out);

// out[i] = ln(floor) when x[i] ≤ floor, else ln(x[i])
void logClampedToFloor(std::span<const float> x, float floor, std::span<float> out);

}  // namespace sonalith::dsp
