/*
 * Tests fastcluster_compute_centroid_linkage through its status codes, small hand-worked trees,
 * NaN rejection and a brute-force centroid search on random data. Each merge fills four output
 * slots: the two node ids with the lower id first, the centroid distance and the merged size. New
 * nodes are numbered from n upward. Every test fills the output with a sentinel so that any write,
 * or any lack of one, can be seen.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using ::testing::Each;

// Node ids, distances and sizes are never negative, so no merge can write this value.
constexpr double kUntouched = -7.0;

// status is the expected return code; nullData and nullOut replace the matching pointer with
// nullptr.
struct StatusCase {
    const char* name;
    bool nullData;
    bool nullOut;
    uint64_t n;
    uint64_t dim;
    uint64_t outLength;
    int32_t status;
};

class LinkageStatus : public ::testing::TestWithParam<StatusCase> {};

// The first check that applies decides, and only a finished clustering writes the output.
TEST_P(LinkageStatus, checksArgumentsInOrder) {
    const StatusCase& row = GetParam();
    const std::vector<double> data{0, 0, 3, 4};
    std::vector<double> out(8, kUntouched);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(row.nullData ? nullptr : data.data(), row.n, row.dim,
                                                   row.nullOut ? nullptr : out.data(), row.outLength),
              row.status);
    // Holds for the status-0 rows too, because zero or one row makes no merge.
    EXPECT_THAT(out, Each(kUntouched));
}

// 2^31 rows or columns returns status 2 even though the data buffer holds only four values.
constexpr uint64_t kTooLarge = uint64_t{1} << 31;

// The row order pins the precedence: null data gives 1 even with zero rows, zero columns gives 1,
// an output of 3 where two rows need 4 gives 3. The lambda turns each row's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkageStatus,
    ::testing::Values(StatusCase{"nullDataEvenForNoRows", true, false, 0, 2, 8, 1},
                      StatusCase{"nullOut", false, true, 2, 2, 8, 1},
                      StatusCase{"noRows", false, false, 0, 2, 0, 0},
                      StatusCase{"noColumns", false, false, 2, 0, 8, 1},
                      StatusCase{"tooManyRows", false, false, kTooLarge, 2, 8, 2},
                      StatusCase{"tooManyColumns", false, false, 2, kTooLarge, 8, 2},
                      StatusCase{"outputOneShort", false, false, 2, 2, 3, 3},
                      StatusCase{"oneRowWritesNothing", false, false, 1, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// n - 1 merges of four values each. The call must succeed.
std::vector<double> link(const std::vector<double>& data, uint64_t dim) {
    const uint64_t n = data.size() / dim;
    std::vector<double> out(4 * (n - 1), kUntouched);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0);
    return out;
}

TEST(CentroidLinkage, workedExamples) {
    // Rows (0,0) and (3,4) lie sqrt(9 + 16) = 5 apart and form node 2 of size 2.
    EXPECT_THAT(link({0, 0, 3, 4}, 2), ElementsAreArray({0.0, 1.0, 5.0, 2.0}));
    // The second merge pairs row 2 with cluster node 3, whose centroid is 0.5.
    EXPECT_THAT(link({0, 1, 10}, 1), ElementsAreArray({0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 9.5, 3.0}));
    // Equal distances: row 2's neighbour is row 1, and row 1 (the lower node) merges first.
    EXPECT_THAT(link({0, 1, 2}, 1), ElementsAreArray({0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 1.5, 3.0}));
}

TEST(CentroidLinkage, nanAnywhereFailsWithoutWriting) {
    // Places the NaN in each coordinate of the three 2-D rows in turn.
    for (size_t position = 0; position < 6; ++position) {
        std::vector<double> data{0, 0, 3, 4, 1, 1};
        data[position] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> out(8, kUntouched);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), out.size()), 5) << position;
        EXPECT_THAT(out, Each(kUntouched));
    }
}

// Merges the globally closest pair each time, rescanning every pair.
std::vector<double> bruteForceLinkage(const std::vector<double>& data, size_t n, size_t dim) {
    // Maps each node id to its centroid and size. Ordered iteration scans lower ids first, and the
    // strict < keeps the first pair found among equal distances.
    std::map<size_t, std::pair<std::vector<double>, int>> clusters;
    for (size_t i = 0; i < n; ++i) clusters[i] = {std::vector<double>(data.begin() + i * dim, data.begin() + (i + 1) * dim), 1};
    std::vector<double> out;
    // next is the id that the merged node receives, matching the output numbering.
    for (size_t next = n; clusters.size() > 1; ++next) {
        double best = std::numeric_limits<double>::infinity();
        size_t bestA = 0, bestB = 0;
        for (auto a = clusters.begin(); a != clusters.end(); ++a) {
            for (auto b = std::next(a); b != clusters.end(); ++b) {
                double sum = 0;
                for (size_t k = 0; k < dim; ++k) sum += std::pow(a->second.first[k] - b->second.first[k], 2);
                // Compares squared distances; the root is taken only when the merge is recorded.
                if (sum < best) best = sum, bestA = a->first, bestB = b->first;
            }
        }
        const auto& [rowA, ma] = clusters[bestA];
        const auto& [rowB, mb] = clusters[bestB];
        std::vector<double> centroid(dim);
        // The size-weighted mean of the two centroids is the centroid of all the rows in both
        // clusters.
        for (size_t k = 0; k < dim; ++k) centroid[k] = (ma * rowA[k] + mb * rowB[k]) / (ma + mb);
        // bestA < bestB because b always comes after a in ascending key order.
        out.insert(out.end(), {double(bestA), double(bestB), std::sqrt(best), double(ma + mb)});
        clusters[next] = {centroid, ma + mb};
        clusters.erase(bestA);
        clusters.erase(bestB);
    }
    return out;
}

TEST(CentroidLinkage, mergesAsTheBruteForceSearchOnUntiedData) {
    // The fixed seed makes the data repeatable. Continuous normal values make equal distances
    // practically impossible, so the expected tree is unique.
    std::mt19937 random(5);
    std::normal_distribution<double> value(0.0, 1.0);
    for (size_t n : {2u, 3u, 17u, 80u}) {
        const size_t dim = 6;
        std::vector<double> data(n * dim);
        for (double& x : data) x = value(random);
        const std::vector<double> expected = bruteForceLinkage(data, n, dim);
        const std::vector<double> actual = link(data, dim);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            // The tolerance absorbs differences in distance rounding; ids and sizes are small
            // integers, so they compare exactly.
            EXPECT_NEAR(actual[i], expected[i], 1e-9) << "n " << n << " element " << i;
        }
        // A second run on the same input must give the same output bit for bit.
        EXPECT_EQ(link(data, dim), actual);
    }
}

}  // namespace
