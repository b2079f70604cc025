/*
 * Tests the offline diarizer, which takes a whole recording, cuts its mel features into windows of
 * 3072 frames, runs the model on each window and stitches the speaker slots across window seams.
 * The fixture writes a test model bundle into a temporary folder and loads it once per test.
 * diarizer() binds a new diarizer with a chosen overlap to those models, and run() records the log
 * lines so window counts can be checked. Further tests call the stitcher's alignment directly,
 * load the bundle by path and through a local registry, and check refusals for broken model
 * outputs and non-finite samples.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizerTestSupport.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Repo.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/ScopedRegistryUse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using sortformertest::framesOf;
using sortformertest::Range;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Samples whose centre-padded features hold exactly `melFrames` frames.
std::int64_t samplesFor(std::int64_t melFrames) { return (melFrames - 1) * 160 - 112; }

// Fixture for the offline tests: each test gets a fresh temporary folder, a test bundle written
// into it and models loaded from that bundle; `lines` keeps the log of the most recent run() call.
class OfflineSortformerTest : public ::testing::Test {
protected:
    // Runs before each test body, so `models` is set whenever diarizer() or a test dereferences
    // it; the trailing 0.0 is passed through as given.
    void SetUp() override {
        const auto bundle = testsupport::writeSortformerOfflineBundle(folder.path() / "Offline.mlmodelc");
        models.emplace(OfflineSortformerConfig::offlineV2_1(), ml::Model::load(bundle), 0.0);
    }
    // Builds a diarizer whose only non-default setting is the window overlap in output frames. The
    // default of 100 frames is 800 mel frames, so windows start 3072 - 800 = 2272 mel frames
    // apart, the step the seam test is built on.
    std::unique_ptr<OfflineSortformerDiarizer> diarizer(int overlap = 100) {
        auto made = std::make_unique<OfflineSortformerDiarizer>(OfflineSortformerConfig{.overlapOutputFrames = overlap});
        made->initialize(*models);
        return made;
    }
    // Runs processComplete at the default rate while recording the lines logged under the
    // diarizer's logger name; each call replaces `lines`, so a test sees only its latest run.
    std::shared_ptr<DiarizerTimeline> run(OfflineSortformerDiarizer& d, std::span<const float> audio) {
        std::shared_ptr<DiarizerTimeline> timeline;
        lines = testing::logLinesDuring("OfflineSortformerDiarizer", [&] { timeline = d.processComplete(audio); });
        return timeline;
    }

    testsupport::TemporaryDirectory folder;
    // Optional only so it can be emplaced in SetUp after the bundle exists.
    std::optional<OfflineSortformerModels> models;
    std::vector<std::string> lines;
};

// One windowing scenario: audio sized for `melFrames` mel frames, the overlap, the logged window
// line, and the finalized frame count, which is the mel frames over 8 rounded up (3000 gives 375,
// 3073 gives 385).
struct WindowCase {
    const char* name;
    std::int64_t melFrames;
    int overlap;
    const char* line;
    std::int64_t frames;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }
class OfflineSortformerWindows : public OfflineSortformerTest, public ::testing::WithParamInterface<WindowCase> {};

// Silent audio is enough here: only the window count in the INFO line and the number of finalized
// frames are checked.
TEST_P(OfflineSortformerWindows, cutsTheRecordingIntoTheExpectedWindows) {
    const auto audio = std::vector<float>(static_cast<std::size_t>(samplesFor(GetParam().melFrames)), 0.0f);
    auto d = diarizer(GetParam().overlap);
    const auto timeline = run(*d, audio);
    EXPECT_THAT(lines, Contains(StrEq(std::string("INFO ") + GetParam().line)));
    EXPECT_EQ(timeline->numFinalizedFrames(), GetParam().frames);
}
// A window holds 3072 mel frames, 384 output frames. 3072 and 3073 mel frames both log two
// windows. Abutting windows with no overlap need three for 775 frames. An overlap of 500, larger
// than a window, still finishes with 385 frames from three windows.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineSortformerWindows,
    ::testing::Values(WindowCase{"underOneWindow", 3000, 100, "Offline diarization: 1 window(s), 375 frames", 375},
                      WindowCase{"exactlyOneWindow", 3072, 100, "Offline diarization: 2 window(s), 384 frames", 384},
                      WindowCase{"oneFrameMore", 3073, 100, "Offline diarization: 2 window(s), 385 frames", 385},
                      WindowCase{"abutting", 6200, 0, "Offline diarization: 3 window(s), 775 frames", 775},
                      WindowCase{"overlapCutToOneFrameStep", 3080, 500, "Offline diarization: 3 window(s), 385 frames",
                                 385}),
    [](const auto& info) { return std::string(info.param.name); });

// 3000 mel frames fit one 3072-frame window. The model inputs read back through the fixture's
// models show the valid length recorded as 3000, data up to frame 2999 and zeros from 3000 to the
// window's last frame, 3071.
TEST_F(OfflineSortformerTest, aShortRecordingFillsItsValidFramesAndZeroesTheRest) {
    auto d = diarizer();
    run(*d, std::vector<float>(static_cast<std::size_t>(samplesFor(3000)), 0.0f));
    EXPECT_EQ(models->melLengthArray()[0], 3000.0);
    EXPECT_NE(models->melArray()[2999], 0.0);
    EXPECT_EQ(models->melArray()[3000], 0.0);
    EXPECT_EQ(models->melArray()[3071], 0.0);
}

// 3 × 2272 + 3072 mel frames lay four windows end to end, starting at output frames 0, 284, 568
// and 852. Slot 3's tone at 270–320 crosses the seam at 284 and slot 0's at 500–600 crosses the
// one at 568. Each must still come out as a single range, and stitching must add no extra speaker.
TEST_F(OfflineSortformerTest, tonesAcrossWindowSeamsBecomeOneSegmentEach) {
    const std::int64_t samples = samplesFor(3 * 2272 + 3072);
    const auto audio = testsupport::sortformerToneAudio(samples, {framesOf(3, 270, 320), framesOf(0, 500, 600)});
    auto d = diarizer();
    const auto timeline = run(*d, audio);
    EXPECT_THAT(sortformertest::finalizedRanges(*timeline, 3), ElementsAre(Range{270, 321}));
    EXPECT_THAT(sortformertest::finalizedRanges(*timeline, 0), ElementsAre(Range{500, 601}));
    EXPECT_EQ(timeline->speakers().size(), 2u);
}

// Empty input returns an empty timeline that still carries four speaker slots. 44100 samples at
// 44.1 kHz are one second, 16000 samples at the model rate, which gives 13 output frames. A
// default-constructed diarizer has no models and refuses to run.
TEST_F(OfflineSortformerTest, emptyAudioAndOtherRatesAndNoModel) {
    auto d = diarizer();
    const auto empty = d->processComplete(std::vector<float>{}, 44100.0);
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_EQ(empty->config().numSpeakers, 4);

    const auto audio = testsupport::sortformerToneAudio(samplesFor(400), {framesOf(1, 10, 30)});
    const auto native = d->processComplete(audio, 16000.0);
    EXPECT_THAT(sortformertest::finalizedRanges(*native, 1), ElementsAre(Range{10, 31}));
    const auto converted = d->processComplete(std::vector<float>(44100, 0.0f), 44100.0);
    EXPECT_EQ(converted->numFrames(), 13);

    OfflineSortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_THAT([&] { bare.processComplete(audio); },
                ThrowsMessage<SortformerError>(StrEq("Sortformer diarizer not initialized. Call initialize() first.")));
}

// Each case writes a bundle with its speaker_preds output altered as described and expects
// processComplete to throw the given message.
class OfflineSortformerBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

// The window's predictions are merged frame by frame; an output shorter than the window would be
// read past its end and its garbage kept as probabilities.
TEST_P(OfflineSortformerBrokenOutput, failsTheRunInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    std::filesystem::path bundle;
    {
        // The alteration is held only for the block that writes this bundle.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        bundle = testsupport::writeSortformerOfflineBundle(folder.path() / "Offline.mlmodelc");
    }
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(), ml::Model::load(bundle), 0.0));
    // 3000 mel frames make one window, so the broken output is met on the single model call.
    const auto audio = testsupport::sortformerToneAudio(samplesFor(3000), {framesOf(1, 10, 30)});
    EXPECT_THAT([&] { diarizer.processComplete(audio); }, ThrowsMessage<SortformerError>(StrEq(GetParam().message)));
}
// A window needs 384 frames × 4 slots = 1536 values, and the shortened output has 32 × 4 = 128.
// Outputs stored as fp16 or int32 are reported as missing rather than read as floats.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineSortformerBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{"shortPredictions",
                                      {.name = "speaker_preds", .length = 32},
                                      "Insufficient preds length: model output \"speaker_preds\" holds 128 "
                                      "values, expected at least 1536"},
        testsupport::BrokenOutputCase{
            "halfPredictions", {.name = "speaker_preds", .dtype = "fp16"}, "Inference failed: Missing speaker_preds"},
        testsupport::BrokenOutputCase{"integerPredictions",
                                      {.name = "speaker_preds", .dtype = "int32"},
                                      "Inference failed: Missing speaker_preds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values are frames × slots in row order, and the result maps each window slot to the global slot
// it agrees with most, so {1, 0, 2, 3} swaps the first two. An all-silent global, a frame count
// needing 16 values where 12 are given, or zero frames each yield the identity. Zero slots yield
// an empty mapping.
TEST(SortformerSpeakerStitcherTest, findsThePermutationThatAgreesMost) {
    // Window slot 0 follows global slot 1 and window slot 1 follows global slot 0; 2 and 3 are silent.
    const std::vector<float> global = {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
    const std::vector<float> window = {0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 3, 4), (std::vector<int>{1, 0, 2, 3}));
    const std::vector<float> silent(12, 0.0f);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(silent, window, 3, 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 4, 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 0, 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(SortformerSpeakerStitcher::alignment(global, window, 3, 0).empty());
}

// Loads the same bundle once from its path and once through a local registry that serves the
// source folder under the repo's remote path; the registry load must copy the bundle into
// cache/sortformer/<bundle>.
TEST(OfflineSortformerModelsTest, loadsABundleDirectlyAndThroughTheRegistry) {
    testsupport::TemporaryDirectory source;
    testsupport::TemporaryDirectory cache;
    const std::string bundle = ModelNames::Sortformer::offlineBundle(ModelNames::Sortformer::ModelPrecision::fp16);
    testsupport::writeSortformerOfflineBundle(source.path() / bundle);
    // Captures standard streams so output from loading does not reach the test log.
    testing::captureStandardStreams([&] {
        EXPECT_NO_THROW(OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), source.path() / bundle));
    });
    testsupport::LocalRegistry registry;
    testsupport::ScopedRegistryUse use(registry);
    registry.addFolder(Repo(Repo::sortformer).remotePath(), source.path());
    testing::captureStandardStreams([&] {
        const auto models = OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), cache.path());
        EXPECT_EQ(models.melArray().shape(), (std::vector<int64_t>{1, 128, 3072}));
    });
    EXPECT_TRUE(fs::exists(cache.path() / "sortformer" / bundle / "model.mil"));
}

// The bad value is the last sample. The message gives its index in the audio as passed, at the
// native rate and at 44.1 kHz alike, so the check runs on the input before resampling would change
// the indices.
TEST_F(OfflineSortformerTest, nonFiniteSamplesAreRefusedNamingTheFirst) {
    auto d = diarizer();
    std::vector<float> audio(44100, 0.0f);
    audio[44099] = testsupport::kInfinityFloat;
    const auto refusal = StrEq("Invalid audio data provided: sample 44099 is not a finite number.");
    EXPECT_THAT([&] { d->processComplete(audio); }, ThrowsMessage<SortformerError>(refusal));
    EXPECT_THAT([&] { d->processComplete(audio, 44100.0); }, ThrowsMessage<SortformerError>(refusal));
}

}  // namespace
}  // namespace sonalith
