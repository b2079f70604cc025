/*
 * Exercises DiarizerTimeline, which takes speaker-slot probabilities as flat frame-major arrays
 * (one value per slot per frame). It keeps finalized frames behind an advancing cursor and a
 * tentative tail that each call replaces, and it turns runs of speech into per-speaker segments.
 * Tests feed arrays built by speaking() through addPredictions, addChunk, rebuild or the
 * whole-array constructor, then read counts, stored values and segments back. Others cover slot
 * assignment by upsertSpeaker, removal, resets, and snapshots used for rollback or to build a new
 * timeline. Refused input must leave every part of the state as it was.
 */
#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

#include "Sonalith/Diarizer/DiarizerTimelineError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Four slots of 0.08 s frames: every array passed below must hold a multiple of 4 values, and n
// frames last n × 0.08 s.
DiarizerTimelineConfig fourSlots() { return DiarizerTimelineConfig::defaultFor(4, 0.08f); }

// Frames of 4 slots where only `slot` speaks (0.9), the others are silent (0.1).
std::vector<float> speaking(int slot, int frames) {
    // Values are frame-major, so frame f of slot s sits at f * 4 + s. For example, speaking(1, 2)
    // gives {0.1, 0.9, 0.1, 0.1, 0.1, 0.9, 0.1, 0.1}, and zero frames give an empty vector.
    std::vector<float> values(static_cast<std::size_t>(frames) * 4, 0.1f);
    for (int f = 0; f < frames; ++f) values[static_cast<std::size_t>(f * 4 + slot)] = 0.9f;
    return values;
}

TEST(DiarizerTimelineTest, newTimelineIsEmpty) {
    DiarizerTimeline timeline(fourSlots());
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_FALSE(timeline.hasSegments());
    // Capacity comes from the configuration, not from the speakers added so far.
    EXPECT_EQ(timeline.speakerCapacity(), 4);
}

TEST(DiarizerTimelineTest, configurationsWithoutSlotsOrFrameDurationAreRefused) {
    // Each configuration zeroes one field and leaves the rest at their struct defaults, so each of
    // the two checks has to throw on its own.
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig{.numSpeakers = 0}), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig{.frameDurationSeconds = 0}), DiarizerTimelineError);
}

TEST(DiarizerTimelineTest, misalignedArraysFailAndChangeNothing) {
    DiarizerTimeline timeline(fourSlots());
    // Starts from 2 finalized frames and 1 tentative frame, so a refused call that touched
    // anything would show in the snapshot or in speaker 0's segment.
    timeline.addPredictions(speaking(0, 2), speaking(0, 1));
    const auto before = timeline.takeSnapshot();
    // Ten values are two frames with two left over; the exact message names both the value count
    // and the slot count.
    EXPECT_THAT([&] { timeline.addPredictions(std::vector<float>(10, 0.9f), {}); },
                ThrowsMessage<DiarizerTimelineError>(
                    StrEq("The number of finalized predictions (10) isn't a multiple of the speaker count (4).")));
    EXPECT_THAT([&] { timeline.addPredictions({}, std::vector<float>(6, 0.9f)); },
                ThrowsMessage<DiarizerTimelineError>(
                    StrEq("The number of tentative predictions (6) isn't a multiple of the speaker count (4).")));
    // Three values cannot fill one 4-slot frame, so rebuild is refused before it replaces
    // anything.
    EXPECT_THROW(timeline.rebuild(std::vector<float>(3, 0.f), {}, false, true), DiarizerTimelineError);
    const auto after = timeline.takeSnapshot();
    // The compared fields cover predictions, the finalized cursor and the scratches, so validation
    // has to run before any of them is written.
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    // Speaker 0 still holds the single open segment from the first call.
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
}

TEST(DiarizerTimelineTest, chunksAdvanceTheCursorAndReplaceTentativeFrames) {
    DiarizerTimeline timeline(fourSlots());
    // The first call finalizes frames 0–2 and makes 3–4 tentative. The second finalizes frames 3–5
    // and discards that tentative pair in favour of one tentative frame, frame 6, where slot 2
    // speaks.
    timeline.addPredictions(speaking(1, 3), speaking(1, 2));
    timeline.addPredictions(speaking(1, 3), speaking(2, 1));
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
    EXPECT_EQ(timeline.numTentativeFrames(), 1);
    EXPECT_EQ(timeline.tentativePredictions(), speaking(2, 1));
    // Tentative frames are numbered after the finalized ones, so frame 6 reads as tentative, and
    // frame 7, past the single tentative frame, reads NaN.
    EXPECT_EQ(timeline.tentativeProbability(2, 6), 0.9f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(2, 7)));
    // probability reads finalized frames only, so the tentative frame 6 is NaN there.
    EXPECT_TRUE(std::isnan(timeline.probability(2, 6)));
    // Duration counts tentative frames too: (6 + 1) × 0.08 = 0.56 s.
    EXPECT_FLOAT_EQ(timeline.duration(), 0.08f * 7);
}

TEST(DiarizerTimelineTest, chunkIsPlacedAtTheCursorAndItsValuesSetTheFrameCount) {
    DiarizerTimeline timeline(fourSlots());
    // A chunk that misstates its start and frame count still lands at the cursor and moves it by
    // the frames it really holds, so stored probabilities and frame numbers stay in step.
    const auto update = timeline.addChunk(DiarizerChunkResult{
        .finalizedPredictions = speaking(0, 2), .finalizedFrameCount = 5, .startFrame = 40});
    // The update echoes the chunk's own startFrame of 40 even though its values were stored from
    // frame 0.
    EXPECT_EQ(update.chunkResult.startFrame, 40);
    // Eight values over four slots make 2 frames, not the declared 5.
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.probability(0, 1), 0.9f);
}

TEST(DiarizerTimelineTest, storedFramesAreTrimmedWithoutRenumbering) {
    DiarizerTimelineConfig config = fourSlots();
    config.maxStoredFrames = 5;
    DiarizerTimeline timeline(config);
    // Value i is i / 100, so frame f, slot s holds (4f + s) / 100 and each stored number shows
    // where it came from.
    std::vector<float> frames(8 * 4);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i) / 100.0f;
    // Three frames (0–2), then five (3–7); with a limit of 5, only frames 3–7 stay, which are
    // values 12 to 31.
    timeline.addPredictions(std::vector<float>(frames.begin(), frames.begin() + 12), {});
    timeline.addPredictions(std::vector<float>(frames.begin() + 12, frames.end()), {});
    EXPECT_EQ(timeline.finalizedPredictions(), std::vector<float>(frames.begin() + 12, frames.end()));
    // Frame 2 was trimmed and reads NaN. Frame 3 keeps its number, and its slot 1 is value 4 × 3 +
    // 1 = 13.
    EXPECT_TRUE(std::isnan(timeline.probability(1, 2)));
    EXPECT_EQ(timeline.probability(1, 3), frames[13]);
    // The cursor still counts all 8 frames although only 5 are stored.
    EXPECT_EQ(timeline.numFinalizedFrames(), 8);
}

TEST(DiarizerTimelineTest, aLimitBeyondMemoryKeepsEveryFrame) {
    DiarizerTimelineConfig config = fourSlots();
    config.maxStoredFrames = int64_t{1} << 62;  // times four slots wraps to a limit of 0 in plain arithmetic
    DiarizerTimeline timeline(config);
    const auto frames = speaking(1, 3);
    timeline.addPredictions(frames, {});
    // All 3 frames are kept, so the huge limit does not act as 0.
    EXPECT_EQ(timeline.finalizedPredictions(), frames);
}

TEST(DiarizerTimelineTest, keepingNoFramesStillDetects) {
    DiarizerTimelineConfig config = fourSlots();
    config.maxStoredFrames = 0;
    DiarizerTimeline timeline(config);
    // Four frames of slot 3 followed by two silent frames (8 values of 0.1), 6 frames in all.
    auto frames = speaking(3, 4);
    frames.insert(frames.end(), 8, 0.1f);
    const auto update = timeline.addPredictions(frames, {});
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
    // With nothing stored, the slot-3 segment still comes back finalized in this update, so
    // detection does not depend on kept predictions.
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].speakerIndex, 3);
    timeline.finalize();
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
}

TEST(DiarizerTimelineTest, ongoingSpeechShowsOneGrowingTentativeSegment) {
    DiarizerTimeline timeline(fourSlots());
    // Each chunk adds 2 finalized and 2 tentative frames of slot 0, so after chunk k the run spans
    // frames 0 to 2k + 2; chunk 3 ends at 6 + 2 = 8.
    for (int chunk = 1; chunk <= 3; ++chunk) {
        const auto update = timeline.addPredictions(speaking(0, 2), speaking(0, 2));
        ASSERT_EQ(update.tentativeSegments.size(), 1u);
        EXPECT_EQ(update.tentativeSegments[0].startFrame, 0);
        EXPECT_EQ(update.tentativeSegments[0].endFrame, chunk * 2 + 2);
        // The earlier tentative segment is extended rather than duplicated, so the speaker holds
        // one.
        EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
    }
}

TEST(DiarizerTimelineTest, finalizeMakesTheTentativeTailFinal) {
    DiarizerTimeline timeline(fourSlots());
    timeline.addPredictions(speaking(0, 2), speaking(0, 2));
    // finalize turns the 2 tentative frames into finalized ones (2 + 2 = 4) and empties the
    // tentative list.
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    // The open segment moves from the speaker's tentative list to its finalized list.
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1u);
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);
}

TEST(DiarizerTimelineTest, rebuildFromWholeArrays) {
    DiarizerTimeline timeline(fourSlots());
    // Frames 0–2 with slot 2 speaking, then 2 silent frames, make 5 finalized frames; they come
    // with 2 tentative frames of slot 1.
    auto frames = speaking(2, 3);
    frames.insert(frames.end(), 8, 0.1f);
    // rebuild reports the whole array as one chunk from frame 0, with one finalized segment (slot
    // 2) and one tentative segment (slot 1).
    const auto update = timeline.rebuild(frames, speaking(1, 2), false, false);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 5);
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);

    // With true as the last argument, the tentative frames are folded in: 5 + 2 = 7 finalized
    // frames, and slot 1's run becomes a finalized segment.
    DiarizerTimeline complete(frames, speaking(1, 2), fourSlots(), true);
    EXPECT_EQ(complete.numFinalizedFrames(), 7);
    EXPECT_EQ(complete.numTentativeFrames(), 0);
    EXPECT_EQ(complete.speakers().at(1)->finalizedSegmentCount(), 1u);
}

TEST(DiarizerTimelineTest, upsertByNameChoosesTheSlot) {
    DiarizerTimeline timeline(fourSlots());
    timeline.upsertSpeaker("A", std::nullopt);
    timeline.upsertSpeaker("B", std::nullopt);
    // After A and B, the nameless third speaker gets the next free slot, 2.
    const auto third = timeline.upsertSpeaker(std::nullopt, std::nullopt);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->index(), 2);
    // Slot 4 lies past the 4-slot capacity and -1 lies before it; both give nullptr.
    EXPECT_EQ(timeline.upsertSpeaker("D", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("D", -1), nullptr);
    timeline.upsertSpeaker("D", std::nullopt);
    // D took the last free slot, 3, so E finds none and gets nullptr.
    EXPECT_EQ(timeline.upsertSpeaker("E", std::nullopt), nullptr);

    // Naming an occupied slot renames the speaker already there and returns that same object.
    const auto renamed = timeline.upsertSpeaker("Z", 0);
    EXPECT_EQ(renamed, timeline.speakers().at(0));
    EXPECT_EQ(renamed->name(), "Z");
}

TEST(DiarizerTimelineTest, upsertingAnObjectCanCarryTheUnfinishedSegment) {
    DiarizerTimeline timeline(fourSlots());
    // Two finalized frames of slot 0 leave its run open, held as a tentative segment.
    timeline.addPredictions(speaking(0, 2), {});
    const auto original = timeline.speakers().at(0);
    ASSERT_EQ(original->tentativeSegmentCount(), 1u);

    auto incoming = std::make_shared<DiarizerSpeaker>(UUID::random(), 9, "Ada");
    // With true, the incoming speaker takes slot 0, its own index 9 becomes 0, and the open
    // segment moves over from the original.
    EXPECT_EQ(timeline.upsertSpeaker(incoming, 0, true), incoming);
    EXPECT_EQ(incoming->index(), 0);
    EXPECT_EQ(incoming->tentativeSegmentCount(), 1u);
    EXPECT_FALSE(original->hasSegments());
    // The run continues on the incoming speaker.
    const auto update = timeline.addPredictions(speaking(0, 1), speaking(0, 0));
    EXPECT_EQ(update.tentativeSegments.at(0).startFrame, 0);
    EXPECT_EQ(incoming->tentativeSegments().at(0).endFrame, 3);

    auto fresh = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
    // With false nothing is carried, so the next frame of slot 0 starts a new run at frame 3 on
    // the fresh speaker.
    timeline.upsertSpeaker(fresh, 0, false);
    timeline.addPredictions(speaking(0, 1), {});
    EXPECT_EQ(fresh->tentativeSegments().at(0).startFrame, 3);
}

TEST(DiarizerTimelineTest, removeSpeaker) {
    DiarizerTimeline timeline(fourSlots());
    timeline.upsertSpeaker("A", 1);
    // An index outside the slots removes nothing and returns nullptr.
    EXPECT_EQ(timeline.removeSpeaker(-1, true), nullptr);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    // Removing slot 1 hands back the removed speaker.
    EXPECT_EQ(timeline.removeSpeaker(1, true)->name(), "A");
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTest, resetsKeepChosenSpeakersWithoutSegments) {
    DiarizerTimeline timeline(fourSlots());
    timeline.upsertSpeaker("A", 0);
    timeline.addPredictions(speaking(1, 2), {});
    // The predicate keeps only speakers with a name, so A survives while every frame is cleared.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.numFrames(), 0);
    timeline.addPredictions(speaking(0, 2), {});
    // reset(true) keeps the speakers but clears their segments; reset(false) below drops the
    // speakers as well.
    timeline.reset(true);
    EXPECT_FALSE(timeline.speakers().at(0)->hasSegments());
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTest, rollbackRestoresStateAndSpeakers) {
    DiarizerTimeline timeline(fourSlots());
    timeline.upsertSpeaker("A", 0);
    timeline.addPredictions(speaking(0, 2), speaking(0, 1));
    // The snapshot holds A in slot 0, 2 finalized frames and 1 tentative frame.
    const auto snapshot = timeline.takeSnapshot();

    timeline.upsertSpeaker("B", 0);
    timeline.addPredictions(speaking(2, 4), {});
    // With true, the frames go back to the snapshot's but the speakers stay as they are now: B in
    // slot 0 plus a second speaker.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "B");
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);

    timeline.addPredictions(speaking(2, 4), {});
    // The same snapshot applies a second time; with false it also brings back its speakers, so A
    // alone returns with its tentative frame and open segment.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "A");
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.tentativePredictions(), speaking(0, 1));
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
}

TEST(DiarizerTimelineTest, restoringFromASnapshot) {
    DiarizerTimeline source(fourSlots());
    source.addPredictions(speaking(0, 2), {});
    const auto snapshot = source.takeSnapshot();

    DiarizerTimelineConfig reporting = fourSlots();
    reporting.storeSegments = false;
    // With storeSegments false, the restored timeline takes the snapshot's frames and predictions
    // but no speakers.
    DiarizerTimeline restored(snapshot, reporting);
    EXPECT_TRUE(restored.speakers().empty());
    EXPECT_EQ(restored.numFinalizedFrames(), 2);
    EXPECT_EQ(restored.finalizedPredictions(), speaking(0, 2));

    // Building from a ConfiguredSnapshot brings the speakers back, under new ids.
    DiarizerTimeline copied(DiarizerTimeline::ConfiguredSnapshot{fourSlots(), snapshot});
    ASSERT_EQ(copied.speakers().size(), 1u);
    EXPECT_NE(copied.speakers().at(0)->id(), source.speakers().at(0)->id());

    // A configuration with more slots than the snapshot has detection states for is refused.
    DiarizerTimelineConfig wider = fourSlots();
    wider.numSpeakers = 8;
    // Eight slots need eight detection states, but a snapshot of a 4-slot timeline has four.
    EXPECT_THAT([&] { DiarizerTimeline timeline(snapshot, wider); },
                ThrowsMessage<DiarizerTimelineError>(StrEq(
                    "Invalid timeline configuration: the snapshot holds 4 detection states for 8 speaker slots")));
    DiarizerTimeline narrow(DiarizerTimelineConfig::defaultFor(8, 0.08f));
    // The same mismatch makes rollback throw, and the 8-slot timeline stays empty.
    EXPECT_THROW(narrow.rollback(snapshot, false), DiarizerTimelineError);
    EXPECT_EQ(narrow.numFrames(), 0);
}

}  // namespace
}  // namespace sonalith
