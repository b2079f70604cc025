/*
 * Runs the synthesizer against a tiny fake Kokoro model set, loaded into a CPU-only English store.
 * It checks the audio, frame count, token count, sample rate and stage timings against reference
 * helpers, and the exact error text for each kind of bad input or broken model output. Most tests
 * call load() and then run(), which turns a voice-pack row number into constant style vectors. The
 * validation tests pass an empty store instead, so their errors show the checks happen before any
 * model is needed.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Support/KokoroModelSet.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace sonalith {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::KokoroSetOptions;

// A loaded English store on the tiny set, and the style of voice-pack row `row`.
class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    // Writes the tiny model set into the folder layout the store reads, then builds and loads the
    // store. It must come before run(), which dereferences store_. The options reshape the fake
    // models, as aMissingOutputIsNamed does to drop an output.
    void load(const KokoroSetOptions& options = {}) {
        testsupport::writeKokoroVariantFolder(base_.path() / "kokoro-82m-coreml" / "ANE", "ANE", options);
        store_ = std::make_unique<KokoroAneModelStore>(base_.path(), KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::english);
        store_->loadIfNeeded();
    }

    // Fills timbre with row and style with -row, the same values the voice-pack slice test reads
    // for row `row`, so the reference helpers can predict the audio. synthesize takes style before
    // timbre.
    KokoroAneSynthesisResult run(const std::vector<int32_t>& ids, int row, float speed, std::stop_token stop = {}) {
        const std::vector<float> timbre(128, static_cast<float>(row));
        const std::vector<float> style(128, -static_cast<float>(row));
        return KokoroAneSynthesizer::synthesize(ids, style, timbre, speed, *store_, stop);
    }

    testsupport::TemporaryDirectory base_;
    std::unique_ptr<KokoroAneModelStore> store_;
};

// name becomes the suffix of each generated test name, through the lambda at the end of the
// instantiation.
struct ChainCase {
    const char* name;
    std::vector<int32_t> ids;
    int row;
    float speed;
};

class KokoroAneChainAudioTest : public KokoroAneSynthesizerTest, public ::testing::WithParamInterface<ChainCase> {};

// Frames are checked as the sum of the per-token reference durations. The total time must equal
// the seven stage timings added together, so a stage that is timed but left out of totalMs() fails
// here.
TEST_P(KokoroAneChainAudioTest, givesTheAudioKnownInAdvance) {
    load();
    const ChainCase& c = GetParam();
    const KokoroAneSynthesisResult result = run(c.ids, c.row, c.speed);
    EXPECT_EQ(result.samples, testsupport::kokoroExpectedAudio(c.ids, c.row, c.speed));
    const std::vector<int32_t> frames = testsupport::kokoroExpectedFrames(c.ids, c.speed);
    EXPECT_EQ(result.acousticFrames, std::accumulate(frames.begin(), frames.end(), int64_t{0}));
    EXPECT_EQ(result.encoderTokens, static_cast<int64_t>(c.ids.size()));
    EXPECT_EQ(result.sampleRate, 24000);
    const auto& t = result.timings;
    EXPECT_GT(t.tail, 0.0);
    EXPECT_DOUBLE_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KokoroAneChainAudioTest,
    ::testing::Values(ChainCase{"boundaryIdsOnly", {0, 0}, 0, 1.0f},
                      ChainCase{"shortWord", {0, 19, 42, 23, 53, 26, 49, 0}, 7, 1.0f},
                      ChainCase{"slowerSpeedMoreFrames", {0, 63, 48, 40, 0}, 509, 0.5f},
                      ChainCase{"fasterSpeedFewerFrames", {0, 63, 62, 61, 0}, 100, 2.0f},
                      // 0.40625, -3 and 2.5 frames become 1, 1 and 3.
                      ChainCase{"roundingAndFloor", {13, -96, 80}, 1, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the reference helper that the chain cases rely on, so a change in its rounding shows up
// here rather than as an unexplained audio mismatch.
TEST_F(KokoroAneSynthesizerTest, roundsDurationsHalfAwayFromZeroWithAFloorOfOne) {
    EXPECT_EQ(testsupport::kokoroExpectedFrames({13, -96, 80}, 1.0f), (std::vector<int32_t>{1, 1, 3}));
}

// The two inputs differ in one id and land on either side of the limit: a sum of exactly 2000
// frames passes and 2001 is refused, so the cap is inclusive.
TEST_F(KokoroAneSynthesizerTest, capsTheFrameSumAt2000) {
    load();
    EXPECT_EQ(run({0, 31936, 32000, 0}, 0, 1.0f).acousticFrames, 2000);
    EXPECT_THAT([&] { run({0, 31968, 32000, 0}, 0, 1.0f); },
                ThrowsMessage<KokoroAneError>(
                    StrEq("KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.")));
}

// Speed 0 makes every duration infinite (and the boundary id's 0/0 not a number): rounding
// such a value has no meaning, so the run fails naming postAlbert instead.
TEST_F(KokoroAneSynthesizerTest, rejectsDurationsThatAreNotFinite) {
    load();
    // With a boundary id first the duration is NaN, and with id 20 first it is infinite; both are
    // reported at token 0, the first token.
    EXPECT_THAT([&] { run({0, 20, 0}, 0, 0.0f); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne stage 'postAlbert' returned unexpected shape (expected "
                                                    "finite durations within 32 bits, got NaN at token 0).")));
    EXPECT_THAT([&] { run({20, 0}, 0, 0.0f); },
                ThrowsMessage<KokoroAneError>(HasSubstr("got infinity at token 0).")));
}

TEST_F(KokoroAneSynthesizerTest, aSpeedThatIsNotFiniteIsRefusedBeforeAnyModelRuns) {
    // A store with no base folder has nothing loaded, so reaching the speed error shows the check
    // runs before any model is needed.
    KokoroAneModelStore empty(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    const std::vector<float> style(128);
    const std::vector<int32_t> ids{0, 20, 0};
    // NaN and both infinities must each be refused and printed as nan, inf or -inf.
    for (const auto& [speed, text] : {std::pair{NAN, "nan"}, std::pair{INFINITY, "inf"}, std::pair{-INFINITY, "-inf"}}) {
        EXPECT_THAT([&] { KokoroAneSynthesizer::synthesize(ids, style, style, speed, empty); },
                    ThrowsMessage<KokoroAneError>(
                        StrEq(std::string("KokoroAne input processing failed: speed must be finite (got ") + text + ")")));
    }
}

// A timbre beyond half precision turns infinite on its way into the vocoder; the audio would
// have played as silence.
TEST_F(KokoroAneSynthesizerTest, audioThatIsNotFiniteFailsTheRun) {
    load();
    const std::vector<float> timbre(128, 60000.0f), style(128, 0.0f);
    const std::vector<int32_t> ids{0, 20, 0};
    // The failure is reported by stage 'tail', the last stage, and names sample 0.
    EXPECT_THAT([&] { KokoroAneSynthesizer::synthesize(ids, style, timbre, 1.0f, *store_); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne stage 'tail' returned unexpected shape (expected finite "
                                                    "audio samples, got sample 0 is not a finite number).")));
}

TEST_F(KokoroAneSynthesizerTest, checksStyleLengthsBeforeAnyModelRuns) {
    KokoroAneModelStore empty(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    const std::vector<float> shortStyle(127), noTimbre, fullStyle(128);
    const std::vector<int32_t> ids{0, 0};
    // Checks come in a fixed order: the style_s length (127 here) first, then style_timbre
    // (empty). Only when both hold 128 values does the unloaded Albert model surface, named by its
    // bundle.
    EXPECT_THAT([&] { KokoroAneSynthesizer::synthesize(ids, shortStyle, noTimbre, 1.0f, empty); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne voice pack is invalid: style_s must be length 128, got 127")));
    EXPECT_THAT([&] { KokoroAneSynthesizer::synthesize(ids, fullStyle, noTimbre, 1.0f, empty); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne voice pack is invalid: style_timbre must be length 128, got 0")));
    EXPECT_THAT([&] { KokoroAneSynthesizer::synthesize(ids, fullStyle, fullStyle, 1.0f, empty); },
                ThrowsMessage<KokoroAneError>(
                    StrEq("KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.")));
}

TEST_F(KokoroAneSynthesizerTest, aMissingOutputIsNamed) {
    // The option builds a postAlbert model with no 'd' output; the error names both the stage and
    // the missing output.
    load({.postAlbertWithoutD = true});
    EXPECT_THAT([&] { run({0, 20, 0}, 0, 1.0f); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne stage 'postAlbert' returned unexpected shape (expected "
                                                    "MLMultiArray for 'd', got nil).")));
}

class KokoroAneBrokenOutput : public KokoroAneSynthesizerTest,
                              public ::testing::WithParamInterface<testsupport::BrokenOutputCase> {};

// One duration per token: a shorter output would spread the tokens over too few frames.
TEST_P(KokoroAneBrokenOutput, failsNamingTheStage) {
    {
        // The alteration is in force only inside this block, while the models are written and
        // loaded, and it ends before the run.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        load();
    }
    EXPECT_THAT([&] { run({0, 20, 0}, 0, 1.0f); }, ThrowsMessage<KokoroAneError>(StrEq(GetParam().message)));
}

// shortDurations gives one duration for three tokens. integerAudio gives Int32 audio, while only
// Float32 and Float16 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, KokoroAneBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "shortDurations",
            {.name = "duration", .length = 1},
            "KokoroAne stage 'postAlbert' returned unexpected shape (expected at least 3 values for 'duration', got 1 "
            "values)."},
        testsupport::BrokenOutputCase{
            "integerAudio",
            {.name = "audio", .dtype = "int32"},
            "KokoroAne stage 'tail' returned unexpected shape (expected Float32 or Float16 for "
            "'audio', got Int32)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KokoroAneSynthesizerTest, aFailedPredictionNamesItsStage) {
    load();
    // An empty id list makes the first stage fail. Only the prefix is checked, because the rest
    // comes from the prediction's own error text.
    EXPECT_THAT([&] { run({}, 0, 1.0f); }, ThrowsMessage<KokoroAneError>(HasSubstr("KokoroAne stage 'albert' failed: ")));
}

TEST_F(KokoroAneSynthesizerTest, aStopRequestEndsTheRunWithoutAudio) {
    load();
    std::stop_source stop;
    // The stop is requested before the run starts, so the run must throw CancellationError rather
    // than a KokoroAneError.
    stop.request_stop();
    EXPECT_THROW(run({0, 20, 0}, 0, 1.0f, stop.get_token()), CancellationError);
}

TEST(KokoroAneSynthesisResultTest, durationAndSums) {
    // 48000 samples at 24000 per second last 2.0 seconds. += adds field by field: albert 1 + 0.5 =
    // 1.5, and noise 4 and tail 2 carry over, so totalMs is 1.5 + 4 + 2 = 7.5.
    KokoroAneSynthesisResult result{.samples = std::vector<float>(48000), .sampleRate = 24000};
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 2.0);
    KokoroAneStageTimings sum{.albert = 1, .tail = 2};
    sum += KokoroAneStageTimings{.albert = 0.5, .noise = 4};
    EXPECT_EQ(sum, (KokoroAneStageTimings{.albert = 1.5, .noise = 4, .tail = 2}));
    EXPECT_DOUBLE_EQ(sum.totalMs(), 7.5);
}

}  // namespace
}  // namespace sonalith
