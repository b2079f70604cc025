/*
 * Vector helpers built on plain sequential loops in the element type; each routine reads only its
 * arguments.
 */
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

namespace {

template <typename T>
void multiply(std::span<T> values, T factor) {
    for (T& value : values) value *= factor;
}

}  // namespace

template <typename T>
void VDSPOperations::scaleToUnitLength(std::span<T> values, T lengthFloor, ShortVector shortVector) {
    // The squares are summed in T, first element to last.
    T squares = 0;
    for (const T value : values) squares += value * value;
    const T length = std::sqrt(squares);
    // A NaN length fails this test and falls through to the short-vector choice.
    if (length > lengthFloor) {
        multiply(values, T(1) / length);
        return;
    }
    switch (shortVector) {
    case ShortVector::unchanged: return;
    case ShortVector::zeroed: multiply(values, T(0)); return;
    // With a NaN length the elements are multiplied by NaN.
    case ShortVector::dividedByFloor: multiply(values, std::isnan(length) ? length : T(1) / lengthFloor); return;
    }
}

template void VDSPOperations::scaleToUnitLength<float>(std::span<float>, float, ShortVector);
template void VDSPOperations::scaleToUnitLength<double>(std::span<double>, double, ShortVector);

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> vector) {
    std::vector<float> normalized(vector.begin(), vector.end());
    // Floor 1e-12, so a length at or below it is divided by 1e-12 rather than by the length.
    scaleToUnitLength(std::span<float>(normalized), 1e-12F, ShortVector::dividedByFloor);
    return normalized;
}

float VDSPOperations::dotProduct(std::span<const float> a, std::span<const float> b) {
    const size_t count = std::min(a.size(), b.size());
    float sum = 0.0F;
    for (size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

float VDSPOperations::sumOfSquares(std::span<const float> vector) {
    return dotProduct(vector, vector);
}

float VDSPOperations::logSumExp(std::span<const float> values) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    if (values.empty()) return minusInfinity;
    float largest = values.front();
    // The strict comparison means a later NaN never replaces the current largest.
    for (const float value : values.subspan(1)) {
        if (largest < value) largest = value;
    }
    // Shifting minus infinity by itself would give NaN; every term is zero, so is the sum's log.
    if (largest == minusInfinity) return minusInfinity;
    float sum = 0.0F;
    // Every term is at most 1 and the largest one is exactly 1, so the log is not negative. For
    // example, {0, 0} gives 0 + ln 2.
    for (const float value : values) sum += std::exp(value - largest);
    return largest + std::log(sum);
}

}  // namespace sonalith
