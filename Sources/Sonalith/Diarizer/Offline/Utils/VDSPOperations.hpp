#pragma once

#include <span>
#include <vector>

namespace sonalith {

// Vector routines the diarizers share, on 32-bit floats. Sums run in single precision from the
// first element to the last, so results are the same on every run and machine. Stateless; any
// thread. Nothing here fails.
struct VDSPOperations {
    // Every element times 1 ÷ max(L2 length, 1e-12). An empty vector comes back empty, an all-zero
    // vector all zero, and a vector whose length is not a number comes back as not-a-number.
    static std::vector<float> l2Normalize(std::span<const float> vector);

    // Σ a[i]·b[i] over the shorter of the two.
    static float dotProduct(std::span<const float> a, std::span<const float> b);

    // Σ x[i]².
    static float sumOfSquares(std::span<const float> vector);

    // ln Σ exp(x[i]), shifted by the largest element so large values do not overflow. The largest
    // is the first element unless a later one is strictly greater, so a NaN after the first never
    // leads. Empty, or every element minus infinity, gives minus infinity.
    static float logSumExp(std::span<const float> values);
};

}  // namespace sonalith
