/*
 * Checks that the two panel kernels give each lane's squared distance bit for bit the same as the
 * one-pair loop. It fills a query vector and `count` panels with random values, then runs the
 * dispatched kernel and the portable kernel over all panels. It builds the expected values by
 * copying each lane's column into a plain row and calling `squaredDistance` on it. The raw bytes
 * of all three results are then compared.
 */
#include "FastClusterWrapper/SquaredDistances.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using fastcluster_detail::panelWidth;

// Every lane of every panel, by the dispatched kernel, by the portable one and by the one-pair
// loop: the three must agree to the last bit, whatever the dimension and the values' scales.
TEST(SquaredDistances, panelKernelsEqualTheOnePairLoopBitForBit) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    // `ldexp` scales a mantissa in (-1, 1) by 2^e for e from -12 to 12, so the values span about
    // 24 binary orders of magnitude, and a sum taken in another order could round differently.
    const auto value = [&] { return std::ldexp(mantissa(random), exponent(random)); };
    for (const int32_t dim : {1, 2, 3, 4, 5, 7, 8, 33, 256}) {
        for (const int32_t count : {1, 2, 3, 5}) {
            // Panel storage holds `count` panels of `panelWidth` lanes by `dim` components, back
            // to back.
            std::vector<double> x(static_cast<size_t>(dim)), storage(static_cast<size_t>(count * panelWidth * dim));
            for (double& v : x) v = value();
            for (double& v : storage) v = value();
            std::vector<const double*> panels;
            for (int32_t p = 0; p < count; ++p) panels.push_back(storage.data() + p * panelWidth * dim);
            std::vector<double> fast(static_cast<size_t>(count * panelWidth)), portable(fast.size()), onePair(fast.size());
            fastcluster_detail::panelSquaredDistances(x.data(), panels.data(), count, dim, fast.data());
            fastcluster_detail::portablePanelSquaredDistances(x.data(), panels.data(), count, dim, portable.data());
            for (int32_t p = 0; p < count; ++p) {
                for (int32_t l = 0; l < panelWidth; ++l) {
                    std::vector<double> row(static_cast<size_t>(dim));
                    // A panel keeps component k of all its lanes together, so lane l's k-th value
                    // sits at k*panelWidth+l; with a width of 4, k = 2 and l = 1 give index 9.
                    for (int32_t k = 0; k < dim; ++k) row[static_cast<size_t>(k)] = panels[p][k * panelWidth + l];
                    onePair[static_cast<size_t>(p * panelWidth + l)] = fastcluster_detail::squaredDistance(x.data(), row.data(), dim);
                }
            }
            // `memcmp` rather than `==`, because `==` holds -0.0 and 0.0 equal and fails on any
            // NaN, while this check wants identical bits.
            EXPECT_EQ(std::memcmp(fast.data(), onePair.data(), fast.size() * sizeof(double)), 0) << dim << " " << count;
            EXPECT_EQ(std::memcmp(portable.data(), onePair.data(), fast.size() * sizeof(double)), 0) << dim << " " << count;
        }
    }
}

}  // namespace
