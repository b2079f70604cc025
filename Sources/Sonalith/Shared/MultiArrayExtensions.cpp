#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {

void reset(ml::MultiArray& array, double value) {
    switch (array.dataType()) {
    case ml::MultiArrayDataType::Float32:
        array.fill(static_cast<double>(static_cast<float>(value)));
        return;
    case ml::MultiArrayDataType::Int32:
        // Truncated towards zero like an integer reading of the number, saturating at the range ends.
        array.fill(std::isnan(value) ? 0.0 : std::trunc(std::clamp(value, -2147483648.0, 2147483647.0)));
        return;
    default:
        return;
    }
}

void prefetchToNeuralEngine(const ml::MultiArray& array) {
    if (!array.isValid() || array.count() < 1) {
        return;
    }
    volatile double first = array[0];
    volatile double last = array[array.count() - 1];
    (void)first;
    (void)last;
}

}  // namespace sonalith
