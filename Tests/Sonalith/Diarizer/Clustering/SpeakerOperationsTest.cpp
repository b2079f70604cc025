/*
 * Checks the SpeakerUtilities helpers: cosine distance, embedding quality checks, the
 * assign-or-update decision, closest-speaker search, speaker creation, embedding blending, and
 * raw-embedding lists that are capped, pruned and merged. Most tests compare results together with
 * the exact lines logged under the SpeakerUtilities source, captured by utilitiesLogLines.
 * Table-driven suites pass named cases through GetParam, and samples builds raw-embedding lists
 * with timestamps one second apart so that ordering by time can be checked.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/LogRecorder.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "SpeakerTestVectors.hpp"
#include "Support/NonFiniteValues.hpp"

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using testing::axisVector;
using testing::epoch;
using testing::captureStandardStreams;
using Lines = std::vector<std::string>;

// Runs the action and returns, in order, the log lines recorded from the SpeakerUtilities source
// while it ran.
template <typename Action>
Lines utilitiesLogLines(Action action) {
    return testing::logLinesDuring("SpeakerUtilities", action);
}

// One cosine-distance case: the two vectors, the expected distance (infinity for a refused pair)
// and the exact log lines expected.
struct DistanceCase {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    float distance;
    Lines lines;
};
void PrintTo(const DistanceCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class CosineDistanceTest : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(CosineDistanceTest, measuresOrRefusesWithItsLine) {
    float distance = 0;
    const Lines lines = utilitiesLogLines([&] { distance = SpeakerUtilities::cosineDistance(GetParam().a, GetParam().b); });
    // Infinity is checked by equality because EXPECT_NEAR would subtract infinity from infinity,
    // get NaN and never pass.
    if (std::isinf(GetParam().distance)) {
        EXPECT_EQ(distance, kInfinityFloat);
    } else {
        EXPECT_NEAR(distance, GetParam().distance, 1e-6F);
    }
    EXPECT_EQ(lines, GetParam().lines);
}

// Distance is one minus the cosine, so parallel 0, orthogonal 1 and opposite 2, and (3, 4) against
// (6, 8) shows length is ignored; unequal or empty lengths are refused with an ERROR and a zero
// vector with a WARN, each giving infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, CosineDistanceTest,
    ::testing::Values(DistanceCase{"same", {1, 0}, {1, 0}, 0, {}}, DistanceCase{"opposite", {1, 0}, {-1, 0}, 2, {}},
                      DistanceCase{"orthogonal", {1, 0}, {0, 1}, 1, {}},
                      DistanceCase{"unnormalisedParallel", {3, 4}, {6, 8}, 0, {}},
                      DistanceCase{"lengthsDiffer", std::vector<float>(256, 1), std::vector<float>(192, 1), kInfinityFloat,
                                   {"ERROR Invalid embeddings: a.count=256, b.count=192"}},
                      DistanceCase{"bothEmpty", {}, {}, kInfinityFloat, {"ERROR Invalid embeddings: a.count=0, b.count=0"}},
                      DistanceCase{"zeroVector", {0, 0}, {1, 0}, kInfinityFloat, {"WARN Zero magnitude embedding detected"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerUtilitiesTest, validateEmbeddingTestsInOrder) {
    // A single 0.5 has magnitude 0.5, which does not pass a minimum of 0.5, so the magnitude test
    // is strict; the last line's minimum of 0.4 lets it through with nothing logged.
    EXPECT_EQ(utilitiesLogLines([] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.5F}, 0.5F)); }),
              Lines{"WARN Low magnitude embedding: 0.5"});
    EXPECT_EQ(utilitiesLogLines([] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{}, 0.1F)); }),
              Lines{"ERROR Empty embedding"});
    // An infinite value gives an infinite magnitude, which passes the magnitude test and is then
    // caught as non-finite.
    EXPECT_EQ(utilitiesLogLines([] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, kInfinityFloat}, 0.1F)); }),
              Lines{"ERROR Embedding contains NaN or Inf"});
    // A NaN makes the magnitude NaN, which fails the magnitude test before the finite check runs,
    // hence a low-magnitude line printing nan.
    EXPECT_EQ(utilitiesLogLines([] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, std::nanf("")}, 0.1F)); }),
              Lines{"WARN Low magnitude embedding: nan"});
    EXPECT_EQ(utilitiesLogLines([] { EXPECT_TRUE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.5F}, 0.4F)); }), Lines{});
}

// One decision case: distance and duration in, the expected assign and update flags and the reason
// text of the first rule that applies.
struct DecisionCase {
    const char* name;
    float distance;
    float duration;
    bool shouldAssign;
    bool shouldUpdate;
    const char* reason;
};
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class ShouldAssignSpeakerTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ShouldAssignSpeakerTest, followsTheFirstRuleThatApplies) {
    const auto decision =
        SpeakerUtilities::shouldAssignSpeaker(GetParam().distance, GetParam().duration, AssignmentConfig::current());
    EXPECT_EQ(decision.shouldAssign, GetParam().shouldAssign);
    EXPECT_EQ(decision.shouldUpdate, GetParam().shouldUpdate);
    EXPECT_EQ(decision.reason, GetParam().reason);
    // Confidence must equal 1 − distance exactly; the check is skipped for NaN, which compares
    // unequal to everything, itself included.
    if (!std::isnan(GetParam().distance)) {
        EXPECT_EQ(decision.confidence, 1 - GetParam().distance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldAssignSpeakerTest,
    ::testing::Values(DecisionCase{"veryCloseShort", 0.1F, 0.5F, true, false, "Very high confidence match"},
                      DecisionCase{"veryCloseLong", 0.1F, 4.0F, true, true, "Very high confidence match"},
                      DecisionCase{"closeLong", 0.3F, 5, true, true, "Sufficient confidence and duration"},
                      DecisionCase{"beyondUpdate", 0.5F, 5, true, false, "Sufficient confidence and duration"},
                      DecisionCase{"closeShort", 0.3F, 0.5F, false, false, "Duration too short"},
                      DecisionCase{"far", 0.65F, 5, false, false, "Distance too far"},
                      DecisionCase{"notANumber", std::nanf(""), 5, false, false, "Duration too short"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerUtilitiesTest, confidenceIsOneMinusDistance) {
    // 0.3 gives confidence 0.7 within float rounding; iOS allows up to 0.55, and the current
    // configuration matches the macOS one.
    EXPECT_NEAR(SpeakerUtilities::shouldAssignSpeaker(0.3F, 5, AssignmentConfig::current()).confidence, 0.7F, 1e-7F);
    EXPECT_EQ(AssignmentConfig::iOS().maxDistanceForAssignment, 0.55F);
    EXPECT_EQ(AssignmentConfig::current().maxDistanceForAssignment, AssignmentConfig::macOS().maxDistanceForAssignment);
}

TEST(SpeakerUtilitiesTest, closestSpeakerKeepsTheFirstOfEqualDistances) {
    const std::vector<Speaker> candidates{Speaker(SpeakerFields{.id = "a", .currentEmbedding = {0, 1}}),
                                          Speaker(SpeakerFields{.id = "b", .currentEmbedding = {1, 0}}),
                                          Speaker(SpeakerFields{.id = "c", .currentEmbedding = {1, 0}})};
    // The query (2, 0) is not unit length yet sits at distance 0 from both "b" and "c"; the first
    // of the tie, "b", is kept.
    const auto [closest, distance] = SpeakerUtilities::findClosestSpeaker(std::vector<float>{2, 0}, candidates);
    ASSERT_TRUE(closest.has_value());
    EXPECT_EQ(closest->id(), "b");
    EXPECT_EQ(distance, 0);
    // With no candidates there is no speaker and the distance is infinity.
    const auto none = SpeakerUtilities::findClosestSpeaker(std::vector<float>{1, 0}, std::vector<Speaker>{});
    EXPECT_FALSE(none.first.has_value());
    EXPECT_EQ(none.second, kInfinityFloat);
}

TEST(SpeakerUtilitiesTest, createSpeakerValidatesDurationAndEmbedding) {
    std::optional<Speaker> speaker;
    EXPECT_EQ(utilitiesLogLines([&] {
                  // The current configuration needs at least 4.0 s, so 3 s is refused with an
                  // ERROR.
                  speaker = SpeakerUtilities::createSpeaker("7", std::nullopt, 3, axisVector(0), AssignmentConfig::current());
              }),
              Lines{"ERROR Failed to create speaker: Duration 3.0 < minimum 4.0"});
    EXPECT_FALSE(speaker.has_value());
    EXPECT_EQ(utilitiesLogLines([&] {
                  // At 4 s the duration passes, but (0.05) fails the magnitude check, logging the
                  // WARN and then the creation ERROR.
                  speaker = SpeakerUtilities::createSpeaker("7", std::nullopt, 4, std::vector<float>{0.05F},
                                                            AssignmentConfig::current());
              }),
              (Lines{"WARN Low magnitude embedding: 0.05",
                     "ERROR Failed to create speaker: Invalid embedding: failed quality checks"}));
    // A valid call normalises (3, 4) to (0.6, 0.8), names the speaker "Speaker " plus its id when
    // no name is given, sets equal created and updated times and starts with no raw embeddings.
    speaker = SpeakerUtilities::createSpeaker("7", std::nullopt, 4, std::vector<float>{3, 4}, AssignmentConfig::current());
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->name, "Speaker 7");
    EXPECT_THAT(speaker->currentEmbedding, ElementsAre(FloatNear(0.6F, 1e-6F), FloatNear(0.8F, 1e-6F)));
    EXPECT_EQ(speaker->createdAt, speaker->updatedAt);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());

    const auto result =
        SpeakerUtilities::validateSpeakerCreation("8", "Ada", 4, std::vector<float>{0, 2}, AssignmentConfig::current());
    const auto* params = std::get_if<SpeakerCreationParams>(&result);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->name, "Ada");
    EXPECT_THAT(params->embedding, ElementsAre(0.0F, 1.0F));
}

TEST(SpeakerUtilitiesTest, updateEmbeddingBlendsNormalisedVectorsOrRefuses) {
    // Both inputs are normalised before blending, so (2, 0) and (0, 3) at weight 0.5 give (0.5,
    // 0.5), normalised to √0.5 in each component.
    const auto blended = SpeakerUtilities::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 3}, 0.5F);
    ASSERT_TRUE(blended.has_value());
    EXPECT_THAT(*blended, ElementsAre(FloatNear(std::sqrt(0.5F), 1e-6F), FloatNear(std::sqrt(0.5F), 1e-6F)));
    std::optional<std::vector<float>> refused;
    // Empty inputs are refused with an ERROR and no result.
    EXPECT_EQ(utilitiesLogLines([&] {
                  refused = SpeakerUtilities::updateEmbedding(std::vector<float>{}, std::vector<float>{}, 0.5F);
              }),
              Lines{"ERROR Invalid embeddings for update"});
    EXPECT_FALSE(refused.has_value());
    // Vectors of lengths 1 and 2 cannot be blended, so nothing is returned.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(std::vector<float>{1}, std::vector<float>{1, 0}, 0.5F).has_value());
}

// Builds count four-dimensional samples whose axis cycles 0, 1, 2, 3 and whose timestamps are
// epoch plus i seconds, each with a fresh segment id.
std::vector<RawEmbedding> samples(size_t count) {
    std::vector<RawEmbedding> list;
    for (size_t i = 0; i < count; ++i) list.emplace_back(UUID::random(), axisVector(i % 4, 4), epoch + i * 1s);
    return list;
}

TEST(SpeakerUtilitiesTest, addRawEmbeddingCopiesWithinCapacity) {
    const auto full = samples(50);
    // At capacity 50 the oldest sample, full[0], is dropped and the new one appended after
    // normalising (0, 0, 0, 2) to (0, 0, 0, 1); the result is a new list and full keeps its 50.
    const auto added = SpeakerUtilities::addRawEmbedding(full, UUID::random(), std::vector<float>{0, 0, 0, 2}, epoch, 50);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->first.size(), 50U);
    EXPECT_EQ(added->first.front().segmentId, full[1].segmentId);
    EXPECT_THAT(added->first.back().embedding, ElementsAre(0.0F, 0.0F, 0.0F, 1.0F));
    EXPECT_EQ(full.size(), 50U);

    // The returned flag is false when the first sample goes into an empty list and true when a
    // third joins two.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, UUID::random(), axisVector(0, 4), epoch, 50)->second);
    const auto three = SpeakerUtilities::addRawEmbedding(samples(2), UUID::random(), axisVector(0, 4), epoch, 50);
    EXPECT_EQ(three->first.size(), 3U);
    EXPECT_TRUE(three->second);
}

TEST(SpeakerUtilitiesTest, addRawEmbeddingRefusesBadEmbeddingsAndCapacities) {
    const UUID segment = UUID::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301").value();
    EXPECT_EQ(utilitiesLogLines([&] {
                  // An all-zero sample fails the magnitude check, printed as 0.0, and the refusal
                  // line names the segment by its UUID text.
                  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, segment, std::vector<float>(4, 0), epoch, 50));
              }),
              (Lines{"WARN Low magnitude embedding: 0.0",
                     "WARN Invalid embedding for segment 3F2504E0-4F89-41D3-9A0C-0305E82C3301"}));
    // A capacity of 0 would have to drop a sample from an empty list.
    EXPECT_EQ(utilitiesLogLines([&] {
                  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, segment, axisVector(0, 4), epoch, 0));
              }),
              Lines{"ERROR Invalid raw embedding capacity: 0"});
}

TEST(SpeakerUtilitiesTest, removeRawEmbeddingReportsWhatIsLeft) {
    const auto one = samples(1);
    // Removing the only sample leaves an empty list and returns the removed sample without asking
    // for recalculation; an unknown id removes nothing; removing one of two asks for
    // recalculation.
    const auto removal = SpeakerUtilities::removeRawEmbedding(one, one[0].segmentId);
    EXPECT_TRUE(removal.updated.empty());
    ASSERT_TRUE(removal.removed.has_value());
    EXPECT_FALSE(removal.shouldRecalculate);
    const auto missing = SpeakerUtilities::removeRawEmbedding(one, UUID::random());
    EXPECT_EQ(missing.updated.size(), 1U);
    EXPECT_FALSE(missing.removed.has_value());
    const auto two = samples(2);
    EXPECT_TRUE(SpeakerUtilities::removeRawEmbedding(two, two[1].segmentId).shouldRecalculate);
}

TEST(SpeakerUtilitiesTest, updateSpeakerWithSegmentKeepsTheSampleWhenTheMainEmbeddingCannotBlend) {
    // The stored duration 2 plus this segment's 1.5 s gives 3.5; with an empty main embedding
    // nothing is blended, yet the segment's (0, 3) is still stored, normalised to (0, 1).
    const auto result = SpeakerUtilities::updateSpeakerWithSegment({}, {}, 2, 1.5F, std::vector<float>{0, 3},
                                                                   UUID::random(), 0.9F, 1.0F);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->updatedMainEmbedding.has_value());
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 1U);
    EXPECT_THAT(result->updatedRawEmbeddings[0].embedding, ElementsAre(0.0F, 1.0F));
    EXPECT_EQ(result->updatedDuration, 3.5F);
    EXPECT_FALSE(result->shouldRecalculate);

    EXPECT_EQ(utilitiesLogLines([] {
                  // A 0.5 s segment against the final argument of 1.0 gives no result and logs
                  // nothing.
                  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(std::vector<float>{1, 0}, {}, 0, 0.5F,
                                                                          std::vector<float>{1, 0}, UUID::random(),
                                                                          0.9F, 1.0F));
              }),
              Lines{});
    // With a main embedding present, (1, 0) and (0, 1) at weight 0.5 blend to √0.5 in each
    // component.
    const auto blended = SpeakerUtilities::updateSpeakerWithSegment(std::vector<float>{1, 0}, {}, 0, 1, std::vector<float>{0, 1},
                                                                    UUID::random(), 0.5F, 1.0F);
    ASSERT_TRUE(blended && blended->updatedMainEmbedding);
    EXPECT_THAT(*blended->updatedMainEmbedding,
                ElementsAre(FloatNear(std::sqrt(0.5F), 1e-6F), FloatNear(std::sqrt(0.5F), 1e-6F)));
}

TEST(SpeakerUtilitiesTest, mergeSpeakersHoldsTheNewestWithinCapacity) {
    const auto first = samples(3);
    const auto second = samples(2);
    // Under capacity 10 all five samples are kept, the first speaker's three then the second's
    // two; durations add to 1 + 2 = 3 and a main embedding is computed.
    const SpeakerMerge all = SpeakerUtilities::mergeSpeakers(first, 1, second, 2, 10);
    EXPECT_EQ(all.mergedRaw.size(), 5U);
    EXPECT_EQ(all.mergedRaw[3].segmentId, second[0].segmentId);
    EXPECT_EQ(all.mergedDuration, 3);
    EXPECT_TRUE(all.newMainEmbedding.has_value());

    // At capacity 2 only the newest by timestamp remain, newest first: first[2] at 2 s, then
    // first[1] at 1 s, which ties with second[1] and comes ahead of it.
    const SpeakerMerge newest = SpeakerUtilities::mergeSpeakers(first, 1, second, 2, 2);
    ASSERT_EQ(newest.mergedRaw.size(), 2U);
    EXPECT_EQ(newest.mergedRaw[0].segmentId, first[2].segmentId);  // 2 s
    EXPECT_EQ(newest.mergedRaw[1].segmentId, first[1].segmentId);  // 1 s, ahead of the other's sample at 1 s

    // Capacity 0 keeps no samples, leaving nothing to average into a main embedding.
    const SpeakerMerge none = SpeakerUtilities::mergeSpeakers(first, 1, second, 2, 0);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());
}

TEST(SpeakerUtilitiesTest, averageEmbeddingsNormalisesTheMeanOfTheFirstLength) {
    // Only vectors as long as the first count, so (5, 5, 5) is left out; the mean of (1, 0) and
    // (0, 1) is (0.5, 0.5), normalised to √0.5 each.
    const auto average = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}, {5, 5, 5}});
    ASSERT_TRUE(average.has_value());
    EXPECT_THAT(*average, ElementsAre(FloatNear(std::sqrt(0.5F), 1e-6F), FloatNear(std::sqrt(0.5F), 1e-6F)));
    // An empty list, or an empty first vector, gives no average.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1}}).has_value());
}

}  // namespace
}  // namespace sonalith
