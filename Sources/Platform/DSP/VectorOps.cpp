/*
 * Element-wise natural logarithms with a floor. Each loop runs over x's length and writes out at
 * the same index. Each element is read before its own slot is written, so out may be x itself.
 */
#include "Platform/DSP/VectorOps.hpp"

#include <cmath>
#include <cstddef>

namespace sonalith::dsp {

void logAddingFloor(std::span<const float> x, float floor, std::span<float> out) {
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = std::log(x[i] + floor);
    }
}

void logClampedToFloor(std::span<const float> x, float floor, std::span<float> out) {
    // ln(floor) is worked out once for every clamped element; a floor of 0 gives −infinity there.
    const float floorLog = std::log(floor);
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = x[i] <= floor ? floorLog : std::log(x[i]);
    }
}

}  // namespace sonalith::dsp
