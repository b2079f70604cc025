// The linkage's output, bit for bit, on random and tie-heavy inputs, against fingerprints taken
// from the one-pair-at-a-time search that the batched distance kernels replaced. Any change in
// a distance's rounding or in the order of comparisons changes a merge or a distance on these
// inputs, and so a fingerprint.
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Kind {
    gaussian,       // untied
    integerGrid,    // small integer coordinates: many equal distances and equal centroids
    duplicateRows,  // a few distinct rows repeated many times: zero distances everywhere
    sameRow,        // every row identical
    twoValues,      // coordinates 0 or 1 only
};

struct GoldenCase {
    const char* name;
    Kind kind;
    uint64_t n;
    uint64_t dim;
    uint32_t seed;
    uint64_t fingerprint;
};

std::vector<double> makeData(const GoldenCase& c) {
    std::mt19937 random(c.seed);
    std::vector<double> data(c.n * c.dim);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::uniform_int_distribution<int> grid(-2, 2), bit(0, 1), pick(0, 4);
    std::vector<double> distinct(5 * c.dim);
    for (double& x : distinct) x = grid(random);
    for (uint64_t i = 0; i < c.n; ++i) {
        const int chosen = pick(random);
        for (uint64_t k = 0; k < c.dim; ++k) {
            double& x = data[i * c.dim + k];
            switch (c.kind) {
            case Kind::gaussian: x = gaussian(random); break;
            case Kind::integerGrid: x = grid(random); break;
            case Kind::duplicateRows: x = distinct[static_cast<size_t>(chosen) * c.dim + k]; break;
            case Kind::sameRow: x = 0.25 * static_cast<double>(k); break;
            case Kind::twoValues: x = bit(random); break;
            }
        }
    }
    return data;
}

// FNV-1a over the bits of every output value.
uint64_t fingerprint(const std::vector<double>& out) {
    uint64_t hash = 1469598103934665603ULL;
    for (const double value : out) {
        uint64_t bits = std::bit_cast<uint64_t>(value);
        for (int byte = 0; byte < 8; ++byte, bits >>= 8) hash = (hash ^ (bits & 0xFF)) * 1099511628211ULL;
    }
    return hash;
}

class LinkageGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LinkageGolden, matchesTheOnePairSearchBitForBit) {
    const GoldenCase& c = GetParam();
    const std::vector<double> data = makeData(c);
    std::vector<double> out(4 * (c.n - 1));
    ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), c.n, c.dim, out.data(), out.size()), 0);
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(fingerprint(out)));
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%016llx", static_cast<unsigned long long>(c.fingerprint));
    EXPECT_EQ(std::string(text), std::string(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LinkageGolden,
    ::testing::Values(GoldenCase{"gaussianSmall", Kind::gaussian, 9, 3, 1, 0xad9cf2e412bdd905ULL},
                      GoldenCase{"gaussianOddDimension", Kind::gaussian, 120, 7, 2, 0xd2bf2feb75a3f95cULL},
                      GoldenCase{"gaussianWide", Kind::gaussian, 300, 256, 3, 0x194b460727a2be27ULL},
                      GoldenCase{"gaussianOneDimension", Kind::gaussian, 200, 1, 4, 0x795c0cd396c3b70aULL},
                      GoldenCase{"gridTwoDimensions", Kind::integerGrid, 150, 2, 5, 0x0fdfbfe9e49a0b0eULL},
                      GoldenCase{"gridFiveDimensions", Kind::integerGrid, 257, 5, 6, 0xb026a6f20c99a6dbULL},
                      GoldenCase{"gridWide", Kind::integerGrid, 200, 64, 7, 0xa31189b7f8d5c33eULL},
                      GoldenCase{"duplicates", Kind::duplicateRows, 180, 3, 8, 0x1bf9d296f7990202ULL},
                      GoldenCase{"duplicatesWide", Kind::duplicateRows, 100, 256, 9, 0x093d281d1a8b2051ULL},
                      GoldenCase{"sameRow", Kind::sameRow, 64, 9, 10, 0x69e739d7ba8d80aaULL},
                      GoldenCase{"twoValues", Kind::twoValues, 220, 6, 11, 0x7446649a1658a7f3ULL},
                      GoldenCase{"gridLarge", Kind::integerGrid, 1000, 8, 13, 0x7fbeb5137b97bc36ULL},
                      GoldenCase{"gaussianLarge", Kind::gaussian, 600, 256, 14, 0x98abb3617784b5e4ULL},
                      GoldenCase{"twoValuesWide", Kind::twoValues, 130, 33, 12, 0xcd9d68aeb0953e85ULL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
