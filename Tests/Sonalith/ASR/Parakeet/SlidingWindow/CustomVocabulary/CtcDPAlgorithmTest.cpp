#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using CtcDPAlgorithm::Detection;
using CtcDPAlgorithm::ctcWordSpotMultiple;
using CtcDPAlgorithm::fillDPTable;
using ::testing::IsEmpty;

constexpr int64_t kBlank = 0;
constexpr float kHit = -0.1f;   // the frame's chosen id
constexpr float kMiss = -5.0f;  // every other id

// Width 10 (blank 0); each entry of `ids` is the frame's likely id.
std::vector<std::vector<float>> framesPeakingAt(const std::vector<int>& ids) {
    std::vector<std::vector<float>> matrix;
    for (int id : ids) {
        std::vector<float> row(10, kMiss);
        row[static_cast<size_t>(id)] = kHit;
        matrix.push_back(row);
    }
    return matrix;
}

MATCHER_P3(IsDetection, score, start, end, "") {
    return std::fabs(arg.score - score) < 1e-4f && arg.startFrame == start && arg.endFrame == end;
}

TEST(CtcDPAlgorithmTest, findsTheKeywordWithItsFramesAndPerTokenScore) {
    // Blank, 7, 7, 9, blank: the best alignment of [7, 9] starts as late as it can (frame 2),
    // since the frames before its start cost nothing.
    const auto found = ctcWordSpotMultiple(framesPeakingAt({0, 7, 7, 9, 0}), {7, 9}, -100.0f, false, kBlank);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_THAT(found[0], IsDetection(2 * kHit / 2, 2, 4));
}

TEST(CtcDPAlgorithmTest, emptyInputsAndTooFewFrames) {
    EXPECT_THAT(ctcWordSpotMultiple(framesPeakingAt({7, 9}), {}, -100.0f, true, kBlank), IsEmpty());
    EXPECT_THAT(ctcWordSpotMultiple({}, {7}, -100.0f, true, kBlank), IsEmpty());
    EXPECT_THAT(ctcWordSpotMultiple(framesPeakingAt({7, 9}), {7, -1, 9}, -1e30f, true, kBlank), IsEmpty());
    const auto tables = fillDPTable(framesPeakingAt({7}), {}, kBlank);
    EXPECT_EQ(tables.dp.size(), 2u);
    EXPECT_EQ(tables.dp[1].size(), 1u);
}

TEST(CtcDPAlgorithmTest, idsOutsideTheRowsMakeTheKeywordImpossible) {
    EXPECT_THAT(ctcWordSpotMultiple(framesPeakingAt({7, 9, 0}), {7, 42}, -1e30f, true, kBlank), IsEmpty());
}

TEST(CtcDPAlgorithmTest, aRepeatedTokenNeedsABlankBetween) {
    // Four frames of 7: the best path still spends one frame on the (unlikely) blank.
    const auto forced = ctcWordSpotMultiple(framesPeakingAt({7, 7, 7, 7}), {7, 7}, -100.0f, true, kBlank);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_FLOAT_EQ(forced[0].score, (2 * kHit + kMiss) / 2);
    const auto found = ctcWordSpotMultiple(framesPeakingAt({7, 0, 7}), {7, 7}, -100.0f, true, kBlank);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_THAT(found[0], IsDetection(3 * kHit / 2, 0, 3));
}

TEST(CtcDPAlgorithmTest, wildcardsAbsorbFramesAtNoCost) {
    const auto found = ctcWordSpotMultiple(framesPeakingAt({0, 7, 3, 4, 5, 9, 0}), {7, -1, 9}, -100.0f, true, kBlank);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_THAT(found[0], IsDetection(2 * kHit / 2, 1, 6));  // divided by two real tokens
}

TEST(CtcDPAlgorithmTest, aBlankOutsideTheRowsCostsNothing) {
    // Frames of blank-like ids 0 would cost; with blank 99 they are free in the blank states.
    const auto withBlank = ctcWordSpotMultiple(framesPeakingAt({7, 0, 9}), {7, 9}, -100.0f, false, kBlank);
    const auto withoutBlank = ctcWordSpotMultiple(framesPeakingAt({7, 0, 9}), {7, 9}, -100.0f, false, 99);
    ASSERT_EQ(withBlank.size(), 1u);
    ASSERT_EQ(withoutBlank.size(), 1u);
    EXPECT_FLOAT_EQ(withBlank[0].score, 3 * kHit / 2);
    EXPECT_FLOAT_EQ(withoutBlank[0].score, 2 * kHit / 2);
}

TEST(CtcDPAlgorithmTest, touchingPeaksMergeAndKeepTheBetterStart) {
    // Two occurrences of [5]; the second scores higher.
    std::vector<std::vector<float>> matrix = framesPeakingAt({5, 0, 5});
    matrix[0][5] = -1.0f;
    const auto separate = ctcWordSpotMultiple(matrix, {5}, -100.0f, false, kBlank);
    ASSERT_EQ(separate.size(), 2u);
    EXPECT_THAT(separate[0], IsDetection(-1.0f, 0, 1));
    EXPECT_THAT(separate[1], IsDetection(kHit, 2, 3));
    const auto merged = ctcWordSpotMultiple(matrix, {5}, -100.0f, true, kBlank);
    ASSERT_EQ(merged.size(), 2u);  // [0, 1) and [2, 3) neither overlap nor touch
}

TEST(CtcDPAlgorithmTest, mergingTouchingAndOverlappingRanges) {
    using CtcDPAlgorithm::mergeOverlappingDetections;
    // Touching ranges merge; the later start is taken only for a strictly higher score.
    EXPECT_THAT(mergeOverlappingDetections({{-2.0f, 0, 2}, {-1.0f, 2, 3}}),
                ::testing::ElementsAre(IsDetection(-1.0f, 2, 3)));
    EXPECT_THAT(mergeOverlappingDetections({{-1.0f, 0, 2}, {-1.0f, 2, 3}}),
                ::testing::ElementsAre(IsDetection(-1.0f, 0, 3)));
    EXPECT_THAT(mergeOverlappingDetections({{-1.0f, 4, 9}, {-3.0f, 0, 5}, {-2.0f, 10, 11}}),
                ::testing::ElementsAre(IsDetection(-1.0f, 4, 9), IsDetection(-2.0f, 10, 11)));
    EXPECT_THAT(mergeOverlappingDetections({{-1.0f, 0, 2}, {-1.0f, 3, 4}}),
                ::testing::ElementsAre(IsDetection(-1.0f, 0, 2), IsDetection(-1.0f, 3, 4)));
}

TEST(CtcDPAlgorithmTest, plateauReportsItsLastRowAndFallbackTakesTheBest) {
    // Free trailing frames (blank outside the rows) keep the score level: one detection at the end.
    const auto plateau = ctcWordSpotMultiple(framesPeakingAt({5, 0, 0}), {5}, -100.0f, false, 99);
    ASSERT_EQ(plateau.size(), 1u);
    EXPECT_THAT(plateau[0], IsDetection(kHit, 0, 1));
    // Below the minimum nothing is reported, the fallback included.
    EXPECT_THAT(ctcWordSpotMultiple(framesPeakingAt({5, 0}), {5}, 0.0f, false, kBlank), IsEmpty());
}

}  // namespace
}  // namespace sonalith
