#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> vector) {
    constexpr float lengthFloor = 1e-12F;
    const float length = std::sqrt(sumOfSquares(vector));
    // Written so that a not-a-number length is kept rather than replaced by the floor.
    const float divisor = length < lengthFloor ? lengthFloor : length;
    const float scale = 1.0F / divisor;
    std::vector<float> normalized(vector.size());
    std::transform(vector.begin(), vector.end(), normalized.begin(), [scale](float x) { return x * scale; });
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
    for (const float value : values.subspan(1)) {
        if (largest < value) largest = value;
    }
    // Shifting minus infinity by itself would give NaN; every term is zero, so is the sum's log.
    if (largest == minusInfinity) return minusInfinity;
    float sum = 0.0F;
    for (const float value : values) sum += std::exp(value - largest);
    return largest + std::log(sum);
}

}  // namespace sonalith
