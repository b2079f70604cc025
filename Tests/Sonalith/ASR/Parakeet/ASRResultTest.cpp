/*
 * Checks the plain result types of the recogniser: how buildWordTimings merges subword pieces into
 * timed words, the rtfx and withRescoring helpers of ASRResult, and the JSON form of ASRResult and
 * WordTiming. One parameterised test runs a table of word-grouping cases. Each JSON test converts
 * both ways and compares with the structs' own equality.
 */
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// Builds a token with id 0 and confidence 1.0, so the word-grouping cases differ only in text and
// times.
TokenTiming piece(std::string text, double start, double end) {
    return TokenTiming{std::move(text), 0, start, end, 1.0f};
}

struct WordCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
};

class BuildWordTimingsTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(BuildWordTimingsTest, groupsPiecesIntoWords) {
    EXPECT_EQ(buildWordTimings(GetParam().tokens), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildWordTimingsTest,
    ::testing::Values(
        WordCase{"markerPiecesOpenWords",
                 {piece("\u2581hel", 0.0, 0.08), piece("lo", 0.08, 0.16), piece("\u2581world", 0.24, 0.32)},
                 {{"hello", 0.0, 0.16}, {"world", 0.24, 0.32}}},
        WordCase{"spaceOpensWord", {piece(" a", 0.0, 0.1), piece(" b", 0.2, 0.3)}, {{"a", 0.0, 0.1}, {"b", 0.2, 0.3}}},
        WordCase{"leadingPieceWithoutMarkerStartsFirstWord",
                 {piece("ab", 0.0, 0.1), piece("c", 0.1, 0.2)}, {{"abc", 0.0, 0.2}}},
        WordCase{"skippedTokensDoNotSplitAWord",
                 {piece("\u2581wo", 0.0, 0.1), piece("<blank>", 0.1, 0.2), piece("", 0.2, 0.3),
                  piece("<pad>", 0.3, 0.4), piece("rd", 0.4, 0.5)},
                 {{"word", 0.0, 0.5}}},
        WordCase{"markerOnlyTokenIsReplacedByNextPiece",
                 {piece("\u2581", 0.0, 0.1), piece("go", 0.2, 0.3)}, {{"go", 0.2, 0.3}}},
        WordCase{"trimsTabsAndSpacesButKeepsLineBreaks",
                 {piece("\u2581\tx ", 0.0, 0.1), piece("\u2581y\n", 0.1, 0.2)}, {{"x", 0.0, 0.1}, {"y\n", 0.1, 0.2}}},
        WordCase{"whitespaceOnlyWordIsDropped", {piece("\u2581 ", 0.0, 0.1), piece("\u2581z", 0.1, 0.2)},
                 {{"z", 0.1, 0.2}}},
        WordCase{"emptyInput", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// rtfx is duration over processing time, 10.0 / 2.0 = 5. A processing time of zero gives positive
// infinity rather than an error.
TEST(ASRResult, rtfxDividesDurationByProcessingTime) {
    ASRResult result{.text = "x", .confidence = 1, .duration = 10.0, .processingTime = 2.0};
    EXPECT_FLOAT_EQ(result.rtfx(), 5.0f);
    result.processingTime = 0;
    EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());
}

// Rescoring swaps in the new text and detected terms, takes the applied terms as passed (none
// here), and carries timings and confidence over unchanged.
TEST(ASRResult, withRescoringReplacesTextAndTermsOnly) {
    ASRResult result{.text = "old", .confidence = 0.5f, .duration = 3, .processingTime = 1,
                     .tokenTimings = std::vector<TokenTiming>{piece("a", 0, 1)}};
    ASRResult rescored = result.withRescoring("new", std::vector<std::string>{"d"}, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"d"});
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    EXPECT_EQ(rescored.confidence, 0.5f);
}

// Without optional fields the object has exactly the four required keys. Once timings, applied
// terms and metrics are set, they appear under their field names, while an unset metric such as
// gpuUtilization is still left out.
TEST(ASRResultJson, writesOnlyPresentOptionalKeysAndRoundTrips) {
    ASRResult result{.text = "hi", .confidence = 0.75f, .duration = 1.5, .processingTime = 0.25};
    nlohmann::json json = result;
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) {
        keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "duration", "processingTime", "text"}));
    EXPECT_EQ(json.get<ASRResult>(), result);

    result.tokenTimings = std::vector<TokenTiming>{{"\u2581a", 7, 0.0, 0.08, 0.5f}};
    result.ctcAppliedTerms = std::vector<std::string>{"term"};
    result.performanceMetrics = ASRPerformanceMetrics{.preprocessorTime = 0.5, .encoderTime = 1, .decoderTime = 2,
                                                      .totalProcessingTime = 4, .rtfx = 2.5f, .peakMemoryMB = 64};
    json = result;
    // 2.5 is exact in float, so comparing the stored rtfx with the double 2.5 holds.
    EXPECT_EQ(json["performanceMetrics"]["rtfx"], 2.5);
    EXPECT_FALSE(json["performanceMetrics"].contains("gpuUtilization"));
    EXPECT_EQ(json["tokenTimings"][0]["tokenId"], 7);
    EXPECT_EQ(json["tokenTimings"][0]["startTime"], 0.0);
    EXPECT_EQ(json.get<ASRResult>(), result);
}

// A missing required key, here processingTime, surfaces as nlohmann out_of_range; a value of the
// wrong JSON type surfaces as type_error. The WordTiming case lacks endTime.
TEST(ASRResultJson, rejectsMissingOrMistypedRequiredKeys) {
    EXPECT_THROW((void)nlohmann::json::parse(R"({"text":"a","confidence":1,"duration":1})").get<ASRResult>(),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(
        (void)nlohmann::json::parse(R"({"text":1,"confidence":1,"duration":1,"processingTime":1})").get<ASRResult>(),
        nlohmann::json::type_error);
    EXPECT_THROW((void)nlohmann::json::parse(R"({"word":"a","startTime":0})").get<WordTiming>(),
                 nlohmann::json::out_of_range);
}

// Keys are word, startTime and endTime, and parsing the JSON back gives an equal value.
TEST(WordTimingJson, roundTripsWithFieldNamesAsKeys) {
    WordTiming word{"go", 0.5, 0.75};
    nlohmann::json json = word;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"word":"go","startTime":0.5,"endTime":0.75})"));
    EXPECT_EQ(json.get<WordTiming>(), word);
}

}  // namespace
}  // namespace sonalith
