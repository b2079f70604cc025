/*
 * Checks the arithmetic and small helpers behind the unified model, with no model loaded. It
 * covers the sizes derived from UnifiedConfig, the encoder precision names, and the streaming
 * windower that plans each window from the samples received so far. It also covers the batch
 * layout that splits a recording into overlapping windows, mel normalisation and extraction, and
 * the providers that hand named arrays to the models.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Support/UnifiedModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Plan = UnifiedStreamingWindower::WindowPlan;
using ::testing::ElementsAreArray;
using ::testing::Optional;

struct ConfigCase {
    int64_t chunkFrames;
    int64_t rightFrames;
    std::string contextSuffix;
    int64_t windowSamples;
    int64_t latencyMs;
};

// Expected window sizes are 70 + chunk + right frames of 1280 samples, so 13/13 gives 96 frames,
// or 122880 samples. Latency is (chunk + right) times 80 ms, so 13/13 gives 2080. The defaults are
// compared positionally across all ten fields.
TEST(UnifiedConfigTest, derivesWindowAndLatencyForTheConfigurationsInUse) {
    for (const auto& row : {ConfigCase{13, 13, "70_13_13", 122880, 2080}, ConfigCase{7, 7, "70_7_7", 107520, 1120},
                            ConfigCase{2, 2, "70_2_2", 94720, 320}, ConfigCase{7, 1, "70_7_1", 99840, 640}}) {
        const UnifiedConfig config{.chunkFrames = row.chunkFrames, .rightFrames = row.rightFrames};
        EXPECT_EQ(config.contextSuffix(), row.contextSuffix);
        EXPECT_EQ(config.windowSamples(), row.windowSamples) << row.contextSuffix;
        EXPECT_EQ(config.latencyMs(), row.latencyMs) << row.contextSuffix;
        EXPECT_EQ(config.chunkSamples(), row.chunkFrames * 1280);
        EXPECT_EQ(config.rightSamples(), row.rightFrames * 1280);
    }
    const UnifiedConfig defaults;
    EXPECT_EQ(defaults, (UnifiedConfig{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10}));
}

// Parsing is exact, so a different case, added whitespace or an unknown name gives nullopt.
TEST(UnifiedEncoderPrecisionTest, rawValuesAreExact) {
    EXPECT_THAT(allUnifiedEncoderPrecisions,
                ElementsAreArray({UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}));
    EXPECT_EQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
    EXPECT_THAT(unifiedEncoderPrecisionFromRawValue("int8"), Optional(UnifiedEncoderPrecision::int8));
    for (const char* text : {"INT8", "fp32", " fp16", ""}) {
        EXPECT_EQ(unifiedEncoderPrecisionFromRawValue(text), std::nullopt) << text;
    }
}

TEST(UnifiedStreamingWindowerTest, plansTheFirstWindowWithItsLookAheadOnlyWhenComplete) {
    // Ending an empty stream neither plans a window nor marks the flush. The first window needs 13
    // + 13 frames, or 33280 samples, so one sample less plans nothing. Asking again at the same
    // total plans nothing more, and planning alone decodes no frames.
    UnifiedStreamingWindower windower{.config = {}};
    EXPECT_EQ(windower.nextWindow(0, true), std::nullopt);
    EXPECT_FALSE(windower.finalFlushEmitted);
    EXPECT_EQ(windower.nextWindow(33279, false), std::nullopt);
    EXPECT_THAT(windower.nextWindow(33280, false), Optional(Plan{0, 33280, 0, 13}));
    EXPECT_EQ(windower.nextWindow(33280, false), std::nullopt);
    EXPECT_EQ(windower.decodedFrames, 0);
}

struct FlushPlanCase {
    const char* name;
    int64_t consumedBefore;
    int64_t total;
    Plan flush;
};

class UnifiedFlushWindows : public ::testing::TestWithParam<FlushPlanCase> {};

TEST_P(UnifiedFlushWindows, endTheStreamWithOneWindowWithoutLookAhead) {
    // After the flush window, every later call returns nullopt whatever the total or the end flag.
    UnifiedStreamingWindower windower{.config = {}, .consumedSamples = GetParam().consumedBefore};
    EXPECT_THAT(windower.nextWindow(GetParam().total, true), Optional(GetParam().flush));
    EXPECT_TRUE(windower.finalFlushEmitted);
    EXPECT_EQ(windower.nextWindow(GetParam().total + 500000, true), std::nullopt);
    EXPECT_EQ(windower.nextWindow(GetParam().total + 500000, false), std::nullopt);
}

// A flush window reaches back at most one window from the total. For example, 200000 − 122880 =
// 77120 is 60.25 frames, rounded up to frame 61 at sample 78080. Shorter totals start at 0, and
// the last field is 0 because no look-ahead remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedFlushWindows,
    ::testing::Values(FlushPlanCase{"endsOnTheFirstRegularEnd", 0, 33280, {0, 33280, 0, 0}},
                      FlushPlanCase{"endsExactlyWhereTheLastWindowEnded", 49920, 49920, {0, 49920, 0, 0}},
                      FlushPlanCase{"shortTail", 33280, 40000, {0, 40000, 0, 0}},
                      FlushPlanCase{"startRoundedUpToAFrame", 199680, 200000, {78080, 200000, 61, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnifiedStreamingWindowerTest, windowsGrowToTheWindowLengthThenSlideByOneChunk) {
    // The first end is chunk plus look-ahead, and each later end is one chunk further. Starts
    // clamp to 0 until the window fills, then advance by exactly chunkFrames. Eighty windows let
    // every config here reach the sliding phase, which the final check requires.
    for (const UnifiedConfig& config : {UnifiedConfig{}, UnifiedConfig{.chunkFrames = 7, .rightFrames = 1},
                                       UnifiedConfig{.chunkFrames = 2, .rightFrames = 2}}) {
        UnifiedStreamingWindower windower{.config = config};
        std::optional<Plan> previous;
        int64_t end = config.chunkSamples() + config.rightSamples();
        for (int window = 0; window < 80; ++window, end += config.chunkSamples()) {
            const auto plan = windower.nextWindow(end, false);
            ASSERT_TRUE(plan);
            EXPECT_EQ(plan->endSample, end);
            EXPECT_EQ(plan->startSample, std::max<int64_t>(0, end - config.windowSamples()));
            EXPECT_LE(plan->endSample - plan->startSample, config.windowSamples());
            if (previous && previous->startSample > 0) {
                EXPECT_EQ(plan->startFrame - previous->startFrame, config.chunkFrames);
            }
            previous = plan;
        }
        EXPECT_GT(previous->startFrame, 0);
    }
}

TEST(UnifiedBatchLayoutTest, cutsRecordingsIntoFifteenSecondWindowsOverlappingByTwo) {
    // The stride is the window less the overlap: 239360 − 32000 = 207360. A second window starts
    // only once the total passes one full window, so 239360 gives one start and 239361 gives two.
    // 500000 needs a third start at 414720, and an empty recording gets none.
    const UnifiedBatchLayout layout{UnifiedConfig{}};
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    const std::vector<std::pair<int64_t, std::vector<int64_t>>> cases{
        {0, {}},           {1, {0}},          {100000, {0}},     {207360, {0}},
        {207361, {0}},     {239360, {0}},     {239361, {0, 207360}}, {414720, {0, 207360}},
        {500000, {0, 207360, 414720}}};
    for (const auto& [total, starts] : cases) EXPECT_EQ(layout.chunkStarts(total), starts) << total;
}

TEST(UnifiedMelExtractorTest, normalisesEachBandOverItsValidFrames) {
    // Two bands, four frames (frame-major), three valid.
    std::vector<float> matrix{1, 10, 2, 10, 3, 10, 7, 7};
    UnifiedMelExtractor::normalizePerFeature(matrix, 2, 4, 3);
    EXPECT_THAT(matrix, ::testing::Pointwise(::testing::FloatNear(1e-5f),
                                             std::vector<float>{-1 / 1.00001f, 0, 0, 0, 1 / 1.00001f, 0, 0, 0}));

    // With one valid frame each value sits on its own mean, and the other frame is invalid, so all
    // four become 0.
    std::vector<float> one{5, -3, 9, 9};
    UnifiedMelExtractor::normalizePerFeature(one, 2, 2, 1);
    EXPECT_THAT(one, ElementsAreArray({0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(UnifiedMelExtractorTest, givesBandMajorFeaturesAndTheValidFrameCount) {
    // A 122880-sample window stepped by 160 gives 122880 / 160 + 1 = 769 frames. A valid length of
    // 16000 samples gives 100 valid frames.
    UnifiedMelExtractor extractor(128, 160, 122880);
    EXPECT_EQ(extractor.totalFrames(), 769);
    const auto clip = testsupport::unifiedClip({3}, 122880);

    const auto features = extractor.features(clip, 16000);
    EXPECT_EQ(features.mel.shape(), (std::vector<int64_t>{1, 128, 769}));
    EXPECT_EQ(features.length.data<int32_t>()[0], 100);
    // The tone band rises above its mean during the tone (frames 2 to 4) and nothing past the
    // valid frames survives.
    const float* mel = features.mel.data<float>() + testsupport::kUnifiedToneBand * 769;
    EXPECT_LT(mel[5], 0.0f);
    EXPECT_GT(mel[8 * 3 + 4], 1.0f);
    for (int frame = 100; frame < 769; ++frame) ASSERT_EQ(mel[frame], 0.0f) << frame;

    // 159 samples are fewer than one 160-sample step, so no frame is valid and the whole array
    // stays zero.
    const auto tooShort = extractor.features(clip, 159);
    EXPECT_EQ(tooShort.length.data<int32_t>()[0], 0);
    for (int64_t i = 0; i < tooShort.mel.count(); ++i) ASSERT_EQ(tooShort.mel[i], 0.0) << i;
}

// Each provider binds arrays by constructor position, not by the order of the listed names. The
// decoder's names list targets first, yet h_in gets the first array.
TEST(UnifiedFeatureProvidersTest, tellTheirInputsApartByNameShape) {
    auto array = [](float value) {
        ml::MultiArray a({1}, ml::MultiArrayDataType::Float32);
        a.data<float>()[0] = value;
        return a;
    };
    auto valueOf = [](const ml::FeatureProvider& provider, const std::string& name) {
        return (*provider.featureValue(name)->multiArrayValue())[0];
    };
    const UnifiedEncoderFeatureProvider encoder({"mel", "mel_length"}, array(1), array(2));
    EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(valueOf(encoder, "mel"), 1);
    EXPECT_EQ(valueOf(encoder, "mel_length"), 2);
    const UnifiedDecoderFeatureProvider decoder({"targets", "target_length", "h_in", "c_in"}, array(1), array(2), array(3),
                                                array(4));
    EXPECT_EQ(valueOf(decoder, "h_in"), 1);
    EXPECT_EQ(valueOf(decoder, "c_in"), 2);
    EXPECT_EQ(valueOf(decoder, "targets"), 3);
    EXPECT_EQ(valueOf(decoder, "target_length"), 4);
    const UnifiedJointDecisionFeatureProvider joint({"encoder_step", "decoder_step"}, array(1), array(2));
    EXPECT_EQ(valueOf(joint, "encoder_step"), 1);
    EXPECT_EQ(valueOf(joint, "decoder_step"), 2);
}

}  // namespace
}  // namespace sonalith
