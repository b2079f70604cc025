/*
 * Exercises the streaming diarizer on the fixture's three-speaker clip, 96000 samples that give 73
 * frames, using small test models. Audio enters through addAudio, process, processComplete on
 * samples or on a WAV path, and enrollSpeaker, and every step that runs the model needs
 * initialize() first. The timeline holds finalized frames plus tentative right-context frames
 * until the session is finalized. The tests check that streaming matches a whole-recording run,
 * first-chunk timing and context, failure and cancellation, rate conversion, mismatched model
 * metadata, debug output, and refusal of bad settings and non-finite samples.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizerTestSupport.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <array>
#include <stop_token>

namespace sonalith {
namespace {

using sortformertest::finalizedRanges;
using sortformertest::Range;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Uses the shared fixture's readyDiarizer(), tinyModels() and temporary folder.
class SortformerDiarizerTest : public sortformertest::SortformerDiarizerFixture {};

// With the finishing flag set, all 73 frames are finalized and no tentative frames remain. Slots
// 0, 2 and 1 each get one range in clip order, and slot 3 never appears. The returned timeline is
// the same object the diarizer holds.
TEST_F(SortformerDiarizerTest, wholeRecordingFindsEachTone) {
    auto diarizer = readyDiarizer();
    const auto timeline = diarizer->processComplete(sortformertest::threeSpeakerClip(), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline, diarizer->timeline());
    EXPECT_EQ(timeline->numFinalizedFrames(), 73);
    EXPECT_EQ(diarizer->numFramesProcessed(), 73);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_THAT(finalizedRanges(*timeline, 0), ElementsAre(Range{5, 21}));
    EXPECT_THAT(finalizedRanges(*timeline, 2), ElementsAre(Range{30, 51}));
    EXPECT_THAT(finalizedRanges(*timeline, 1), ElementsAre(Range{55, 65}));
    EXPECT_FALSE(timeline->speakers().contains(3));
}

// The parameter is the piece size, in samples, used to stream the clip.
class SortformerStreamingPieces : public sortformertest::SortformerDiarizerFixture,
                                  public ::testing::WithParamInterface<std::size_t> {};

// Streams the clip in pieces of the given size and compares the finalized predictions with a
// whole-recording run on a second diarizer.
TEST_P(SortformerStreamingPieces, streamedPiecesGiveTheWholeRecordingsPredictions) {
    const auto clip = sortformertest::threeSpeakerClip();
    auto whole = readyDiarizer();
    const auto expected = whole->processComplete(clip, std::nullopt, std::nullopt, true, {})->finalizedPredictions();

    auto streaming = readyDiarizer();
    for (std::size_t at = 0; at < clip.size(); at += GetParam()) {
        const std::size_t count = std::min(GetParam(), clip.size() - at);
        streaming->process(std::span<const float>(clip).subspan(at, count), std::nullopt);
    }
    streaming->finalizeSession();
    const auto timeline = streaming->timeline();
    const auto streamed = timeline->finalizedPredictions();
    ASSERT_EQ(streamed.size(), expected.size());
    // Equal up to rounding: the front end's batched products may round the last bit of a frame
    // differently when a batch holds another number of frames.
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        // The tolerance is relative, with a floor of 1e-3 on the magnitude so near-zero
        // probabilities are not held to an absurdly tight bound.
        ASSERT_NEAR(streamed[i], expected[i], 1e-5f * std::max(std::abs(expected[i]), 1e-3f)) << "value " << i;
    }
    EXPECT_EQ(streaming->numFramesProcessed(), 73);
    EXPECT_THAT(finalizedRanges(*timeline, 2), ElementsAre(Range{30, 51}));
}
// 96000 feeds the whole clip at once. 7919 and 1000 cut it at sizes unrelated to the 160-sample
// hop, and 160 feeds one hop at a time.
INSTANTIATE_TEST_SUITE_P(Sizes, SortformerStreamingPieces, ::testing::Values(96000u, 7919u, 1000u, 160u));

// 16680 samples are the least that yield the first chunk; one sample fewer gives no update. That
// first update finalizes the 6 chunk frames and keeps the 7 right-context frames tentative.
TEST_F(SortformerDiarizerTest, firstChunkNeedsItsWholeWindowOfAudio) {
    auto diarizer = readyDiarizer();
    const auto clip = sortformertest::threeSpeakerClip();
    const std::span<const float> audio(clip);
    EXPECT_FALSE(diarizer->process(audio.first(16679), std::nullopt).has_value());
    const auto update = diarizer->process(audio.subspan(16679, 1), std::nullopt);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
}

// The model's chunk-length input, read back through this test's own models, is 104 for the first
// chunk, which has no left context. It is 112 once 48 × 160 more samples, one chunk of mel frames,
// give a second chunk. The FIFO grows 6 frames per chunk, and reset() brings back first-chunk
// behaviour.
TEST_F(SortformerDiarizerTest, firstChunkHasNoLeftContextTheNextOneHas) {
    SortformerModels models = tinyModels();
    SortformerDiarizer diarizer;
    diarizer.initialize(models);
    const auto clip = sortformertest::threeSpeakerClip();
    diarizer.process(std::span<const float>(clip).first(16680), std::nullopt);
    EXPECT_EQ(models.chunkLengthArray()[0], 104.0);
    diarizer.process(std::span<const float>(clip).subspan(16680, 48 * 160), std::nullopt);
    EXPECT_EQ(models.chunkLengthArray()[0], 112.0);
    EXPECT_EQ(diarizer.state().fifoLength, 12);
    diarizer.reset();
    diarizer.process(std::span<const float>(clip).first(16680), std::nullopt);
    EXPECT_EQ(models.chunkLengthArray()[0], 104.0);
    EXPECT_EQ(diarizer.state().fifoLength, 6);
}

// Buffering audio needs no model, so addAudio succeeds while every call that would run the model
// throws. cleanup() drops the models, and the diarizer becomes unavailable again.
TEST_F(SortformerDiarizerTest, everyModelStepNeedsAModel) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    const std::vector<float> audio(20000, 0.0f);
    EXPECT_NO_THROW(diarizer.addAudio(audio, std::nullopt));
    const char* text = "Sortformer diarizer not initialized. Call initialize() first.";
    EXPECT_THAT([&] { diarizer.process(); }, ThrowsMessage<SortformerError>(StrEq(text)));
    EXPECT_THAT([&] { diarizer.finalizeSession(); }, ThrowsMessage<SortformerError>(StrEq(text)));
    EXPECT_THAT([&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); },
                ThrowsMessage<SortformerError>(StrEq(text)));
    EXPECT_THAT([&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ada", false); },
                ThrowsMessage<SortformerError>(StrEq(text)));

    diarizer.initialize(tinyModels());
    EXPECT_TRUE(diarizer.isAvailable());
    testing::captureStandardStreams([&] { diarizer.cleanup(); });
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_THROW(diarizer.process(), SortformerError);
}

// A second finalizeSession returns nothing and processes no more frames. After reset, 1000 samples
// make no chunk, so finalizing gives no update and the timeline stays empty.
TEST_F(SortformerDiarizerTest, aSessionIsFinalizedOnce) {
    auto diarizer = readyDiarizer();
    const auto clip = sortformertest::threeSpeakerClip();
    diarizer->process(std::span<const float>(clip).first(40000), std::nullopt);
    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    const auto frames = diarizer->numFramesProcessed();
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);

    diarizer->reset();
    diarizer->addAudio(std::span<const float>(clip).first(1000));
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
}

// The chunks before the fourth see FIFO lengths 0, 6 and 12, so three chunks, 18 frames, are
// finalized before the throw. Slot 0's tone at frames 5–21 is still kept as one tentative segment.
// The whole-recording path counts 7 more frames as processed than it finalized.
TEST_F(SortformerDiarizerTest, aFailingChunkKeepsTheChunksBeforeItOnTheTimeline) {
    // The fourth chunk meets a FIFO of 18 frames, which this bundle refuses.
    auto diarizer = readyDiarizer({.failWhenFifoReaches = 13});
    const auto clip = sortformertest::threeSpeakerClip();
    EXPECT_ANY_THROW(diarizer->process(clip, std::nullopt));
    EXPECT_EQ(diarizer->numFramesProcessed(), 18);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 18);
    const auto tentative = diarizer->timeline()->speakers().at(0)->tentativeSegments();
    ASSERT_EQ(tentative.size(), 1u);
    EXPECT_EQ(tentative[0].startFrame, 5);
    EXPECT_EQ(tentative[0].endFrame, 21);

    auto whole = readyDiarizer({.failWhenFifoReaches = 13});
    EXPECT_ANY_THROW(whole->processComplete(clip, std::nullopt, std::nullopt, true, {}));
    EXPECT_EQ(whole->timeline()->numFinalizedFrames(), 18);
    EXPECT_EQ(whole->numFramesProcessed(), 18 + 7);
}

// The callback runs once per chunk, 11 times for the clip. The first report is 7680 samples (48 ×
// 160) of 96000 after 1 chunk, and done never exceeds total. Without the finishing flag, the last
// 7 right-context frames stay tentative. A stop requested before the call makes it throw
// CancellationError.
TEST_F(SortformerDiarizerTest, wholeRecordingReportsProgressAndHonoursAStop) {
    auto diarizer = readyDiarizer();
    const auto clip = sortformertest::threeSpeakerClip();
    std::vector<std::array<std::int64_t, 3>> calls;
    diarizer->processComplete(clip, std::nullopt, std::nullopt, false,
                              [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                  calls.push_back({done, total, chunks});
                              });
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[0], (std::array<std::int64_t, 3>{7680, 96000, 1}));
    for (const auto& call : calls) EXPECT_LE(call[0], call[1]);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(diarizer->processComplete(clip, std::nullopt, std::nullopt, true, {}, stop.get_token()),
                 CancellationError);
}

// 32000 samples at 16 kHz and 88200 at 44.1 kHz both last two seconds and both give 12 frames. The
// frame rate is compared with 1 / 0.08f in double, because 0.08 as a float is not exactly 0.08, so
// the rate is not exactly 12.5.
TEST_F(SortformerDiarizerTest, otherSampleRatesAreConverted) {
    auto diarizer = readyDiarizer();
    const std::vector<float> atTarget(32000, 0.0f);
    diarizer->process(atTarget, 16000.0);
    const auto framesAtTarget = diarizer->numFramesProcessed();
    diarizer->reset();
    diarizer->process(std::vector<float>(88200, 0.0f), 44100.0);
    EXPECT_EQ(diarizer->numFramesProcessed(), framesAtTarget);
    EXPECT_EQ(framesAtTarget, 12);
    EXPECT_DOUBLE_EQ(*diarizer->modelFrameHz(), 1.0 / static_cast<double>(0.08f));
}

// The model's metadata declares a FIFO of 188 against the config's 40. initialize logs the
// mismatch as an error but keeps the models in use.
TEST_F(SortformerDiarizerTest, aModelExportedForOtherChunksIsReportedAndStillUsed) {
    const SortformerModels models = tinyModels({.metadata = {"6", "1", "7", "188", "188"}});
    SortformerDiarizer diarizer;
    const auto lines = testing::logLinesDuring("SortformerDiarizerPipeline", [&] { diarizer.initialize(models); });
    EXPECT_THAT(lines, Contains(StrEq(
                           "ERROR Sortformer config mismatch — diarizer config does not match the loaded model. This "
                           "produces incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, "
                           "leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, "
                           "rightCtx=7, fifoLen=188, spkcacheLen=188). Construct SortformerDiarizer with the "
                           "SortformerConfig matching the model variant.")));
    EXPECT_TRUE(diarizer.isAvailable());
}

// totalProbs is 73 frames × 4 slots = 292, gathered over 11 chunks.
TEST_F(SortformerDiarizerTest, debugModePrintsOneLineAfterAWholeRecording) {
    SortformerConfig config = SortformerConfig::defaultPreset();
    config.debugMode = true;
    SortformerDiarizer diarizer(config);
    diarizer.initialize(tinyModels());
    const auto streams = testing::captureStandardStreams(
        [&] { diarizer.processComplete(sortformertest::threeSpeakerClip(), std::nullopt, std::nullopt, true, {}); });
    EXPECT_EQ(streams.standardOutput, "[DEBUG] Phase 2 complete: diarizerChunks=11, totalProbs=292, totalFrames=73\n");
}

// A cache of 4 is refused at construction. With this explicitly passed timeline config, the
// timeline's speaker capacity still comes out as 4.
TEST_F(SortformerDiarizerTest, settingsItCannotRunAreRefused) {
    EXPECT_THROW(SortformerDiarizer(SortformerConfig{.spkcacheLen = 4}), SortformerError);
    const auto timelineConfig = DiarizerTimelineConfig::defaultFor(2, 0.08f);
    SortformerDiarizer diarizer(SortformerConfig::defaultPreset(), timelineConfig);
    EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
}

}  // namespace
}  // namespace sonalith

namespace sonalith {
namespace {

// The clip written as a 16 kHz WAV gives the same slot 2 range as the raw samples. A missing file
// throws, and the timeline from the previous run keeps its 73 frames.
TEST_F(SortformerDiarizerTest, aFileGivesWhatItsSamplesGive) {
    const auto clip = sortformertest::threeSpeakerClip();
    const auto wav = folder.path() / "clip.wav";
    const auto bytes = AudioWAV::data(clip, 16000, false);
    testsupport::writeFile(wav, std::string(bytes.begin(), bytes.end()));
    auto diarizer = readyDiarizer();
    const auto fromFile = diarizer->processComplete(wav, std::nullopt, true, {});
    EXPECT_THAT(finalizedRanges(*fromFile, 2), ElementsAre(Range{30, 51}));
    EXPECT_THROW(diarizer->processComplete(folder.path() / "missing.wav", std::nullopt, true, {}), std::exception);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 73);
}

// Names one public entry point and how to pass it the audio.
struct SortformerNonFiniteCase {
    const char* name;
    std::function<void(SortformerDiarizer&, const std::vector<float>&)> call;
};

class SortformerNonFiniteAudioTest : public sortformertest::SortformerDiarizerFixture,
                                     public ::testing::WithParamInterface<SortformerNonFiniteCase> {};

// Refused before anything is buffered (also before a resampler would have spread the bad value):
// a whole recording afterwards finds exactly what it finds on a fresh diarizer.
TEST_P(SortformerNonFiniteAudioTest, isRefusedNamingTheFirstBadSample) {
    auto diarizer = readyDiarizer();
    std::vector<float> audio = sortformertest::threeSpeakerClip();
    audio[30000] = testsupport::kNaNFloat;
    audio[30001] = testsupport::kInfinityFloat;
    EXPECT_THAT([&] { GetParam().call(*diarizer, audio); },
                ThrowsMessage<SortformerError>(StrEq("Invalid audio data provided: sample 30000 is not a finite number.")));
    const auto timeline = diarizer->processComplete(sortformertest::threeSpeakerClip(), std::nullopt, std::nullopt, true, {});
    const auto fresh = readyDiarizer()->processComplete(sortformertest::threeSpeakerClip(), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->finalizedPredictions(), fresh->finalizedPredictions());
}

// addAudioAtARate passes 44.1 kHz, yet the reported index is still 30000, counted in the audio as
// given.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, SortformerNonFiniteAudioTest,
    ::testing::Values(
        SortformerNonFiniteCase{"addAudio", [](SortformerDiarizer& d, const auto& a) { d.addAudio(a); }},
        SortformerNonFiniteCase{"addAudioAtARate", [](SortformerDiarizer& d, const auto& a) { d.addAudio(a, 44100.0); }},
        SortformerNonFiniteCase{"process", [](SortformerDiarizer& d, const auto& a) { d.process(a, std::nullopt); }},
        SortformerNonFiniteCase{"processComplete",
                                [](SortformerDiarizer& d, const auto& a) {
                                    d.processComplete(a, std::nullopt, std::nullopt, true, {});
                                }},
        SortformerNonFiniteCase{"enrollSpeaker",
                                [](SortformerDiarizer& d, const auto& a) { d.enrollSpeaker(a, std::nullopt, "Ada", false); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
