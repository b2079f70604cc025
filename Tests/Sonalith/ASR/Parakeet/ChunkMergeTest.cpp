/*
 * Checks how ChunkProcessor stitches the token lists of two neighbouring chunks, and how it
 * derives the id sets that steer that splice. Each merge case builds both sides with chunk():
 * every left token gets confidence kLeft and every right token gets kRight, so the expected
 * records show which side each merged token came from. When only order matters, ids() drops
 * everything but the token id. The vocabulary helpers and the seam-word collapse are tested on
 * small hand-written vocabularies.
 */
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Token = ChunkProcessor::TokenRecord;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// An empty source with a total of 0 is enough here, because the tests call only mergeChunks and
// collapseSeamWordDuplicates on it.
const ChunkProcessor kProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0);

// Tokens of one chunk: (id, timestamp) with a confidence that tells the chunks apart.
std::vector<Token> chunk(std::initializer_list<std::pair<int, int>> tokens, float confidence) {
    std::vector<Token> result;
    for (const auto& [id, timestamp] : tokens) {
        // The fourth field, the token duration, is fixed at 1, so whole-record comparisons turn on
        // id, timestamp and confidence.
        result.push_back({id, timestamp, confidence, 1});
    }
    return result;
}

// Keeps only the token ids, in order, for cases where the side a token came from does not matter.
std::vector<int> ids(const std::vector<Token>& tokens) {
    std::vector<int> result;
    for (const Token& token : tokens) {
        result.push_back(token.token);
    }
    return result;
}

// Confidences that tag a record as coming from the left or the right chunk.
constexpr float kLeft = 0.25f;
constexpr float kRight = 0.75f;

// Tokens 12 at 10 and 13 at 15 appear in both chunks. The result keeps the left copies (confidence
// kLeft) and adds only 14 from the right, so nothing is doubled.
TEST(MergeChunksTest, aRunCoveringHalfTheLeftOverlapKeepsTheLeftRecords) {
    const auto merged = kProcessor.mergeChunks(chunk({{10, 0}, {11, 5}, {12, 10}, {13, 15}}, kLeft),
                                               chunk({{12, 10}, {13, 15}, {14, 20}}, kRight), std::nullopt,
                                               std::nullopt);
    EXPECT_THAT(merged, ElementsAre(Token{10, 0, kLeft, 1}, Token{11, 5, kLeft, 1}, Token{12, 10, kLeft, 1},
                                    Token{13, 15, kLeft, 1}, Token{14, 20, kRight, 1}));
}

// The left chunk ends at timestamp 5 and the right starts at 7, so nothing is matched: the
// repeated id 2 stays twice and the lists are simply concatenated.
TEST(MergeChunksTest, chunksThatDoNotOverlapInTimeAreJoined) {
    EXPECT_THAT(ids(kProcessor.mergeChunks(chunk({{1, 0}, {2, 5}}, kLeft), chunk({{2, 7}, {3, 8}}, kRight),
                                           std::nullopt, std::nullopt)),
                ElementsAre(1, 2, 2, 3));
}

// With one side empty the other comes back unchanged, whichever side it is.
TEST(MergeChunksTest, anEmptySideGivesTheOther) {
    const auto tokens = chunk({{1, 0}}, kLeft);
    EXPECT_EQ(kProcessor.mergeChunks({}, tokens, std::nullopt, std::nullopt), tokens);
    EXPECT_EQ(kProcessor.mergeChunks(tokens, {}, std::nullopt, std::nullopt), tokens);
}

// One row of the midpoint test: a label used as the test name, the splice-safe id set passed to
// mergeChunks, and the ids expected back.
struct MidpointCase {
    const char* name;
    ChunkProcessor::SpliceSafeIds safe;
    std::vector<int> expected;
};

class MidpointCutTest : public ::testing::TestWithParam<MidpointCase> {};

// Left tokens 1 at 0 and 2 at 5 face a single right token 3 at 3, too small a region to match. How
// many tokens survive depends on the splice-safe set.
TEST_P(MidpointCutTest, cutsAtTheTemporalMiddleWhenARegionIsTooSmall) {
    const auto merged = kProcessor.mergeChunks(chunk({{1, 0}, {2, 5}}, kLeft), chunk({{3, 3}}, kRight),
                                               GetParam().safe, std::nullopt);
    EXPECT_EQ(ids(merged), GetParam().expected);
}

// With no set, or when the cut token 2 is itself safe, only 1 remains. When 1 is the only safe id,
// no safe token follows the cut and the result is 1, 2.
INSTANTIATE_TEST_SUITE_P(SpliceSafeSets, MidpointCutTest,
                         ::testing::Values(MidpointCase{"noSet", std::nullopt, {1}},
                                           MidpointCase{"cutTokenIsSafe", std::unordered_set<int>{2}, {1}},
                                           MidpointCase{"noSafeTokenAfterTheCut", std::unordered_set<int>{1}, {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The anchors are the ids both chunks hold in the same order, 1, 3, 5, 6. The left adds only 2 and
// 4 between them, the right adds 7, 8 and 9.
TEST(MergeChunksTest, aShortRunFallsBackToTheCommonSubsequenceAndTakesTheLongerGap) {
    const auto merged = kProcessor.mergeChunks(chunk({{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}, kLeft),
                                               chunk({{1, 0}, {7, 1}, {8, 1}, {3, 2}, {9, 3}, {5, 4}, {6, 5}}, kRight),
                                               std::nullopt, std::nullopt);
    // Between 1 and 3 the right chunk has more tokens; between 3 and 5 both have one, so the
    // left chunk's stays.
    EXPECT_THAT(ids(merged), ElementsAre(1, 7, 8, 3, 4, 5, 6));
}

// Ids 5 and 6 share canonical id 6, so left 5 at frame 2 matches right 6 at frame 2. The left copy
// 5 is kept and only 7 is added from the right.
TEST(MergeChunksTest, caseVariantsMatchEachOther) {
    const std::unordered_map<int, int> variants{{5, 6}, {6, 6}};
    const auto merged = kProcessor.mergeChunks(chunk({{1, 0}, {5, 2}}, kLeft), chunk({{1, 0}, {6, 2}, {7, 4}}, kRight),
                                               std::nullopt, variants);
    EXPECT_THAT(ids(merged), ElementsAre(1, 5, 7));
}

// Word starts 1 to 4 are splice-safe; 50 to 53 continue a word.
const std::unordered_set<int> kWordStarts{1, 2, 3, 4};

// The left tail 50 continues the word begun by 2, so the splice moves back to that word start. 1
// stays from the left, while 2, 51 and 3 all come from the right, as their kRight confidences
// show.
TEST(MergeChunksTest, aTailInsideAWordTakesTheWordWholeFromTheRightChunk) {
    const auto merged = kProcessor.mergeChunks(chunk({{1, 10}, {2, 12}, {50, 14}}, kLeft),
                                               chunk({{1, 10}, {2, 12}, {51, 14}, {3, 16}}, kRight), kWordStarts,
                                               std::nullopt);
    EXPECT_THAT(merged, ElementsAre(Token{1, 10, kLeft, 1}, Token{2, 12, kRight, 1}, Token{51, 14, kRight, 1},
                                    Token{3, 16, kRight, 1}));
}

// The shared run 50, 52 holds no word start to move back to. The left chunk keeps 53 to finish its
// word, the right chunk takes over at its next word start 3, and left 4 is dropped.
TEST(MergeChunksTest, aTailInsideAWordWithoutAWordStartFinishesTheLeftWord) {
    const auto merged = kProcessor.mergeChunks(chunk({{50, 10}, {52, 12}, {53, 14}, {4, 16}}, kLeft),
                                               chunk({{50, 10}, {52, 12}, {51, 14}, {3, 16}}, kRight), kWordStarts,
                                               std::nullopt);
    EXPECT_THAT(ids(merged), ElementsAre(50, 52, 53, 3));
}

// Ids 0 and 4 start words and 2 is punctuation; 5 is kept as well. The continuation piece "s" and
// the empty piece 3 are not safe. An empty vocabulary gives no set at all, while a vocabulary with
// no safe piece gives an empty set.
TEST(SpliceSafeTokenIdsTest, holdsWordStartsAndPunctuationOnly) {
    const TokenVocabulary vocabulary{{0, "\u2581the"}, {1, "s"}, {2, "."}, {3, ""}, {4, " a"}, {5, "\u2014$"}};
    EXPECT_THAT(*ChunkProcessor::spliceSafeTokenIds(vocabulary), UnorderedElementsAre(0, 2, 4, 5));
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
    EXPECT_THAT(*ChunkProcessor::spliceSafeTokenIds({{1, "s"}}), UnorderedElementsAre());
}

// Pieces that differ only in case form one group, mapped to its lower-case member, which also maps
// to itself; 8 has no variant and gets no entry. Two equal pieces with no lower-case form both map
// to the lower id, 3. A vocabulary without any group, or an empty one, gives nullopt rather than
// an empty map.
TEST(CaseVariantCanonicalIdsTest, mapsEachCaseGroupToItsLowerCaseMember) {
    EXPECT_THAT(*ChunkProcessor::caseVariantCanonicalIds(
                    {{5, "\u2581The"}, {6, "\u2581the"}, {7, "\u2581THE"}, {8, "x"}}),
                UnorderedElementsAre(Pair(5, 6), Pair(6, 6), Pair(7, 6)));
    EXPECT_THAT(*ChunkProcessor::caseVariantCanonicalIds({{3, "A"}, {9, "A"}}),
                UnorderedElementsAre(Pair(3, 3), Pair(9, 3)));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({}), std::nullopt);
}

// Ids 1 and 2 are one word in two cases, as are 5 and 3; 4 and 6 are the full stop and the comma
// used in the sentence-end and trailing-mark cases.
const TokenVocabulary kWords{{1, "\u2581the"}, {2, "\u2581The"}, {3, "\u2581Hello"}, {4, "."},
                             {5, "\u2581hello"}, {6, ","}};

// One collapse case: a label, the tokens with their frame timestamps, and the ids expected to
// remain.
struct CollapseCase {
    const char* name;
    std::vector<Token> tokens;
    std::vector<int> expected;
};

class CollapseSeamWordDuplicatesTest : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseSeamWordDuplicatesTest, dropsASeamWordRepeatedInAnotherCase) {
    EXPECT_EQ(ids(kProcessor.collapseSeamWordDuplicates(GetParam().tokens, kWords)), GetParam().expected);
}

// Copies 10 frames apart collapse to the lower-case form in either order. They stay apart across a
// full stop, when both share a case, and at 30 frames apart. A comma after the dropped copy goes
// with it, leaving only 1.
INSTANTIATE_TEST_SUITE_P(
    Words, CollapseSeamWordDuplicatesTest,
    ::testing::Values(CollapseCase{"lowerThenCapitalised", chunk({{1, 0}, {2, 10}}, 1), {1}},
                      CollapseCase{"capitalisedThenLower", chunk({{2, 0}, {1, 10}}, 1), {1}},
                      CollapseCase{"sentenceEndKeepsBoth", chunk({{3, 0}, {4, 1}, {5, 10}}, 1), {3, 4, 5}},
                      CollapseCase{"sameCaseIsNeverCollapsed", chunk({{1, 0}, {1, 10}}, 1), {1, 1}},
                      CollapseCase{"tooFarApart", chunk({{1, 0}, {2, 30}}, 1), {1, 2}},
                      CollapseCase{"punctuationIsNotPartOfTheCore", chunk({{1, 0}, {2, 10}, {6, 11}}, 1), {1}},
                      CollapseCase{"oneToken", chunk({{2, 0}}, 1), {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no vocabulary the pieces' text is unknown, so the tokens come back exactly as given.
TEST(CollapseSeamWordDuplicatesTest, anEmptyVocabularyChangesNothing) {
    const auto tokens = chunk({{1, 0}, {2, 10}}, 1);
    EXPECT_EQ(kProcessor.collapseSeamWordDuplicates(tokens, {}), tokens);
}

}  // namespace
}  // namespace sonalith
