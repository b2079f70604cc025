/*
 * Drives LSEENDDiarizer through tiny LS-EEND model bundles written per test, with options such as
 * frame duration, convolution delay or a forced failure, and checks its timeline, frame counters
 * and errors. Streaming calls are checked for warm-up frames dropped once per stream and for
 * keeping the chunks before a failing one. processComplete handles whole recordings, from samples
 * or from a WAV file. Enrollment either names a slot and starts the timeline over or, when refused
 * or failing, restores timeline, counters and pending audio; a second diarizer fed the same audio
 * serves for comparison. A parameterized suite checks that four audio entry points refuse
 * non-finite samples before changing anything.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/LSEENDModelSet.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace sonalith {
namespace {

using testsupport::LSEENDBundleOptions;
using ::testing::Contains;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One second of audio at the 16 kHz the tiny models take.
constexpr std::size_t kSecond = 16000;

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    // Each call writes a new bundle named by the counter, so one test can load several models with
    // different options side by side.
    std::shared_ptr<LSEENDModel> tiny(const LSEENDBundleOptions& options = {}) {
        const auto name = "Tiny" + std::to_string(count++) + ".mlmodelc";
        return std::make_shared<LSEENDModel>(testsupport::writeLSEENDBundle(folder.path() / name, options));
    }
    testsupport::TemporaryDirectory folder;
    int count = 0;
};

TEST_F(LSEENDDiarizerTest, timelineSettingsComeFromTheModel) {
    // Without a model, the timeline has one slot of 0.1 s frames and there is no model frame rate.
    LSEENDDiarizer bare;
    EXPECT_EQ(bare.timeline()->config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(bare.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_FALSE(bare.modelFrameHz().has_value());

    DiarizerTimelineConfig given = DiarizerTimelineConfig::defaultFor(4, 0.08f);
    given.minFramesOn = 3;
    // The model's 0.25 s frames override the 0.08 s given, while minFramesOn 3 is kept from the
    // given config.
    LSEENDDiarizer diarizer(tiny({.frameDurationSeconds = 0.25f}), given);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.25f);
    EXPECT_EQ(diarizer.timeline()->config().minFramesOn, 3);
    EXPECT_EQ(*diarizer.numSpeakers(), 4);
    EXPECT_EQ(*diarizer.targetSampleRate(), 16000);

    // initialize swaps in the default tiny model's settings: 4 slots and 0.1 s frames.
    bare.initialize(tiny());
    EXPECT_EQ(bare.timeline()->config().numSpeakers, 4);
    // The rate is computed in double from the float 0.1f, so the expected value uses the same cast
    // to match exactly.
    EXPECT_DOUBLE_EQ(*bare.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
    EXPECT_TRUE(bare.isAvailable());
}

TEST_F(LSEENDDiarizerTest, audioOperationsNeedAModel) {
    LSEENDDiarizer diarizer;
    // Empty audio is accepted without a model, but a single sample already needs one.
    EXPECT_NO_THROW(diarizer.addAudio({}, std::nullopt));
    const std::vector<float> one(1, 0.0f);
    const char* text = "LS-EEND diarizer not initialized.";
    EXPECT_THAT([&] { diarizer.addAudio(one, std::nullopt); }, ThrowsMessage<LSEENDError>(StrEq(text)));
    EXPECT_THROW(diarizer.process(), LSEENDError);
    EXPECT_THROW(diarizer.finalizeSession(), LSEENDError);
    EXPECT_THROW(diarizer.processComplete(one, std::nullopt, std::nullopt, true, {}), LSEENDError);
    EXPECT_THROW(diarizer.enrollSpeaker(one, std::nullopt, "Ada", false), LSEENDError);
    EXPECT_NO_THROW(diarizer.reset());
}

TEST_F(LSEENDDiarizerTest, warmupFramesAreDroppedOnceAStream) {
    // With convDelay 3, the first 3 frames fed on a stream are dropped.
    LSEENDDiarizer diarizer(tiny({.convDelay = 3}));
    // One second alone produces no chunk and no frames.
    EXPECT_FALSE(diarizer.process(std::vector<float>(kSecond, 0.0f), std::nullopt).has_value());
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    // With 1 s + 96 samples more, the model has been fed 20 frames; dropping 3 leaves 17.
    const auto first = diarizer.process(std::vector<float>(kSecond + 96, 0.0f), std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 17);
    EXPECT_EQ(diarizer.framesFedToModel(), 20);
    // Another second adds 10 frames and drops none: 17 + 10 = 27.
    const auto second = diarizer.process(std::vector<float>(kSecond, 0.0f), std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 10);
    EXPECT_EQ(diarizer.numFramesProcessed(), 27);

    // After reset, the next stream drops 3 frames again: 20 − 3 = 17 from 2 s + 96 samples.
    diarizer.reset();
    diarizer.process(std::vector<float>(2 * kSecond + 96, 0.0f), std::nullopt);
    EXPECT_EQ(diarizer.numFramesProcessed(), 17);
}

TEST_F(LSEENDDiarizerTest, wholeRecordingsAndFinalizing) {
    LSEENDDiarizer diarizer(tiny());
    const auto clip = testsupport::lseendVoice(4.0, 2, 1.0, 3.0);
    std::vector<std::int64_t> processed;
    std::int64_t lastTotal = 0;
    // With false here, the session stays open, so finalizeSession below still has frames to add.
    diarizer.processComplete(clip, std::nullopt, std::nullopt, false,
                             [&](std::int64_t done, std::int64_t total, std::int64_t) {
                                 processed.push_back(done);
                                 lastTotal = total;
                             });
    ASSERT_FALSE(processed.empty());
    // The last reported count stays within the total.
    EXPECT_LE(processed.back(), lastTotal);
    const auto partial = diarizer.numFramesProcessed();
    EXPECT_EQ(diarizer.timeline()->speakers().at(2)->segmentCount(), 1u);
    // Closing adds the remaining frames; a second close has nothing left and returns no value.
    const auto last = diarizer.finalizeSession();
    EXPECT_TRUE(last.has_value());
    EXPECT_GT(diarizer.numFramesProcessed(), partial);
    EXPECT_FALSE(diarizer.finalizeSession().has_value());

    // With segments on the timeline, a new run drops the speakers unless asked to keep them.
    diarizer.timeline()->upsertSpeaker("Ada", 0);
    diarizer.processComplete(clip, std::nullopt, std::nullopt, true, {});
    const auto speakers = diarizer.timeline()->speakers();
    // Only slot 2's speaker remains, so Ada in slot 0 was dropped.
    ASSERT_EQ(speakers.size(), 1u);
    // The tiny model has no output delay, so dropping the warm-up puts the tone two frames early.
    const auto segments = speakers.at(2)->finalizedSegments();
    ASSERT_EQ(segments.size(), 1u);
    // Frames 8 and 28 are two frames before 10 and 30, the 1.0 s and 3.0 s marks at 0.1 s a frame.
    EXPECT_EQ(segments[0].startFrame, 8);
    EXPECT_EQ(segments[0].endFrame, 28);
    // Four seconds at 0.1 s a frame is 40 frames.
    EXPECT_GE(diarizer.numFramesProcessed(), 40);
}

TEST_F(LSEENDDiarizerTest, aFailingChunkKeepsTheChunksBeforeIt) {
    LSEENDDiarizer diarizer(tiny({.failWhenScaleReaches = 2}));
    EXPECT_ANY_THROW(diarizer.process(std::vector<float>(4 * kSecond, 0.0f), std::nullopt));
    // The first chunk keeps 8 of its 10 frames after the warm-up and the second keeps all 10. The
    // third is fed, bringing the fed count to 30, but adds nothing.
    EXPECT_EQ(diarizer.numFramesProcessed(), 8 + 10);
    EXPECT_EQ(diarizer.framesFedToModel(), 30);
}

// Same fixture, grouped under its own suite name.
class LSEENDEnrollmentTest : public LSEENDDiarizerTest {};

TEST_F(LSEENDEnrollmentTest, successNamesTheSlotAndStartsTheTimelineOver) {
    LSEENDDiarizer diarizer(tiny());
    // A stream with slot 1 speaking is under way, so the enrollment below happens mid-session.
    diarizer.process(testsupport::lseendVoice(2.5, 1, 0.5, 2.0), std::nullopt);
    std::shared_ptr<DiarizerSpeaker> speaker;
    const auto lines = testing::logLinesDuring("LSEENDDiarizer", [&] {
        speaker = diarizer.enrollSpeaker(testsupport::lseendVoice(3.0, 2, 0.5, 2.5), std::nullopt, "Ada", false);
    });
    EXPECT_THAT(lines, Contains("WARN Enrolling speaker mid session. The timeline will be reset if successful."));
    ASSERT_NE(speaker, nullptr);
    // The enrollment clip has slot 2 speaking, and that is the slot Ada is given.
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Ada");
    // Success starts the stream over: both frame counters drop to 0 and no segments remain, but
    // the enrolled slot 2 stays.
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.framesFedToModel(), 0);
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_TRUE(diarizer.timeline()->speakers().contains(2));

    // A whole recording right after keeps the enrolled speaker.
    diarizer.processComplete(testsupport::lseendVoice(3.0, 1, 0.5, 2.5), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer.timeline()->speakers().at(2)->name(), "Ada");
}

// Everything a refused enrolment must put back: timeline, frame count and pending audio.
struct Before {
    std::int64_t frames;
    std::int64_t fed;
    std::vector<float> predictions;
    std::size_t speakers;
};
// Taken just before the enrollment attempt, so expectRestored can compare against it.
Before capture(const LSEENDDiarizer& d) {
    return {d.timeline()->numFrames(), d.framesFedToModel(), d.timeline()->finalizedPredictions(),
            d.timeline()->speakers().size()};
}
void expectRestored(LSEENDDiarizer& d, const Before& before, LSEENDDiarizer& reference) {
    EXPECT_EQ(d.timeline()->numFrames(), before.frames);
    EXPECT_EQ(d.framesFedToModel(), before.fed);
    EXPECT_EQ(d.timeline()->finalizedPredictions(), before.predictions);
    EXPECT_EQ(d.timeline()->speakers().size(), before.speakers);
    // The pending audio is pending again: finishing gives what a diarizer never enrolled gives.
    d.finalizeSession();
    reference.finalizeSession();
    EXPECT_EQ(d.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

TEST_F(LSEENDEnrollmentTest, silenceAndNamedSlotsAreRefusedAndEverythingRestored) {
    const auto model = tiny();
    const auto pending = testsupport::lseendVoice(2.3, 1, 0.3, 2.0);
    // Round 0 offers 3 s of silence; round 1 offers a voice when all four slots already have
    // names.
    for (int round = 0; round < 2; ++round) {
        LSEENDDiarizer diarizer(model);
        LSEENDDiarizer reference(model);
        diarizer.process(pending, std::nullopt);
        reference.process(pending, std::nullopt);
        if (round == 1) {
            for (int slot = 0; slot < 4; ++slot) diarizer.timeline()->upsertSpeaker("Named", slot);
            // The reference gets the same names, so the two states match apart from the
            // enrollment.
            for (int slot = 0; slot < 4; ++slot) reference.timeline()->upsertSpeaker("Named", slot);
        }
        const Before before = capture(diarizer);
        const auto audio = round == 0 ? std::vector<float>(3 * kSecond, 0.0f) : testsupport::lseendVoice(3.0, 2, 0.5, 2.5);
        // captureStandardStreams keeps the refusal's output out of the test log; nullptr means the
        // enrollment was refused.
        testing::captureStandardStreams([&] { EXPECT_EQ(diarizer.enrollSpeaker(audio, std::nullopt, "Ada", false), nullptr); });
        expectRestored(diarizer, before, reference);
    }
}

TEST_F(LSEENDEnrollmentTest, anErrorWhileTheRecordingRunsRestoresToo) {
    // With this failure setting, the 4 s enrollment recording throws while it runs.
    const auto model = tiny({.failWhenScaleReaches = 4});
    LSEENDDiarizer diarizer(model);
    LSEENDDiarizer reference(model);
    // One second plus 500 samples puts a stream under way before the enrollment.
    diarizer.process(std::vector<float>(kSecond + 500, 0.0f), std::nullopt);
    reference.process(std::vector<float>(kSecond + 500, 0.0f), std::nullopt);
    const Before before = capture(diarizer);
    EXPECT_ANY_THROW(diarizer.enrollSpeaker(testsupport::lseendVoice(4.0, 2, 0.5, 3.5), std::nullopt, "Ada", false));
    // After the throw, the counters and speakers are as captured.
    EXPECT_EQ(diarizer.timeline()->numFrames(), before.frames);
    EXPECT_EQ(diarizer.framesFedToModel(), before.fed);
    EXPECT_EQ(diarizer.timeline()->speakers().size(), before.speakers);
}

}  // namespace
}  // namespace sonalith

namespace sonalith {
namespace {

TEST_F(LSEENDDiarizerTest, rollbackGivesTheSamePredictionAgain) {
    const auto model = tiny();
    // The provider is driven by hand from the model's metadata, without a diarizer.
    LSEENDFeatureProvider provider(model->metadata());
    provider.enqueueAudio(testsupport::lseendVoice(3.0, 3, 0.5, 2.5), std::nullopt, true);
    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    model->predict(*input);
    // The snapshot is taken after one chunk has been emitted and predicted.
    auto snapshot = provider.takeSnapshot();
    const auto more = testsupport::lseendVoice(2.0, 1, 0.2, 1.5);
    provider.enqueueAudio(more, std::nullopt, true);
    input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const auto first = model->predict(*input);
    // Rolling back and enqueuing the same audio again has to emit an identical input, so the
    // prediction matches the first one.
    provider.rollback(std::move(snapshot), false);
    provider.enqueueAudio(more, std::nullopt, true);
    input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->state().encRetScale[0], 1.0);
    EXPECT_EQ(model->predict(*input), first);
}

}  // namespace
}  // namespace sonalith

namespace sonalith {
namespace {

TEST_F(LSEENDDiarizerTest, aFileIsReadThroughTheFrontEnd) {
    const auto wav = folder.path() / "clip.wav";
    // A 16 kHz WAV of the same 4 s clip used above.
    const auto bytes = AudioWAV::data(testsupport::lseendVoice(4.0, 2, 1.0, 3.0), 16000, false);
    testsupport::writeFile(wav, std::string(bytes.begin(), bytes.end()));
    LSEENDDiarizer diarizer(tiny());
    // Reading the file gives the same slot-2 segment, frames 8 to 28, as passing the samples.
    const auto timeline = diarizer.processComplete(wav, std::nullopt, true, {});
    const auto segments = timeline->speakers().at(2)->finalizedSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startFrame, 8);
    EXPECT_EQ(segments[0].endFrame, 28);
    // A file that does not exist throws.
    EXPECT_ANY_THROW(diarizer.processComplete(folder.path() / "missing.wav", std::nullopt, true, {}));
}

struct LSEENDNonFiniteCase {
    // Suffix for the generated test name.
    const char* name;
    // Entry point under test, called with the diarizer and the bad audio.
    std::function<void(LSEENDDiarizer&, const std::vector<float>&)> call;
};

// Parameterized over entry points, on top of the tiny-model fixture.
class LSEENDNonFiniteAudioTest : public LSEENDDiarizerTest, public ::testing::WithParamInterface<LSEENDNonFiniteCase> {};

// Refused before anything is queued or started over: the stream so far stays as it was.
TEST_P(LSEENDNonFiniteAudioTest, isRefusedNamingTheFirstBadSample) {
    LSEENDDiarizer diarizer(tiny());
    // A stream is under way first, so an entry point that queued or reset anything would change
    // the frame count.
    diarizer.process(testsupport::lseendVoice(2.5, 1, 0.5, 2.0), std::nullopt);
    const std::int64_t framesBefore = diarizer.numFramesProcessed();
    ASSERT_GT(framesBefore, 0);
    std::vector<float> audio = testsupport::lseendVoice(2.5, 1, 0.5, 2.0);
    // Infinity sits at 16,000 and NaN at 16,005; the message has to name 16,000, the first of
    // them.
    audio[kSecond] = testsupport::kInfinityFloat;
    audio[kSecond + 5] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { GetParam().call(diarizer, audio); },
                ThrowsMessage<LSEENDError>(StrEq("Invalid audio: sample 16000 is not a finite number")));
    // No frames were added or cleared.
    EXPECT_EQ(diarizer.numFramesProcessed(), framesBefore);
}

// Each case runs against one entry point, and its name becomes the test's suffix, such as
// .../addAudio.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, LSEENDNonFiniteAudioTest,
    ::testing::Values(
        LSEENDNonFiniteCase{"addAudio", [](LSEENDDiarizer& d, const auto& a) { d.addAudio(a, std::nullopt); }},
        LSEENDNonFiniteCase{"process", [](LSEENDDiarizer& d, const auto& a) { d.process(a, std::nullopt); }},
        LSEENDNonFiniteCase{"processComplete",
                            [](LSEENDDiarizer& d, const auto& a) {
                                d.processComplete(a, std::nullopt, std::nullopt, true, {});
                            }},
        LSEENDNonFiniteCase{"enrollSpeaker",
                            [](LSEENDDiarizer& d, const auto& a) { d.enrollSpeaker(a, std::nullopt, "Ada", false); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
