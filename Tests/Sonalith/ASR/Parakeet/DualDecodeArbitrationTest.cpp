/*
 * Checks DualDecodeArbitration::choose, which picks plan A, B or C from probe statistics, and the
 * text of its probe log line. The statistics hold token counts and confidence sums for the three
 * plans, plus an agreement count behind the C-agree ratio. Helpers build them from means, or
 * search for Float sums whose means differ by an exact offset, so the rule's own Float arithmetic
 * is tested at its borders.
 */
#include "Sonalith/ASR/Parakeet/DualDecodeArbitration.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using Plan = DualDecodeArbitration::Plan;
using Statistics = DualDecodeArbitration::ProbeStatistics;

// Turns means into sums. The aggregate order is the three counts, then the three sums, then the
// agreement count.
Statistics statistics(int countA, float meanA, int countB, float meanB, int countC, float meanC, int matches) {
    return {countA, countB, countC, meanA * static_cast<float>(countA), meanB * static_cast<float>(countB),
            meanC * static_cast<float>(countC), matches};
}

// Confidence sums for `countA` and `countOther` tokens whose Float means sit exactly `offset`
// apart as the rule computes it (other mean == mean A + offset), near a mean of 0.5.
std::pair<float, float> sumsWithMeanOffset(int countA, int countOther, float offset) {
    // Starts A's sum at 0.5 per token and steps it up one Float at a time, at most 4096 times. For
    // each, it tries three neighbouring sums near target × countOther and returns the first whose
    // Float mean equals A's mean plus offset exactly.
    float sumA = 0.5f * static_cast<float>(countA);
    for (int attempt = 0; attempt < 4096; ++attempt, sumA = std::nextafter(sumA, INFINITY)) {
        const float target = sumA / static_cast<float>(countA) + offset;
        float sumOther = std::nextafter(target * static_cast<float>(countOther), -INFINITY);
        for (int step = 0; step < 3; ++step, sumOther = std::nextafter(sumOther, INFINITY)) {
            if (sumOther / static_cast<float>(countOther) == target) {
                return {sumA, sumOther};
            }
        }
    }
    ADD_FAILURE() << "no Float sums give the offset " << offset;
    return {0, 0};
}

// C has 1.15 times A's tokens, three quarters of A's agree, and C's mean is exactly A's + offset.
Statistics atTheCBoundary(float offset) {
    // The ratios 23 / 20 = 1.15 and 15 / 20 = 0.75 are the lowest the cases show still choosing C.
    // B copies A, so it cannot win.
    const auto [sumA, sumC] = sumsWithMeanOffset(20, 23, offset);
    return {20, 20, 23, sumA, sumA, sumC, 15};
}

// B has nine tenths of A's tokens and a mean exactly 0.001 above A's.
Statistics atTheBMargin() {
    // 18 / 20 = 0.9 is the highest count ratio that chooses B in these cases; here B's mean sits
    // exactly 0.001 above A's.
    const auto [sumA, sumB] = sumsWithMeanOffset(20, 18, 0.001f);
    return {20, 18, 20, sumA, sumB, sumA, 20};
}

struct ChoiceCase {
    const char* name;
    Statistics statistics;
    Plan expected;
};

class DualDecodeChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DualDecodeChoiceTest, keepsPlanAUnlessAnotherWinsByTheMargins) {
    EXPECT_EQ(DualDecodeArbitration::choose(GetParam().statistics), GetParam().expected);
}

// C drops to A at 22 tokens (1.1) or at 14 agreeing (0.7). B wins at 0.6 and 0.9 of A's count but
// not at 0.55 or 0.95, and a mean exactly 0.001 above A's is not enough. With no A tokens, A is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DualDecodeChoiceTest,
    ::testing::Values(
        ChoiceCase{"moreAgreeingTokensAtUpperConfidenceChoosesC", atTheCBoundary(0.03f), Plan::C},
        ChoiceCase{"moreAgreeingTokensAtLowerConfidenceChoosesC", atTheCBoundary(-0.03f), Plan::C},
        ChoiceCase{"tooFewExtraTokensForC", statistics(20, 0.5f, 20, 0.5f, 22, 0.5f, 20), Plan::A},
        ChoiceCase{"tooLittleAgreementForC", statistics(20, 0.5f, 20, 0.5f, 23, 0.5f, 14), Plan::A},
        ChoiceCase{"belowSixTenthsKeepsA", statistics(20, 0.5f, 11, 0.9f, 20, 0.5f, 20), Plan::A},
        ChoiceCase{"exactlySixTenthsCanChooseB", statistics(20, 0.5f, 12, 0.9f, 20, 0.5f, 20), Plan::B},
        ChoiceCase{"exactlyNineTenthsCanChooseB", statistics(20, 0.5f, 18, 0.6f, 20, 0.5f, 20), Plan::B},
        ChoiceCase{"aboveNineTenthsKeepsA", statistics(20, 0.5f, 19, 0.9f, 20, 0.5f, 20), Plan::A},
        ChoiceCase{"confidenceExactlyAtTheMarginKeepsA", atTheBMargin(), Plan::A},
        ChoiceCase{"noTokenFromAKeepsA", Statistics{0, 5, 9, 0, 4.5f, 9.0f, 0}, Plan::A}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing probed, the means print as -inf, every ratio as 1.0, and the choice is A.
TEST(DualDecodeProbeLineTest, reportsNothingProbed) {
    const Statistics none;
    EXPECT_EQ(DualDecodeArbitration::probeLine(none, DualDecodeArbitration::choose(none)),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
}

// The means are 10 / 20 = 0.5 and 13.5 / 18 = 0.75. B, at 0.9 of A's count and 0.25 above A's
// mean, wins; C, at 1.0 of A's count, does not.
TEST(DualDecodeProbeLineTest, writesCountsMeansAndRatiosInShortestForm) {
    const Statistics probed{20, 18, 20, 10.0f, 13.5f, 10.0f, 15};
    EXPECT_EQ(DualDecodeArbitration::probeLine(probed, DualDecodeArbitration::choose(probed)),
              "[dual-decode probe] A=(n=20, conf=0.5) B=(n=18, conf=0.75) C=(n=20, conf=0.5) B/A=0.9 C/A=1.0 "
              "C-agree=0.75 -> B");
}

// Prints the shortest text that reads back as the same Float, keeping .0 on whole numbers and
// using -inf and exponent form where needed.
TEST(DualDecodeFloatTextTest, readsBackAsTheSameFloat) {
    EXPECT_EQ(DualDecodeArbitration::floatText(1.0f), "1.0");
    EXPECT_EQ(DualDecodeArbitration::floatText(0.1f), "0.1");
    EXPECT_EQ(DualDecodeArbitration::floatText(1.15f), "1.15");
    EXPECT_EQ(DualDecodeArbitration::floatText(-INFINITY), "-inf");
    EXPECT_EQ(DualDecodeArbitration::floatText(1e20f), "1e+20");
}

}  // namespace
}  // namespace sonalith
