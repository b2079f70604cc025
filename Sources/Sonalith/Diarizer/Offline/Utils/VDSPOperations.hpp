#pragma once

#include <span>
#include <vector>

namespace sonalith {

// Vector routines the diarizers share, on 32-bit floats unless a routine says otherwise. Sums
// run in the vector's own precision from the first element to the last, so results are the
// same on every run and machine. Stateless; any thread. Nothing here fails.
struct VDSPOperations {
    // What `scaleToUnitLength` does with a vector whose L2 length is not above the floor (a zero,
    // tiny or not-a-number length). The diarizers' steps differ here, and their results rest on it.
    enum class ShortVector {
        unchanged,       // left as it is
        zeroed,          // every element times 0: not-a-number elements stay so, the rest become 0
        dividedByFloor,  // every element times 1 ÷ floor; a not-a-number length makes them all NaN
    };

    // Scales `values` in place to unit L2 length: every element times 1 ÷ length. For float and
    // double.
    template <typename T>
    static void scaleToUnitLength(std::span<T> values, T lengthFloor, ShortVector shortVector);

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
