/*
 * Tests ASRPerformanceMetrics' summary text and its JSON encoding and decoding. The summary prints
 * times to three decimals and rtfx, memory and GPU figures to one, with "N/A" when there is no GPU
 * figure. toJson writes the six required keys in field order and adds gpuUtilization only when it
 * is set. fromJson reverses this and rejects missing keys, non-numbers, values out of a field's
 * range and non-objects, using ASRPerformanceMetricsError messages that name the key.
 */
#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// preprocessorTime has four decimals, so the summary shows rounding to 0.123 while the JSON keeps
// 0.1234.
ASRPerformanceMetrics sampleMetrics() {
    return ASRPerformanceMetrics{.preprocessorTime = 0.1234,
                                 .encoderTime = 0.5,
                                 .decoderTime = 1.0,
                                 .totalProcessingTime = 2.0,
                                 .rtfx = 7.5f,
                                 .peakMemoryMB = 512.3f};
}

TEST(ASRPerformanceMetricsTest, summaryWithoutGpuFigure) {
    EXPECT_EQ(sampleMetrics().summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.123s\n"
              "- Encoder: 0.500s\n"
              "- Decoder: 1.000s\n"
              "- Total: 2.000s\n"
              "- RTFx: 7.5x real-time\n"
              "- Peak Memory: 512.3 MB\n"
              "- GPU Utilization: N/A");
}

TEST(ASRPerformanceMetricsTest, summaryWithGpuFigureEndsInPercent) {
    ASRPerformanceMetrics metrics = sampleMetrics();
    metrics.gpuUtilization = 42.0f;
    EXPECT_THAT(metrics.summary(), ::testing::EndsWith("\n- GPU Utilization: 42.0%"));
}

TEST(ASRPerformanceMetricsTest, encodesSixKeysInFieldOrderAndRoundTrips) {
    const ASRPerformanceMetrics metrics = sampleMetrics();
    const std::string json = metrics.toJson();
    // Whole doubles are expected as "1.0" and "2.0". The float 512.3 must appear as 512.3, not as
    // the longer digits of its value widened to double, for the round trip below to compare equal.
    EXPECT_EQ(json,
              R"({"preprocessorTime":0.1234,"encoderTime":0.5,"decoderTime":1.0,"totalProcessingTime":2.0,)"
              R"("rtfx":7.5,"peakMemoryMB":512.3})");
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(json), metrics);
}

TEST(ASRPerformanceMetricsTest, gpuFigureRoundTripsAndNullMeansAbsent) {
    ASRPerformanceMetrics metrics = sampleMetrics();
    metrics.gpuUtilization = 42.5f;
    // Seven keys: the six required ones plus gpuUtilization, present because it is set.
    EXPECT_EQ(nlohmann::json::parse(metrics.toJson()).size(), 7u);
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(metrics.toJson()), metrics);

    // Integers are accepted for double and float fields, and an explicit null gpuUtilization
    // decodes as absent.
    const auto withNull = ASRPerformanceMetrics::fromJson(
        R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6,"gpuUtilization":null})");
    EXPECT_FALSE(withNull.gpuUtilization.has_value());
    EXPECT_DOUBLE_EQ(withNull.totalProcessingTime, 4.0);
}

struct DecodeFailureCase {
    const char* name;
    const char* json;
    const char* message;
};

class ASRPerformanceMetricsDecodeTest : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(ASRPerformanceMetricsDecodeTest, rejectsWithAClearMessage) {
    EXPECT_THAT([&] { (void)ASRPerformanceMetrics::fromJson(GetParam().json); },
                ThrowsMessage<ASRPerformanceMetricsError>(StrEq(GetParam().message)));
}

// Only decoderTime is missing in the first case, so the message names that key. A quoted "5" is
// not converted to a number. 1e300 is a valid JSON number but exceeds the float range of rtfx.
// [1,2] parses, yet a non-object is reported under the same "not valid JSON" prefix as a parse
// failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, ASRPerformanceMetricsDecodeTest,
    ::testing::Values(
        DecodeFailureCase{"missingKey",
                          R"({"preprocessorTime":1,"encoderTime":2,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6})",
                          "performance metrics lack the key \"decoderTime\""},
        DecodeFailureCase{"stringValue",
                          R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":"5","peakMemoryMB":6})",
                          "performance metrics key \"rtfx\" must be a number that fits its field"},
        DecodeFailureCase{"gpuNotNumber",
                          R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6,"gpuUtilization":true})",
                          "performance metrics key \"gpuUtilization\" must be a number that fits its field"},
        DecodeFailureCase{"tooLargeForFloat",
                          R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":1e300,"peakMemoryMB":6})",
                          "performance metrics key \"rtfx\" must be a number that fits its field"},
        DecodeFailureCase{"array", "[1,2]", "performance metrics are not valid JSON: not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Truncated input must produce the malformed kind, with the parser's detail after the fixed
// prefix.
TEST(ASRPerformanceMetricsTest, malformedJsonIsReportedAsMalformed) {
    try {
        (void)ASRPerformanceMetrics::fromJson("{\"rtfx\":");
        FAIL() << "no error";
    } catch (const ASRPerformanceMetricsError& error) {
        EXPECT_EQ(error.kind, ASRPerformanceMetricsError::Kind::malformed);
        EXPECT_THAT(error.what(), ::testing::StartsWith("performance metrics are not valid JSON: "));
    }
}

}  // namespace
}  // namespace sonalith
