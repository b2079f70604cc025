/*
 * Checks the VAD value types without a model: preset values and the sample counts derived from
 * them at 16,000 Hz, the positive/negative threshold pair, conversion of segment times to sample
 * positions, initial model and stream states, error texts, and the accepted range of each
 * segmentation setting. Bad settings are tested twice: once when a config is built from settings,
 * and once through validate() after a valid config is edited. Both checks must give the same
 * message.
 */
#include "Sonalith/VAD/VadTypes.hpp"

#include "Sonalith/VAD/VadError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Used as out-of-range input, though infinity is accepted for maxSpeechDuration.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VadTypes, presetsHoldTheDocumentedDefaults) {
    const VadConfig& config = VadConfig::defaultConfig();
    EXPECT_FLOAT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);

    const VadSegmentationConfig& segmentation = VadSegmentationConfig::defaultConfig();
    EXPECT_DOUBLE_EQ(segmentation.minSpeechDuration, 0.15);
    EXPECT_DOUBLE_EQ(segmentation.minSilenceDuration, 0.75);
    EXPECT_DOUBLE_EQ(segmentation.maxSpeechDuration, 14.0);
    EXPECT_DOUBLE_EQ(segmentation.speechPadding, 0.1);
    EXPECT_FLOAT_EQ(segmentation.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(segmentation.negativeThreshold.has_value());
    EXPECT_FLOAT_EQ(segmentation.negativeThresholdOffset, 0.15f);
    EXPECT_DOUBLE_EQ(segmentation.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(segmentation.useMaxPossibleSilenceAtMaxSpeech);
    // The sample counts the decider works with.
    EXPECT_EQ(segmentation.minSpeechSamples(), 2400);
    // 0.75 s × 16,000 = 12,000, 0.1 s gives 1,600, and 0.15 s above gives 2,400.
    EXPECT_EQ(segmentation.minSilenceSamples(), 12000);
    EXPECT_EQ(segmentation.paddingSamples(), 1600);
    // 0.098 × 16,000 = 1,568.
    EXPECT_EQ(segmentation.minSilenceAtMaxSpeechSamples(), 1568);
    // 216,704 equals 14 × 16,000 less 4,096 and twice 1,600.
    EXPECT_EQ(segmentation.maxSpeechSamples(), 216704);
    // An infinite maximum means no limit, reported as nullopt rather than a huge count.
    EXPECT_EQ(VadSegmentationConfig({.maxSpeechDuration = kInfinity}).maxSpeechSamples(), std::nullopt);
    // 0.1 s is a valid maximum, yet it yields 0 samples and not a negative count.
    EXPECT_EQ(VadSegmentationConfig({.maxSpeechDuration = 0.1}).maxSpeechSamples(), 0);
}

TEST(VadTypes, thresholdPairFollowsTheNegativeThreshold) {
    // 0.1 − 0.15 would be below zero; 0.01 is expected instead.
    EXPECT_FLOAT_EQ(VadSegmentationConfig().effectiveNegativeThreshold(0.1f), 0.01f);
    // An explicit negativeThreshold is returned unchanged, whatever threshold is passed.
    EXPECT_FLOAT_EQ(VadSegmentationConfig({.negativeThreshold = 0.4f}).effectiveNegativeThreshold(0.1f), 0.4f);
    EXPECT_FLOAT_EQ(VadSegmentationConfig({.negativeThreshold = 0.4f}).effectiveNegativeThreshold(0.99f), 0.4f);

    // Default pair: 0.85 and 0.85 − 0.15 = 0.7.
    const VadThresholdPair defaults = VadSegmentationConfig().thresholds(0.85f);
    EXPECT_FLOAT_EQ(defaults.positive, 0.85f);
    EXPECT_FLOAT_EQ(defaults.negative, 0.7f);
    // The positive side becomes the negative threshold plus the offset, 0.9 + 0.15 = 1.05, capped
    // at 1.
    const VadThresholdPair capped = VadSegmentationConfig({.negativeThreshold = 0.9f}).thresholds(0.85f);
    EXPECT_FLOAT_EQ(capped.positive, 1.0f);
    EXPECT_FLOAT_EQ(capped.negative, 0.9f);
    // 0.5 + 0.15 = 0.65 replaces the 0.85 passed in.
    const VadThresholdPair explicitPair = VadSegmentationConfig({.negativeThreshold = 0.5f}).thresholds(0.85f);
    EXPECT_FLOAT_EQ(explicitPair.positive, 0.65f);
}

// 1.5 s and 2.0 s at 16,000 Hz give samples 24,000 and 32,000; the count is their difference.
TEST(VadTypes, segmentSamplesTruncateTowardZero) {
    const VadSegment segment{1.5, 2.0};
    EXPECT_EQ(segment.startSample(16000), 24000);
    EXPECT_EQ(segment.endSample(16000), 32000);
    EXPECT_EQ(segment.sampleCount(16000), 8000);
    EXPECT_DOUBLE_EQ(segment.duration(), 0.5);
    EXPECT_EQ((VadSegment{0.99999, 1.00001}).sampleCount(10), 1);  // 9.9999 -> 9, 10.0001 -> 10
}

TEST(VadTypes, segmentTimesOutsideTheSampleRangeFailClearly) {
    EXPECT_THAT([] { (void)(VadSegment{kNaN, 1.0}).startSample(16000); },
                ThrowsMessage<VadError>(StrEq("VadSegment startTime at 16000 Hz must be a finite 64-bit sample position (got nan)")));
    EXPECT_THAT([] { (void)(VadSegment{0.0, 1e300}).endSample(16000); },
                ThrowsMessage<VadError>(StrEq("VadSegment endTime at 16000 Hz must be a finite 64-bit sample position (got 1e+300)")));
    // Both ends, about ±8 × 10^18 samples, fit in 64 bits, but the 1.6 × 10^19 count between them
    // does not, and that must also throw.
    EXPECT_THROW((void)(VadSegment{-5e14, 5e14}).sampleCount(16000), VadError);
}

// Model buffers start zero-filled at 128, 128 and 64 floats. The stream state wraps that model
// state, untriggered, with no pending silence and nothing processed.
TEST(VadTypes, initialStatesAreZeroAtFullLength) {
    const VadState state = VadState::initial();
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
    const VadStreamState stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, state);
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);
    EXPECT_TRUE((VadStreamEvent{VadStreamEvent::Kind::speechStart, 0}).isStart());
    EXPECT_TRUE((VadStreamEvent{VadStreamEvent::Kind::speechEnd, 0}).isEnd());
}

// Each factory sets its kind and a fixed message; modelProcessingFailed adds the given detail
// after a prefix.
TEST(VadTypes, errorDescriptions) {
    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_EQ(VadError::modelProcessingFailed("x").kind, VadError::Kind::modelProcessingFailed);
}

// A change to one setting, and the exact message the check must raise for it.
struct BadSettingCase {
    const char* name;
    std::function<void(VadSegmentationSettings&)> change;
    const char* message;
};

class VadSegmentationConfigRanges : public ::testing::TestWithParam<BadSettingCase> {};

// Each bad value is refused when the config is built, and again by validate() after a field was
// changed on a config that was fine.
TEST_P(VadSegmentationConfigRanges, refusesValueNamingFieldAndValue) {
    VadSegmentationSettings settings;
    GetParam().change(settings);
    EXPECT_THAT([&] { VadSegmentationConfig config(settings); }, ThrowsMessage<VadError>(StrEq(GetParam().message)));
    VadSegmentationConfig config;
    // The config binds to the settings reference, so the same lambda can edit it after it was
    // built without error.
    GetParam().change(config);
    EXPECT_THAT([&] { config.validate(); }, ThrowsMessage<VadError>(StrEq(GetParam().message)));
}

// Each row sets one field out of range. Durations must be finite and 0 to 1e9 s, maxSpeechDuration
// above 0 or infinite, thresholds within 0 to 1, and the offset not below 0. Messages print the
// bad value.
INSTANTIATE_TEST_SUITE_P(
    Table, VadSegmentationConfigRanges,
    ::testing::Values(
        BadSettingCase{"negativeMinSpeech", [](auto& s) { s.minSpeechDuration = -1; },
                       "minSpeechDuration must be a finite number of seconds from 0 to 1e+09 (got -1)"},
        BadSettingCase{"nanMinSilence", [](auto& s) { s.minSilenceDuration = kNaN; },
                       "minSilenceDuration must be a finite number of seconds from 0 to 1e+09 (got nan)"},
        BadSettingCase{"infinitePadding", [](auto& s) { s.speechPadding = kInfinity; },
                       "speechPadding must be a finite number of seconds from 0 to 1e+09 (got inf)"},
        BadSettingCase{"hugeSilenceAtMax", [](auto& s) { s.minSilenceAtMaxSpeech = 1e300; },
                       "minSilenceAtMaxSpeech must be a finite number of seconds from 0 to 1e+09 (got 1e+300)"},
        BadSettingCase{"zeroMaxSpeech", [](auto& s) { s.maxSpeechDuration = 0; },
                       "maxSpeechDuration must be above 0 and at most 1e+09 seconds, or infinite (got 0)"},
        BadSettingCase{"nanMaxSpeech", [](auto& s) { s.maxSpeechDuration = kNaN; },
                       "maxSpeechDuration must be above 0 and at most 1e+09 seconds, or infinite (got nan)"},
        BadSettingCase{"negativeInfiniteMaxSpeech", [](auto& s) { s.maxSpeechDuration = -kInfinity; },
                       "maxSpeechDuration must be above 0 and at most 1e+09 seconds, or infinite (got -inf)"},
        BadSettingCase{"splitThresholdAboveOne", [](auto& s) { s.silenceThresholdForSplit = 1.5f; },
                       "silenceThresholdForSplit must be between 0 and 1 (got 1.5)"},
        BadSettingCase{"negativeThresholdNaN", [](auto& s) { s.negativeThreshold = std::nanf(""); },
                       "negativeThreshold must be between 0 and 1 (got nan)"},
        BadSettingCase{"negativeOffset", [](auto& s) { s.negativeThresholdOffset = -0.25f; },
                       "negativeThresholdOffset must be at least 0 (got -0.25)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every range end is accepted: zero durations and padding, an infinite maximum, a split threshold
// of exactly 1, and a negative threshold and offset of 0.
TEST(VadSegmentationConfigRangesEdges, acceptsTheRangeEnds) {
    EXPECT_NO_THROW(VadSegmentationConfig({.minSpeechDuration = 0, .minSilenceDuration = 0,
                                           .maxSpeechDuration = kInfinity, .speechPadding = 0,
                                           .silenceThresholdForSplit = 1, .negativeThreshold = 0.0f,
                                           .negativeThresholdOffset = 0, .minSilenceAtMaxSpeech = 0}));
}

}  // namespace
}  // namespace sonalith
