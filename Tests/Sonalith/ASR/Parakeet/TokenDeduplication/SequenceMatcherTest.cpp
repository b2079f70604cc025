/*
 * Checks SequenceMatcher::findLongestCommonSubsequence, which takes two sequences and a caller's
 * equality predicate and returns matched index pairs in increasing order. String cases run as a
 * parameterised suite, and one extra case mixes element types.
 */
#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonalith {
namespace {

// One table row: a readable case name, both inputs as strings and the expected matches, each of
// length 1 in every row.
struct LcsCase {
    const char* name;
    std::string left;
    std::string right;
    std::vector<SequenceMatch> expected;
};

class LongestCommonSubsequenceTest : public ::testing::TestWithParam<LcsCase> {};

// Strings become char vectors so the matcher is called with vectors, and the predicate is plain
// char equality.
TEST_P(LongestCommonSubsequenceTest, matchesPairsInIncreasingOrder) {
    const auto& param = GetParam();
    std::vector<char> left(param.left.begin(), param.left.end());
    std::vector<char> right(param.right.begin(), param.right.end());
    auto matches = SequenceMatcher::findLongestCommonSubsequence(
        left, right, [](char a, char b) { return a == b; });
    EXPECT_EQ(matches, param.expected);
}

// Ties and repeats decide which pair is kept. For "ab" against "ba" the single match is left 1
// with right 0. For "a" against "aaa", the one left element pairs with the last right one, because
// the walk back starts at both ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongestCommonSubsequenceTest,
    ::testing::Values(
        LcsCase{"skipsMismatchInMiddle", "abc", "axc", {{0, 0, 1}, {2, 2, 1}}},
        LcsCase{"tieMovesAlongRightFirst", "ab", "ba", {{1, 0, 1}}},
        LcsCase{"noMatch", "abc", "xyz", {}},
        LcsCase{"walkBackStartsAtEnds", "a", "aaa", {{0, 2, 1}}},
        LcsCase{"emptyLeft", "", "abc", {}},
        LcsCase{"emptyRight", "abc", "", {}},
        LcsCase{"identical", "abcd", "abcd", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}}},
        LcsCase{"overlapOfTwoChunks", "xyabcd", "abcdzz", {{2, 0, 1}, {3, 1, 1}, {4, 2, 1}, {5, 3, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Token {
    int id;
    double time;
};

// Left holds structs and right holds ints, so only the predicate can compare them. Ids 5 and 6
// form the longest run, matched at right indices 1 and 2, while 7 is left out.
TEST(LongestCommonSubsequence, usesOnlyTheCallersMatcherAcrossElementTypes) {
    std::vector<Token> left{{5, 0.0}, {6, 0.1}, {7, 0.2}};
    std::vector<int> right{7, 5, 6};
    auto matches = SequenceMatcher::findLongestCommonSubsequence(
        left, right, [](const Token& a, int b) { return a.id == b; });
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{0, 1, 1}, {1, 2, 1}}));
}

}  // namespace
}  // namespace sonalith
