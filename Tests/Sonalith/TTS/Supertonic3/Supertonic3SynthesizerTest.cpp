/*
 * Checks Supertonic3Synthesizer end to end over a complete folder of fixture models whose outputs
 * the test helpers predict. Each chunk of speech should be a run of one known value, with a length
 * that follows from the predicted duration and the speed. Each test builds a cpuOnly store, loads
 * it, and wraps it with a Unicode processor over an identity indexer and an optional uniform
 * source for the noise. infer takes text, language, style, step count and speed, and returns
 * samples, duration and rate. The tests cover every estimator variant, speed clamping, and bucket
 * padding and cropping. They also cover, each by its exact message, the refusals for bad steps,
 * speeds, style shapes, durations, tts.json sizes, batch shapes and broken model outputs.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Supertonic3Fixture.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/Supertonic3ModelSet.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdint>
#include <numeric>

namespace sonalith {
namespace {

using ::testing::Each;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Q = Supertonic3Quantization;
namespace ts = testsupport;

using testing::kM1;
const std::string kText = "Hello there.";
// This is the text as the processor wraps it for language en. The expected-value helpers work on
// this form.
const std::string kProcessed = "<en>Hello there.</en>";

// Maps each index to itself over the fixture's indexer size, so character ids are predictable.
std::vector<int64_t> tinyIndexer() {
    std::vector<int64_t> indexer(ts::kSupertonic3IndexerSize);
    std::iota(indexer.begin(), indexer.end(), 0);
    return indexer;
}

// Synthesizers over a complete model folder, used offline.
class Supertonic3SynthesizerTest : public testing::Supertonic3FolderTest {
protected:
    void SetUp() override {
        placeRepository();
        style_ = Supertonic3VoiceStyle::load(modelFolder() / "voice_styles" / "M1.json");
    }
    Supertonic3Synthesizer synthesizer(Supertonic3VectorEstimator option = Supertonic3VectorEstimator::defaultOption(),
                                       Supertonic3LatentSampler::UniformSource source = {}) {
        // cpuOnly keeps every stage on the CPU for every variant. The store is loaded here, so
        // each test gets a ready synthesizer.
        auto store = std::make_shared<Supertonic3ModelStore>(base(), ml::ComputeUnits::cpuOnly, option);
        store->loadIfNeeded();
        // An empty source leaves the noise unseeded, while a test can pass one that returns a
        // fixed value.
        return Supertonic3Synthesizer(store, Supertonic3UnicodeProcessor(tinyIndexer()), std::move(source));
    }
    // The duration from the processed text and style M1, scaled by speed, sets the sample count.
    // Every sample holds the single expected value.
    static std::vector<float> expectedSamples(const std::string& processed, float speed) {
        const float duration = ts::supertonic3ScaledDuration(ts::supertonic3ExpectedRawDuration(processed, kM1), speed);
        return std::vector<float>(static_cast<size_t>(ts::supertonic3ExpectedSampleCount(duration)),
                                  ts::supertonic3ExpectedValue(processed, kM1));
    }

    Supertonic3VoiceStyle style_;
};

TEST_F(Supertonic3SynthesizerTest, oneStepSpeaksTheChunksKnownSamples) {
    const Supertonic3Audio audio = synthesizer().infer(kText, "en", style_, 1, 1.0f);
    EXPECT_EQ(audio.samples, expectedSamples(kProcessed, 1.0f));
    // At speed 1 the duration is the raw prediction.
    EXPECT_EQ(audio.duration, ts::supertonic3ExpectedRawDuration(kProcessed, kM1));
}

TEST_F(Supertonic3SynthesizerTest, theAudioCarriesTheRateOfTheSetsConfiguration) {
    EXPECT_EQ(synthesizer().infer(kText, "en", style_, 1, 1.0f).sampleRateHz, 44100);
    Supertonic3Config config;
    config.ae.sampleRate = 48000;
    // The second synthesizer's store loads after this write, so it reads 48000.
    ts::writeFile(modelFolder() / "tts.json", config.toJson());
    EXPECT_EQ(synthesizer().infer(kText, "en", style_, 1, 1.0f).sampleRateHz, 48000);
}

class Supertonic3VariantAudioTest : public Supertonic3SynthesizerTest,
                                    public ::testing::WithParamInterface<Supertonic3VectorEstimator> {};

// Eight steps keep the target the first step made (to rounding), whatever the estimator's
// weight storage: fp16, affine int8, or 6- and 4-bit palettes.
TEST_P(Supertonic3VariantAudioTest, everyVariantSpeaksTheSameChunk) {
    const Supertonic3Audio audio = synthesizer(GetParam()).infer(kText, "en", style_, 8, 1.05f);
    const std::vector<float> expected = expectedSamples(kProcessed, 1.05f);
    ASSERT_EQ(audio.samples.size(), expected.size());
    EXPECT_THAT(audio.samples, Each(FloatNear(expected.front(), 1e-6f)));
    // The duration is the raw prediction divided by the speed, compared exactly.
    EXPECT_EQ(audio.duration, ts::supertonic3ExpectedRawDuration(kProcessed, kM1) / 1.05f);
}

INSTANTIATE_TEST_SUITE_P(Variants, Supertonic3VariantAudioTest,
                         ::testing::Values(Supertonic3VectorEstimator::fp16Dynamic(),
                                           Supertonic3VectorEstimator::dynamic(Q::int8),
                                           Supertonic3VectorEstimator::dynamic(Q::int6),
                                           Supertonic3VectorEstimator::dynamic(Q::int4),
                                           Supertonic3VectorEstimator::aneBucketed(Q::int8),
                                           Supertonic3VectorEstimator::aneBucketed(Q::int6),
                                           Supertonic3VectorEstimator::aneBucketed(Q::int4)),
                         [](const auto& info) {
                             // fp16Dynamic has no download variant, so it is named fp16. The
                             // others lose their hyphens to form valid test names.
                             const auto variant = info.param.downloadVariant();
                             std::string name = variant.value_or("fp16");
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(Supertonic3SynthesizerTest, zeroStepsDecodeTheNoiseItself) {
    // A source that always returns 0 fixes the noise, and with zero steps the vocoder receives
    // that noise as the latent.
    const Supertonic3Audio fixed = synthesizer(Supertonic3VectorEstimator::defaultOption(), [] { return 0.0f; }).infer(kText, "en", style_, 0, 1.0f);
    ASSERT_EQ(fixed.samples.size(), expectedSamples(kProcessed, 1.0f).size());
    // sqrt(-2 ln 0.0001) cos 0 in every channel; divided by the weights (1/4 to 32) it spans
    // 4 to 1/32 times that, whose extremes' mean the vocoder speaks.
    EXPECT_THAT(fixed.samples, Each(FloatNear(4.291932f * 129.0f / 64.0f, 2e-5f)));

    const Supertonic3Synthesizer unseeded = synthesizer();
    // Without a source the noise differs between calls, so two runs give different samples.
    EXPECT_NE(unseeded.infer(kText, "en", style_, 0, 1.0f).samples, unseeded.infer(kText, "en", style_, 0, 1.0f).samples);
}

// The speed asked for, and the divisor the duration should actually see.
struct SpeedCase {
    const char* name;
    float speed;
    float divisor;
};

class Supertonic3SpeedTest : public Supertonic3SynthesizerTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(Supertonic3SpeedTest, speedsUpTo005DivideBy005) {
    const Supertonic3Audio audio = synthesizer(Supertonic3VectorEstimator::dynamic(Q::int8)).infer(kText, "en", style_, 1, GetParam().speed);
    EXPECT_EQ(audio.duration, ts::supertonic3ExpectedRawDuration(kProcessed, kM1) / GetParam().divisor);
    EXPECT_EQ(audio.samples, expectedSamples(kProcessed, GetParam().speed));
}

// Speeds at or below 0.05, including zero and negative ones, are raised to 0.05. Larger speeds
// pass unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, Supertonic3SpeedTest,
                         ::testing::Values(SpeedCase{"exactly005", 0.05f, 0.05f}, SpeedCase{"zero", 0.0f, 0.05f},
                                           SpeedCase{"negative", -3.0f, 0.05f}, SpeedCase{"above005", 0.06f, 0.06f},
                                           SpeedCase{"double", 2.0f, 2.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supertonic3SynthesizerTest, aShortChunkIsPaddedToTheSmallestBucketAndCroppedBack) {
    // At speed 1000 the duration comes out as 0.05 s, which is 2205 samples at 44100 Hz. The
    // latent is padded to the smallest bucket and the audio is cropped back to 2205.
    const Supertonic3Audio audio = synthesizer().infer(kText, "en", style_, 1, 1000.0f);
    EXPECT_EQ(audio.duration, 0.05f);
    EXPECT_EQ(audio.samples, std::vector<float>(2205, ts::supertonic3ExpectedValue(kProcessed, kM1)));
}

TEST_F(Supertonic3SynthesizerTest, aLatentBeyond512FramesNeedsADynamicEstimator) {
    // 200 letters at the lowest speed need more than 512 latent frames.
    const std::string longText(200, 'a');
    EXPECT_THAT([&] { synthesizer().infer(longText, "en", style_, 1, 0.05f); },
                ThrowsMessage<Supertonic3Error>(HasSubstr("exceeds largest ANE bucket 512 (tts.json: sample_rate 44100, "
                                                          "base_chunk_size 512, chunk_compress_factor 6); use a dynamic "
                                                          "VectorEstimator")));
    const Supertonic3Audio audio = synthesizer(Supertonic3VectorEstimator::dynamic(Q::int4)).infer(longText, "en", style_, 1, 0.05f);
    // 3072 is base_chunk_size 512 × chunk_compress_factor 6, so this is more than 512 frames'
    // worth of samples.
    EXPECT_GT(audio.samples.size(), 512u * 3072u);
    // The count matches the helper's prediction for 124 letters, not for the 200 given.
    EXPECT_EQ(audio.samples.size(), expectedSamples("<en>" + std::string(124, 'a'), 0.05f).size());
}

TEST_F(Supertonic3SynthesizerTest, aStyleWhoseValuesDoNotFitItsDimsIsRefused) {
    // Three values cannot fill the [1, 8, 16] shape, which needs 8 × 16 = 128.
    style_.dpValues.resize(3);
    EXPECT_THAT([&] { synthesizer().infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq(
                    "Supertonic3 tensor tensor shape mismatch: expected [1, 8, 16], got len=3 (Supertonic3 makeFloat32 "
                    "tensor shape mismatch: expected 128 (shape [1, 8, 16]), got 3)")));
}

struct RefusedCase {
    const char* name;
    float dpValue;
    int totalSteps;
    std::string message;
};

class Supertonic3RefusedTest : public Supertonic3SynthesizerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Supertonic3RefusedTest, unusableValuesAreRefusedBeforeTheEstimatorRuns) {
    // In the negativeSteps case the value 0 leaves the style usable, so the step count alone
    // causes the refusal.
    style_.dpValues[0] = GetParam().dpValue;
    EXPECT_THAT([&] { synthesizer().infer(kText, "en", style_, GetParam().totalSteps, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq(GetParam().message)));
}

// Seconds of about a million at 44100 Hz make roughly 4.4e10 samples, past any 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3RefusedTest,
    ::testing::Values(
        RefusedCase{"negativeSteps", 0.0f, -1, "Supertonic3 invalid totalSteps: must not be negative (got -1)"},
        RefusedCase{"infiniteDuration", INFINITY, 8,
                    "Supertonic3 invalid duration: seconds must be finite and their samples must fit a 32-bit count (got inf)"},
        RefusedCase{"notANumber", NAN, 8,
                    "Supertonic3 invalid duration: seconds must be finite and their samples must fit a 32-bit count (got nan)"},
        RefusedCase{"tooLongToCount", 1.0e6f, 8,
                    "Supertonic3 invalid duration: seconds must be finite and their samples must fit a 32-bit count (got 1000000.3)"}),
    [](const auto& info) { return std::string(info.param.name); });

class Supertonic3SpeedRefusedTest : public Supertonic3SynthesizerTest,
                                    public ::testing::WithParamInterface<std::pair<float, const char*>> {};

TEST_P(Supertonic3SpeedRefusedTest, aSpeedThatIsNotFiniteIsRefused) {
    EXPECT_THAT([&] { synthesizer().infer(kText, "en", style_, 8, GetParam().first); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq(std::string("Supertonic3 invalid speed: must be finite (got ") + GetParam().second + ")")));
}

// Names are picked by index, since "-inf" holds a character a test name may not.
INSTANTIATE_TEST_SUITE_P(Speeds, Supertonic3SpeedRefusedTest,
                         ::testing::Values(std::pair{NAN, "nan"}, std::pair{INFINITY, "inf"}, std::pair{-INFINITY, "-inf"}),
                         [](const auto& info) { return std::string(info.index == 0 ? "nan" : info.index == 1 ? "inf" : "minusInf"); });

// A style value the encoder carries to infinity: the waveform would have played as silence.
TEST_F(Supertonic3SynthesizerTest, aWaveformThatIsNotFiniteFailsTheChunk) {
    // 3.0e38 is close to the largest float, so little arithmetic is needed to reach infinity.
    style_.ttlValues[256 + 2] = 3.0e38f;
    EXPECT_THAT([&] { synthesizer().infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 vocoder inference failed: output \"wav\": sample 0 is not a finite number")));
}

class Supertonic3BrokenOutput : public Supertonic3SynthesizerTest,
                                public ::testing::WithParamInterface<ts::BrokenOutputCase> {};

TEST_P(Supertonic3BrokenOutput, failsNamingTheStage) {
    {
        // The alteration holds only while the fixture repository is rewritten into the model
        // folder, so only the written model carries the broken output.
        const ts::ScopedOutputAlteration alteration(GetParam().alteration);
        ts::writeSupertonic3Repository(modelFolder());
    }
    EXPECT_THAT([&] { (void)synthesizer().infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq(GetParam().message)));
}

// An empty duration output and an int32 waveform each fail, naming the stage and the output.
INSTANTIATE_TEST_SUITE_P(
    Table, Supertonic3BrokenOutput,
    ::testing::Values(
        ts::BrokenOutputCase{
            "emptyDurations",
            {.name = "duration", .length = 0},
            "Supertonic3 duration_predictor inference failed: model output \"duration\" holds 0 values, expected at "
            "least 1"},
        ts::BrokenOutputCase{"integerWav",
                             {.name = "wav", .dtype = "int32"},
                             "Supertonic3 vocoder inference failed: model output \"wav\" is Int32, expected Float32 or "
                             "Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TtsJsonCase {
    const char* name;
    Supertonic3Config config;
    Supertonic3VectorEstimator option;
    std::string message;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const TtsJsonCase& ttsJsonCase, std::ostream* out) { *out << ttsJsonCase.name; }

class Supertonic3TtsJsonSizeTest : public Supertonic3SynthesizerTest, public ::testing::WithParamInterface<TtsJsonCase> {};

// The sizes of "tts.json" are held against the estimator's declared input before the latent is
// made: 1,000,000 × 2,000 channels once asked for 8 GB and ended as a bare std::bad_alloc.
TEST_P(Supertonic3TtsJsonSizeTest, isRefusedNamingTheFieldsAndTheModelsSize) {
    ts::writeFile(modelFolder() / "tts.json", GetParam().config.toJson());
    EXPECT_THAT([&] { synthesizer(GetParam().option).infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq(GetParam().message)));
}

// 144 is the default latent_dim 24 × chunk_compress_factor 6. In the INT64_MAX case the product
// overflows, so the message says "more than". The frame cases keep 144 channels but set
// sample_rate 441000 and base_chunk_size 1, which makes the latent far longer than either
// estimator takes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3TtsJsonSizeTest,
    ::testing::Values(
        TtsJsonCase{"channelsOfGigabytes", Supertonic3Config{{44100, 512}, {2000, 1000000}},
                    Supertonic3VectorEstimator::defaultOption(),
                    "Supertonic3 tts.json load failed: \"ttl\" latent_dim 1000000 \u00d7 chunk_compress_factor 2000 gives "
                    "2000000000 latent channels, but VectorEstimator_L128_int4.mlmodelc takes 144"},
        TtsJsonCase{"channelsBeyondInt64", Supertonic3Config{{44100, 512}, {2, INT64_MAX}},
                    Supertonic3VectorEstimator::dynamic(Q::int8),
                    "Supertonic3 tts.json load failed: \"ttl\" latent_dim 9223372036854775807 \u00d7 chunk_compress_factor "
                    "2 gives more than 9223372036854775807 latent channels, but VectorEstimator_int8.mlmodelc takes 144"},
        TtsJsonCase{"tooFewChannels", Supertonic3Config{{44100, 512}, {4, 8}}, Supertonic3VectorEstimator::fp16Dynamic(),
                    "Supertonic3 tts.json load failed: \"ttl\" latent_dim 8 \u00d7 chunk_compress_factor 4 gives 32 latent "
                    "channels, but VectorEstimator.mlmodelc takes 144"},
        TtsJsonCase{"framesBeyondTheDynamicEstimator", Supertonic3Config{{441000, 1}, {6, 24}},
                    Supertonic3VectorEstimator::dynamic(Q::int4),
                    "Supertonic3 vector_estimator inference failed: latent length 24548 is outside the 1 to 4096 frames "
                    "VectorEstimator_int4.mlmodelc takes (tts.json: sample_rate 441000, base_chunk_size 1, "
                    "chunk_compress_factor 6)"},
        TtsJsonCase{"framesBeyondTheLargestBucket", Supertonic3Config{{441000, 1}, {6, 24}},
                    Supertonic3VectorEstimator::defaultOption(),
                    "Supertonic3 vector_estimator inference failed: latent length 24548 exceeds largest ANE bucket 512 "
                    "(tts.json: sample_rate 441000, base_chunk_size 1, chunk_compress_factor 6); use a dynamic "
                    "VectorEstimator"},
        // A rate too low for one frame once went padded to a bucket and failed at the vocoder.
        TtsJsonCase{"noFrameForTheBuckets", Supertonic3Config{{1, 512}, {6, 24}}, Supertonic3VectorEstimator::defaultOption(),
                    "Supertonic3 vector_estimator inference failed: latent length 0 is outside the 1 to 512 frames the "
                    "ANE buckets take (tts.json: sample_rate 1, base_chunk_size 512, chunk_compress_factor 6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A duration predictor that gives three durations for one text: a batch of three latents, which
// the estimator (batch 1) cannot take, is refused before it is made.
TEST_F(Supertonic3SynthesizerTest, aBatchTheEstimatorDoesNotTakeIsRefusedBeforeTheLatentIsMade) {
    // The predictor built here sums text_mask over its last two axes, scales the sum by 1/64 to
    // get seconds, and tiles the result three times. One text therefore yields three equal
    // durations.
    ts::ModelBundleBuilder b;
    b.input("text_ids", "int32", {1, 128}).input("text_mask", "fp32", {1, 1, 128}).input("style_dp", "fp32", {1, 8, 16});
    b.op("reduce_sum", {{"x", "text_mask"}, {"axes", b.ints({1, 2})}, {"keep_dims", b.boolScalar(false)}},
         {{"count", "fp32", {1}}})
        .op("mul", {{"x", "count"}, {"y", b.floatScalar(1.0f / 64.0f)}}, {{"seconds", "fp32", {1}}})
        .op("tile", {{"x", "seconds"}, {"reps", b.ints({3})}}, {{"duration", "fp32", {3}}})
        .output("duration");
    // The old bundle is removed so the builder writes into an empty directory.
    std::filesystem::remove_all(modelFolder() / "DurationPredictor.mlmodelc");
    b.write(modelFolder() / "DurationPredictor.mlmodelc");
    // [1, 144, 128] is batch 1, 144 channels and the 128 bucket.
    EXPECT_THAT([&] { synthesizer().infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq(
                    "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 128], got [3, 144, 128]")));
}

TEST_F(Supertonic3SynthesizerTest, failuresOfTheTextAndTheStorePassThrough) {
    const Supertonic3Synthesizer loaded = synthesizer();
    // Language codes are matched as given, so EN is refused and the message lists the available
    // codes.
    EXPECT_THAT([&] { loaded.infer(kText, "EN", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 unsupported language 'EN'. Available: en, ko")));
    // Unloading the shared store under the synthesizer makes the next infer fail with the store's
    // not-initialized message.
    loaded.store()->unload();
    EXPECT_THAT([&] { loaded.infer(kText, "en", style_, 1, 1.0f); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 manager has not been initialized. Call initialize() first.")));
}

}  // namespace
}  // namespace sonalith
