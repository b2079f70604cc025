// The linkage against trees computed once by an independent implementation of centroid linkage
// (a widely used scientific library, run on exactly the rows given here; its merge tables use the
// same layout), kept as literal values so the tests need nothing but this file.
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct LinkageReference {
    const char* name;
    bool hasTies;  // equal distances leave a choice of pairs, which each implementation makes its own way
    uint64_t dim;
    std::vector<double> data;   // rows of `dim` values
    std::vector<double> table;  // the reference's linkage matrix, four values a merge
};

// The clusters a tree makes, each named by the set of input rows it holds (a bit each), so two
// trees compare equal whenever they make the same clusters, whatever their node numbers.
std::vector<uint32_t> clusterRows(const std::vector<double>& table, uint64_t n) {
    std::vector<uint32_t> rowsOfNode(2 * n - 1);
    for (uint64_t i = 0; i < n; ++i) rowsOfNode[i] = uint32_t{1} << i;
    for (uint64_t k = 0; k + 1 < n; ++k) {
        rowsOfNode[n + k] =
            rowsOfNode[static_cast<size_t>(table[4 * k])] | rowsOfNode[static_cast<size_t>(table[4 * k + 1])];
    }
    std::vector<uint32_t> clusters(rowsOfNode.begin() + static_cast<std::ptrdiff_t>(n), rowsOfNode.end());
    std::sort(clusters.begin(), clusters.end());
    return clusters;
}

// The merge heights with the sizes they make, lowest first.
std::vector<std::pair<double, double>> heights(const std::vector<double>& table) {
    std::vector<std::pair<double, double>> merges;
    for (size_t k = 0; k + 3 < table.size(); k += 4) merges.emplace_back(table[k + 2], table[k + 3]);
    std::sort(merges.begin(), merges.end());
    return merges;
}

double squaredDistance(const std::vector<double>& x, const std::vector<double>& y) {
    double sum = 0.0;
    for (size_t k = 0; k < x.size(); ++k) sum += (x[k] - y[k]) * (x[k] - y[k]);
    return sum;
}

// Replays the merges by brute force: each must join a closest pair of the clusters present at
// that moment, at the Euclidean distance of their centroids, into a cluster of the right size.
void expectEveryMergeJoinsAClosestPair(const std::vector<double>& data, uint64_t dim, const std::vector<double>& table) {
    const uint64_t n = data.size() / dim;
    std::vector<std::vector<double>> centroids;
    std::vector<double> sizes(n, 1.0);
    for (uint64_t i = 0; i < n; ++i) centroids.emplace_back(data.begin() + i * dim, data.begin() + (i + 1) * dim);
    std::vector<bool> isActive(n, true);
    for (uint64_t k = 0; k + 1 < n; ++k) {
        const auto a = static_cast<size_t>(table[4 * k]);
        const auto b = static_cast<size_t>(table[4 * k + 1]);
        ASSERT_TRUE(a < isActive.size() && b < isActive.size() && isActive[a] && isActive[b] && a != b) << "merge " << k;
        double closest = INFINITY;
        for (size_t i = 0; i < isActive.size(); ++i) {
            for (size_t j = i + 1; j < isActive.size(); ++j) {
                if (isActive[i] && isActive[j]) closest = std::min(closest, squaredDistance(centroids[i], centroids[j]));
            }
        }
        const double merged = squaredDistance(centroids[a], centroids[b]);
        EXPECT_LE(merged, closest * (1 + 1e-12)) << "merge " << k;
        EXPECT_NEAR(std::sqrt(merged), table[4 * k + 2], 1e-12 * std::max(1.0, table[4 * k + 2])) << "merge " << k;
        std::vector<double> centroid(dim);
        for (uint64_t c = 0; c < dim; ++c) {
            centroid[c] = (sizes[a] * centroids[a][c] + sizes[b] * centroids[b][c]) / (sizes[a] + sizes[b]);
        }
        centroids.push_back(std::move(centroid));
        sizes.push_back(sizes[a] + sizes[b]);
        EXPECT_EQ(sizes.back(), table[4 * k + 3]) << "merge " << k;
        isActive[a] = isActive[b] = false;
        isActive.push_back(true);
    }
}

class LinkageReferenceTest : public ::testing::TestWithParam<LinkageReference> {};

// Without ties the tree is determined, and ours must be the reference's. With ties several trees
// are right: the heights must agree, and ours must still merge a closest pair at every step (its
// choice among equals follows its own documented tie rules).
TEST_P(LinkageReferenceTest, makesTheReferenceTree) {
    const LinkageReference& reference = GetParam();
    const uint64_t n = reference.data.size() / reference.dim;
    std::vector<double> out(4 * (n - 1));
    ASSERT_EQ(fastcluster_compute_centroid_linkage(reference.data.data(), n, reference.dim, out.data(), out.size()), 0);
    expectEveryMergeJoinsAClosestPair(reference.data, reference.dim, reference.table);
    expectEveryMergeJoinsAClosestPair(reference.data, reference.dim, out);
    const auto ourHeights = heights(out);
    const auto theirHeights = heights(reference.table);
    for (size_t i = 0; i < ourHeights.size(); ++i) {
        // The reference updates distances by the Lance-Williams formula; we recompute them from
        // the centroids, so the last bits may differ.
        EXPECT_NEAR(ourHeights[i].first, theirHeights[i].first, 1e-12 * std::max(1.0, theirHeights[i].first));
        EXPECT_EQ(ourHeights[i].second, theirHeights[i].second);
    }
    if (reference.hasTies) return;
    EXPECT_EQ(clusterRows(out, n), clusterRows(reference.table, n));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, LinkageReferenceTest,
    ::testing::Values(
        // Untied points, rounded to three decimals.
        LinkageReference{"gaussianSevenInThree", false, 3,
                         {
                            1.791, -2.303, 0.604, -0.676, 0.111, 1.606, -0.321, 0.455,
                            -0.634, 0.301, 2.333, 1.638, 0.276, -0.609, 0.288, 0.168,
                            -0.936, 1.09, -0.081, 0.091, 0.078},
                         {
                            4, 6, 0.8133566253495449, 2, 5, 7, 1.1339965828872678, 3, 1,
                            8, 1.4986399018962349, 4, 2, 9, 1.6256732067054562, 5, 3,
                            10, 2.795380288976797, 6, 0, 11, 3.144213264960816, 7}},
        // Unit-length rows, as agglomerative clustering passes them.
        LinkageReference{"unitRowsTenInEight", false, 8,
                         {
                            -0.021599316432419545, -0.08022368696661093,
                            -0.16068234475382231, -0.501834701590133,
                            -0.02829219417697492, 0.7191502833043605,
                            -0.4028314139722973, 0.18759003073852687,
                            0.029122273975067798, 0.5659224646768992,
                            -0.1174556991244185, 0.38685072215831884,
                            -0.6704637365904725, -0.2464890821813425,
                            0.06904664265309728, -0.01970802025070574,
                            -0.13643154233355098, -0.3354790922914193,
                            0.006817779019981327, 0.6996771773816087,
                            0.01781398360548494, 0.4653921894983401,
                            -0.17374693256278337, 0.36352490093447737,
                            0.4155062359090517, 0.08893453815158246,
                            0.09308532136789605, -0.550500825241374,
                            -0.3049817319882367, -0.14102461101130484,
                            -0.2608579671830386, 0.5716471843703563,
                            0.45525567992898724, 0.49419443846730166,
                            -0.16371813596190765, 0.6226508730614159,
                            0.057893229134393334, 0.06502240263222654,
                            -0.3470546844894159, 0.07739439426519107,
                            0.11062341204054071, 0.17960076535896793,
                            -0.5089979521589055, 0.7213273589903493,
                            -0.08040406148973937, -0.13681421121182485,
                            0.16299241637693243, -0.35265348767746396,
                            -0.5061903786842015, 0.29074552244801033,
                            -0.22978499678360156, 0.02929854526370194,
                            0.6367841678006004, -0.22013333906898816,
                            0.37624687262439216, -0.10032108308709722,
                            0.14234259395549054, 0.37860512870135193,
                            0.25734510139161826, -0.17190224918148628,
                            -0.08990396961393339, 0.40190641887159057,
                            0.7108423868496528, 0.2563424774759308, 0.3408617109188963,
                            0.5882420567799517, 0.13755537269624452, 0.5344333094959434,
                            0.35095402986716423, 0.26291488587098144,
                            -0.011213490951911624, 0.20205302060712463,
                            0.18934964149810468, -0.3324364127464831,
                            0.017800362148394724, 0.07830075201583148,
                            -0.4058264867640809, -0.7194534407218793,
                            -0.33475348901767005, -0.2298186131508926},
                         {
                            4, 8, 0.6114361360301437, 2, 1, 5, 0.9491808771516655, 2,
                            10, 11, 0.9395737068003063, 4, 2, 12, 1.105446950927934, 5,
                            0, 3, 1.1271896446326866, 2, 7, 14, 1.214219427074115, 3,
                            13, 15, 1.1047613771611018, 8, 6, 16, 1.201836788575551, 9,
                            9, 17, 1.2206217991202928, 10}},
        // Rows 0 and 1 merge at 1; their centroid lies 0.9 from row 2, so the next merge is lower.
        LinkageReference{"inversion", false, 2,
                         {
                            0.0, 0.0, 1.0, 0.0, 0.5, 0.9, 6.0, 5.0, 7.5, 5.0},
                         {
                            0, 1, 1.0, 2, 2, 5, 0.8999999999999999, 3, 3, 4, 1.5, 2, 6,
                            7, 7.820006393859279, 5}},
        // A 4 x 3 integer grid: every nearest distance ties.
        LinkageReference{"gridTwelveInTwo", true, 2,
                         {
                            0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 3.0, 0.0, 0.0, 1.0, 1.0, 1.0,
                            2.0, 1.0, 3.0, 1.0, 0.0, 2.0, 1.0, 2.0, 2.0, 2.0, 3.0, 2.0},
                         {
                            0, 1, 1.0, 2, 10, 11, 1.0, 2, 3, 7, 1.0, 2, 8, 9, 1.0, 2, 4,
                            5, 1.0, 2, 12, 16, 1.0, 4, 2, 6, 1.0, 2, 14, 18, 1.0, 4, 15,
                            17, 1.5, 6, 13, 19, 1.5000000000000002, 6, 20, 21, 2.0, 12}},
        // Nearest distances that differ in the twelfth digit.
        LinkageReference{"nearTiesSixInFour", false, 4,
                         {
                            0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.000000000001,
                            0.0, 0.0, 0.0, 0.0, 0.999999999999, 0.0, 5.0, 5.0, 5.0, 5.0,
                            5.0, 5.0, 5.0, 6.000000001},
                         {
                            0, 3, 0.999999999999, 2, 4, 5, 1.000000001, 2, 1, 6,
                            1.1180339887496713, 3, 2, 8, 1.1055415967859374, 4, 7, 9,
                            9.896337706722624, 6}},
        // Three distinct rows repeated: zero distances and equal centroids.
        LinkageReference{"duplicateRowsEightInFive", true, 5,
                         {
                            1.66, 1.34, -1.06, 0.66, -0.98, -0.18, 0.13, -1.65, 0.48,
                            0.42, 1.66, 1.34, -1.06, 0.66, -0.98, -0.83, -0.22, 1.16,
                            -0.27, 0.36, -0.18, 0.13, -1.65, 0.48, 0.42, 1.66, 1.34,
                            -1.06, 0.66, -0.98, -0.83, -0.22, 1.16, -0.27, 0.36, -0.83,
                            -0.22, 1.16, -0.27, 0.36},
                         {
                            0, 2, 0.0, 2, 6, 7, 0.0, 2, 1, 4, 0.0, 2, 3, 9, 0.0, 3, 5,
                            8, 0.0, 3, 10, 12, 2.681454829006075, 5, 11, 13,
                            3.4074612250178284, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
