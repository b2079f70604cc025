/*
 * Tests the DiarizerTypes value types: TimedSpeakerSegment identity and duration, PipelineTimings
 * totals, percentages, bottleneck choice and JSON coding, ChunkEmbedding JSON coding, and the
 * DiarizerConfig defaults. Decoding failures are table-driven: each DecodeFailure case edits one
 * key of a valid encoding and must throw DiarizationCodingError with an exact message. Round trips
 * compare floating values by bit pattern, so any digit lost in encoding shows up, even for
 * subnormal values.
 */
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>

#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"
#include "Support/NonFiniteValues.hpp"

namespace sonalith {
namespace {

using testsupport::kInfinity;
using testsupport::kNaN;

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Json = nlohmann::ordered_json;

// Compares the object representation rather than using ==, so a NaN equals itself and 0.0 differs
// from -0.0.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TimedSpeakerSegmentTest, identicalArgumentsGiveDistinctSegmentsAndDurationIsUnclamped) {
    // Arguments are speaker id, embedding, start 2.5, end 1.0 and quality; the duration is end
    // minus start, 1.0 - 2.5 = -1.5, with no clamp to zero.
    const TimedSpeakerSegment first("1", {0.5F}, 2.5F, 1.0F, 0.9F);
    const TimedSpeakerSegment second("1", {0.5F}, 2.5F, 1.0F, 0.9F);
    // Identical arguments still yield distinct ids, so the id is generated per construction and
    // not derived from the contents.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.durationSeconds(), -1.5F);
    EXPECT_EQ(first.speakerId, "1");
    EXPECT_EQ(first.qualityScore, 0.9F);
}

TEST(PipelineTimingsTest, zeroStagesHaveNoPercentagesAndTheFirstStageAsBottleneck) {
    // All stages are zero, so the total is zero: percentages are left empty instead of dividing by
    // zero, and the bottleneck falls back to the first stage name.
    const PipelineTimings timings(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(timings.totalInferenceSeconds, 0);
    EXPECT_EQ(timings.totalProcessingSeconds, 0);
    EXPECT_TRUE(timings.stagePercentages().empty());
    EXPECT_EQ(timings.bottleneckStage(), "Model Compilation");
}

TEST(PipelineTimingsTest, totalsPercentagesAndTiesKeepTheEarlierStage) {
    // Stages 1, 3, 3, 0, 0, 0 sum to a processing total of 7. Audio loading and segmentation tie
    // at 3; the earlier stage wins, so only a strictly greater value replaces the current choice.
    const PipelineTimings timings(1, 3, 3, 0, 0, 0);
    EXPECT_EQ(timings.bottleneckStage(), "Audio Loading");
    EXPECT_EQ(timings.totalInferenceSeconds, 3);
    EXPECT_EQ(timings.totalProcessingSeconds, 7);
    const auto percentages = timings.stagePercentages();
    ASSERT_EQ(percentages.size(), 6U);
    // Worked example: 1 / 7 * 100 = 14.2857, and 3 / 7 * 100 = 42.8571 for each tied stage.
    EXPECT_NEAR(percentages.at("Model Compilation"), 14.2857, 1e-4);
    EXPECT_NEAR(percentages.at("Audio Loading"), 42.8571, 1e-4);
    EXPECT_NEAR(percentages.at("Segmentation"), 42.8571, 1e-4);
    EXPECT_EQ(percentages.at("Embedding Extraction"), 0);
    EXPECT_EQ(percentages.at("Speaker Clustering"), 0);
    EXPECT_EQ(percentages.at("Post Processing"), 0);
    // Divided first, then multiplied.
    EXPECT_EQ(percentages.at("Audio Loading"), (3.0 / 7.0) * 100);
}

TEST(PipelineTimingsTest, notANumberStageIsNeverTheBottleneckAndBlocksAllWhenFirst) {
    // Every comparison against NaN is false, so the NaN stage is never chosen; compilation at 1
    // beats post processing at 0.5.
    EXPECT_EQ(PipelineTimings(1, kNaN, 0, 0, 0, 0.5).bottleneckStage(), "Model Compilation");
    // With NaN first, no later stage compares greater than it, so the first stage stays the choice
    // even though it holds no number.
    EXPECT_EQ(PipelineTimings(kNaN, 1, 2, 3, 4, 5).bottleneckStage(), "Model Compilation");
    EXPECT_EQ(PipelineTimings(0, 0, 0, 0, 0, 2).bottleneckStage(), "Post Processing");
    EXPECT_TRUE(PipelineTimings(kNaN, 1, 2, 3, 4, 5).stagePercentages().empty());
    // Stages -5 and 1 give a total of -4, and a negative total yields no percentages, just like a
    // NaN total.
    EXPECT_TRUE(PipelineTimings(-5, 1, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimingsTest, roundTripKeepsEveryValueBitForBitWithKeysInFieldOrder) {
    // The values stress the encoder: a tiny normal, the smallest subnormal, a sum that needs
    // seventeen digits, and a quarter of the largest double.
    const PipelineTimings timings(0.1, 1e-300, 123456.789, 5e-324, 0.30000000000000004, 1.7976931348623157e308 / 4);
    const std::string json = timings.toJson();
    std::vector<std::string> keys;
    const Json object = Json::parse(json);
    for (const auto& item : object.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                  "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
                                  "totalInferenceSeconds", "totalProcessingSeconds"));
    const PipelineTimings back = PipelineTimings::fromJson(json);
    EXPECT_TRUE(sameBits(back.modelCompilationSeconds, timings.modelCompilationSeconds));
    EXPECT_TRUE(sameBits(back.audioLoadingSeconds, timings.audioLoadingSeconds));
    EXPECT_TRUE(sameBits(back.segmentationSeconds, timings.segmentationSeconds));
    EXPECT_TRUE(sameBits(back.embeddingExtractionSeconds, timings.embeddingExtractionSeconds));
    EXPECT_TRUE(sameBits(back.speakerClusteringSeconds, timings.speakerClusteringSeconds));
    EXPECT_TRUE(sameBits(back.postProcessingSeconds, timings.postProcessingSeconds));
    EXPECT_TRUE(sameBits(back.totalInferenceSeconds, timings.totalInferenceSeconds));
    EXPECT_TRUE(sameBits(back.totalProcessingSeconds, timings.totalProcessingSeconds));
}

TEST(PipelineTimingsTest, decodedTotalsAreKeptAndPercentagesUseThem) {
    // The decoded totals are kept as given rather than recomputed. Segmentation is 1 of the stored
    // 10, which is 10%, where the sum of the stages would give 1 of 5, or 20%. The "extra" key is
    // ignored.
    const auto timings = PipelineTimings::fromJson(
        R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,
            "embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":0,
            "totalInferenceSeconds":3,"totalProcessingSeconds":10,"extra":"ignored"})");
    EXPECT_EQ(timings.totalProcessingSeconds, 10);
    EXPECT_EQ(timings.stagePercentages().at("Segmentation"), 10);
    EXPECT_EQ(timings.stagePercentages().at("Post Processing"), 0);
}

TEST(PipelineTimingsTest, notANumberLiteralIsNotJson) {
    // The parser rejects the bare NaN literal. Its error text is kept after the "cannot read
    // PipelineTimings: " prefix.
    EXPECT_THAT([] { (void)PipelineTimings::fromJson(R"({"modelCompilationSeconds":NaN})"); },
                ThrowsMessage<DiarizationCodingError>(::testing::StartsWith(
                    "cannot read PipelineTimings: [json.exception.parse_error.101] parse error at line 1")));
}

TEST(PipelineTimingsTest, encodingRefusesNonFiniteValuesByKey) {
    // Encoding stops at the first non-finite field and names its JSON key in the message.
    EXPECT_THAT([] { (void)PipelineTimings(0, 0, kNaN, 0, 0, 0).toJson(); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write PipelineTimings: \"segmentationSeconds\" is not a finite number")));
    EXPECT_THAT([] { (void)PipelineTimings(kInfinity, 0, 0, 0, 0, 0).toJson(); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write PipelineTimings: \"modelCompilationSeconds\" is not a finite number")));
}

// Each case holds a display name, the input JSON and the exact message expected.
struct DecodeFailure {
    const char* name;
    std::string json;
    std::string message;
};
void PrintTo(const DecodeFailure& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

// A valid encoding with one key replaced (or removed when the value is null).
std::string replacingKey(const std::string& json, const char* key, const Json& value) {
    Json object = Json::parse(json);
    // A JSON null means the key is erased, so this helper cannot encode a null value; the
    // nullValue case therefore uses hand-written JSON.
    if (value.is_null()) {
        object.erase(key);
    } else {
        object[key] = value;
    }
    return object.dump();
}

std::string timingsWith(const char* key, const Json& value) {
    // The base encoding from stages 1 to 6 is valid, so each case differs from a good input only
    // in the one edited key.
    return replacingKey(PipelineTimings(1, 2, 3, 4, 5, 6).toJson(), key, value);
}

class PipelineTimingsDecodeFailureTest : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(PipelineTimingsDecodeFailureTest, failsWholeWithAClearMessage) {
    EXPECT_THAT([&] { (void)PipelineTimings::fromJson(GetParam().json); },
                ThrowsMessage<DiarizationCodingError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTimingsDecodeFailureTest,
    ::testing::Values(
        DecodeFailure{"missingTotal", timingsWith("totalProcessingSeconds", nullptr),
                      "PipelineTimings lacks the key \"totalProcessingSeconds\""},
        DecodeFailure{"stringValue", timingsWith("segmentationSeconds", "1.0"),
                      "PipelineTimings key \"segmentationSeconds\" must be a number"},
        DecodeFailure{"nullValue", R"({"modelCompilationSeconds":null})",
                      "PipelineTimings key \"modelCompilationSeconds\" must be a number"},
        DecodeFailure{"booleanValue", timingsWith("postProcessingSeconds", true),
                      "PipelineTimings key \"postProcessingSeconds\" must be a number"},
        DecodeFailure{"array", "[1,2]", "cannot read PipelineTimings: not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds extreme values: chunkIndex is the lowest int64, written as -max - 1 because
// 9223372036854775808 does not fit as a signed literal, and speakerIndex is the highest. The times
// include a subnormal double, and the embedding holds the largest negative float, the smallest
// normal float and the smallest subnormal float.
ChunkEmbedding sampleChunk() {
    return ChunkEmbedding{.speakerId = "S2",
                          .chunkIndex = -9223372036854775807 - 1,
                          .speakerIndex = 9223372036854775807,
                          .startTimeSeconds = 12.345678901234567,
                          .endTimeSeconds = 1e-310,
                          .embedding256 = {0.1F, -3.4028235e38F, 1.17549435e-38F, 1e-45F, 0.0F},
                          .rho128 = {0.1, -2.5e-308, 1e300}};
}

TEST(ChunkEmbeddingTest, roundTripKeepsEveryValueExactly) {
    const ChunkEmbedding chunk = sampleChunk();
    const ChunkEmbedding back = ChunkEmbedding::fromJson(chunk.toJson());
    EXPECT_EQ(back.speakerId, chunk.speakerId);
    EXPECT_EQ(back.chunkIndex, chunk.chunkIndex);
    EXPECT_EQ(back.speakerIndex, chunk.speakerIndex);
    EXPECT_TRUE(sameBits(back.startTimeSeconds, chunk.startTimeSeconds));
    EXPECT_TRUE(sameBits(back.endTimeSeconds, chunk.endTimeSeconds));
    EXPECT_EQ(back.embedding256, chunk.embedding256);
    EXPECT_EQ(back.rho128, chunk.rho128);
    // Floats are written in their own shortest form, not widened to seventeen digits.
    EXPECT_THAT(chunk.toJson(), ::testing::HasSubstr("\"embedding256\":[0.1,"));
}

TEST(ChunkEmbeddingTest, extraKeysAreIgnoredAndWholeNumbersWithFractionReadAsIntegers) {
    // Starts from a valid encoding, adds an unknown key and stores chunkIndex as 3.0. Decoding
    // accepts the whole-valued double as the integer 3.
    Json object = Json::parse(sampleChunk().toJson());
    object["note"] = "kept out";
    object["chunkIndex"] = 3.0;
    const ChunkEmbedding back = ChunkEmbedding::fromJson(object.dump());
    EXPECT_EQ(back.chunkIndex, 3);
}

// Same as timingsWith, but the edit is made to the sampleChunk encoding.
std::string chunkWith(const char* key, const Json& value) { return replacingKey(sampleChunk().toJson(), key, value); }

class ChunkEmbeddingDecodeFailureTest : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(ChunkEmbeddingDecodeFailureTest, failsWholeWithAClearMessage) {
    EXPECT_THAT([&] { (void)ChunkEmbedding::fromJson(GetParam().json); },
                ThrowsMessage<DiarizationCodingError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkEmbeddingDecodeFailureTest,
    ::testing::Values(
        DecodeFailure{"missingRho", chunkWith("rho128", nullptr), "ChunkEmbedding lacks the key \"rho128\""},
        DecodeFailure{"fractionalIndex", chunkWith("chunkIndex", 1.5),
                      "ChunkEmbedding key \"chunkIndex\" must be a 64-bit integer"},
        DecodeFailure{"indexBeyondInt64", chunkWith("speakerIndex", 9223372036854775808ULL),
                      "ChunkEmbedding key \"speakerIndex\" must be a 64-bit integer"},
        DecodeFailure{"numericSpeakerId", chunkWith("speakerId", 2), "ChunkEmbedding key \"speakerId\" must be a string"},
        DecodeFailure{"textInEmbedding", chunkWith("embedding256", Json::array({0.5, "x"})),
                      "ChunkEmbedding key \"embedding256\" must be an array of 32-bit float numbers"},
        DecodeFailure{"embeddingBeyondFloat", chunkWith("embedding256", Json::array({1e39})),
                      "ChunkEmbedding key \"embedding256\" must be an array of 32-bit float numbers"},
        DecodeFailure{"rhoNotArray", chunkWith("rho128", 1.0), "ChunkEmbedding key \"rho128\" must be an array of numbers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkEmbeddingTest, encodingRefusesNonFiniteElementsByIndex) {
    ChunkEmbedding chunk = sampleChunk();
    // Changes one element to infinity, so the message names that element as embedding256[2] rather
    // than the whole key.
    chunk.embedding256[2] = std::numeric_limits<float>::infinity();
    EXPECT_THAT([&] { (void)chunk.toJson(); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write ChunkEmbedding: \"embedding256[2]\" is not a finite number")));
    chunk = sampleChunk();
    // The same indexed naming applies to the double array rho128.
    chunk.rho128[0] = kNaN;
    EXPECT_THAT([&] { (void)chunk.toJson(); },
                ThrowsMessage<DiarizationCodingError>(
                    StrEq("cannot write ChunkEmbedding: \"rho128[0]\" is not a finite number")));
}

// Pins every default field of the shared preset, so a change to any default fails this test.
TEST(DiarizerConfigTest, defaultsAreThePreset) {
    const DiarizerConfig& config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7F);
    EXPECT_EQ(config.minSpeechDuration, 1.0F);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0F);
    EXPECT_EQ(config.minSilenceGap, 0.5F);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0F);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0F);
    EXPECT_EQ(config.chunkOverlap, 0.0F);
}

}  // namespace
}  // namespace sonalith
