/*
 * Drives UnifiedAsrManager end to end on synthetic tone clips from the generated test model set.
 * It covers whole-clip transcription across two batch windows, and appendAudio followed by finish.
 * It also covers a finish racing an append on another thread, failures that keep pending audio, a
 * blocked download of a missing offline encoder, and refusal of non-finite samples. Managers must
 * have loadModels called on a generated folder before they transcribe.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "StreamingTestSupport.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/TestFiles.hpp"
#include "UnifiedTestSets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using streamingtest::pcmBuffer;
using streamingtest::unifiedSet;
using testsupport::unifiedClip;
using ::testing::ThrowsMessage;

// The options pick what the generated set leaves out, and the precision picks the encoder variant.
std::unique_ptr<UnifiedAsrManager> loadedUnifiedManager(const testsupport::UnifiedSetOptions& options = {},
                                          UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    auto manager = std::make_unique<UnifiedAsrManager>(ml::ModelConfiguration{}, UnifiedConfig{}, precision);
    manager->loadModels(unifiedSet(options));
    return manager;
}

// Tones 30 frames apart: the sixth lies wholly in the 2 s overlap of the two 15 s windows
// (frames 162 to 186), the seventh only in the second window.
const std::vector<int> kSpread{1, 2, 3, 4, 5, 6, 3};

// 310000 samples exceed one 239360-sample window, so the layout yields two starts. The assert pins
// the sixth tone's emission inside the overlap, so the expected text proves a word decoded by both
// windows appears once. Both overloads must agree for every precision.
TEST(UnifiedAsrManagerTest, transcribesAcrossTheSeamOnceEach) {
    for (const auto precision : allUnifiedEncoderPrecisions) {
        auto manager = loadedUnifiedManager({}, precision);
        const auto clip = unifiedClip(kSpread, 310000, 2, 30);
        ASSERT_EQ(testsupport::unifiedEmissionFrames(kSpread, 2, 30)[5], 173);
        EXPECT_EQ(manager->layout().chunkStarts(310000).size(), 2u);
        EXPECT_EQ(manager->transcribe(clip), "hello world. how are you.");
        EXPECT_EQ(manager->transcribe(pcmBuffer(clip)), "hello world. how are you.");
    }
}

// Only bands 190 and 191 carry the tone, so the first window hears nothing and the whole text
// comes from the second window.
TEST(UnifiedAsrManagerTest, aSilentFirstWindowLeavesTheSecondUnmerged) {
    auto manager = loadedUnifiedManager();
    std::vector<int> bands(200, 0);
    bands[190] = testsupport::kUnifiedToneBand;
    bands[191] = testsupport::kUnifiedToneBand;
    EXPECT_EQ(manager->transcribe(testsupport::eouClip(bands, 300000)), "world");
}

// Before any audio, processBufferedAudio does nothing and finish still reports an empty transcript
// to the callback, which is why calls starts with "". The partial transcript stays empty through
// ten 4000-sample appends, then holds the text of the last finish until reset clears it.
TEST(UnifiedAsrManagerTest, finishTranscribesWhatWasCollectedAndKeepsIt) {
    auto manager = loadedUnifiedManager();
    std::vector<std::string> calls;
    manager->setPartialTranscriptCallback([&](const std::string& text) { calls.push_back(text); });
    EXPECT_EQ(manager->getPartialTranscript(), "");
    manager->processBufferedAudio();
    EXPECT_EQ(manager->finish(), "");

    const auto clip = unifiedClip({1, 2}, 40000);
    for (size_t begin = 0; begin < clip.size(); begin += 4000) {
        manager->appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, 4000)));
    }
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    // Each finish covers what came since the one before.
    manager->appendAudio(pcmBuffer(unifiedClip({4}, 20000)));
    EXPECT_EQ(manager->finish(), "how");
    EXPECT_EQ(calls, (std::vector<std::string>{"", "hello world", "how"}));
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
}

// Audio appended while a finish runs waits for it and belongs to the next finish.
TEST(UnifiedAsrManagerTest, audioAppendedDuringAFinishGoesToTheNext) {
    auto manager = loadedUnifiedManager();
    // 299520 is 234 frames of 1280 samples.
    manager->appendAudio(pcmBuffer(unifiedClip({1, 2}, 299520)));  // whole 80 ms frames
    std::string first;
    std::thread finisher([&] { first = manager->finish(); });
    manager->appendAudio(pcmBuffer(unifiedClip({4}, 20000)));
    finisher.join();
    // Either ordering is valid, but the audio must be neither lost nor counted twice.
    const std::string second = manager->finish();
    // The append either waited for the finish or came before it.
    EXPECT_TRUE((first == "hello world" && second == "how") || (first == "hello world how" && second == ""))
        << first << " | " << second;
}

TEST(UnifiedAsrManagerTest, aFailedFinishKeepsTheAudioForTheNext) {
    // A default manager has no models, so processBufferedAudio does not throw but finish does. The
    // clip appended before it survives to the finish after loadModels. The broken set lacks
    // encoder_length, and after cleanup transcribe fails again.
    UnifiedAsrManager manager;
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    manager.processBufferedAudio();
    manager.appendAudio(pcmBuffer(unifiedClip({3}, 20000)));
    EXPECT_THAT([&] { manager.finish(); }, ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
    manager.loadModels(unifiedSet());
    EXPECT_EQ(manager.finish(), ".");

    auto broken = loadedUnifiedManager({.omitOutput = "encoder_length"});
    broken->appendAudio(pcmBuffer(unifiedClip({3}, 20000)));
    EXPECT_THAT([&] { broken->finish(); },
                ThrowsMessage<ASRError>("ASR processing failed: Unified encoder failed to produce output"));
    broken->cleanup();
    EXPECT_THROW(broken->transcribe(std::vector<float>(100, 0.0f)), ASRError);
}

TEST(UnifiedAsrManagerTest, aFolderWithoutTheOfflineEncoderIsDownloaded) {
    // Offline mode is process-wide, so it is switched back off at the end. A folder without the
    // offline encoder has to go to the hub, which refuses the download here.
    testsupport::TemporaryDirectory models;
    testsupport::writeUnifiedSet(models.path() / "parakeet-unified-en-0.6b", {.writeOffline = false});
    ModelHub::setOfflineMode(true);
    UnifiedAsrManager manager;
    EXPECT_THAT([&] { manager.loadModels(models.path(), std::nullopt); },
                ThrowsMessage<DownloadError>("Sonalith offline mode: download(parakeet-unified-en-0.6b) blocked"));
    ModelHub::setOfflineMode(false);
}

// Six bad samples in a 3.2 s clip used to blank the whole transcript of a successful call.
TEST(UnifiedAsrManagerTest, transcribeRefusesNonFiniteSamplesNamingTheFirst) {
    // The first bad index, 20000, is named even though negative infinity sits at 25000 and more
    // NaNs follow. Both overloads give the same message.
    auto manager = loadedUnifiedManager();
    std::vector<float> clip = unifiedClip({1, 2}, 51200);
    for (size_t index : {20000u, 20001u, 30000u, 30001u, 40000u, 50000u}) clip[index] = testsupport::kNaNFloat;
    clip[25000] = -testsupport::kInfinityFloat;
    const auto refusal = ::testing::StrEq("Invalid audio data provided: sample 20000 is not a finite number.");
    EXPECT_THAT([&] { manager->transcribe(clip); }, ThrowsMessage<ASRError>(refusal));
    EXPECT_THAT([&] { manager->transcribe(pcmBuffer(clip)); }, ThrowsMessage<ASRError>(refusal));
}

}  // namespace
}  // namespace sonalith
