/*
 * Checks TokenLanguageFilter's script test on single vocabulary pieces and its choice among top-k
 * candidates. isWrittenIn accepts a piece whose scalars all fall within the script's ranges, with
 * the U+2581 boundary mark, digits and punctuation passing for every script. filterTopK takes ids
 * and logits paired by position and picks the highest-logit candidate whose piece passes. It then
 * reports that candidate's softmax probability over all paired logits, including those of skipped
 * or unknown ids.
 */
#include "Sonalith/Shared/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonalith {
namespace {

// U+2581 marks the start of a word in the pieces.
const std::string boundary = "\u2581";

struct PieceCase {
    const char* name;
    std::string piece;
    bool latin;
    bool cyrillic;
    bool greek;
};

class ScriptCheckTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ScriptCheckTest, acceptsOnlyTheScriptsWhoseRangesCoverThePiece) {
    EXPECT_EQ(TokenLanguageFilter::isWrittenIn(GetParam().piece, Script::latin), GetParam().latin);
    EXPECT_EQ(TokenLanguageFilter::isWrittenIn(GetParam().piece, Script::cyrillic), GetParam().cyrillic);
    EXPECT_EQ(TokenLanguageFilter::isWrittenIn(GetParam().piece, Script::greek), GetParam().greek);
}

// Empty text passes every script, but invalid UTF-8 passes none. A piece mixing Latin and Cyrillic
// fits neither. A combining mark after "e" stays Latin, and a boundary mark inside a word is still
// neutral.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ScriptCheckTest,
    ::testing::Values(PieceCase{"boundaryAlone", boundary, true, true, true},
                      PieceCase{"empty", "", true, true, true},
                      PieceCase{"digitPointDigit", "1.5", true, true, true},
                      PieceCase{"capitalLetter", "A", true, false, false},
                      PieceCase{"latinWord", boundary + "the", true, false, false},
                      PieceCase{"cyrillicWord", boundary + "\u043f\u0440\u0438", false, true, false},
                      PieceCase{"greekWord", boundary + "\u03ba\u03b1\u03b9", false, false, true},
                      PieceCase{"greekExtended", "\u1f00", false, false, true},
                      PieceCase{"combiningAcute", "e\u0301", true, false, false},
                      PieceCase{"latinExtendedAdditional", "\u1ea1", true, false, false},
                      PieceCase{"mixedLatinCyrillic", "a\u0430", false, false, false},
                      PieceCase{"boundaryInsideWord", "ab" + boundary + "c", true, false, false},
                      PieceCase{"cjk", "\u4e2d", false, false, false},
                      PieceCase{"invalidUtf8", "\xC3", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids 1 and 2 are a Latin and a Cyrillic word, id 3 is the bare boundary (passes every script),
// and ids 4 and 5 are Latin capitals.
const std::unordered_map<int, std::string> vocabulary{
    {1, boundary + "the"}, {2, boundary + "\u043f\u0440\u0438"}, {3, boundary}, {4, "A"}, {5, "B"},
};

// Id 1 fails the Cyrillic test but still counts in the softmax. The probability is e^3 / (e^5 +
// e^3) = e^-2 / (1 + e^-2), about 0.1192.
TEST(TokenLanguageFilterTest, picksTheCyrillicCandidateWithItsSoftmaxProbability) {
    const std::vector<int> ids{1, 2};
    const std::vector<float> logits{5.0f, 3.0f};
    const auto selection = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->tokenId, 2);
    const float expected = std::exp(-2.0f) / (1.0f + std::exp(-2.0f));
    EXPECT_FLOAT_EQ(selection->probability, expected);
    EXPECT_NEAR(selection->probability, 0.119f, 0.0005f);
}

// Id 99 is not in the vocabulary and is skipped, but its logit of 9 still dominates the
// denominator. So id 4 gets e^2 / (e^9 + e^2) = e^-7 / (1 + e^-7), about 0.00091, between 0 and
// 0.001.
TEST(TokenLanguageFilterTest, unknownIdsAreSkippedButCountInTheNormalisation) {
    const std::vector<int> ids{99, 4};
    const std::vector<float> logits{9.0f, 2.0f};
    const auto selection = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->tokenId, 4);
    EXPECT_LT(selection->probability, 0.001f);
    EXPECT_GT(selection->probability, 0.0f);
}

// On a tie the earlier position wins, and two equal logits give each 0.5.
TEST(TokenLanguageFilterTest, equalLogitsKeepTheEarlierCandidate) {
    const std::vector<int> ids{5, 4};
    const std::vector<float> logits{1.0f, 1.0f};
    const auto selection = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->tokenId, 5);
    EXPECT_FLOAT_EQ(selection->probability, 0.5f);
}

TEST(TokenLanguageFilterTest, onlyPositionsPresentInBothListsCount) {
    // Five ids, three logits: ids 3 (boundary, logit 0.5), 4 and 5 beyond the logits are ignored.
    const std::vector<int> ids{1, 2, 3, 4, 5};
    const std::vector<float> logits{2.0f, 1.0f, 0.5f};
    // Ids 1 and 2 fail the Greek test, leaving the bare boundary. Its probability is e^0.5 / (e^2
    // + e^1 + e^0.5), which the test writes after dividing through by e^2.
    const auto selection = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::greek);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->tokenId, 3);
    const float sum = 1.0f + std::exp(-1.0f) + std::exp(-1.5f);
    EXPECT_FLOAT_EQ(selection->probability, std::exp(-1.5f) / sum);
}

// No candidate passes the Cyrillic test here. When either list is empty nothing is paired, so
// there is no selection.
TEST(TokenLanguageFilterTest, nothingWithoutEligibleCandidatesOrWithEmptyLists) {
    const std::vector<int> ids{1, 4};
    const std::vector<float> logits{1.0f, 2.0f};
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic).has_value());
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin).has_value());
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, {}, vocabulary, Script::latin).has_value());
}

// An infinite logit on the unknown id still makes the chosen candidate's probability exactly 0
// rather than NaN.
TEST(TokenLanguageFilterTest, nonFiniteLargestLogitGivesProbabilityZero) {
    const std::vector<int> ids{4, 99};
    const std::vector<float> logits{1.0f, std::numeric_limits<float>::infinity()};
    const auto selection = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->tokenId, 4);
    EXPECT_EQ(selection->probability, 0.0f);
}

}  // namespace
}  // namespace sonalith
