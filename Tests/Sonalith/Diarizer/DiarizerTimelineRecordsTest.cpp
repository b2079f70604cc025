/*
 * Checks the records around the timeline rather than the timeline itself. These are the config
 * presets and seconds-to-frames conversion, validation errors and their messages, and the logit
 * activity function. Also covered are DiarizerSegment's derived times, merging, overlap and
 * ordering, DiarizerChunkResult's probability lookups and the misalignment error texts. Each test
 * builds its values directly and needs no shared state.
 */
#include "Sonalith/Diarizer/DiarizerChunkResult.hpp"
#include "Sonalith/Diarizer/DiarizerSegment.hpp"
#include "Sonalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Sonalith/Diarizer/DiarizerTimelineError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// defaultFor sets the speaker count and frame length, leaves both thresholds at 0.5 and stores
// every frame. Its four frame-count settings sum to 0. A designated initializer that sets only a
// threshold keeps one speaker and 0.08 s frames.
TEST(DiarizerTimelineConfigTest, presetsAndFrameBasedDefaults) {
    const auto config = DiarizerTimelineConfig::defaultFor(2, 0.1f);
    EXPECT_EQ(config.numSpeakers, 2);
    EXPECT_EQ(config.frameDurationSeconds, 0.1f);
    EXPECT_EQ(config.onsetThreshold, 0.5f);
    EXPECT_EQ(config.offsetThreshold, 0.5f);
    EXPECT_EQ(config.onsetPadFrames + config.offsetPadFrames + config.minFramesOn + config.minFramesOff, 0);
    EXPECT_FALSE(config.maxStoredFrames.has_value());
    EXPECT_EQ(config.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(config.storeSegments);

    const auto& sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer.numSpeakers, 4);
    EXPECT_EQ(sortformer.frameDurationSeconds, 0.08f);

    const DiarizerTimelineConfig plain{.onsetThreshold = 0.6f};
    EXPECT_EQ(plain.numSpeakers, 1);
    EXPECT_EQ(plain.frameDurationSeconds, 0.08f);
}

// Seconds given to the config, and the frame count they must round to.
struct SecondsCase {
    const char* name;
    float seconds;
    std::int64_t frames;
};
void PrintTo(const SecondsCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes
class DiarizerTimelineSecondsTest : public ::testing::TestWithParam<SecondsCase> {};

// Seconds are divided by the frame duration and rounded half away from zero, so 0.2 s over 0.08 s
// is 2.5 and becomes 3 frames, and −0.2 s becomes −3. offsetPadSeconds() then reports frames ×
// duration, which is 0.24 rather than the 0.2 that was set.
TEST_P(DiarizerTimelineSecondsTest, secondsRoundHalfAwayFromZeroIntoFrames) {
    auto config = DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.08f,
                                                       .onsetPadSeconds = GetParam().seconds,
                                                       .minDurationOff = GetParam().seconds});
    EXPECT_EQ(config.onsetPadFrames, GetParam().frames);
    EXPECT_EQ(config.minFramesOff, GetParam().frames);
    config.setOffsetPadSeconds(GetParam().seconds);
    EXPECT_EQ(config.offsetPadFrames, GetParam().frames);
    EXPECT_FLOAT_EQ(config.offsetPadSeconds(), 0.08f * static_cast<float>(GetParam().frames));
}
// Negative durations are converted rather than rejected.
INSTANTIATE_TEST_SUITE_P(Cases, DiarizerTimelineSecondsTest,
                         ::testing::Values(SecondsCase{"halfRoundsUp", 0.2f, 3}, SecondsCase{"belowHalf", 0.12f, 2},
                                           SecondsCase{"zero", 0.0f, 0}, SecondsCase{"negativeHalf", -0.2f, -3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A conversion throws whenever the frame count would not be finite. That happens with zero or NaN
// frame length, NaN seconds, or a ratio as large as 1e10 / 1e-30. fromTimes with a zero frame
// length throws the same error.
TEST(DiarizerTimelineConfigTest, durationsWithoutAFiniteFrameCountAreRejected) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    DiarizerTimelineConfig zero{.frameDurationSeconds = 0};
    EXPECT_THAT([&] { zero.setMinDurationOn(0.5f); },
                ThrowsMessage<DiarizerTimelineError>(
                    StrEq("Invalid timeline configuration: cannot express 0.5 seconds in frames of 0.0 seconds")));
    EXPECT_THROW(DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = nan, .onsetPadSeconds = 1}),
                 DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimelineConfig::fromSeconds({.onsetPadSeconds = nan}), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 1e-30f, .minDurationOn = 1e10f}),
                 DiarizerTimelineError);
    EXPECT_THROW(DiarizerSegment::fromTimes(0, 1.0f, 2.0f, true, 0.0f), DiarizerTimelineError);
}

// validate rejects fewer than one speaker, a zero or NaN frame length and a negative
// maxStoredFrames, and the message names the setting and the value it got.
TEST(DiarizerTimelineConfigTest, validateNamesTheSetting) {
    EXPECT_THAT([] { DiarizerTimelineConfig{.numSpeakers = 0}.validate(); },
                ThrowsMessage<DiarizerTimelineError>(
                    StrEq("Invalid timeline configuration: numSpeakers must be at least 1 (got 0)")));
    EXPECT_THAT([] { DiarizerTimelineConfig{.frameDurationSeconds = 0}.validate(); },
                ThrowsMessage<DiarizerTimelineError>(
                    StrEq("Invalid timeline configuration: frameDurationSeconds must be positive (got 0.0)")));
    EXPECT_THROW(DiarizerTimelineConfig{.frameDurationSeconds = std::numeric_limits<float>::quiet_NaN()}.validate(),
                 DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimelineConfig{.maxStoredFrames = -1}.validate(), DiarizerTimelineError);
}

// Inputs of 0 and 1 give finite logits rather than infinities, and the two results are not exact
// negatives of each other. 0.5 maps to 0 and NaN passes through. The sigmoid activity returns its
// input unchanged.
TEST(DiarizerActivityTypeTest, logitsClampBothEndsAndKeepNaN) {
    const auto logit = evaluationFunction(DiarizerActivityType::logits);
    EXPECT_NEAR(logit(0.0f), -13.8155f, 1e-3f);
    EXPECT_NEAR(logit(1.0f), 13.8023f, 1e-3f);
    EXPECT_NE(logit(0.0f), -logit(1.0f));
    EXPECT_EQ(logit(0.5f), 0.0f);
    EXPECT_TRUE(std::isnan(logit(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(0.37f), 0.37f);
}

TEST(DiarizerSegmentTest, derivedValuesAndLabel) {
    const DiarizerSegment segment(3, 10, 20, true, 0.08f, 0.5f);
    EXPECT_EQ(segment.length(), 10);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(segment.endTime(), 1.6f);
    EXPECT_FLOAT_EQ(segment.duration(), 0.8f);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
    EXPECT_EQ(DiarizerSegment(0, 0, 1, true, 0.08f).speakerLabel(), "Speaker 0");

    const auto fromTimes = DiarizerSegment::fromTimes(1, 0.2f, 0.12f, false, 0.08f);
    EXPECT_EQ(fromTimes.startFrame, 3);
    EXPECT_EQ(fromTimes.endFrame, 2);
}

// absorb takes the union [10, 40) and weights activity by length: (0.8 × 10 + 0.5 × 25) / 35. It
// keeps its own id, slot and flag. When both lengths are 0, activity becomes 0 and the end still
// moves. extendEnd and extendStart never shrink the range.
TEST(DiarizerSegmentTest, absorbAveragesActivityByLength) {
    DiarizerSegment segment(0, 10, 20, true, 0.08f, 0.8f);
    const auto id = segment.id();
    segment.absorb(DiarizerSegment(1, 15, 40, false, 0.08f, 0.5f));
    EXPECT_EQ(segment.startFrame, 10);
    EXPECT_EQ(segment.endFrame, 40);
    EXPECT_NEAR(segment.activity, (0.8f * 10 + 0.5f * 25) / 35, 1e-6f);
    EXPECT_EQ(segment.id(), id);
    EXPECT_EQ(segment.speakerIndex, 0);
    EXPECT_TRUE(segment.isFinalized);

    DiarizerSegment empty(0, 5, 5, true, 0.08f, 0.9f);
    empty.absorb(DiarizerSegment(0, 7, 7, true, 0.08f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.endFrame, 7);

    empty.extendEnd(3);
    empty.extendStart(9);
    EXPECT_EQ(empty.startFrame, 5);
    EXPECT_EQ(empty.endFrame, 7);
}

// Touching ranges count as overlapping (20 meets 20), but a one-frame gap does not. Equality
// compares only slot and frames, ignoring id, flag, frame length and activity. Ordering compares
// start, then end, then slot, so (5, 10–19) sorts before (0, 10–20).
TEST(DiarizerSegmentTest, touchingSegmentsOverlapAndEqualityIgnoresIdentity) {
    const DiarizerSegment a(0, 10, 20, true, 0.08f);
    const DiarizerSegment b(0, 20, 30, true, 0.08f);
    const DiarizerSegment c(0, 21, 30, true, 0.08f);
    EXPECT_TRUE(a.overlaps(b));
    EXPECT_TRUE(b.overlaps(a));
    EXPECT_FALSE(a.overlaps(c));

    const DiarizerSegment twin(0, 10, 20, false, 0.1f, 0.3f);
    EXPECT_NE(a.id(), twin.id());
    EXPECT_EQ(a, twin);
    EXPECT_LT(a, b);
    EXPECT_LT(DiarizerSegment(0, 10, 20, true, 0.08f), DiarizerSegment(1, 10, 20, true, 0.08f));
    EXPECT_LT(DiarizerSegment(5, 10, 19, true, 0.08f), DiarizerSegment(0, 10, 20, true, 0.08f));
}

// Lookups take a slot, a frame relative to the chunk and the slot count, and read index frame ×
// count + slot: (1, 1, 4) reads element 5. The two finalized frames put the tentative start at 10
// + 2 = 12. A slot or frame outside the chunk answers 0.
TEST(DiarizerChunkResultTest, lookupsAnswerZeroOutsideTheChunk) {
    const DiarizerChunkResult chunk{.finalizedPredictions = {0, 1, 2, 3, 4, 5, 6, 7},
                                    .finalizedFrameCount = 2,
                                    .startFrame = 10,
                                    .tentativePredictions = {8, 9, 10, 11},
                                    .tentativeFrameCount = 1};
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    EXPECT_EQ(chunk.probability(1, 1, 4), 5.0f);
    EXPECT_EQ(chunk.probability(1, 2, 4), 0.0f);
    EXPECT_EQ(chunk.probability(4, 0, 4), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(3, 0, 4), 11.0f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 4), 0.0f);
}

// Both texts give the prediction count first and then the speaker count.
TEST(DiarizerTimelineErrorTest, misalignmentTexts) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(10, 4).what(),
                 "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(6, 4).what(),
                 "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
}

}  // namespace
}  // namespace sonalith
