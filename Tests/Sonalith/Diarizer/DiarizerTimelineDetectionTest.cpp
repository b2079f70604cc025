/*
 * Feeds DiarizerTimeline::addPredictions hand-made probability chunks and checks the frame ranges
 * of the segments it reports. The cases cover the thresholds, minimum run and gap lengths, onset
 * and offset pads, NaN frames and tentative reporting. Further tests cover how activity is
 * averaged, slot ordering and the storeSegments switch. Predictions are frame-major, one value per
 * slot per frame, so with two slots {0.9, 0.1, 0.1, 0.9, …} gives slot 0 speech at frame 0 and
 * slot 1 speech at frame 1.
 */
#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace sonalith {
namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

// The finalized and tentative predictions passed to one addPredictions call.
struct Chunk {
    std::vector<float> finalized;
    std::vector<float> tentative;
};

// One slot, thresholds 0.5, frames from 0; the chunks run in order and the finalized segments of
// every update are collected, the tentative ones are those of the last update.
struct DetectionCase {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<Chunk> chunks;
    std::vector<Range> finalized;
    std::vector<Range> tentative;
};
void PrintTo(const DetectionCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

// Reduces segments to [startFrame, endFrame) pairs, so expectations ignore activity, slot and id.
std::vector<Range> ranges(const std::vector<DiarizerSegment>& segments) {
    std::vector<Range> out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

class DiarizerTimelineDetectionTest : public ::testing::TestWithParam<DetectionCase> {};

// The timeline carries state between calls, so a run or gap left open by one chunk continues into
// the next.
TEST_P(DiarizerTimelineDetectionTest, findsTheExpectedSegments) {
    DiarizerTimeline timeline(GetParam().config);
    std::vector<Range> finalized;
    std::vector<Range> tentative;
    for (const auto& chunk : GetParam().chunks) {
        const auto update = timeline.addPredictions(chunk.finalized, chunk.tentative);
        for (const auto& range : ranges(update.finalizedSegments)) finalized.push_back(range);
        tentative = ranges(update.tentativeSegments);
    }
    EXPECT_EQ(finalized, GetParam().finalized);
    EXPECT_EQ(tentative, GetParam().tentative);
}

const DiarizerTimelineConfig kPlain{};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizerTimelineDetectionTest,
    ::testing::Values(
        DetectionCase{"runEndsBeforeTheBatchEnd", kPlain, {{{0.9f, 0.9f, 0.1f}, {}}}, {{0, 2}}, {}},
        DetectionCase{"shortGapStaysPendingAndJoins",
                      DiarizerTimelineConfig{.minFramesOff = 3},
                      {{{0.9f, 0.9f, 0.1f, 0.1f}, {}}, {{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
                      {{0, 5}},
                      {}},
        DetectionCase{"pendingSegmentIsReportedTentatively",
                      DiarizerTimelineConfig{.minFramesOff = 3},
                      {{{0.9f, 0.9f, 0.1f, 0.1f}, {0.1f}}},
                      {},
                      {{0, 2}}},
        DetectionCase{"thresholdItselfNeitherStartsNorEnds",
                      kPlain,
                      {{{0.5f, 0.6f, 0.5f, 0.5f, 0.4f, 0.1f}, {}}},
                      {{1, 4}},
                      {}},
        DetectionCase{"twoFrameRunIsBelowMinimumOfThree",
                      DiarizerTimelineConfig{.minFramesOn = 3},
                      {{{0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
                      {},
                      {}},
        DetectionCase{"threeFrameRunMeetsMinimumOfThree",
                      DiarizerTimelineConfig{.minFramesOn = 3},
                      {{{0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {}}},
                      {{0, 3}},
                      {}},
        DetectionCase{"padsWidenTheSegment",
                      DiarizerTimelineConfig{.onsetPadFrames = 2, .offsetPadFrames = 1},
                      {{std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {}}},
                      {{8, 16}},
                      {}},
        DetectionCase{"longGapEmitsThePendingSegment",
                      DiarizerTimelineConfig{.minFramesOff = 1},
                      {{{0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}}},
                      {{0, 1}, {4, 5}},
                      {}},
        DetectionCase{"trailingRunBecomesTentative",
                      DiarizerTimelineConfig{.offsetPadFrames = 2},
                      {{{0.1f, 0.9f}, {0.9f, 0.9f}}},
                      {},
                      {{1, 6}}},
        DetectionCase{"emptyTentativeStillReportsTheUnfinishedRun", kPlain, {{{0.1f, 0.9f}, {}}}, {}, {{1, 2}}},
        DetectionCase{"nanEndsARunAndStartsNone", kPlain, {{{0.9f, kNaN, kNaN, 0.1f}, {}}}, {{0, 1}}, {}},
        DetectionCase{"droppedRunRevivesTheSegmentItJoined",
                      DiarizerTimelineConfig{.minFramesOn = 2, .minFramesOff = 2},
                      {{{0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
                      {{0, 3}},
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call finalizes off frames 0–1, and its tentative speech at 2–3 is not kept. The second
// call's finalized frames therefore occupy 2–4, and only frame 3 is active.
TEST(DiarizerTimelineDetectionBehaviourTest, tentativeDetectionLeavesTheScratchAtTheLastFinalizedFrame) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{});
    timeline.addPredictions(std::vector<float>{0.1f, 0.1f}, std::vector<float>{0.9f, 0.9f});
    // Had the tentative run been kept, these finalized frames would continue it from frame 2.
    const auto update = timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].startFrame, 3);
    EXPECT_EQ(update.finalizedSegments[0].endFrame, 4);
}

// With minFramesOff 5, the runs at 0–1 and 3 merge over the one-frame gap into [0, 4). Activity
// averages only the three above-threshold frames, (0.6 + 0.8 + 1.0) / 3, not all four frames in
// the range.
TEST(DiarizerTimelineDetectionBehaviourTest, activityAveragesCountedFramesOfMergedRuns) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.minFramesOff = 5});
    const auto update = timeline.addPredictions(
        std::vector<float>{0.6f, 0.8f, 0.2f, 1.0f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].startFrame, 0);
    EXPECT_EQ(update.finalizedSegments[0].endFrame, 4);
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, (0.6f + 0.8f + 1.0f) / 3);
}

// speakers() is keyed by slot, and a speaker created by detection has no name. With storeSegments
// false, segments are still returned in the update, but no speaker is created and nothing is
// stored.
TEST(DiarizerTimelineDetectionBehaviourTest, segmentsAreOrderedBySlotAndStoredOnlyWhenAsked) {
    const std::vector<float> twoSlots = {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f};
    DiarizerTimeline storing(DiarizerTimelineConfig{.numSpeakers = 2});
    const auto update = storing.addPredictions(twoSlots, {});
    ASSERT_EQ(update.finalizedSegments.size(), 2u);
    EXPECT_EQ(update.finalizedSegments[0].speakerIndex, 0);
    EXPECT_EQ(update.finalizedSegments[1].speakerIndex, 1);
    EXPECT_EQ(storing.speakers().size(), 2u);
    EXPECT_FALSE(storing.speakers().at(1)->name().has_value());

    DiarizerTimeline reporting(DiarizerTimelineConfig{.numSpeakers = 2, .storeSegments = false});
    EXPECT_EQ(reporting.addPredictions(twoSlots, {}).finalizedSegments.size(), 2u);
    EXPECT_TRUE(reporting.speakers().empty());
    EXPECT_FALSE(reporting.hasSegments());
}

// Frame 0 at 0.75 forms the single-frame segment, and its activity is log(0.75 / 0.25) = log 3.
TEST(DiarizerTimelineDetectionBehaviourTest, logitActivityUsesTheLogOdds) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.activityType = DiarizerActivityType::logits});
    const auto update = timeline.addPredictions(std::vector<float>{0.75f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_NEAR(update.finalizedSegments[0].activity, std::log(3.0f), 1e-6f);
}

}  // namespace
}  // namespace sonalith
