#pragma once

#include <algorithm>
#include <cmath>

namespace sonalith {

// A model probability forced into 0..1; a value that is not finite counts as 0.
inline float clampProbability(float value) {
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return std::max(0.0f, std::min(value, 1.0f));
}

}  // namespace sonalith
