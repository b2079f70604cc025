/*
 * Exercises SpeakerManager's speaker assignment, creation, seeding, reset and upsert, checking
 * both the returned speakers and the exact log lines each call emits. Each test builds a manager
 * with the streaming diarizer's thresholds through diarizerManager. An embedding below the speaker
 * threshold (about 0.84) is credited to a speaker, and below the embedding threshold (about 0.56)
 * it also refreshes that speaker's voice print; a new speaker needs at least 1 s of speech.
 * Speakers are numbered by a counter, and nextCreatedId reads that counter by actually creating a
 * far-away speaker, so every call changes the manager and consumes a number. Log output is
 * captured with speakerManagerLogLines and compared as whole lines.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "SpeakerManagerLogLines.hpp"
#include "SpeakerTestVectors.hpp"
#include "Support/NonFiniteValues.hpp"

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pair;
using testing::atDistance;
using testing::axisVector;
using testing::speakerManagerLogLines;
using testing::captureStandardStreams;
using Lines = std::vector<std::string>;
using Mode = SpeakerInitializationMode;

// The streaming diarizer's defaults: 0.7 × 1.2 and 0.7 × 0.8 in single precision, 1 s and 2 s.
SpeakerManager diarizerManager() { return SpeakerManager(0.7F * 1.2F, 0.7F * 0.8F, 1.0F, 2.0F); }

// Builds a stored speaker with just an id, an embedding (axis 0 unless given) and the permanent
// flag, leaving every other field at its SpeakerFields default; the tests feed these to
// upsertSpeaker and initializeKnownSpeakers.
Speaker known(const std::string& id, std::vector<float> embedding = axisVector(0), bool isPermanent = false) {
    return Speaker(SpeakerFields{.id = id, .currentEmbedding = std::move(embedding), .isPermanent = isPermanent});
}

// The id the next created speaker gets, made far from every stored one.
std::string nextCreatedId(SpeakerManager& manager, size_t axis = 200) {
    // Five seconds clears the 1 s creation minimum, so the call either creates a speaker carrying
    // the counter's next number or returns nothing; a created speaker stays in the manager, so
    // later numbers move on past it.
    const auto created = manager.assignSpeaker(axisVector(axis), 5.0F);
    return created ? created->id() : "none";
}

TEST(SpeakerManagerTest, scriptedRunAtTheDiarizerThresholds) {
    SpeakerManager manager = diarizerManager();
    // 0.7F * 1.2F rounds in single precision to 0.84000003F, so the threshold is compared exactly
    // with that float rather than with 0.84.
    EXPECT_EQ(manager.speakerThreshold, 0.84000003F);
    Lines lines = speakerManagerLogLines([&] {
        // With no speakers stored, the closest distance is infinity, which the log line prints as
        // inf, and 2 s is enough to start speaker 1 with its first raw embedding.
        const auto first = manager.assignSpeaker(axisVector(0), 2.0F);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->id(), "1");
        EXPECT_EQ(first->name, "Speaker 1");
        EXPECT_EQ(first->rawEmbeddings.size(), 1U);
    });
    EXPECT_EQ(lines, Lines{"INFO Created new speaker 1 (distance to closest: inf)"});

    // 0.7: between the two thresholds, the speech is credited and the voice print stays.
    const auto credited = manager.assignSpeaker(atDistance(0.7F), 1.5F);
    // 0.7 is above the 0.56 embedding threshold but below 0.84, so only the duration grows, 2.0 +
    // 1.5 = 3.5, while the update count, the single raw embedding and the axis-0 print stay as
    // created.
    ASSERT_TRUE(credited.has_value());
    EXPECT_EQ(credited->id(), "1");
    EXPECT_EQ(credited->duration, 3.5F);
    EXPECT_EQ(credited->updateCount, 1);
    EXPECT_EQ(credited->rawEmbeddings.size(), 1U);
    EXPECT_EQ(credited->currentEmbedding, axisVector(0));

    // 0.5: close enough to refresh the voice print.
    const auto refreshed = manager.assignSpeaker(atDistance(0.5F), 1.0F);
    // Below 0.56 the print is blended toward the query: duration 3.5 + 1.0 = 4.5, a second raw
    // embedding, update count 2, and the print gains a positive second component.
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->duration, 4.5F);
    EXPECT_EQ(refreshed->updateCount, 2);
    EXPECT_EQ(refreshed->rawEmbeddings.size(), 2U);
    EXPECT_GT(refreshed->currentEmbedding[1], 0.0F);

    // 0.9 from speaker 1's refreshed print: too far, so speaker 2 starts.
    const float c = refreshed->currentEmbedding[0];
    // The test treats the refreshed print as the unit vector (c, s) in the plane of the first two
    // axes; rotating it by the angle whose cosine is 0.1 gives (0.1c − sine·s, 0.1s + sine·c),
    // whose dot product with (c, s) is 0.1(c² + s²) = 0.1, a cosine distance of 0.9.
    const float s = refreshed->currentEmbedding[1];
    const float sine = std::sqrt(1.0F - 0.1F * 0.1F);
    const std::vector<float> far = testing::planeVector(0.1F * c - sine * s, 0.1F * s + sine * c);
    // The exact measured distance is used instead of 0.9 because the expected log line formats it
    // with decimalText and must match the manager's line digit for digit.
    const float farDistance =
        SpeakerUtilities::cosineDistance(VDSPOperations::l2Normalize(far), refreshed->currentEmbedding);
    lines = speakerManagerLogLines([&] {
        // 0.9 exceeds the 0.84 speaker threshold and 1 s meets the creation minimum, so speaker 2
        // starts instead of speaker 1 being credited.
        const auto second = manager.assignSpeaker(far, 1.0F);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->name, "Speaker 2");
    });
    EXPECT_NEAR(farDistance, 0.9F, 1e-5F);
    EXPECT_EQ(lines, Lines{"INFO Created new speaker 2 (distance to closest: " + decimalText(farDistance) + ")"});
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "2"}));
}

TEST(SpeakerManagerTest, refusedAssignmentsReturnNothingAndChangeNothing) {
    SpeakerManager manager = diarizerManager();
    // Half a second is under the 1 s minimum and there is no speaker to credit, so nothing is
    // created and only a DEBUG line is logged.
    EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_FALSE(manager.assignSpeaker(axisVector(0), 0.5F)); }),
              Lines{"DEBUG Audio segment too short (0.5s) to create new speaker"});
    EXPECT_EQ(manager.speakerCount(), 0U);
    // Getting "1" shows the refused call consumed no number; this call itself creates speaker 1
    // with 5 s of speech.
    EXPECT_EQ(nextCreatedId(manager, 0), "1");
    // One value short or one too many is refused with an ERROR, so neither 255 nor 257 values get
    // credited to speaker 1.
    for (const size_t size : {255U, 257U}) {
        EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(size, 1.0F), 5.0F)); }),
                  Lines{"ERROR Invalid embedding size: " + std::to_string(size)});
    }
    // Speaker 1 still holds only its 5 s, and the wrong-sized calls added no speaker.
    EXPECT_EQ(manager.getSpeaker("1")->duration, 5.0F);
    EXPECT_EQ(manager.speakerCount(), 1U);
}

TEST(SpeakerManagerTest, zeroEmbeddingStartsNoSpeaker) {
    SpeakerManager manager = diarizerManager();
    for (int call = 0; call < 3; ++call) {
        // An all-zero 256-value embedding is refused the same way on every repeat, each time with
        // one WARN line.
        EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(256, 0.0F), 5.0F)); }),
                  Lines{"WARN Embedding too weak to start a speaker (sum of squares 0.0); no speaker created"});
    }
    EXPECT_EQ(manager.speakerCount(), 0U);
    // The three refusals took no number, so the first real speaker is still 1.
    EXPECT_EQ(nextCreatedId(manager), "1");
}

TEST(SpeakerManagerTest, thresholdsAreStrictForAssignmentAndInclusiveForSearch) {
    SpeakerManager manager = diarizerManager();
    ASSERT_TRUE(manager.assignSpeaker(axisVector(0), 2.0F));
    const std::vector<float> query = VDSPOperations::l2Normalize(atDistance(0.3F));
    const float distance = SpeakerUtilities::cosineDistance(query, manager.getSpeaker("1")->currentEmbedding);
    // Setting the speaker threshold to the measured distance puts the query exactly on the
    // boundary, where assignment, needing a distance strictly below the threshold, refuses.
    manager.speakerThreshold = distance;
    // Not assigned at exactly the threshold, and too short to start a speaker.
    EXPECT_FALSE(manager.assignSpeaker(query, 0.5F).has_value());
    // Speaker 1 was not credited: its duration is still its first 2 s.
    EXPECT_EQ(manager.getSpeaker("1")->duration, 2.0F);
    // Search accepts a distance equal to the threshold, whether passed in or taken from
    // speakerThreshold, and reports that distance; findMatchingSpeakers pairs each id with its
    // distance.
    EXPECT_EQ(manager.findSpeaker(query, distance).first, "1");
    EXPECT_EQ(manager.findSpeaker(query).second, distance);
    EXPECT_THAT(manager.findMatchingSpeakers(query), ElementsAre(Pair("1", distance)));

    // At 0.1, below the query's distance of about 0.3, search finds no speaker, reports infinity
    // and returns an empty match list.
    manager.speakerThreshold = 0.1F;
    const auto beyond = manager.findSpeaker(query);
    EXPECT_FALSE(beyond.first.has_value());
    EXPECT_EQ(beyond.second, kInfinityFloat);
    EXPECT_TRUE(manager.findMatchingSpeakers(query).empty());
}

TEST(SpeakerManagerTest, embeddingThresholdIsStrict) {
    SpeakerManager manager = diarizerManager();
    ASSERT_TRUE(manager.assignSpeaker(axisVector(0), 2.0F));
    const Speaker before = *manager.getSpeaker("1");
    const std::vector<float> query = VDSPOperations::l2Normalize(atDistance(0.3F));
    const float distance = SpeakerUtilities::cosineDistance(query, before.currentEmbedding);

    // With the embedding threshold equal to the distance the speaker is only credited: 2 + 1 = 3
    // s, update count 1, print unchanged, and updatedAt is not earlier than before.
    manager.embeddingThreshold = distance;
    const Speaker credited = *manager.assignSpeaker(query, 1.0F);
    EXPECT_EQ(credited.duration, 3.0F);
    EXPECT_EQ(credited.updateCount, 1);
    EXPECT_EQ(credited.currentEmbedding, before.currentEmbedding);
    EXPECT_GE(credited.updatedAt, before.updatedAt);

    // One float step above the distance leaves the distance strictly below the threshold, so this
    // time the print is refreshed and the update count reaches 2.
    manager.embeddingThreshold = std::nextafter(distance, 1.0F);
    const Speaker refreshed = *manager.assignSpeaker(query, 1.0F);
    EXPECT_EQ(refreshed.updateCount, 2);
    EXPECT_NE(refreshed.currentEmbedding, before.currentEmbedding);
}

TEST(SpeakerManagerTest, speechExactlyAtTheMinimumStartsASpeaker) {
    SpeakerManager manager = diarizerManager();
    // Exactly 1.0 s passes the creation minimum, so that bound is inclusive.
    EXPECT_TRUE(manager.assignSpeaker(axisVector(0), 1.0F).has_value());
}

TEST(SpeakerManagerTest, tiesGoToTheSpeakerMetFirst) {
    SpeakerManager manager = diarizerManager();
    // Both speakers sit at the same 0.3 distance from axis 0; "b" is stored first, so matches keep
    // storage order and assignment, at 0.3 under 0.84, picks "b".
    manager.upsertSpeaker(known("b", atDistance(0.3F)));
    manager.upsertSpeaker(known("a", atDistance(0.3F)));
    const auto matches = manager.findMatchingSpeakers(axisVector(0));
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].first, "b");
    EXPECT_EQ(matches[1].first, "a");
    EXPECT_EQ(manager.assignSpeaker(axisVector(0), 1.0F)->id(), "b");
}

TEST(SpeakerManagerTest, removedNumbersAreNotHandedOutAgain) {
    SpeakerManager manager = diarizerManager();
    // Three speakers on different axes get ids 1, 2 and 3.
    for (size_t axis = 0; axis < 3; ++axis) ASSERT_TRUE(manager.assignSpeaker(axisVector(axis), 2.0F));
    captureStandardStreams([&] { manager.removeSpeaker("2", false); });
    // Removing 2 frees no number: the counter keeps moving forward and the next speaker is 4.
    EXPECT_EQ(nextCreatedId(manager), "4");
}

TEST(SpeakerManagerTest, resetRestartsNumberingAfterTheLargestKeptId) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("7", axisVector(1), true));
    manager.upsertSpeaker(known("Ada", axisVector(2), true));
    manager.upsertSpeaker(known("12", axisVector(3)));
    // reset(true) keeps the permanent "7" and "Ada" and drops the non-permanent "12".
    EXPECT_EQ(speakerManagerLogLines([&] { manager.reset(true); }), Lines{"INFO Speaker database reset"});
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"7", "Ada"}));
    // Numbering restarts after the largest numeric id kept, 7 → 8; "Ada" adds no number, and the
    // dropped 12 no longer holds the counter up.
    EXPECT_EQ(nextCreatedId(manager), "8");

    captureStandardStreams([&] { manager.removeSpeaker("7", false); });
    // Only the permanent "Ada" survives this reset (the created 8 was not permanent), so numbering
    // restarts at 1.
    manager.reset(true);
    EXPECT_EQ(nextCreatedId(manager), "1");
    // reset(false) drops permanent speakers too, leaving none, and numbering again starts at 1.
    manager.reset(false);
    EXPECT_EQ(manager.speakerCount(), 0U);
    EXPECT_EQ(nextCreatedId(manager), "1");
}

TEST(SpeakerManagerTest, seedingCountsFromTheSpeakersTakenIn) {
    SpeakerManager manager = diarizerManager();
    Speaker withHistory = known("3");
    // One raw embedding gives this seed a history, which its log line reports.
    withHistory.addRawEmbedding(RawEmbedding(UUID::random(), axisVector(0), {}));
    const Lines lines = speakerManagerLogLines([&] {
        // Skip mode takes in every seed but "short", whose 2-value embedding has the wrong size;
        // the counter becomes the largest numeric id taken in plus one, 3 + 1 = 4, and "Ada" adds
        // no number.
        manager.initializeKnownSpeakers({withHistory, known("Ada", axisVector(1)), known("short", {1, 0})}, Mode::skip,
                                        true);
    });
    EXPECT_EQ(lines, (Lines{"INFO Initialized known speaker: 3 with 1 raw embeddings",
                            "INFO Initialized known speaker: Ada with 0 raw embeddings",
                            "WARN Skipping speaker short - invalid embedding size: 2",
                            "INFO Initialized with 2 known speakers, next ID will be: 4"}));

    SpeakerManager named = diarizerManager();
    // A seed list holding only the non-numeric "Ada" leaves the next id at 1.
    EXPECT_EQ(speakerManagerLogLines([&] { named.initializeKnownSpeakers({known("Ada")}, Mode::merge, true); }).back(),
              "INFO Initialized with 1 known speakers, next ID will be: 1");
}

TEST(SpeakerManagerTest, seedingInSkipModeKeepsTheStoredSpeakerAndDoesNotCountIt) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("9", axisVector(1)));
    // In skip mode the stored "9" keeps its axis-1 print; the line still reports one known
    // speaker, but the skipped seed does not raise the counter, so the next id is 1, not 10.
    const Lines lines = speakerManagerLogLines([&] { manager.initializeKnownSpeakers({known("9", axisVector(2))}, Mode::skip, true); });
    EXPECT_EQ(lines, (Lines{"WARN Speaker 9 is already initialized. Skipping new speaker.",
                            "INFO Initialized with 1 known speakers, next ID will be: 1"}));
    EXPECT_EQ(manager.getSpeaker("9")->currentEmbedding, axisVector(1));
}

// One row of the permanent-speaker seeding table: the mode and preserve flag passed in, the axis
// whose component must exceed 0.5 in the surviving print, the name expected afterwards, and the
// first log line expected.
struct SeedingCase {
    const char* name;
    Mode mode;
    bool preserveIfPermanent;
    size_t expectedAxis;
    const char* expectedName;
    std::string warning;
};
void PrintTo(const SeedingCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class SeedingPermanentTest : public ::testing::TestWithParam<SeedingCase> {};

TEST_P(SeedingPermanentTest, protectsPermanentSpeakersWhenAsked) {
    SpeakerManager manager = diarizerManager();
    // The stored speaker 4 is permanent, named "Stored" and on axis 1; the incoming seed with the
    // same id is not permanent, named "Incoming" and on axis 2, so the name and dominant axis
    // afterwards show which one won.
    Speaker stored = known("4", axisVector(1), true);
    stored.name = "Stored";
    stored.addRawEmbedding(RawEmbedding(UUID::random(), axisVector(1), {}));
    manager.upsertSpeaker(stored);
    Speaker incoming = known("4", axisVector(2));
    incoming.name = "Incoming";
    incoming.addRawEmbedding(RawEmbedding(UUID::random(), axisVector(2), {}));
    const Lines lines = speakerManagerLogLines(
        [&] { manager.initializeKnownSpeakers({incoming}, GetParam().mode, GetParam().preserveIfPermanent); });
    EXPECT_EQ(lines.front(), GetParam().warning);
    const Speaker after = *manager.getSpeaker("4");
    EXPECT_EQ(after.name, GetParam().expectedName);
    // A component above 0.5 identifies the axis the surviving print leans toward, which tells a
    // kept axis-1 print from a replacing axis-2 one.
    EXPECT_GT(after.currentEmbedding[GetParam().expectedAxis], 0.5F);
}

// Refusals leave Stored on axis 1, overwriting installs Incoming on axis 2, merging takes the
// incoming name while the print still leans to axis 1, and reset mode logs the reset first and
// then keeps the permanent stored speaker.
INSTANTIATE_TEST_SUITE_P(
    Modes, SeedingPermanentTest,
    ::testing::Values(
        SeedingCase{"overwriteRefused", Mode::overwrite, true, 1, "Stored",
                    "WARN Failed to overwrite Speaker 4 because it is permanent. Skipping"},
        SeedingCase{"overwritten", Mode::overwrite, false, 2, "Incoming",
                    "WARN Speaker 4 is already initialized. Overwriting old speaker."},
        SeedingCase{"mergeRefused", Mode::merge, true, 1, "Stored",
                    "WARN Failed to merge Speaker 4 into Speaker 4 because the existing speaker is permanent. Skipping"},
        // The merged print averages both histories; the name comes from the incoming speaker.
        SeedingCase{"merged", Mode::merge, false, 1, "Incoming",
                    "WARN Speaker 4 is already initialized. Merging with old speaker."},
        SeedingCase{"resetKeepsPermanentThenRefuses", Mode::reset, true, 1, "Stored",
                    "INFO Speaker database reset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerManagerTest, newSpeakersNeverReplaceAStoredOneAfterSeeding) {
    SpeakerManager manager = diarizerManager();
    manager.upsertSpeaker(known("3", axisVector(1)));
    manager.upsertSpeaker(known("5", axisVector(2)));
    // The seeding counts only "2", so the counter lands on the stored "3".
    captureStandardStreams([&] { manager.initializeKnownSpeakers({known("2", axisVector(3))}, Mode::merge, true); });
    // Creation hands out 6, above both stored numbers rather than 3 or 4, and both stored prints
    // stay untouched.
    EXPECT_EQ(nextCreatedId(manager, 100), "6");
    EXPECT_EQ(manager.getSpeaker("3")->currentEmbedding, axisVector(1));
    EXPECT_EQ(manager.getSpeaker("5")->currentEmbedding, axisVector(2));
    EXPECT_EQ(nextCreatedId(manager, 101), "7");
}

TEST(SpeakerManagerTest, theLargestIdLeavesNoNumberForNewSpeakers) {
    // The largest signed 64-bit value as an id leaves the counter no number to step forward to.
    const std::string largest = std::to_string(std::numeric_limits<std::int64_t>::max());
    const Lines refusal{"ERROR Cannot create a new speaker: no speaker number is left after " + largest};
    SpeakerManager seeded = diarizerManager();
    const Lines seeding = speakerManagerLogLines([&] { seeded.initializeKnownSpeakers({known(largest)}, Mode::reset, true); });
    // Seeding reports that value as the next id, but creation then refuses with an ERROR and the
    // manager keeps its single speaker.
    EXPECT_EQ(seeding.back(), "INFO Initialized with 1 known speakers, next ID will be: " + largest);
    EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_EQ(nextCreatedId(seeded), "none"); }), refusal);
    EXPECT_EQ(seeded.speakerCount(), 1U);

    SpeakerManager inserted = diarizerManager();
    // Inserting the same id through upsertSpeaker blocks creation in the same way.
    inserted.upsertSpeaker(known(largest));
    EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_EQ(nextCreatedId(inserted), "none"); }), refusal);

    // One below the largest: that number is handed out once, then none is left.
    SpeakerManager nearly = diarizerManager();
    // With max − 1 stored, creation hands out max itself; removing it does not free the number, so
    // the following creation is refused.
    nearly.upsertSpeaker(known(std::to_string(std::numeric_limits<std::int64_t>::max() - 1)));
    EXPECT_EQ(nextCreatedId(nearly, 100), largest);
    captureStandardStreams([&] { nearly.removeSpeaker(largest, false); });
    EXPECT_EQ(speakerManagerLogLines([&] { EXPECT_EQ(nextCreatedId(nearly, 101), "none"); }), refusal);
}

TEST(SpeakerManagerTest, insertionRaisesNumberingOnly) {
    SpeakerManager manager = diarizerManager();
    for (size_t axis = 0; axis < 2; ++axis) ASSERT_TRUE(manager.assignSpeaker(axisVector(axis), 2.0F));
    // After creating 1 and 2, inserting "10" moves the counter past 10, and the insert logs one
    // INFO line.
    EXPECT_EQ(speakerManagerLogLines([&] { manager.upsertSpeaker(known("10", axisVector(50))); }),
              Lines{"INFO Inserted new speaker: 10"});
    // Neither "2x" nor "-40" raises the counter past 10, so the next created speaker is 11.
    manager.upsertSpeaker(known("2x", axisVector(51)));
    manager.upsertSpeaker(known("-40", axisVector(52)));
    EXPECT_EQ(nextCreatedId(manager, 100), "11");
    // Inserting the lower number 4 never lowers the counter: after the created 11, the next is 12.
    manager.upsertSpeaker(known("4", axisVector(53)));
    EXPECT_EQ(nextCreatedId(manager, 101), "12");
}

TEST(SpeakerManagerTest, upsertUpdatesInPlaceWithoutNormalisingAndInsertsNormalised) {
    SpeakerManager manager = diarizerManager();
    // Arguments are id, name, embedding, duration, raw embeddings, update count, created and
    // updated times, and the permanent flag; a new id is inserted with its embedding normalised,
    // (3, 4)/5 = (0.6, 0.8).
    manager.upsertSpeaker("5", "Ada", {3, 4}, 2, {}, 4, SpeakerTimestamp{}, SpeakerTimestamp{}, true);
    const Speaker inserted = *manager.getSpeaker("5");
    EXPECT_THAT(inserted.currentEmbedding, ElementsAre(FloatNear(0.6F, 1e-6F), FloatNear(0.8F, 1e-6F)));
    EXPECT_EQ(inserted.updateCount, 4);
    EXPECT_TRUE(inserted.isPermanent);

    const Lines lines = speakerManagerLogLines([&] {
        // Updating an existing id stores (3, 4) as given, keeps the name when nullopt is passed,
        // replaces duration, update count and raw embeddings, keeps createdAt and moves updatedAt
        // forward; the speaker stays permanent although false is passed.
        manager.upsertSpeaker("5", std::nullopt, {3, 4}, 7, {RawEmbedding(UUID::random(), std::vector<float>{1}, {})}, 9,
                              std::nullopt, std::nullopt, false);
    });
    EXPECT_EQ(lines, Lines{"INFO Updated existing speaker: 5"});
    const Speaker updated = *manager.getSpeaker("5");
    EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(updated.name, "Ada");
    EXPECT_EQ(updated.duration, 7);
    EXPECT_EQ(updated.updateCount, 9);
    EXPECT_EQ(updated.rawEmbeddings.size(), 1U);
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.createdAt, SpeakerTimestamp{});
    EXPECT_GT(updated.updatedAt, SpeakerTimestamp{});
}

}  // namespace
}  // namespace sonalith
