#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "SpeakerManagerLogLines.hpp"
#include "SpeakerTestVectors.hpp"

namespace sonalith {
namespace {

using namespace std::chrono_literals;
using testing::atDistance;
using testing::axisVector;
using testing::speakerManagerLogLines;
using testing::epoch;
using testing::captureStandardStreams;
using Ids = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A manager holding the given speakers in this order, each on its own axis unless told otherwise.
SpeakerManager managerWith(const std::vector<Speaker>& speakers) {
    SpeakerManager manager(0.84F, 0.56F, 1.0F, 2.0F);
    for (const Speaker& speaker : speakers) manager.upsertSpeaker(speaker);
    return manager;
}

Speaker speaker(const std::string& id, std::vector<float> embedding, bool isPermanent = false,
                SpeakerTimestamp updatedAt = epoch) {
    return Speaker(SpeakerFields{.id = id, .currentEmbedding = std::move(embedding), .updatedAt = updatedAt,
                                 .isPermanent = isPermanent});
}

TEST(SpeakerManagerQueryTest, idsSortByTextAndQueriesCopy) {
    SpeakerManager manager = managerWith({speaker("2", axisVector(0)), speaker("10", axisVector(1)),
                                          speaker("1", axisVector(2))});
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "10", "2"}));
    EXPECT_EQ(manager.getCurrentSpeakerNames(), (Ids{"1", "10", "2"}));
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
    EXPECT_TRUE(manager.hasSpeaker("10"));
    EXPECT_FALSE(manager.hasSpeaker("3"));
    EXPECT_EQ(manager.getAllSpeakers().size(), 3U);
    EXPECT_EQ(manager.getSpeakerList().front().id(), "2");
    EXPECT_FALSE(manager.getSpeaker("3").has_value());
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.id() != "10"; }), (Ids{"2", "1"}));
}

TEST(SpeakerManagerPermanenceTest, markAndRevokeLogEachTime) {
    SpeakerManager manager = managerWith({speaker("1", axisVector(0)), speaker("2", axisVector(1))});
    EXPECT_EQ(speakerManagerLogLines([&] {
                  manager.makeSpeakerPermanent("1");
                  manager.makeSpeakerPermanent("1");
                  manager.makeSpeakerPermanent("9");
              }),
              (Lines{"INFO Marking speaker 1 as permanent.", "INFO Marking speaker 1 as permanent.",
                     "WARN Failed to mark speaker 9 as permanent (speaker not found)."}));
    EXPECT_EQ(manager.permanentSpeakerIds(), Ids{"1"});
    EXPECT_EQ(speakerManagerLogLines([&] {
                  manager.revokePermanence("1");
                  manager.revokePermanence("9");
              }),
              (Lines{"INFO Revoking permanence from speaker 1.",
                     "WARN Failed to revoke permanence from speaker 9 (speaker not found)."}));
    manager.makeSpeakerPermanent("2");
    manager.resetPermanentFlags();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
}

TEST(SpeakerManagerMergeTest, refusalsAreSilentAndChangeNothing) {
    SpeakerManager manager = managerWith({speaker("1", axisVector(0)), speaker("2", axisVector(1), true)});
    EXPECT_EQ(speakerManagerLogLines([&] {
                  manager.mergeSpeaker("1", "1", std::nullopt, false);
                  manager.mergeSpeaker("1", "9", std::nullopt, false);
                  manager.mergeSpeaker("9", "1", std::nullopt, false);
                  manager.mergeSpeaker("2", "1", std::nullopt, true);
              }),
              Lines{});
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "2"}));
}

TEST(SpeakerManagerMergeTest, mergesPermanentSourcesWhenAllowedAndIntoPermanentDestinations) {
    SpeakerManager manager = managerWith({speaker("1", axisVector(0)), speaker("2", axisVector(1), true),
                                          speaker("3", axisVector(2))});
    manager.mergeSpeaker("2", "1", std::string("Both"), false);
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "3"}));
    EXPECT_EQ(manager.getSpeaker("1")->name, "Both");
    EXPECT_FALSE(manager.getSpeaker("1")->isPermanent);
    manager.makeSpeakerPermanent("1");
    manager.mergeSpeaker("3", "1", std::nullopt, true);
    EXPECT_EQ(manager.speakerIds(), Ids{"1"});
    EXPECT_TRUE(manager.getSpeaker("1")->isPermanent);
}

TEST(SpeakerManagerMergeTest, mergedNumbersAreNotHandedOutAgain) {
    SpeakerManager manager(0.84F, 0.56F, 1.0F, 2.0F);
    for (size_t axis = 0; axis < 3; ++axis) ASSERT_TRUE(manager.assignSpeaker(axisVector(axis), 2.0F));
    manager.mergeSpeaker("3", "1", std::nullopt, true);
    EXPECT_EQ(manager.assignSpeaker(axisVector(10), 2.0F)->id(), "4");
}

TEST(SpeakerManagerMergeTest, findsEveryCloseEnoughPairOnce) {
    const SpeakerManager three = managerWith({speaker("a", axisVector(0)), speaker("b", atDistance(0.05F)),
                                              speaker("c", atDistance(0.1F))});
    EXPECT_EQ(three.findMergeablePairs(0.3F, true),
              (std::vector<MergeablePair>{{"b", "a"}, {"c", "a"}, {"c", "b"}}));

    const float exact = SpeakerUtilities::cosineDistance(axisVector(0), three.getSpeaker("c")->currentEmbedding);
    const SpeakerManager pair = managerWith({speaker("a", axisVector(0)), speaker("c", atDistance(0.1F))});
    EXPECT_TRUE(pair.findMergeablePairs(exact, false).empty());
    EXPECT_TRUE(managerWith({speaker("a", axisVector(0))}).findMergeablePairs(std::nullopt, false).empty());
}

struct DirectionCase {
    const char* name;
    bool firstPermanent;
    bool secondPermanent;
    bool excludeIfBothPermanent;
    std::vector<MergeablePair> pairs;
    Lines lines;
};
void PrintTo(const DirectionCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class MergeDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(MergeDirectionTest, permanentSpeakersEndAsDestinations) {
    const SpeakerManager manager = managerWith({speaker("A", axisVector(0), GetParam().firstPermanent),
                                                speaker("B", atDistance(0.1F), GetParam().secondPermanent)});
    std::vector<MergeablePair> pairs;
    EXPECT_EQ(speakerManagerLogLines([&] { pairs = manager.findMergeablePairs(std::nullopt, GetParam().excludeIfBothPermanent); }),
              GetParam().lines);
    EXPECT_EQ(pairs, GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeDirectionTest,
    ::testing::Values(DirectionCase{"neither", false, false, true, {{"B", "A"}}, {}},
                      DirectionCase{"firstOnly", true, false, true, {{"B", "A"}}, {}},
                      DirectionCase{"secondOnly", false, true, true, {{"A", "B"}}, {}},
                      DirectionCase{"bothIncluded", true, true, false, {{"A", "B"}}, {}},
                      DirectionCase{"bothExcluded", true, true, true, {},
                                    {"INFO findMergeablePairs: Skipping A and B as both are permanent"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerManagerRemovalTest, removeSpeakerWarnsForMissingAndProtectedSpeakers) {
    SpeakerManager manager = managerWith({speaker("1", axisVector(0), true), speaker("2", axisVector(1))});
    EXPECT_EQ(speakerManagerLogLines([&] {
                  manager.removeSpeaker("9", true);
                  manager.removeSpeaker("1", true);
                  manager.removeSpeaker("1", false);
                  manager.removeSpeaker("2", true);
              }),
              (Lines{"WARN Failed to remove speaker: 9 (Speaker not found)",
                     "WARN Failed to remove speaker: 1 (Speaker is permanent)", "INFO Removing speaker: 1",
                     "INFO Removing speaker: 2"}));
    EXPECT_EQ(manager.speakerCount(), 0U);
}

TEST(SpeakerManagerRemovalTest, inactivityCutoffIsStrict) {
    SpeakerManager manager = managerWith({speaker("old", axisVector(0), false, epoch + 1s),
                                          speaker("edge", axisVector(1), false, epoch + 2s),
                                          speaker("kept", axisVector(2), true, epoch)});
    EXPECT_EQ(speakerManagerLogLines([&] { manager.removeSpeakersInactive(epoch + 2s, true); }),
              Lines{"INFO Removing speaker old due to inactivity"});
    EXPECT_EQ(manager.speakerIds(), (Ids{"edge", "kept"}));
    manager.upsertSpeaker(speaker("fresh", axisVector(3), false, std::chrono::system_clock::now() + 1h));
    manager.removeSpeakersInactive(0.0, true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"fresh", "kept"}));
    manager.removeSpeakersInactive(1e300, false);  // no one is older than that
    EXPECT_EQ(manager.speakerIds(), (Ids{"fresh", "kept"}));
    manager.removeSpeakersInactive(-1e300, false);  // everyone is older than the far future
    EXPECT_EQ(manager.speakerCount(), 0U);
}

TEST(SpeakerManagerRemovalTest, conditionSeesEverySpeakerAndPermanentOnesAreSpared) {
    SpeakerManager manager = managerWith({speaker("1", axisVector(0), true), speaker("2", axisVector(1)),
                                          speaker("3", axisVector(2))});
    Ids seen;
    const Lines lines = speakerManagerLogLines([&] {
        manager.removeSpeakers([&](const Speaker& s) {
            seen.push_back(s.id());
            return true;
        });
    });
    EXPECT_EQ(seen, (Ids{"1", "2", "3"}));
    EXPECT_EQ(lines, (Lines{"INFO Removing speaker 2 based on predicate", "INFO Removing speaker 3 based on predicate"}));
    EXPECT_EQ(manager.speakerIds(), Ids{"1"});
    manager.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager.speakerCount(), 0U);
}

Speaker withSamples(const std::string& id, const std::vector<UUID>& segmentIds, size_t axis) {
    Speaker result = speaker(id, axisVector(axis));
    for (const UUID& segmentId : segmentIds) result.rawEmbeddings.emplace_back(segmentId, axisVector(axis), epoch);
    return result;
}

TEST(SpeakerManagerReassignTest, movesOnlyTheFirstSampleAndTouchesNothingElse) {
    const UUID shared = UUID::random();
    std::vector<UUID> fifty(50);
    for (UUID& id : fifty) id = UUID::random();
    SpeakerManager manager = managerWith({withSamples("1", {shared, shared}, 0), withSamples("2", fifty, 1)});
    const Speaker sourceBefore = *manager.getSpeaker("1");
    const Speaker targetBefore = *manager.getSpeaker("2");
    EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_TRUE(manager.reassignSegment(shared, "1", "2")); }),
              Lines{"INFO Reassigned segment " + shared.uuidString() + " from 1 to 2"});
    const Speaker source = *manager.getSpeaker("1");
    const Speaker target = *manager.getSpeaker("2");
    EXPECT_EQ(source.rawEmbeddings.size(), 1U);
    EXPECT_EQ(target.rawEmbeddings.size(), 51U);
    EXPECT_EQ(target.rawEmbeddings.back().segmentId, shared);
    EXPECT_EQ(source.currentEmbedding, sourceBefore.currentEmbedding);
    EXPECT_EQ(target.currentEmbedding, targetBefore.currentEmbedding);
    EXPECT_EQ(target.updatedAt, targetBefore.updatedAt);
    EXPECT_EQ(target.updateCount, targetBefore.updateCount);
    EXPECT_EQ(source.duration, sourceBefore.duration);
}

TEST(SpeakerManagerReassignTest, refusalsReturnFalseAndChangeNothing) {
    const UUID segment = UUID::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301").value();
    SpeakerManager manager = managerWith({withSamples("1", {segment}, 0), withSamples("2", {}, 1)});
    EXPECT_EQ(speakerManagerLogLines([&] {
                  EXPECT_FALSE(manager.reassignSegment(segment, "1", "9"));
                  EXPECT_FALSE(manager.reassignSegment(segment, "2", "1"));
                  EXPECT_FALSE(manager.reassignSegment(segment, "1", "1"));
              }),
              (Lines{"WARN One or both speakers not found: from=1, to=9",
                     "WARN Segment 3F2504E0-4F89-41D3-9A0C-0305E82C3301 not found in speaker 2",
                     "WARN Cannot reassign segment 3F2504E0-4F89-41D3-9A0C-0305E82C3301 from speaker 1 to itself"}));
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 1U);
    EXPECT_TRUE(manager.getSpeaker("2")->rawEmbeddings.empty());
}

TEST(SpeakerManagerStatsTest, averagesUpdateCountsOverTenAndCapsAtOne) {
    Speaker first = withSamples("1", {UUID::random()}, 0);
    first.updateCount = 30;
    first.duration = 2.25F;
    Speaker second = speaker("2", axisVector(1));
    second.updateCount = 10;
    second.duration = 1.0F;
    SpeakerManager manager = managerWith({first, second});
    SpeakerStats stats;
    EXPECT_EQ(speakerManagerLogLines([&] { stats = manager.getGlobalSpeakerStats(); }),
              Lines{"INFO Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: 2.00, With history: 1"});
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.totalDuration, 3.25F);
    EXPECT_EQ(stats.averageConfidence, 1.0F);
    EXPECT_EQ(stats.speakersWithHistory, 1);

    Speaker single = speaker("1", axisVector(0));
    single.updateCount = 5;
    SpeakerManager one = managerWith({single});
    EXPECT_EQ(speakerManagerLogLines([&] { stats = one.getGlobalSpeakerStats(); }),
              Lines{"INFO Global stats - Speakers: 1, Duration: 0.0s, Avg confidence: 0.50, With history: 0"});
    EXPECT_EQ(stats.averageConfidence, 0.5F);

    SpeakerManager empty(0.84F, 0.56F, 1.0F, 2.0F);
    EXPECT_EQ(speakerManagerLogLines([&] { stats = empty.getGlobalSpeakerStats(); }), Lines{});
    EXPECT_EQ(stats.totalSpeakers, 0);
    EXPECT_EQ(stats.totalDuration, 0);
    EXPECT_EQ(stats.averageConfidence, 0);
    EXPECT_EQ(stats.speakersWithHistory, 0);
}

}  // namespace
}  // namespace sonalith
