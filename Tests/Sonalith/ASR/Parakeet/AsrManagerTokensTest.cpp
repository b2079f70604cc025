/*
 * Exercises AsrManager's token-level helpers on a default manager given a small hand-made
 * vocabulary. They cover text assembly and trimming, per-token timings and the
 * TDT_EMISSION_DELAY_FRAMES setting that shifts them, confidence averaging, and the removal of
 * tokens repeated across chunks. The fixture's spans helper reduces createTokenTimings output to
 * start and end pairs. Tests that check times set the delay variable through ScopedEnvironment so
 * that the host environment cannot change them. Each frame counts 0.08 s in the expected values.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include "ParakeetTestSets.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using parakeettest::ScopedEnvironment;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TokenProcessing : public ::testing::Test {
protected:
    TokenProcessing() {
        // Ids 1 to 3 form Hello world with word markers; 4 is empty, 5 and 6 are a no-break and an
        // ideographic space, 8 is a line feed, and 7883 is the full stop used by the deduplication
        // cases. Ids such as 99 have no entry.
        manager.setVocabulary({{1, "\u2581Hel"},
                               {2, "lo"},
                               {3, "\u2581world"},
                               {4, ""},
                               {5, "\u00A0"},
                               {6, "\u3000"},
                               {8, "\n"},
                               {7883, "."}});
    }

    struct Span {
        double start;
        double end;
    };

    std::vector<Span> spans(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                            const std::vector<int>& durations) const {
        // Every token gets confidence 0.9, so only the times matter.
        std::vector<float> confidences(tokens.size(), 0.9f);
        std::vector<Span> result;
        for (const TokenTiming& timing : manager.createTokenTimings(tokens, timestamps, confidences, durations)) {
            result.push_back({timing.startTime, timing.endTime});
        }
        return result;
    }

    AsrManager manager;
};

TEST_F(TokenProcessing, convertsTokensToTrimmedText) {
    // Markers become spaces and the result is trimmed; unknown ids and empty pieces add nothing.
    EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "Hello world");
    EXPECT_EQ(manager.convertTokensToText({}), "");
    EXPECT_EQ(manager.convertTokensToText({99, 98}), "");
    EXPECT_EQ(manager.convertTokensToText({4, 3, 99}), "world");
    // Every marker becomes a space, not only a leading one, and nothing is trimmed.
    EXPECT_EQ(AsrManager::normalizedTimingToken("\u2581a\u2581b"), " a b");
}

TEST_F(TokenProcessing, trimsEverySpaceSeparatorAndTabButNoLineBreak) {
    // U+3000 and U+00A0 count as space at either end, while a line feed survives when only a
    // no-break space follows it.
    EXPECT_EQ(manager.convertTokensToText({6, 1, 2, 5}), "Hello");
    EXPECT_EQ(manager.convertTokensToText({5, 6}), "");
    EXPECT_EQ(manager.convertTokensToText({1, 2, 8, 5}), "Hello\n");
}

MATCHER_P2(SpansAre, start, end, "") {
    return std::abs(arg.start - start) < 1e-9 && std::abs(arg.end - end) < 1e-9;
}

TEST_F(TokenProcessing, timingsWithoutDurationsRunToTheNextToken) {
    // With the variable unset the delay is one frame, so timestamp 3 starts at (3 - 1) × 0.08 =
    // 0.16 and timestamp 10 at 0.72. The first token ends where the next starts, and the last gets
    // one frame, ending at 0.80.
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    EXPECT_THAT(spans({1, 3}, {3, 10}, {}), ElementsAre(SpansAre(0.16, 0.72), SpansAre(0.72, 0.80)));
}

TEST_F(TokenProcessing, timingsWithDurationsUseThem) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    // A duration of 2 ends the first token at 0.16 + 2 × 0.08 = 0.32. A duration of 0 still gives
    // the last token one frame.
    EXPECT_THAT(spans({1, 3}, {3, 10}, {2, 0}), ElementsAre(SpansAre(0.16, 0.32), SpansAre(0.72, 0.80)));
}

TEST_F(TokenProcessing, durationsOfTheWrongLengthCountAsAbsent) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    // Every token keeps its timing; none is dropped to fit the shorter list.
    EXPECT_THAT(spans({1, 2, 3}, {3, 5, 10}, {2}),
                ElementsAre(SpansAre(0.16, 0.32), SpansAre(0.32, 0.72), SpansAre(0.72, 0.80)));
}

TEST_F(TokenProcessing, equalTimestampsKeepOrderAndAMinimumSpan) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    // Output is ordered by timestamp with ties kept in input order, so token 3 at frame 10 moves
    // last and keeps its confidence of 0.1. Tokens 1 and 2 share frame 4, so the first would get
    // zero length by running to the next token; it gets one frame instead.
    const std::vector<TokenTiming> timings =
        manager.createTokenTimings({3, 1, 2}, {10, 4, 4}, {0.1f, 0.2f, 0.3f}, {});
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].tokenId, 1);
    EXPECT_EQ(timings[1].tokenId, 2);
    EXPECT_EQ(timings[2].tokenId, 3);
    EXPECT_NEAR(timings[0].endTime, timings[0].startTime + 0.08, 1e-9);
    EXPECT_EQ(timings[0].token, " Hel");
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.1f);
}

TEST_F(TokenProcessing, unknownIdsAreNamedByNumber) {
    // An id missing from the vocabulary is named token_ followed by its number rather than
    // dropped.
    const std::vector<TokenTiming> timings = manager.createTokenTimings({42}, {2}, {0.5f}, {1});
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].token, "token_42");
}

TEST_F(TokenProcessing, mismatchedTimestampsOrConfidencesGiveNoTimings) {
    // Timestamps or confidences whose length differs from the tokens' give an empty list, as does
    // empty input.
    EXPECT_THAT(manager.createTokenTimings({1, 2, 3}, {1, 2}, {0.5f, 0.5f, 0.5f}, {}), IsEmpty());
    EXPECT_THAT(manager.createTokenTimings({1, 2}, {1, 2}, {0.5f}, {}), IsEmpty());
    EXPECT_THAT(manager.createTokenTimings({}, {}, {}, {}), IsEmpty());
}

struct DelayCase {
    const char* name;
    const char* value;  // null: unset
    int timestamp;
    double expectedStart;
};

class EmissionDelay : public TokenProcessing, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(EmissionDelay, shiftsTokenStarts) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", GetParam().value);
    const std::vector<TokenTiming> timings = manager.createTokenTimings({1}, {GetParam().timestamp}, {0.5f}, {1});
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_NEAR(timings[0].startTime, GetParam().expectedStart, 1e-9);
}

// Start is (timestamp - delay) × 0.08, floored at 0. A value is taken only as a whole decimal,
// optionally signed, that fits in 64 bits. Empty, space-led, trailing-text or overflowing values
// fall back to one frame. So +2 on frame 5 gives 0.24, -1 on frame 1 gives 0.16, and 5 on frame 2
// clamps to 0.
INSTANTIATE_TEST_SUITE_P(Values, EmissionDelay,
                         ::testing::Values(DelayCase{"unset", nullptr, 3, 0.16}, DelayCase{"zero", "0", 0, 0.0},
                                           DelayCase{"zeroLater", "0", 3, 0.24}, DelayCase{"clamped", "5", 2, 0.0},
                                           DelayCase{"plusSign", "+2", 5, 0.24}, DelayCase{"negative", "-1", 1, 0.16},
                                           DelayCase{"empty", "", 3, 0.16}, DelayCase{"notANumber", "x", 3, 0.16},
                                           DelayCase{"space", " 2", 3, 0.16}, DelayCase{"trailing", "2a", 3, 0.16},
                                           DelayCase{"beyond32Bits", "99999999999", 3, 0.0},
                                           DelayCase{"overflow", "9223372036854775808", 3, 0.16},
                                           DelayCase{"largest", "9223372036854775807", 3, 0.0},
                                           // Frame 3 less the smallest delay saturates instead of wrapping.
                                           DelayCase{"smallest", "-9223372036854775808", 3,
                                                     static_cast<double>(INT64_MAX) * 0.08}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConfidenceCase {
    const char* name;
    int tokenCount;
    bool isEmpty;
    std::vector<float> confidences;
    float expected;
};

class Confidence : public TokenProcessing, public ::testing::WithParamInterface<ConfidenceCase> {};

TEST_P(Confidence, averagesWithinLimits) {
    EXPECT_FLOAT_EQ(manager.calculateConfidence(GetParam().tokenCount, GetParam().isEmpty, GetParam().confidences),
                    GetParam().expected);
}

// The mean of 0.9 and 0.7 gives 0.8, results are clamped to 0.1 and 1.0, missing or miscounted
// confidences give 0.5, and empty text gives 0.1 whatever the confidences.
INSTANTIATE_TEST_SUITE_P(Cases, Confidence,
                         ::testing::Values(ConfidenceCase{"mean", 2, false, {0.9f, 0.7f}, 0.8f},
                                           ConfidenceCase{"floor", 2, false, {0.01f, 0.02f}, 0.1f},
                                           ConfidenceCase{"ceiling", 1, false, {1.5f}, 1.0f},
                                           ConfidenceCase{"none", 2, false, {}, 0.5f},
                                           ConfidenceCase{"countMismatch", 3, false, {0.9f}, 0.5f},
                                           ConfidenceCase{"emptyText", 2, true, {0.9f, 0.9f}, 0.1f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenProcessing, missingConfidencesAreReportedOnce) {
    float confidence = 0;
    // The fallback to 0.5 also writes one warning line to standard error, which must end the
    // captured output.
    const testing::CapturedStreams streams =
        testing::captureStandardStreams([&] { confidence = manager.calculateConfidence(2, false, {}); });
    EXPECT_FLOAT_EQ(confidence, 0.5f);
    EXPECT_THAT(streams.standardError,
                ::testing::EndsWith("[WARN] [Sonalith.ASR] Expected token confidences but got none - this should not "
                                    "happen\n"));
}

struct DedupCase {
    const char* name;
    std::vector<int> previous;
    std::vector<int> current;
    std::vector<int> deduped;
    int removed;
};

class Deduplication : public TokenProcessing, public ::testing::WithParamInterface<DedupCase> {};

TEST_P(Deduplication, removesTheOverlap) {
    const AsrManager::DeduplicationResult result =
        manager.removeDuplicateTokenSequence(GetParam().previous, GetParam().current, 4);
    EXPECT_EQ(result.deduped, GetParam().deduped);
    EXPECT_EQ(result.removedCount, GetParam().removed);
}

// A suffix of previous that opens current is dropped, as 6, 7 in the first row. A lone matching
// token counts only when it is the full stop 7883. In boundedMatch, 6, 7 is found one token into
// current, so the 9 before it goes too and three tokens are removed.
INSTANTIATE_TEST_SUITE_P(Cases, Deduplication,
                         ::testing::Values(DedupCase{"exactOverlap", {5, 6, 7}, {6, 7, 8}, {8}, 2},
                                           DedupCase{"singleTokenIsNoOverlap", {5, 6, 7}, {7, 9}, {7, 9}, 0},
                                           DedupCase{"punctuationRepeat", {5, 7883}, {7883, 9}, {9}, 1},
                                           DedupCase{"boundedMatch", {1, 6, 7}, {9, 6, 7, 4}, {4}, 3},
                                           DedupCase{"nothing", {1, 2}, {3, 4}, {3, 4}, 0},
                                           DedupCase{"emptyPrevious", {}, {3, 4}, {3, 4}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// In 9, 9, 6, 7 the pair 6, 7 begins at index 2, so a bound of 2 misses it and a bound of 3 finds
// it. The expected triples 1, 2, 2 and 1, 1, 2 fit previous start, current start and length.
TEST(SequenceOverlap, boundedSearchStopsAtTheBoundary) {
    const std::vector<int> previous = {1, 6, 7};
    const std::vector<int> current = {9, 9, 6, 7};
    const auto equal = [](int a, int b) { return a == b; };
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 3, 2, equal), std::nullopt);
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 3, 3, equal), (SequenceMatch{1, 2, 2}));
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{1, 6, 7}, std::vector<int>{9, 6, 7, 4}, 3, 20,
                                                         equal),
              (SequenceMatch{1, 1, 2}));
}

}  // namespace
}  // namespace sonalith
