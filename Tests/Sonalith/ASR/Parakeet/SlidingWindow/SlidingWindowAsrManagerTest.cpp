/*
 * Drives the sliding-window recogniser end to end with tiny test models and generated clips. It
 * covers confirmed and volatile text, the order in which startStreaming checks its preconditions,
 * failure counting, replacing the update stream, and what cancel, cleanup and reset leave behind.
 * Audio goes in through streamClip. Updates are collected by draining the stream returned by
 * transcriptionUpdates, which must be taken before any audio is sent. finish ends the stream,
 * returns the final text and rethrows when no window succeeded.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "SlidingWindowTestSupport.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingTestSupport.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace sonalith {
namespace {

using slidingwindowtest::CodeRun;
using slidingwindowtest::drain;
using slidingwindowtest::runClip;
using slidingwindowtest::streamClip;
using slidingwindowtest::tinyV3Models;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using slidingwindowtest::kAligned;
using slidingwindowtest::kThirtySecondFrames;
using slidingwindowtest::kThirtySeconds;
using slidingwindowtest::kThirtySecondText;

// Builds a recogniser that is ready for audio. The token probability becomes the confidence of
// every update, so 0.875 passes the confirmation threshold and 0.5 does not.
std::shared_ptr<SlidingWindowAsrManager> startedManager(const SlidingWindowAsrConfig& config = kAligned,
                                                         float tokenProbability = 0.875f) {
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(tinyV3Models(tokenProbability));
    manager->startStreaming(AudioSource::microphone);
    return manager;
}

// Collects the start time of each token of an update, in token order.
std::vector<double> startTimes(const SlidingWindowTranscriptionUpdate& update) {
    std::vector<double> times;
    for (const auto& timing : update.tokenTimings) times.push_back(timing.startTime);
    return times;
}

// Thirty seconds make three windows. The text of each window appears once in the final text, while
// words repeated across a seam are dropped from the later update.
TEST(SlidingWindowAsrManagerTest, thirtySecondsInSmallBuffersGiveThreeConfirmedWindows) {
    auto manager = startedManager();
    auto updates = manager->transcriptionUpdates();
    streamClip(*manager, runClip(kThirtySeconds, kThirtySecondFrames));
    EXPECT_EQ(manager->finish(), kThirtySecondText);

    auto received = drain(updates);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].text, "the quick brown fox hello world");
    EXPECT_EQ(received[1].text, "w120 w121 w122 w123");  // "hello world" dropped at the seam
    EXPECT_EQ(received[2].text, "w124 w125");
    for (const auto& update : received) {
        EXPECT_TRUE(update.isConfirmed);
        // Confidence is the token probability the models were built with, and each token id has a
        // matching timing.
        EXPECT_FLOAT_EQ(update.confidence, 0.875f);
        EXPECT_EQ(update.tokenIds.size(), update.tokenTimings.size());
    }
    EXPECT_THAT(received[1].tokenIds, ElementsAre(120, 121, 122, 123));
    // Token times are on the stream's time line, one 80 ms frame early for the emission delay.
    EXPECT_THAT(startTimes(received[0]),
                ::testing::Pointwise(::testing::DoubleNear(1e-9), {0.72, 1.52, 2.32, 3.12, 10.72, 11.04, 11.92}));
    EXPECT_THAT(startTimes(received[2]), ::testing::Pointwise(::testing::DoubleNear(1e-9), {25.52, 27.12}));

    // Confirmed text is the first two windows. The last window stays volatile and is not added to
    // the confirmed transcript.
    EXPECT_EQ(manager->confirmedTranscript(), "the quick brown fox hello world w120 w121 w122 w123");
    EXPECT_EQ(manager->volatileTranscript(), "w124 w125");
    EXPECT_EQ(manager->processedChunks(), 3);
}

// At 0.5 no window is confirmed, yet finish still returns the whole text from the volatile
// updates.
TEST(SlidingWindowAsrManagerTest, unconfirmedWindowsOnlyReplaceTheVolatileTextButReachTheFinalText) {
    auto manager = startedManager(kAligned, 0.5f);
    auto updates = manager->transcriptionUpdates();
    testing::LogRecorder log("SlidingWindowASR");
    streamClip(*manager, runClip(kThirtySeconds, kThirtySecondFrames));
    EXPECT_EQ(manager->finish(), kThirtySecondText);

    for (const auto& update : drain(updates)) EXPECT_FALSE(update.isConfirmed);
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->volatileTranscript(), "w124 w125");
    EXPECT_THAT(log.lines(), ::testing::Contains("DEBUG VOLATILE (0.5): low confidence - updated volatile 'w124 w125'"));
}

// The default preset needs 10 s of context to confirm, so a 6 s clip (75 frames of 80 ms) stays
// volatile.
TEST(SlidingWindowAsrManagerTest, aShortStreamLacksTheContextToConfirm) {
    auto manager = startedManager(SlidingWindowAsrConfig::defaultConfig());
    auto updates = manager->transcriptionUpdates();
    testing::LogRecorder log("SlidingWindowASR");
    streamClip(*manager, runClip({{10, 20, 104}, {30, 40, 105}}, 75));  // 6 s
    EXPECT_EQ(manager->finish(), "quick brown");
    auto received = drain(updates);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].isConfirmed);
    EXPECT_THAT(log.lines(),
                ::testing::Contains("DEBUG VOLATILE (0.875): insufficient context (6.0s) - updated volatile 'quick brown'"));
    // The count is the length of the final text: "quick brown" has 11 characters.
    EXPECT_THAT(log.lines(), ::testing::Contains("INFO Final transcription: 11 characters"));
}

// Settings are checked before models: this manager has no models loaded, yet the 16 s window is
// what it reports.
TEST(SlidingWindowAsrManagerTest, startingChecksSettingsThenModelsThenRunningTask) {
    SlidingWindowAsrManager unloaded(SlidingWindowAsrConfig::custom(12, 0.9));
    EXPECT_THAT([&] { unloaded.startStreaming(AudioSource::system); },
                ThrowsMessage<SlidingWindowAsrError>(HasSubstr("Invalid configuration: ")));
    SlidingWindowAsrManager noModels;
    EXPECT_THAT([&] { noModels.startStreaming(AudioSource::system); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));

    auto running = startedManager();
    EXPECT_THAT([&] { running->startStreaming(AudioSource::system); },
                ThrowsMessage<SlidingWindowAsrError>("A stream already exists for source: system"));
    EXPECT_EQ(running->source(), AudioSource::microphone);
    EXPECT_EQ(running->finish(), "");
}

// Without a start, finish still logs both lines and returns an empty string.
TEST(SlidingWindowAsrManagerTest, finishingANeverStartedManagerGivesAnEmptyText) {
    SlidingWindowAsrManager manager;
    auto lines = testing::logLinesDuring("SlidingWindowASR", [&] { EXPECT_EQ(manager.finish(), ""); });
    EXPECT_THAT(lines, ElementsAre("INFO Finishing sliding-window ASR...", "INFO Final transcription: 0 characters"));
}

// A missing decoder makes every window fail. finish then throws the last window's error rather
// than returning empty text.
TEST(SlidingWindowAsrManagerTest, whenEveryWindowFailsFinishThrowsTheLastWindowError) {
    AsrModels broken = tinyV3Models();
    broken.decoder = nullptr;
    auto manager = std::make_shared<SlidingWindowAsrManager>(kAligned);
    manager->loadModels(broken);
    manager->startStreaming();
    streamClip(*manager, runClip(kThirtySeconds, kThirtySecondFrames));
    std::vector<std::string> lines = testing::logLinesDuring("SlidingWindowASR", [&] {
        EXPECT_THAT([&] { manager->finish(); },
                    ThrowsMessage<SlidingWindowAsrError>(HasSubstr("Model processing failed: ")));
    });
    EXPECT_EQ(manager->failedWindowCount(), 3);
    ASSERT_TRUE(manager->lastWindowError());
    EXPECT_EQ(manager->lastWindowError()->kind, SlidingWindowAsrError::Kind::modelProcessingFailed);
    EXPECT_THAT(lines, ::testing::Contains("ERROR All 3 window(s) failed to process; throwing last error instead of "
                                           "returning an empty transcript"));
}

// Only the most recently returned update stream receives updates. Ending the older one does not
// disconnect the newer one.
TEST(SlidingWindowAsrManagerTest, aReplacedUpdateStreamEndingLeavesTheLiveOneConnected) {
    auto manager = startedManager();
    auto first = manager->transcriptionUpdates();
    auto second = manager->transcriptionUpdates();
    first.cancel();
    streamClip(*manager, runClip(kThirtySeconds, kThirtySecondFrames));
    manager->finish();
    EXPECT_TRUE(drain(first).empty());
    EXPECT_EQ(drain(second).size(), 3u);
}

// After cancel, the update stream reports its end at once, and later audio is dropped.
TEST(SlidingWindowAsrManagerTest, cancelEndsTheUpdateStreamAndDropsLaterAudio) {
    auto manager = startedManager();
    auto updates = manager->transcriptionUpdates();
    manager->cancel();
    EXPECT_FALSE(updates.receive());  // the stream has ended
    streamClip(*manager, runClip(kThirtySeconds, kThirtySecondFrames));
    EXPECT_EQ(manager->finish(), "");

    auto lines = testing::logLinesDuring("SlidingWindowASR", [&] { manager->cleanup(); });
    EXPECT_THAT(lines, ElementsAre("INFO SlidingWindowAsrManager cancelled",
                                   "INFO SlidingWindowAsrManager resources cleaned up"));
    // cleanup releases the models, so a later start fails as if none had been loaded.
    EXPECT_THAT([&] { manager->startStreaming(); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
}

// The loop waits until the first window has been decoded, so that the reset clears real state.
TEST(SlidingWindowAsrManagerTest, resetRestartsTheScheduleOnTheNextAudio) {
    auto manager = startedManager();
    streamClip(*manager, runClip({{10, 20, 104}, {30, 40, 105}}, 200));  // 16 s: window 1 is decoded
    while (manager->processedChunks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    streamClip(*manager, runClip({{10, 20, 106}}, 50));
    EXPECT_EQ(manager->finish(), "fox");
}

// Audio streamed before a reset and still queued for the recognition task belongs to the old
// stream: none of it may reach the new schedule.
TEST(SlidingWindowAsrManagerTest, resetDropsAudioStillQueuedFromBefore) {
    // The reset comes straight after streaming, while audio may still be queued, and none of that
    // audio may reach the text.
    auto manager = startedManager();
    streamClip(*manager, runClip({{10, 20, 104}, {30, 40, 105}, {150, 160, 103}}, 375), 640);
    manager->reset();
    streamClip(*manager, runClip({{10, 20, 106}}, 50));
    EXPECT_EQ(manager->finish(), "fox");
}

// 144000 samples are 112.5 frames of 1280 samples, so the offset is 112; 1279 samples give no
// offset at all.
TEST(SlidingWindowAsrManagerTest, globalFrameOffsetTruncatesTheWindowStart) {
    EXPECT_THAT(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), ElementsAre(112, 117));
    EXPECT_THAT(SlidingWindowAsrManager::applyGlobalFrameOffset({3}, 1279), ElementsAre(3));
    EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000).empty());
}

// Refused by the caller's own call: the window loop would only have recorded a failure, or
// transcribed the bad audio as silence.
TEST(SlidingWindowAsrManagerTest, aNonFiniteSampleIsRefusedAtStreamAudioAndNothingIsQueued) {
    // The bad value sits in the last sample of the buffer. The refusal leaves the recogniser
    // usable for the clip that follows.
    auto manager = startedManager(SlidingWindowAsrConfig::defaultConfig());
    std::vector<float> bad(1600, 0.0f);
    bad[1599] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { manager->streamAudio(streamingtest::pcmBuffer(bad)); },
                ThrowsMessage<SlidingWindowAsrError>(::testing::StrEq("Invalid audio: sample 1599 is not a finite number")));
    streamClip(*manager, runClip({{10, 20, 104}, {30, 40, 105}}, 75));
    EXPECT_EQ(manager->finish(), "quick brown");
}

}  // namespace
}  // namespace sonalith
