#pragma once

#include <chrono>
#include <cmath>
#include <vector>

namespace sonalith::testing {

// The moment test speakers are stamped with when the time does not matter.
inline constexpr std::chrono::system_clock::time_point epoch{};

// A vector of `size` values: `first` at index 0, `second` at index 1, zeros elsewhere.
inline std::vector<float> planeVector(float first, float second, size_t size = 256) {
    std::vector<float> vector(size, 0.0F);
    if (size > 0) vector[0] = first;
    if (size > 1) vector[1] = second;
    return vector;
}

// A unit vector at cosine distance about `distance` from the first axis, in the plane of the
// first two axes.
inline std::vector<float> atDistance(float distance, size_t size = 256) {
    const double cosine = 1.0 - distance;
    return planeVector(static_cast<float>(cosine), static_cast<float>(std::sqrt(1.0 - cosine * cosine)), size);
}

// The unit vector along axis `axis`.
inline std::vector<float> axisVector(size_t axis, size_t size = 256) {
    std::vector<float> vector(size, 0.0F);
    vector[axis] = 1.0F;
    return vector;
}

// Sums of squares exactly at the sample floor 0.01F, and one step above it: the elements are
// multiples of 2^-15, so every square and partial sum is exact in single precision.
inline std::vector<float> atSampleFloor(size_t size = 4) {
    std::vector<float> vector(size, 0.0F);
    const float scale = 1.0F / 32768.0F;
    vector[0] = 3276 * scale;
    vector[1] = 72 * scale;
    vector[2] = 7 * scale;
    vector[3] = 3 * scale;
    return vector;
}

inline std::vector<float> justAboveSampleFloor(size_t size = 4) {
    std::vector<float> vector = atSampleFloor(size);
    vector[3] = 4.0F / 32768.0F;
    return vector;
}

}  // namespace sonalith::testing
