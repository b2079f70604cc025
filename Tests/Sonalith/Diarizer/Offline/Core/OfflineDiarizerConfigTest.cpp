/*
 * Tests OfflineDiarizerConfig: its validate check, its defaults and derived sample sizes, the
 * positional constructor with its flat accessors, and the withSpeakers copies. Validation runs as
 * a parameter table. Each row edits a default config through a lambda and names the error kind and
 * exact message validate must throw. Only the first failing rule is reported, so each row breaks
 * one rule, except the last, which breaks two to pin down the order. A separate check shows that
 * the edge values of each range are accepted.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sonalith {
namespace {

using testsupport::kNaN;

using Kind = OfflineDiarizationError::Kind;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One table row: name becomes the test suffix, change edits the config, and kind and message give
// the expected error.
struct ValidationCase {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    Kind kind;
    const char* message;
};

class OfflineDiarizerConfigValidation : public ::testing::TestWithParam<ValidationCase> {};

// Any other exception type escapes the catch and fails the test. A config that passes validation
// fails with "no error".
TEST_P(OfflineDiarizerConfigValidation, reportsTheFirstViolation) {
    OfflineDiarizerConfig config;
    GetParam().change(config);
    try {
        config.validate();
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

// Window sizes use the default 16000 Hz. 1e300 s gives 1.6e+304 samples, 1e12 s gives 1.6e+16, and
// 600.0000625 s gives 9600001, one over the cap of 9600000, which is 600 s. The offsetAboveOnset
// row shows the default onset is below 0.6. Batch-size rows carry their own kind,
// invalidBatchSize, while every other row is invalidConfiguration.
INSTANTIATE_TEST_SUITE_P(
    Table, OfflineDiarizerConfigValidation,
    ::testing::Values(
        ValidationCase{"thresholdAboveSquareRootOfTwo", [](auto& c) { c.clustering.threshold = 1.5; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        ValidationCase{"thresholdZero", [](auto& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        ValidationCase{"thresholdNaN", [](auto& c) { c.clusteringThreshold() = kNaN; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        ValidationCase{"faZero", [](auto& c) { c.Fa() = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        ValidationCase{"windowZero", [](auto& c) { c.windowDuration() = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        ValidationCase{"sampleRateZero", [](auto& c) { c.sampleRate() = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: sampleRate must be positive"},
        ValidationCase{"stepRatioZero", [](auto& c) { c.segmentationStepRatio() = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        ValidationCase{"stepRatioJustAboveOne", [](auto& c) { c.segmentationStepRatio() = 1.0000001; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.0000001"},
        // Mended: a window too long to count in samples is refused instead of leaving the sizes undefined.
        ValidationCase{"windowTooLongToCount", [](auto& c) { c.windowDuration() = 1e300; }, Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must fit a 64-bit "
                       "sample count, got 1.6e+304"},
        ValidationCase{"windowInfinite", [](auto& c) { c.windowDuration() = INFINITY; }, Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must fit a 64-bit "
                       "sample count, got inf"},
        // Mended: a window that counts but cannot be buffered is refused instead of failing as bad_alloc.
        ValidationCase{"windowOfThirtyThousandYears", [](auto& c) { c.windowDuration() = 1e12; }, Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must be at most 9600000 "
                       "samples, got 1.6e+16"},
        ValidationCase{"windowOneSampleTooLong", [](auto& c) { c.windowDuration() = 600.0000625; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must be at most 9600000 "
                       "samples, got 9600001.0"},
        ValidationCase{"batchZero", [](auto& c) { c.embeddingBatchSize() = 0; }, Kind::invalidBatchSize,
                       "Invalid batch size: embeddingBatchSize must be > 0"},
        ValidationCase{"batchThirtyThree", [](auto& c) { c.embeddingBatchSize() = 33; }, Kind::invalidBatchSize,
                       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        ValidationCase{"iterationsZero", [](auto& c) { c.maxVBxIterations() = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        ValidationCase{"toleranceNaN", [](auto& c) { c.convergenceTolerance() = kNaN; }, Kind::invalidConfiguration,
                       "Invalid configuration: convergenceTolerance must be positive"},
        ValidationCase{"minSegmentNegative", [](auto& c) { c.minSegmentDuration() = -1; }, Kind::invalidConfiguration,
                       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        ValidationCase{"minSegmentInfinite", [](auto& c) { c.minSegmentDuration() = INFINITY; }, Kind::invalidConfiguration,
                       "Invalid configuration: embedding.minSegmentDuration must be finite, got inf"},
        ValidationCase{"minGapNegative", [](auto& c) { c.minGapDuration() = -0.1; }, Kind::invalidConfiguration,
                       "Invalid configuration: minGapDuration must be >= 0"},
        ValidationCase{"zeroVoteNegative", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -1; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -1.0"},
        ValidationCase{"minDurationOnNegative", [](auto& c) { c.segmentationMinDurationOn() = -1; },
                       Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        ValidationCase{"minDurationOffNaN", [](auto& c) { c.segmentationMinDurationOff() = kNaN; },
                       Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        ValidationCase{"onsetAboveOne", [](auto& c) { c.speechOnsetThreshold() = 1.5f; }, Kind::invalidConfiguration,
                       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        ValidationCase{"offsetAboveOnset", [](auto& c) { c.speechOffsetThreshold() = 0.6f; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        ValidationCase{"exactSpeakersZero", [](auto& c) { c.clustering.numSpeakers = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.numSpeakers must be at least 1, got 0"},
        ValidationCase{"leastSpeakersZero", [](auto& c) { c = c.withSpeakers(0, 2); }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.minSpeakers must be at least 1, got 0"},
        ValidationCase{"mostSpeakersNegative", [](auto& c) { c.clustering.maxSpeakers = -2; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.maxSpeakers must be at least 1, got -2"},
        ValidationCase{"leastAboveMost", [](auto& c) { c = c.withSpeakers(3, 2); }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.minSpeakers must be at most clustering.maxSpeakers, got 3 and 2"},
        ValidationCase{"exactBelowLeast",
                       [](auto& c) {
                           // An exact count of 1 below a minimum of 2 is refused under its own
                           // message.
                           c.clustering.numSpeakers = 1;
                           c.clustering.minSpeakers = 2;
                       },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.numSpeakers must be at least clustering.minSpeakers, got 1 and 2"},
        ValidationCase{"exactAboveMost",
                       [](auto& c) {
                           // An exact count of 3 above a maximum of 2 is refused under its own
                           // message.
                           c.clustering.numSpeakers = 3;
                           c.clustering.maxSpeakers = 2;
                       },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.numSpeakers must be at most clustering.maxSpeakers, got 3 and 2"},
        ValidationCase{"firstViolationWins",
                       [](auto& c) {
                           // The threshold is checked before the batch size, so the threshold
                           // message wins even though a batch of 64 is also out of range.
                           c.clustering.threshold = 0;
                           c.embedding.batchSize = 64;
                       },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OfflineDiarizerConfig, rangeEndsPass) {
    OfflineDiarizerConfig config;
    EXPECT_NO_THROW(config.validate());
    // sqrt(2) to double precision, the inclusive top of the threshold range.
    config.clustering.threshold = 1.4142135623730951;
    config.segmentation.stepRatio = 1.0;
    config.embedding.batchSize = 32;
    config.segmentation.speechOffsetThreshold = config.segmentation.speechOnsetThreshold;
    // 600 s × 16000 Hz is exactly 9600000 samples, the largest window accepted.
    config.segmentation.windowDurationSeconds = 600.0;
    // A very large minimum segment passes as long as it stays finite.
    config.embedding.minSegmentDurationSeconds = 1e300;
    EXPECT_NO_THROW(config.validate());
    // Speaker counts that agree, the exact one on both bounds.
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 2;
    EXPECT_NO_THROW(config.validate());
    // Bounds of 2 and 2 pass with no exact count, and also with an exact 2 that sits on both
    // bounds.
    config.clustering.numSpeakers = 2;
    EXPECT_NO_THROW(config.validate());
    // withSpeakers with a single argument sets only an exact count, which passes on its own.
    EXPECT_NO_THROW(OfflineDiarizerConfig().withSpeakers(1).validate());
}

TEST(OfflineDiarizerConfig, presetsAndDerivedSizes) {
    const OfflineDiarizerConfig& config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_DOUBLE_EQ(config.segmentation.windowDurationSeconds, 10.0);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    EXPECT_DOUBLE_EQ(config.segmentation.stepRatio, 0.2);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::none());
    EXPECT_DOUBLE_EQ(config.clustering.threshold, 0.6);
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_DOUBLE_EQ(config.vbx.convergenceTolerance, 1e-4);
    EXPECT_DOUBLE_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_DOUBLE_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportSettings.embeddingsPath.has_value());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // 10 s × 16000 Hz = 160000 samples per window, and 0.2 of that is 32000 samples per step.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);

    OfflineDiarizerConfig tinyStep;
    // 1e-9 × 160000 is 0.00016 samples, yet the step comes out as 1 rather than 0.
    tinyStep.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(tinyStep.samplesPerStep(), 1);
    tinyStep.segmentation.windowDurationSeconds = 1e300;
    EXPECT_EQ(tinyStep.samplesPerWindow(), 0);  // refused by validate(); defined all the same
}

TEST(OfflineDiarizerConfig, flatNamesAreTheSectionFields) {
    // The arguments run in the order of the checks below: threshold, Fa, Fb, window, sample rate,
    // step ratio, batch size, overlap flag, skip strategy, minimum segment, minimum gap, exclusive
    // segments, onset, offset, minimum on and off durations, iterations, tolerance and export
    // path.
    OfflineDiarizerConfig config(0.5, 0.1, 0.9, 8.0, 8000, 0.5, 16, false, EmbeddingSkipStrategy::maskSimilarity(0.8f),
                                 0.7, 0.2, false, 0.6f, 0.4f, 0.05, 0.02, 12, 1e-3, "out.json");
    EXPECT_DOUBLE_EQ(config.clustering.threshold, 0.5);
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFb, 0.9);
    EXPECT_DOUBLE_EQ(config.segmentation.windowDurationSeconds, 8.0);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_DOUBLE_EQ(config.segmentation.stepRatio, 0.5);
    EXPECT_EQ(config.embedding.batchSize, 16);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::maskSimilarity(0.8f));
    EXPECT_DOUBLE_EQ(config.embedding.minSegmentDurationSeconds, 0.7);
    EXPECT_DOUBLE_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_FLOAT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_FLOAT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_DOUBLE_EQ(config.segmentation.minDurationOn, 0.05);
    EXPECT_DOUBLE_EQ(config.segmentation.minDurationOff, 0.02);
    EXPECT_EQ(config.vbx.maxIterations, 12);
    EXPECT_DOUBLE_EQ(config.vbx.convergenceTolerance, 1e-3);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");
    // The constructor sets no exact speaker count and no bounds.
    EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);

    // Fa() refers to clustering.warmStartFa, so a write through either name shows in the other.
    config.Fa() = 0.3;
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFa, 0.3);
    config.clustering.warmStartFa = 0.4;
    EXPECT_DOUBLE_EQ(config.Fa(), 0.4);
}

TEST(OfflineDiarizerConfig, speakerCountCopies) {
    // Setting bounds replaces the earlier exact count. Min 2 above max 1 is kept as given; only
    // validate refuses it.
    const OfflineDiarizerConfig bounded = OfflineDiarizerConfig().withSpeakers(3).withSpeakers(2, 1);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 1);
    EXPECT_FALSE(bounded.clustering.numSpeakers.has_value());
    // Called on a const config, withSpeakers returns a new copy. An exact count clears both
    // bounds.
    const OfflineDiarizerConfig exact = bounded.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
}

}  // namespace
}  // namespace sonalith
