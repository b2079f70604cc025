/*
 * Tests the two static steps of zero-vote re-embedding. The first finds runs of frames where
 * exactly one speaker is counted yet every activation is zero and keeps those long enough to
 * re-embed. The second picks the centroid with the highest cosine to a fresh embedding, or none
 * when either side is unusable.
 */
#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using FrameRun = std::pair<int64_t, int64_t>;

TEST(ZeroVoteRuns, maximalRunsLongEnough) {
    const std::vector<int64_t> counts{1, 1, 1, 0, 1, 1, 2, 1, 1, 1, 1};
    std::vector<std::vector<double>> activations(counts.size(), {0.0, 0.0});
    activations[5] = {0.0, 0.2};  // a vote breaks the run
    // With 0.1 s frames and a 0.3 s minimum, frames 0–2 and 7–10 qualify as half-open runs. Frame
    // 0 has count 0, frame 6 has count 2 and frame 5 has a vote. The lone frame 4 lasts 0.1 s and
    // qualifies only when the minimum drops to 0.1.
    EXPECT_THAT(ZeroVoteReembedder::detectRuns(counts, activations, 0.1, 0.3), ElementsAre(FrameRun{0, 3}, FrameRun{7, 11}));
    EXPECT_THAT(ZeroVoteReembedder::detectRuns(counts, activations, 0.1, 0.1),
                ElementsAre(FrameRun{0, 3}, FrameRun{4, 5}, FrameRun{7, 11}));
    // Only frames present in both tables are examined.
    EXPECT_THAT(ZeroVoteReembedder::detectRuns(counts, {{0}, {0}}, 0.1, 0.1), ElementsAre(FrameRun{0, 2}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, activations, 0.0, 0.1).empty());
}

TEST(ZeroVoteAssignment, bestCosineOrNothing) {
    const auto found = ZeroVoteReembedder::assignment({1, 0}, {{0, 1}, {1, 0}});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->clusterIndex, 1);
    EXPECT_THAT(found->cosines, ElementsAre(0.0, 1.0));
    EXPECT_EQ(ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}})->clusterIndex, 0);  // first of equals
    // An empty embedding, no centroids, a NaN, a length mismatch or a zero norm on either side
    // each give no assignment.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({NAN, 0}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {1}}));     // another length
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, {{1, 0}}));          // zero vector
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {0, 0}}));  // zero centroid
}

}  // namespace
}  // namespace sonalith
