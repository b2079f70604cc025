/*
 * Exercises DiarizerSpeaker's two segment lists, finalized and tentative. Covers frame and
 * duration totals, which list a pop or lastSegment takes from, finalize, renaming and snapshot
 * rollback. Each test builds a fresh speaker with a random id and feeds it segments made by
 * segment(). The speaker's slot and the segment's speaker index are set separately.
 */
#include "Sonalith/Diarizer/DiarizerSpeaker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

// Builds a segment of 0.08 s frames over [start, end), so segment(0, 10, …) counts 10 frames. The
// flag decides which list append() puts it in.
DiarizerSegment segment(std::int64_t start, std::int64_t end, bool finalized) {
    return DiarizerSegment(2, start, end, finalized, 0.08f);
}

TEST(DiarizerSpeakerTest, newSpeakerIsEmptyAndDescribedBySlotOrName) {
    DiarizerSpeaker speaker(UUID::random(), 2);
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment().has_value());
    EXPECT_EQ(speaker.speechDuration(), 0.0f);
    EXPECT_EQ(speaker.numSpeechFrames(), 0);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 2");
}

// append routes by the segment's flag: frames 0–10 are finalized (10) and 12–15 tentative (3), 13
// in all. The duration is 13 × 0.08 s. lastSegment returns the tentative one, starting at 12,
// although a finalized one exists.
TEST(DiarizerSpeakerTest, totalsCoverBothListsAndLastSegmentPrefersTentative) {
    DiarizerSpeaker speaker(UUID::random(), 0);
    speaker.append(segment(0, 10, true));
    speaker.append(segment(12, 15, false));
    EXPECT_EQ(speaker.numSpeechFrames(), 13);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 10);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 3);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 0.08f * 10 + 0.08f * 3);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 12);
}

// finalize moves the tentative segments, in order, to the end of the finalized list. Their
// isFinalized flags stay false.
TEST(DiarizerSpeakerTest, finalizeMovesTentativeSegmentsKeepingTheirFlag) {
    DiarizerSpeaker speaker(UUID::random(), 0);
    speaker.append(segment(0, 4, true));
    speaker.appendTentative(segment(5, 6, false));
    speaker.appendTentative(segment(7, 9, false));
    speaker.finalize();
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_EQ(finalized[1].startFrame, 5);
    EXPECT_EQ(finalized[2].startFrame, 7);
    EXPECT_FALSE(finalized[2].isFinalized);
}

// With no tentative segments, popLast() takes the last finalized one, starting at 6. popLast(true)
// takes from the finalized list and popLast(false) from the tentative list, so frame 0 and frame 9
// come out in that order.
TEST(DiarizerSpeakerTest, popOperationsTakeFromTheRightList) {
    DiarizerSpeaker speaker(UUID::random(), 0);
    speaker.append(segment(0, 4, true));
    speaker.append(segment(6, 8, true));
    EXPECT_EQ(speaker.popLast()->startFrame, 6);
    EXPECT_FALSE(speaker.popLastTentative().has_value());
    speaker.append(segment(9, 10, false));
    EXPECT_EQ(speaker.popLast(true)->startFrame, 0);
    EXPECT_EQ(speaker.popLast(false)->startFrame, 9);
    EXPECT_FALSE(speaker.hasSegments());
}

// The predicate is never called on an empty speaker. A refusal or a thrown exception leaves both
// lists as they were. The first candidate is the tentative segment at 5, and only after it is
// popped does the finalized one at 0 become the candidate.
TEST(DiarizerSpeakerTest, conditionalPopConsultsThePredicateOnlyWithACandidate) {
    DiarizerSpeaker speaker(UUID::random(), 0);
    int calls = 0;
    EXPECT_FALSE(speaker.popLastIf([&](const DiarizerSegment&) { return ++calls > 0; }).has_value());
    EXPECT_EQ(calls, 0);

    speaker.append(segment(0, 4, true));
    speaker.append(segment(5, 7, false));
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }).has_value());
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 5; })->startFrame, 5);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 0; })->startFrame, 0);
}

// A speaker built from a snapshot gets a new id but the same name, slot and finalized segments.
// rollback(snapshot, true) restores the slot and segments but keeps the current name, while false
// also restores the name. reset clears the segments and keeps the name.
TEST(DiarizerSpeakerTest, snapshotsRestoreSlotSegmentsAndOptionallyName) {
    DiarizerSpeaker speaker(UUID::random(), 1, "Ada");
    speaker.append(segment(0, 4, true));
    const auto snapshot = speaker.takeSnapshot();

    DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ada");
    EXPECT_EQ(copy.index(), 1);
    EXPECT_EQ(copy.finalizedSegments(), speaker.finalizedSegments());

    speaker.rename("Grace");
    speaker.reassign(3);
    speaker.append(segment(5, 9, false));
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Grace");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(speaker.segmentCount(), 1u);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");

    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Ada");
}

}  // namespace
}  // namespace sonalith
