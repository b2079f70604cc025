/*
 * Checks the speaker record used by clustering. It covers construction defaults and normalisation,
 * equality and hashing by id alone, and the bounded sample history. It follows that history
 * through add, remove, recalculate, update and merge, and checks how each one moves the current
 * embedding. It also covers the summary form with its numeric id and JSON encoding in both
 * directions. Helpers make samples with fresh segment ids and speakers with timestamped
 * axis-vector histories. The decode table starts from one rich speaker's JSON and breaks a single
 * key per case.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_set>

#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "SpeakerTestVectors.hpp"

namespace sonalith {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::atSampleFloor;
using testing::axisVector;
using testing::epoch;
using testing::justAboveSampleFloor;
using testing::planeVector;
using Json = nlohmann::ordered_json;

// Gives each sample a freshly generated segment id, so samples stay distinct unless a test shares
// an id on purpose. The timestamp defaults to epoch.
RawEmbedding sample(std::vector<float> embedding, SpeakerTimestamp timestamp = epoch) {
    return RawEmbedding(UUID::random(), embedding, timestamp);
}

// Pushes `count` samples straight into the history, one second apart from `start`, cycling over
// the 8 axes of an 8-long vector. The current embedding and counters stay as constructed. Example:
// count 30 from epoch gives times 0 to 29 s on axes 0..7, 0..7, and so on.
Speaker speakerWithHistory(const std::string& id, size_t count, SpeakerTimestamp start) {
    Speaker speaker(SpeakerFields{.id = id});
    for (size_t i = 0; i < count; ++i) speaker.rawEmbeddings.push_back(sample(axisVector(i % 8, 8), start + i * 1s));
    return speaker;
}

// {3, 4} has length 5, so it normalises to {0.6, 0.8}. Creation and update share one stamp and the
// count starts at 1. A default speaker gets an uppercase version-4 UUID text as its id, and its
// name falls back to that id.
TEST(SpeakerTest, constructionFillsIdNameNormalisesAndStampsOnce) {
    const Speaker named(SpeakerFields{.id = "7", .name = "Ada", .currentEmbedding = {3, 4}, .duration = 2.5F});
    EXPECT_EQ(named.id(), "7");
    EXPECT_EQ(named.name, "Ada");
    EXPECT_THAT(named.currentEmbedding, ElementsAre(FloatNear(0.6F, 1e-6F), FloatNear(0.8F, 1e-6F)));
    EXPECT_EQ(named.createdAt, named.updatedAt);
    EXPECT_EQ(named.updateCount, 1);
    EXPECT_TRUE(named.rawEmbeddings.empty());
    EXPECT_FALSE(named.isPermanent);

    const Speaker anonymous;
    EXPECT_THAT(anonymous.id(), ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(anonymous.name, anonymous.id());
}

// Name and embedding differ but the id is the same, so the speakers are equal and hash alike.
// Their summaries differ as values, yet they also hash alike.
TEST(SpeakerTest, equalityAndHashFollowTheIdAlone) {
    const Speaker first(SpeakerFields{.id = "1", .name = "A"});
    const Speaker second(SpeakerFields{.id = "1", .name = "B", .currentEmbedding = {1}});
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::hash<Speaker>{}(first), std::hash<Speaker>{}(second));
    EXPECT_NE(first.toSendable(), second.toSendable());
    EXPECT_EQ(std::hash<SendableSpeaker>{}(first.toSendable()), std::hash<SendableSpeaker>{}(second.toSendable()));
}

// Assigning `embedding` after construction keeps the vector exactly as written. The at-floor
// vector is refused and the history stays empty. The vector one step above (last element 4/32768
// instead of 3) is taken, and the current embedding comes out at unit length.
TEST(SpeakerTest, addRawEmbeddingRefusesSamplesAtTheFloorAndTakesOnesAbove) {
    Speaker speaker(SpeakerFields{.id = "1"});
    RawEmbedding atFloor = sample({1, 0, 0, 0});
    atFloor.embedding = atSampleFloor();  // stored as read, not normalised
    speaker.addRawEmbedding(atFloor);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());

    RawEmbedding above = sample({1, 0, 0, 0});
    above.embedding = justAboveSampleFloor();
    speaker.addRawEmbedding(above);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 1U);
    EXPECT_NEAR(VDSPOperations::sumOfSquares(speaker.currentEmbedding), 1.0F, 1e-6F);
}

// With the history full at 50, one more sample evicts the front, so the old second sample becomes
// the front.
TEST(SpeakerTest, historyHoldsFiftyAndDropsTheFrontSample) {
    Speaker speaker = speakerWithHistory("1", 50, epoch);
    const UUID first = speaker.rawEmbeddings.front().segmentId;
    const UUID second = speaker.rawEmbeddings[1].segmentId;
    speaker.addRawEmbedding(sample(axisVector(0, 8)));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50U);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
    EXPECT_NE(speaker.rawEmbeddings.front().segmentId, first);
}

// The first sample's length, 256, decides which samples count, so the 192-long one is skipped. The
// mean of (1, 0) and (0, 1) normalises to (√½, √½).
TEST(SpeakerTest, recalculationAveragesSamplesOfTheFirstLengthOnly) {
    Speaker speaker(SpeakerFields{.id = "1"});
    speaker.rawEmbeddings = {sample(planeVector(1, 0)), sample(planeVector(0, 1, 192)), sample(planeVector(0, 1))};
    speaker.recalculateMainEmbedding();
    const float half = std::sqrt(0.5F);
    EXPECT_EQ(speaker.currentEmbedding.size(), 256U);
    EXPECT_NEAR(speaker.currentEmbedding[0], half, 1e-6F);
    EXPECT_NEAR(speaker.currentEmbedding[1], half, 1e-6F);
}

// With no samples, recalculation leaves both the embedding and `updatedAt` untouched.
TEST(SpeakerTest, recalculatingAnEmptyHistoryChangesNothing) {
    Speaker speaker(SpeakerFields{.id = "1", .currentEmbedding = {1, 0}, .updatedAt = epoch});
    speaker.recalculateMainEmbedding();
    EXPECT_EQ(speaker.updatedAt, epoch);
    EXPECT_THAT(speaker.currentEmbedding, ElementsAre(1.0F, 0.0F));
}

// Removal hands back the removed sample. The current embedding stays (0, 1) with the history
// empty, and a second removal by the same id finds nothing.
TEST(SpeakerTest, removingTheOnlySampleReturnsItAndKeepsTheVoicePrint) {
    Speaker speaker(SpeakerFields{.id = "1"});
    speaker.addRawEmbedding(sample({0, 1}));
    const UUID id = speaker.rawEmbeddings.front().segmentId;
    const auto removed = speaker.removeRawEmbedding(id);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId, id);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_THAT(speaker.currentEmbedding, ElementsAre(0.0F, 1.0F));
    EXPECT_FALSE(speaker.removeRawEmbedding(id).has_value());
}

// Two samples share one segment id. Removal takes the earlier one, (1, 0), and the current
// embedding is rebuilt from the survivor, (0, 1).
TEST(SpeakerTest, removingASharedSegmentIdTakesOnlyTheFirst) {
    Speaker speaker(SpeakerFields{.id = "1"});
    const UUID shared = UUID::random();
    speaker.addRawEmbedding(RawEmbedding(shared, std::vector<float>{1, 0}, epoch));
    speaker.addRawEmbedding(RawEmbedding(shared, std::vector<float>{0, 1}, epoch + 1s));
    const auto removed = speaker.removeRawEmbedding(shared);
    ASSERT_TRUE(removed.has_value());
    EXPECT_THAT(removed->embedding, ElementsAre(1.0F, 0.0F));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1U);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, shared);
    EXPECT_THAT(speaker.currentEmbedding, ElementsAre(0.0F, 1.0F));
}

// Both the all-zero vector and the at-floor vector are refused. Duration, count, `updatedAt` and
// history all keep their starting values.
TEST(SpeakerTest, updateMainEmbeddingIgnoresAnUnusableEmbeddingEntirely) {
    for (const auto& unusable : {std::vector<float>(256, 0.0F), atSampleFloor()}) {
        Speaker speaker(SpeakerFields{.id = "1", .currentEmbedding = {1, 0}, .duration = 3, .updatedAt = epoch});
        speaker.updateMainEmbedding(2, unusable, UUID::random(), 0.9F);
        EXPECT_EQ(speaker.duration, 3);
        EXPECT_EQ(speaker.updateCount, 1);
        EXPECT_EQ(speaker.updatedAt, epoch);
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
    }
}

// With an empty history, alpha has no effect on the first update. (0, 2) normalises to (0, 1), the
// duration becomes 1.5, the count goes from 1 to 2, `updatedAt` moves past epoch and one sample is
// stored.
TEST(SpeakerTest, firstUpdateTakesTheSampleWhateverAlpha) {
    for (const float alpha : {0.0F, 0.5F, 0.9F, 1.0F}) {
        Speaker speaker(SpeakerFields{.id = "1", .currentEmbedding = {1, 0}, .updatedAt = epoch});
        speaker.updateMainEmbedding(1.5F, std::vector<float>{0, 2}, UUID::random(), alpha);
        EXPECT_THAT(speaker.currentEmbedding, ElementsAre(0.0F, 1.0F)) << alpha;
        EXPECT_EQ(speaker.duration, 1.5F);
        EXPECT_EQ(speaker.updateCount, 2);
        EXPECT_GT(speaker.updatedAt, epoch);
        EXPECT_EQ(speaker.rawEmbeddings.size(), 1U);
    }
}

TEST(SpeakerTest, updateBlendsTheHistoryAverageWithTheNewSample) {
    Speaker speaker(SpeakerFields{.id = "1"});
    speaker.addRawEmbedding(sample({1, 0}));
    speaker.updateMainEmbedding(1, std::vector<float>{0, 1}, UUID::random(), 0.9F);
    // Average of (1, 0) and (0, 1) is (h, h), h = √½; blended 0.9·(h, h) + 0.1·(0, 1), normalised.
    const float h = std::sqrt(0.5F);
    // Worked: 0.9·h ≈ 0.6364 and 0.9·h + 0.1 ≈ 0.7364. Their length is ≈ 0.9733, so the expected
    // embedding is ≈ (0.654, 0.757).
    const std::vector<float> blended = VDSPOperations::l2Normalize(std::vector<float>{0.9F * h, 0.9F * h + 0.1F});
    EXPECT_THAT(speaker.currentEmbedding, Pointwise(FloatNear(1e-6F), blended));
}

// Histories at 0..29 s and 15..44 s make 60 samples together. The merge keeps the 50 newest in
// descending time, which drops the speaker's own 0..9 s samples and leaves 44 s down to 10 s.
TEST(SpeakerTest, mergingBeyondCapacityKeepsTheFiftyNewestNewestFirst) {
    Speaker kept = speakerWithHistory("1", 30, epoch);               // seconds 0 ... 29
    const Speaker other = speakerWithHistory("2", 30, epoch + 15s);  // seconds 15 ... 44
    const UUID ownAt29 = kept.rawEmbeddings[29].segmentId;
    // The other's index 14 is 15 + 14 = 29 s, the same time as the speaker's index 29. Indices
    // 0–14 hold the other's samples from 44 to 30 s, so the two 29 s samples land at 15 and 16.
    const UUID otherAt29 = other.rawEmbeddings[14].segmentId;
    kept.mergeWith(other);
    ASSERT_EQ(kept.rawEmbeddings.size(), 50U);
    EXPECT_EQ(kept.rawEmbeddings.front().timestamp, epoch + 44s);
    EXPECT_TRUE(std::is_sorted(kept.rawEmbeddings.begin(), kept.rawEmbeddings.end(),
                               [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; }));
    // Of equal times the speaker's own sample stays ahead of the other's.
    EXPECT_EQ(kept.rawEmbeddings[15].segmentId, ownAt29);
    EXPECT_EQ(kept.rawEmbeddings[16].segmentId, otherAt29);
    EXPECT_EQ(kept.rawEmbeddings.back().timestamp, epoch + 10s);
}

// 20 + 10 samples fit within 50, so nothing is sorted. The speaker's own samples stay first, and
// the other's older ones follow from index 20. Durations add (4 + 1.5) and counts add (3 + 5).
// Name and id stay unless a new name is passed, as the second merge does.
TEST(SpeakerTest, mergingWithinCapacityConcatenatesAndAddsDurationAndCounts) {
    Speaker kept = speakerWithHistory("1", 20, epoch + 100s);
    kept.name = "Keeper";
    kept.duration = 4;
    kept.updateCount = 3;
    Speaker other = speakerWithHistory("2", 10, epoch);
    other.duration = 1.5F;
    other.updateCount = 5;
    const auto ownFirst = kept.rawEmbeddings.front().segmentId;
    const auto otherFirst = other.rawEmbeddings.front().segmentId;
    kept.mergeWith(other);
    ASSERT_EQ(kept.rawEmbeddings.size(), 30U);
    EXPECT_EQ(kept.rawEmbeddings[0].segmentId, ownFirst);
    EXPECT_EQ(kept.rawEmbeddings[20].segmentId, otherFirst);
    EXPECT_EQ(kept.name, "Keeper");
    EXPECT_EQ(kept.duration, 5.5F);
    EXPECT_EQ(kept.updateCount, 8);
    EXPECT_EQ(kept.id(), "1");
    kept.mergeWith(other, std::string("Renamed"));
    EXPECT_EQ(kept.name, "Renamed");
}

// One id case: its printed name, the id text, and the number expected from it, or nullopt when the
// text is not a plain decimal.
struct SummaryIdCase {
    const char* name;
    std::string id;
    std::optional<std::int64_t> numeric;
};
void PrintTo(const SummaryIdCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class SendableSpeakerIdTest : public ::testing::TestWithParam<SummaryIdCase> {};

// A decimal id must become the summary id itself. Any other id must give a non-negative number,
// the same for two separate speakers with that text.
TEST_P(SendableSpeakerIdTest, readsDecimalIdsAndHashesTheRest) {
    const SendableSpeaker summary = Speaker(SpeakerFields{.id = GetParam().id}).toSendable();
    EXPECT_EQ(numericSpeakerId(GetParam().id), GetParam().numeric);
    if (GetParam().numeric) {
        EXPECT_EQ(summary.id, *GetParam().numeric);
    } else {
        EXPECT_GE(summary.id, 0);
        EXPECT_EQ(summary.id, Speaker(SpeakerFields{.id = GetParam().id}).toSendable().id);
    }
}

// Covers signs, leading zeros, both 64-bit limits and one past the maximum. It also covers
// letters, a leading blank, a trailing letter, lone or doubled signs and the empty text.
INSTANTIATE_TEST_SUITE_P(
    Ids, SendableSpeakerIdTest,
    ::testing::Values(SummaryIdCase{"plain", "7", 7}, SummaryIdCase{"plus", "+7", 7}, SummaryIdCase{"minus", "-3", -3},
                      SummaryIdCase{"leadingZeros", "007", 7},
                      SummaryIdCase{"largest", "9223372036854775807", 9223372036854775807},
                      SummaryIdCase{"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      SummaryIdCase{"overflow", "9223372036854775808", std::nullopt},
                      SummaryIdCase{"letters", "Speaker 1", std::nullopt}, SummaryIdCase{"empty", "", std::nullopt},
                      SummaryIdCase{"loneMinus", "-", std::nullopt}, SummaryIdCase{"lonePlus", "+", std::nullopt},
                      SummaryIdCase{"twoSigns", "+-3", std::nullopt}, SummaryIdCase{"blank", " 3", std::nullopt},
                      SummaryIdCase{"suffix", "3a", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty name the label becomes "Speaker #" plus the id, while a named summary uses the
// name. The summary copies the embedding, duration and creation time.
TEST(SendableSpeakerTest, copiesTheSpeakerAndLabelsWithTheNameOrTheId) {
    Speaker speaker(SpeakerFields{.id = "12", .name = "", .currentEmbedding = {1, 0}, .duration = 2});
    const SendableSpeaker summary = speaker.toSendable();
    EXPECT_EQ(summary.label(), "Speaker #12");
    EXPECT_EQ(summary.mainEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(summary.duration, 2);
    EXPECT_EQ(summary.createdAt, speaker.createdAt);
    EXPECT_EQ(SendableSpeaker(5, "Ada", 0, {}, epoch, epoch).label(), "Ada");
}

// Values at the edges of the encoding. They include a non-ASCII name with quotes, nanosecond
// instants before epoch and far after it, and the largest finite float with the smallest
// subnormal. There is also a negative zero, the 64-bit minimum count, and samples of different
// lengths.
Speaker richSpeaker() {
    Speaker speaker(SpeakerFields{.id = "Speaker 3", .name = "Ünïcode \"quoted\"", .duration = 12.3F,
                                  .createdAt = epoch + 1234567890123456789ns, .updatedAt = epoch - 5ns,
                                  .isPermanent = true});
    speaker.currentEmbedding = {0.1F, -0.0F, 3.4028235e38F, 1e-45F};  // as stored, not normalised
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
    // before negation.
    speaker.updateCount = -9223372036854775807 - 1;
    speaker.rawEmbeddings.push_back(sample({1, 2}, epoch + 1ns));
    speaker.rawEmbeddings.back().embedding = {0.3F, 7.0F, 0.0F};
    speaker.rawEmbeddings.push_back(sample({3, 4}, epoch + 987654321s));
    return speaker;
}

// Every field must come back bit for bit, and keys must appear in the listed order. Segment ids
// are written as UUID text and instants as integer nanoseconds since epoch.
TEST(SpeakerJsonTest, roundTripKeepsEveryValueAndInstant) {
    const Speaker speaker = richSpeaker();
    const std::string json = speaker.toJson();
    const Speaker back = Speaker::fromJson(json);
    EXPECT_EQ(back.id(), speaker.id());
    EXPECT_EQ(back.name, speaker.name);
    EXPECT_EQ(back.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(back.duration, speaker.duration);
    EXPECT_EQ(back.createdAt, speaker.createdAt);
    EXPECT_EQ(back.updatedAt, speaker.updatedAt);
    EXPECT_EQ(back.updateCount, speaker.updateCount);
    EXPECT_EQ(back.isPermanent, speaker.isPermanent);
    ASSERT_EQ(back.rawEmbeddings.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.rawEmbeddings[i].segmentId, speaker.rawEmbeddings[i].segmentId);
        EXPECT_EQ(back.rawEmbeddings[i].embedding, speaker.rawEmbeddings[i].embedding);
        EXPECT_EQ(back.rawEmbeddings[i].timestamp, speaker.rawEmbeddings[i].timestamp);
    }
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they appear in the text, so the key check really tests
    // the writer's order.
    const Json object = Json::parse(json);
    for (const auto& item : object.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                                  "rawEmbeddings", "isPermanent"));
    EXPECT_EQ(object["rawEmbeddings"][0]["segmentId"], speaker.rawEmbeddings[0].segmentId.uuidString());
    EXPECT_EQ(object["createdAt"], 1234567890123456789);
}

// A single sample encodes and decodes on its own with its id, values and nanosecond time intact.
TEST(SpeakerJsonTest, rawEmbeddingRoundTripsAlone) {
    RawEmbedding original = sample({0, 5}, epoch + 42ns);
    const RawEmbedding back = RawEmbedding::fromJson(original.toJson());
    EXPECT_EQ(back.segmentId, original.segmentId);
    EXPECT_EQ(back.embedding, original.embedding);
    EXPECT_EQ(back.timestamp, original.timestamp);
}

// One decode failure: the key to break, the value to write there, and the exact message expected.
struct SpeakerDecodeFailure {
    const char* name;
    const char* key;
    Json value;  // null removes the key
    std::string message;
};
void PrintTo(const SpeakerDecodeFailure& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class SpeakerDecodeFailureTest : public ::testing::TestWithParam<SpeakerDecodeFailure> {};

// Starts from a valid rich speaker's JSON and breaks exactly one key. A "raw." prefix aims at the
// second sample, and a null value erases the key instead of replacing it. The whole decode must
// throw with the exact message, including the sample's index in the path.
TEST_P(SpeakerDecodeFailureTest, failsWholeNamingTheKey) {
    Json object = Json::parse(richSpeaker().toJson());
    const std::string key = GetParam().key;
    Json* target = &object;
    std::string leaf = key;
    // `rfind(prefix, 0) == 0` is a starts-with test.
    if (key.rfind("raw.", 0) == 0) {
        target = &object["rawEmbeddings"][1];
        leaf = key.substr(4);
    }
    if (GetParam().value.is_null()) {
        target->erase(leaf);
    } else {
        (*target)[leaf] = GetParam().value;
    }
    EXPECT_THAT([&] { (void)Speaker::fromJson(object.dump()); },
                ThrowsMessage<DiarizationCodingError>(StrEq(GetParam().message)));
}

// Missing keys, wrong JSON types, a fraction where an integer is needed, a double beyond float
// range, a non-array history, and a missing or malformed key inside a sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerDecodeFailureTest,
    ::testing::Values(
        SpeakerDecodeFailure{"missingPermanence", "isPermanent", nullptr, "Speaker lacks the key \"isPermanent\""},
        SpeakerDecodeFailure{"numericPermanence", "isPermanent", 1, "Speaker key \"isPermanent\" must be a boolean"},
        SpeakerDecodeFailure{"fractionalCount", "updateCount", 1.5,
                             "Speaker key \"updateCount\" must be a 64-bit integer"},
        SpeakerDecodeFailure{"textTimestamp", "createdAt", "2026-01-01",
                             "Speaker key \"createdAt\" must be a 64-bit integer"},
        SpeakerDecodeFailure{"durationBeyondFloat", "duration", 1e39,
                             "Speaker key \"duration\" must be a number within 32-bit float range"},
        SpeakerDecodeFailure{"historyNotArray", "rawEmbeddings", Json::object(),
                             "Speaker key \"rawEmbeddings\" must be an array of objects"},
        SpeakerDecodeFailure{"sampleMissingTimestamp", "raw.timestamp", nullptr,
                             "Speaker lacks the key \"rawEmbeddings[1].timestamp\""},
        SpeakerDecodeFailure{"sampleBadUuid", "raw.segmentId", "not-a-uuid",
                             "Speaker key \"rawEmbeddings[1].segmentId\" must be a UUID text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Encoding refuses a NaN duration, then separately an infinite value nested in a sample. Each
// message names the key path. The speaker is rebuilt between the two so only one value is bad at a
// time.
TEST(SpeakerJsonTest, encodingRefusesNonFiniteNumbersByPath) {
    Speaker speaker = richSpeaker();
    speaker.duration = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THAT([&] { (void)speaker.toJson(); },
                ThrowsMessage<DiarizationCodingError>(StrEq("cannot write Speaker: \"duration\" is not a finite number")));
    speaker = richSpeaker();
    speaker.rawEmbeddings[1].embedding[0] = -std::numeric_limits<float>::infinity();
    EXPECT_THAT([&] { (void)speaker.toJson(); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write Speaker: \"rawEmbeddings[1].embedding[0]\" is not a finite number")));
}

}  // namespace
}  // namespace sonalith
