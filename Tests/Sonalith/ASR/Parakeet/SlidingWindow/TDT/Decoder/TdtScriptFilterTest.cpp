/*
 * Parameterised tests drive two static filters of TdtDecoderV3 over one small shared vocabulary.
 * tokenLanguageFilter swaps a chosen token whose script falls outside the requested language for
 * the best in-script top-K candidate. applyEnglishBlocklist swaps a blocklisted piece for the best
 * Latin candidate that is not blocklisted. Every case starts at score 0.5 and checks the label and
 * score the call leaves behind. A replacement's score is the softmax share of the picked candidate
 * over the top-K logits. A last test pins the blocklist's size and a few of its members.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// The blank id passed to both filters. A blank label is never rewritten, and a blank candidate is
// never picked.
constexpr int kBlank = 8192;

// Latin "▁the" 10, Cyrillic "▁при" 11, marker alone 12, digits "42" 13, Latin "é" 14,
// Latin "ș" 15, Greek "▁και" 16, Cyrillic-in-Greek "д" 17, Latin "▁el" 20, "▁la" 21,
// blocklisted Latin "▁the" 506 and "▁and" 1502.
const TokenVocabulary kVocabulary{
    {10, "\u2581the"}, {11, "\u2581\u043f\u0440\u0438"}, {12, "\u2581"}, {13, "42"},
    {14, "\u00e9"},    {15, "\u0219"},                   {16, "\u2581\u03ba\u03b1\u03b9"},
    {17, "\u0434"},    {20, "\u2581el"},                 {21, "\u2581la"},
    {506, "\u2581the"}, {1502, "\u2581and"}, {kBlank, "<blank>"}};

// Each optional field maps to an argument the filter may receive as absent. With no language, no
// vocabulary, or no top-K, the decision and the 0.5 score must stay unchanged.
struct FilterCase {
    const char* name;
    int label;
    std::optional<Language> language;
    std::optional<std::vector<int>> ids;
    std::optional<std::vector<float>> logits;
    bool withVocabulary;
    int expectedLabel;
    float expectedScore;  // the input score is 0.5
};

class TokenLanguageFilterTest : public ::testing::TestWithParam<FilterCase> {};

// The filter rewrites label and score in place. The vocabulary pointer is null when withVocabulary
// is false.
TEST_P(TokenLanguageFilterTest, replacesOnlyTokensOutsideTheScript) {
    const auto& param = GetParam();
    int label = param.label;
    float score = 0.5f;
    TdtDecoderV3::tokenLanguageFilter(label, score, param.ids, param.logits, param.language,
                                      param.withVocabulary ? &kVocabulary : nullptr, kBlank);
    EXPECT_EQ(label, param.expectedLabel);
    EXPECT_NEAR(score, param.expectedScore, 1e-6);
}

// With logits {5, 3}, the Cyrillic replacement 11 holds logit 3, so its share is e^3 / (e^5 +
// e^3). Dividing by e^5 gives e^-2 / (1 + e^-2).
const float kCyrillicShare = std::exp(-2.0f) / (1.0f + std::exp(-2.0f));  // about 0.119
// The share of a two-candidate pick one logit below the top. For logits {2, 1} it is e^1 / (e^2 +
// e^1) = e^-1 / (1 + e^-1).
const float kOneBelowShare = std::exp(-1.0f) / (1.0f + std::exp(-1.0f));

// Whenever the label is kept, the score stays 0.5. Several pieces count as fitting Russian or
// Latin and are kept: the marker alone, digits, accented Latin, and comma-below Latin in Romanian.
// In noCandidateInScriptKeepsDecision, neither 10 nor 20 is Cyrillic, so the Latin choice stands.
// An id missing from the vocabulary (999) is also left as is.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenLanguageFilterTest,
    ::testing::Values(
        FilterCase{"latinWordInRussianIsReplaced", 10, Language::russian, std::vector<int>{10, 11},
                   std::vector<float>{5, 3}, true, 11, kCyrillicShare},
        FilterCase{"markerAloneStays", 12, Language::russian, std::vector<int>{12, 11}, std::vector<float>{5, 3}, true,
                   12, 0.5f},
        FilterCase{"digitsStayInRussian", 13, Language::russian, std::vector<int>{13, 11}, std::vector<float>{5, 3},
                   true, 13, 0.5f},
        FilterCase{"cyrillicInGreekIsReplaced", 17, Language::greek, std::vector<int>{17, 16}, std::vector<float>{2, 1},
                   true, 16, kOneBelowShare},
        FilterCase{"accentedLatinStays", 14, Language::french, std::vector<int>{14, 10}, std::vector<float>{1, 2}, true,
                   14, 0.5f},
        FilterCase{"commaBelowStaysInRomanian", 15, Language::romanian, std::vector<int>{15}, std::vector<float>{1},
                   true, 15, 0.5f},
        FilterCase{"greekInLatinReplacedByLatin", 16, Language::german, std::vector<int>{16, 10},
                   std::vector<float>{4, 3}, true, 10, kOneBelowShare},
        FilterCase{"noCandidateInScriptKeepsDecision", 10, Language::russian, std::vector<int>{10, 20},
                   std::vector<float>{5, 3}, true, 10, 0.5f},
        FilterCase{"blankIsNeverChanged", kBlank, Language::russian, std::vector<int>{11}, std::vector<float>{9}, true,
                   kBlank, 0.5f},
        FilterCase{"noLanguage", 10, std::nullopt, std::vector<int>{11}, std::vector<float>{1}, true, 10, 0.5f},
        FilterCase{"noVocabulary", 10, Language::russian, std::vector<int>{11}, std::vector<float>{1}, false, 10, 0.5f},
        FilterCase{"noTopK", 10, Language::russian, std::nullopt, std::nullopt, true, 10, 0.5f},
        FilterCase{"emptyTopK", 10, Language::russian, std::vector<int>{}, std::vector<float>{}, true, 10, 0.5f},
        FilterCase{"unknownLabel", 999, Language::russian, std::vector<int>{11}, std::vector<float>{1}, true, 999,
                   0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// ids and logits are separate vectors and may differ in length. The prefix case below relies on
// this.
struct BlocklistCase {
    const char* name;
    int label;
    std::vector<int> ids;
    std::vector<float> logits;
    int expectedLabel;
    float expectedScore;  // the input score is 0.5
};

class EnglishBlocklistTest : public ::testing::TestWithParam<BlocklistCase> {};

// Unlike the script filter, this call takes the vocabulary by reference and no language. It acts
// only when the label is on the English blocklist.
TEST_P(EnglishBlocklistTest, replacesBlocklistedTokensByTheBestLatinCandidate) {
    const auto& param = GetParam();
    int label = param.label;
    float score = 0.5f;
    TdtDecoderV3::applyEnglishBlocklist(label, score, param.ids, param.logits, kVocabulary, kBlank);
    EXPECT_EQ(label, param.expectedLabel);
    EXPECT_NEAR(score, param.expectedScore, 1e-6);
}

// The middle of three logits {2, 1, 0}: e^1 / (e^2 + e^1 + e^0). Dividing by e^2 gives this form.
const float kSecondOfThree = std::exp(-1.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f));

// In the tie case, equal logits pick 21 because it comes first. In the skip case, no candidate
// qualifies (blank, blocklisted 1502, unknown 999, Cyrillic 11, Greek 16), so 506 and 0.5 stay. In
// the prefix case, only ids' single entry is searched, but the softmax spans both logits: e^0 /
// (e^0 + e^3) = 1 / (1 + e^3).
INSTANTIATE_TEST_SUITE_P(
    Cases, EnglishBlocklistTest,
    ::testing::Values(
        BlocklistCase{"bestNonBlocklistedCandidate", 506, {506, 20, 21}, {2, 1, 0}, 20, kSecondOfThree},
        BlocklistCase{"tiesGoToTheEarlierCandidate", 506, {21, 20}, {1, 1}, 21, 0.5f},
        BlocklistCase{"skipsBlankBlocklistedUnknownAndNonLatin", 506, {kBlank, 1502, 999, 11, 16}, {9, 8, 7, 6, 5}, 506,
                      0.5f},
        BlocklistCase{"ordinaryTokenIsLeftAlone", 20, {21}, {5}, 20, 0.5f},
        BlocklistCase{"blankIsLeftAlone", kBlank, {20}, {5}, kBlank, 0.5f},
        BlocklistCase{"onlyTheSharedPrefixIsSearchedButAllLogitsNormalise", 506, {20}, {0, 3}, 20,
                      1.0f / (1.0f + std::exp(3.0f))},
        BlocklistCase{"emptyTopK", 506, {}, {}, 506, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// The set holds exactly 44 ids. 506 and 5726 are members, while the neighbouring 507 is not.
TEST(EnglishBlocklist, holdsTheFortyFourPieces) {
    const auto& ids = TdtDecoderV3::englishBlocklistIds();
    EXPECT_EQ(ids.size(), 44u);
    EXPECT_TRUE(ids.contains(506));
    EXPECT_TRUE(ids.contains(5726));
    EXPECT_FALSE(ids.contains(507));
}

}  // namespace
}  // namespace sonalith
