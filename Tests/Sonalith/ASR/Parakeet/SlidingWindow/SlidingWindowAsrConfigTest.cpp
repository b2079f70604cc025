/*
 * Checks the settings of the sliding-window recogniser: the named presets and the custom builders,
 * how durations turn into a sample count at 16 kHz, and what validate accepts or refuses and with
 * which message. It also checks that every error kind reads as expected and that an update lists
 * tokens only from its timings. Preset and refusal cases are table-driven through two
 * parameterised suites. Each case is named by its own name field, so a failure shows which preset
 * or bad setting broke.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One row of the preset table: the config under test, the six durations and thresholds it must
// hold, and the window length in samples it must report.
struct PresetCase {
    const char* name;
    SlidingWindowAsrConfig config;
    double chunk, hypothesis, left, right, minContext, threshold;
    int64_t windowSamples;
};

class SlidingWindowPresetTest : public ::testing::TestWithParam<PresetCase> {};

// Every preset leaves the decoding settings unset; they are supplied later through applying.
TEST_P(SlidingWindowPresetTest, holdsItsValues) {
    const auto& param = GetParam();
    const auto& config = param.config;
    EXPECT_EQ(config.chunkSeconds, param.chunk);
    EXPECT_EQ(config.hypothesisChunkSeconds, param.hypothesis);
    EXPECT_EQ(config.leftContextSeconds, param.left);
    EXPECT_EQ(config.rightContextSeconds, param.right);
    EXPECT_EQ(config.minContextForConfirmation, param.minContext);
    EXPECT_EQ(config.confirmationThreshold, param.threshold);
    EXPECT_EQ(config.tdtConfig, std::nullopt);
    // The window is left context, centre and right context together at 16000 samples per second,
    // so the default 2 + 11 + 2 = 15 s gives 240000.
    EXPECT_EQ(config.windowSamples(), param.windowSamples);
}

// The expected hypothesis lengths are the smaller of 1.0 s and half the chunk: custom(12) keeps
// 1.0, while custom(1.5) gets 0.75. A 12 s chunk makes a 16 s window of 256000 samples, and 1.5 s
// makes 5.5 s, or 88000.
INSTANTIATE_TEST_SUITE_P(
    Presets, SlidingWindowPresetTest,
    ::testing::Values(
        PresetCase{"defaultPreset", SlidingWindowAsrConfig::defaultConfig(), 11.0, 2.0, 2.0, 2.0, 10.0, 0.85, 240000},
        PresetCase{"streamingPreset", SlidingWindowAsrConfig::streaming(), 11.0, 1.0, 2.0, 2.0, 10.0, 0.8, 240000},
        PresetCase{"customTwelve", SlidingWindowAsrConfig::custom(12, 0.9), 12.0, 1.0, 2.0, 2.0, 10.0, 0.9, 256000},
        PresetCase{"customShort", SlidingWindowAsrConfig::custom(1.5, 0.7), 1.5, 0.75, 2.0, 2.0, 10.0, 0.7, 88000},
        PresetCase{"thresholdFirst", SlidingWindowAsrConfig::withThreshold(0.7, 1.5), 1.5, 0.75, 2.0, 2.0, 10.0, 0.7,
                   88000},
        // Each duration is truncated to samples on its own before the sum.
        PresetCase{"truncatedParts", {.chunkSeconds = 1.00003, .leftContextSeconds = 0.00009}, 1.00003, 2.0, 0.00009,
                   2.0, 10.0, 0.85, 16000 + 1 + 32000}),
    [](const auto& info) { return std::string(info.param.name); });

// A NaN chunk still yields the 1.0 s hypothesis rather than NaN; validate refuses such a chunk
// later.
TEST(SlidingWindowAsrConfigTest, customIgnoresANotANumberChunkInTheHypothesisMinimum) {
    EXPECT_EQ(SlidingWindowAsrConfig::custom(std::numeric_limits<double>::quiet_NaN(), 0.5).hypothesisChunkSeconds, 1.0);
    // withThreshold takes the threshold first and the chunk second, the reverse of custom.
    EXPECT_EQ(SlidingWindowAsrConfig::withThreshold(0.7, 1.5), SlidingWindowAsrConfig::custom(1.5, 0.7));
}

// The decoding settings are the only field applying changes: clearing them again must give back a
// config equal to the preset.
TEST(SlidingWindowAsrConfigTest, applyingDecodingSettingsChangesOnlyThem) {
    TdtConfig decoding;
    decoding.maxSymbolsPerStep = 3;
    const auto& preset = SlidingWindowAsrConfig::defaultConfig();
    auto changed = preset.applying(decoding);
    EXPECT_EQ(changed.tdtConfig, decoding);
    changed.tdtConfig.reset();
    EXPECT_EQ(changed, preset);
    EXPECT_EQ(preset.applying(decoding).asrConfig().tdtConfig, decoding);
    // Without its own decoding settings, the recogniser config falls back to the TDT defaults.
    EXPECT_EQ(preset.asrConfig().tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(preset.asrConfig().streamingThreshold, 480000);
}

// Validate sets no upper bound on confirmationThreshold, and a 0.0001 s chunk still passes because
// 1.6 samples truncate to one.
TEST(SlidingWindowAsrConfigTest, validateAcceptsThePresetsAndAFullWindow) {
    EXPECT_NO_THROW(SlidingWindowAsrConfig::defaultConfig().validate());
    EXPECT_NO_THROW(SlidingWindowAsrConfig::streaming().validate());
    EXPECT_NO_THROW((SlidingWindowAsrConfig{.leftContextSeconds = 0, .confirmationThreshold = 2.0}.validate()));
    EXPECT_NO_THROW((SlidingWindowAsrConfig{.chunkSeconds = 0.0001, .leftContextSeconds = 0, .rightContextSeconds = 0}
                         .validate()));
}

// The message gives both the seconds and the samples of the window and of the model's 15 s limit.
TEST(SlidingWindowAsrConfigTest, validateNamesAWindowLongerThanTheModelInput) {
    EXPECT_THAT([] { SlidingWindowAsrConfig::custom(12, 0.9).validate(); },
                ThrowsMessage<SlidingWindowAsrError>(
                    StrEq("Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s "
                          "(256000 samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)")));
    // 2 s of default left context + 9.5 + 4.0 = 15.5 s, or 248000 samples, half a second over the
    // limit.
    EXPECT_THAT([] { (SlidingWindowAsrConfig{.chunkSeconds = 9.5, .rightContextSeconds = 4.0}).validate(); },
                ThrowsMessage<SlidingWindowAsrError>(::testing::HasSubstr("= 15.5s (248000 samples)")));
}

struct InvalidCase {
    const char* name;
    SlidingWindowAsrConfig config;
    std::string message;
};

class SlidingWindowInvalidConfigTest : public ::testing::TestWithParam<InvalidCase> {};

// The try block is used so that both the error kind and the whole text can be checked. FAIL marks
// a config that validate let through.
TEST_P(SlidingWindowInvalidConfigTest, isRefusedByValidate) {
    const auto& param = GetParam();
    try {
        param.config.validate();
        FAIL() << "validate accepted " << param.name;
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind, SlidingWindowAsrError::Kind::invalidConfiguration);
        EXPECT_EQ(std::string(error.what()), "Invalid configuration: " + param.message);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A negative chunk is refused with the one-sample message rather than the negative one, and
// 0.00006 s fails because 0.96 samples truncate to zero. Non-finite values are reported as nan,
// inf or -inf.
INSTANTIATE_TEST_SUITE_P(
    Invalid, SlidingWindowInvalidConfigTest,
    ::testing::Values(
        InvalidCase{"notANumberChunk", {.chunkSeconds = kNaN}, "chunkSeconds must be a finite number of seconds (got nan)"},
        InvalidCase{"infiniteLeft", {.leftContextSeconds = kInfinity},
                    "leftContextSeconds must be a finite number of seconds (got inf)"},
        InvalidCase{"negativeInfiniteRight", {.rightContextSeconds = -kInfinity},
                    "rightContextSeconds must be a finite number of seconds (got -inf)"},
        InvalidCase{"negativeLeft", {.leftContextSeconds = -1.0}, "leftContextSeconds must not be negative (got -1.0s)"},
        InvalidCase{"negativeRight", {.rightContextSeconds = -0.5}, "rightContextSeconds must not be negative (got -0.5s)"},
        InvalidCase{"zeroChunk", {.chunkSeconds = 0.0},
                    "chunkSeconds must give a centre of at least one sample at 16 kHz (got 0.0s)"},
        InvalidCase{"chunkBelowOneSample", {.chunkSeconds = 0.00006},
                    "chunkSeconds must give a centre of at least one sample at 16 kHz (got 6e-05s)"},
        InvalidCase{"negativeChunk", {.chunkSeconds = -3.0},
                    "chunkSeconds must give a centre of at least one sample at 16 kHz (got -3.0s)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three 1e300 s durations must still give a count above the limit instead of wrapping, so validate
// refuses them.
TEST(SlidingWindowAsrConfigTest, durationsBeyondAnySampleCountAreRefusedWithoutOverflow) {
    SlidingWindowAsrConfig huge{.chunkSeconds = 1e300, .leftContextSeconds = 1e300, .rightContextSeconds = 1e300};
    EXPECT_GT(huge.windowSamples(), 240000);
    EXPECT_THROW(huge.validate(), SlidingWindowAsrError);
}

// Wrapping errors take their text from the wrapped exception, and the wrapped exception stays
// reachable through underlying.
TEST(SlidingWindowAsrErrorTest, describesEveryCase) {
    auto underlying = std::make_exception_ptr(std::runtime_error("boom"));
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
                 "A stream already exists for source: system");
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone).what(),
                 "A stream already exists for source: microphone");
    EXPECT_STREQ(SlidingWindowAsrError::audioBufferProcessingFailed(underlying).what(),
                 "Audio buffer processing failed: boom");
    EXPECT_STREQ(SlidingWindowAsrError::audioConversionFailed(underlying).what(), "Audio conversion failed: boom");
    EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed(underlying).what(), "Model processing failed: boom");
    EXPECT_STREQ(SlidingWindowAsrError::invalidConfiguration("x").what(), "Invalid configuration: x");
    EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
    EXPECT_STREQ(SlidingWindowAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(underlying).underlying, underlying);
}

// The tokenIds given at construction do not count: tokens() stays empty until timings are set,
// then lists their token strings in order.
TEST(SlidingWindowTranscriptionUpdateTest, tokensComeFromTheTimingsOnly) {
    SlidingWindowTranscriptionUpdate update{.text = "a", .tokenIds = {1, 2}};
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{.token = "\u2581a", .tokenId = 1}, {.token = "b", .tokenId = 2}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\u2581a", "b"}));
}

}  // namespace
}  // namespace sonalith
