/*
 * Tests the unified streaming manager with small generated model sets, in which each tone of a
 * synthetic clip becomes a known token at a known 80 ms frame. Clips go in through appendAudio and
 * processBufferedAudio, usually in pieces. The tests check finish, partial transcripts,
 * accumulated token ids and the consume methods for token and word timings against expected
 * values. A window is chunkFrames plus rightFrames of look-ahead, and the tests cover when windows
 * run, what finish adds, one-time handover of timings, reset, missing outputs, retried joint
 * failures, calls from two threads, and loading offline or from a local registry.
 */
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "StreamingTestSupport.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"
#include "UnifiedTestSets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using streamingtest::pcmBuffer;
using streamingtest::unifiedSet;
using testsupport::unifiedClip;
using ::testing::ElementsAreArray;
using ::testing::ThrowsMessage;

// "hello world. how are you." as tone lengths.
const std::vector<int> kUnifiedSentence{1, 2, 3, 4, 5, 6, 3};
const std::string kSentenceText = "hello world. how are you.";

// Sets only the chunk and look-ahead frames; every other field keeps its default.
UnifiedConfig configFor(int64_t chunkFrames, int64_t rightFrames) {
    return UnifiedConfig{.chunkFrames = chunkFrames, .rightFrames = rightFrames};
}

// Defaults give the default window and an int8 encoder; the set for the options comes from
// unifiedSet, and any loadModels error propagates.
std::unique_ptr<StreamingUnifiedAsrManager> loadedStreamingUnifiedManager(UnifiedConfig config = {}, const testsupport::UnifiedSetOptions& options = {},
                                                   UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    auto manager = std::make_unique<StreamingUnifiedAsrManager>(ml::ModelConfiguration{}, config, precision);
    manager->loadModels(unifiedSet(options));
    return manager;
}

// Feeds the clip in pieces of bufferSamples (1600 samples, 100 ms at 16 kHz, by default) and
// processes after each append; the last piece may be shorter.
void streamToUnified(StreamingUnifiedAsrManager& manager, const std::vector<float>& clip, size_t bufferSamples = 1600) {
    for (size_t begin = 0; begin < clip.size(); begin += bufferSamples) {
        const size_t end = std::min(clip.size(), begin + bufferSamples);
        manager.appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
        manager.processBufferedAudio();
    }
}

// One window shape to test. name is both the test name and the window length, (chunkFrames +
// rightFrames) × 80 ms, for example (7 + 1) × 80 = 640; the last case changes only the encoder
// precision.
struct LatencyCase {
    const char* name;
    int64_t chunkFrames;
    int64_t rightFrames;
    UnifiedEncoderPrecision precision;
};

class UnifiedLatencies : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(UnifiedLatencies, streamsTheSentenceDecodingEveryFrameOnce) {
    const auto& param = GetParam();
    auto manager = loadedStreamingUnifiedManager(configFor(param.chunkFrames, param.rightFrames), {}, param.precision);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    streamToUnified(*manager, unifiedClip(kUnifiedSentence, 80000));
    EXPECT_EQ(manager->finish(), kSentenceText);
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), kSentenceText);
    // Each partial must extend the one before it, so text is never taken back.
    for (size_t i = 1; i < partials.size(); ++i) EXPECT_TRUE(partials[i].starts_with(partials[i - 1]));

    const auto timings = manager->consumeTokenTimings();
    std::vector<double> starts;
    for (const auto& timing : timings) starts.push_back(timing.startTime);
    std::vector<double> expected;
    // Expected starts are each tone's emission frame times 80 ms.
    for (const int64_t frame : testsupport::unifiedEmissionFrames(kUnifiedSentence)) expected.push_back(0.08 * double(frame));
    EXPECT_EQ(starts.size(), expected.size());
    for (size_t i = 0; i < std::min(starts.size(), expected.size()); ++i) EXPECT_DOUBLE_EQ(starts[i], expected[i]);
    // The token ids are the tones' codes in order, one per tone.
    EXPECT_THAT(manager->accumulatedTokenIds(), ElementsAreArray(std::vector<int64_t>{1, 2, 3, 4, 5, 6, 3}));
}

INSTANTIATE_TEST_SUITE_P(Configurations, UnifiedLatencies,
                         ::testing::Values(LatencyCase{"ms2080", 13, 13, UnifiedEncoderPrecision::int8},
                                           LatencyCase{"ms1120", 7, 7, UnifiedEncoderPrecision::int8},
                                           LatencyCase{"ms320", 2, 2, UnifiedEncoderPrecision::int8},
                                           LatencyCase{"ms640", 7, 1, UnifiedEncoderPrecision::int8},
                                           LatencyCase{"ms2080fp16", 13, 13, UnifiedEncoderPrecision::fp16}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<double> startsOf(const std::vector<TokenTiming>& timings) {
    std::vector<double> starts;
    for (const auto& timing : timings) starts.push_back(timing.startTime);
    return starts;
}

TEST(StreamingUnifiedAsrManagerTest, theFirstWindowWaitsForItsLookAheadAndDecodesOnlyBeforeIt) {
    // Tones whose tokens fall on frames 12 (decodable in the first window) and 13 (its look-ahead).
    for (const int lead : {11, 12}) {
        auto manager = loadedStreamingUnifiedManager();
        const auto clip = unifiedClip({1}, 33280, lead);
        // 33279 samples leave the first window one sample short, so no chunk runs. That window is
        // 2.08 s, or 26 frames of 80 ms (13 chunk plus 13 look-ahead), which is 33280 samples.
        manager->appendAudio(pcmBuffer(std::span<const float>(clip.data(), 33279)));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->processedChunks(), 0);
        manager->appendAudio(pcmBuffer(std::span<const float>(clip.data() + 33279, 1)));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->processedChunks(), 1);
        // Lead 11 puts the token on frame 12, the last chunk frame, so it shows in the partial.
        // Lead 12 puts it on frame 13, the first look-ahead frame, which only the finishing window
        // decodes.
        EXPECT_EQ(manager->getPartialTranscript(), lead == 11 ? "hello" : "") << lead;
        EXPECT_EQ(manager->finish(), "hello");
        EXPECT_EQ(manager->processedChunks(), 2);
        // The start is (lead + 1) × 0.08 s, for example 0.96 s for lead 11.
        EXPECT_THAT(startsOf(manager->consumeTokenTimings()), ElementsAreArray({0.08 * (lead + 1)}));
    }
}

TEST(StreamingUnifiedAsrManagerTest, finishRunsOnlyWhatTheAudioNeeds) {
    auto empty = loadedStreamingUnifiedManager();
    // With no audio, finish returns empty text and runs no window.
    EXPECT_EQ(empty->finish(), "");
    EXPECT_EQ(empty->processedChunks(), 0);

    // Exactly one regular window long: that window is the flush and decodes its look-ahead too.
    auto exact = loadedStreamingUnifiedManager();
    // Lead 18 puts the token on frame 19, inside the look-ahead of the only window.
    exact->appendAudio(pcmBuffer(unifiedClip({2}, 33280, 18)));
    EXPECT_EQ(exact->finish(), "world");
    EXPECT_EQ(exact->processedChunks(), 1);
    // A second finish returns the same text without running another window.
    EXPECT_EQ(exact->finish(), "world");
    EXPECT_EQ(exact->processedChunks(), 1);
}

TEST(StreamingUnifiedAsrManagerTest, timingsAndWordsAreHandedOverOnce) {
    auto manager = loadedStreamingUnifiedManager();
    streamToUnified(*manager, unifiedClip({1, 7, 2}, 40000));
    // Tone 7 is the piece "s", which joins the word before it without a space.
    EXPECT_EQ(manager->finish(), "hellos world");
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    // The first token is " hello" with id 1, from 0.24 s (frame 3) to 0.32 s, one frame later.
    EXPECT_EQ(timings[0], (TokenTiming{" hello", 1, 0.24, 0.32, 0.9375f}));
    EXPECT_EQ(timings[1].token, "s");
    // Consuming empties the timing list but leaves the transcript in place.
    EXPECT_THAT(manager->consumeTokenTimings(), ::testing::IsEmpty());
    EXPECT_EQ(manager->getPartialTranscript(), "hellos world");

    manager->reset();
    streamToUnified(*manager, unifiedClip({1, 7, 2}, 40000));
    manager->finish();
    // Word timings are handed over the same way; "hellos" runs from its first token's start, 0.24
    // s, to frame 13 at 1.04 s.
    const auto words = manager->consumeWordTimings();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "hellos");
    EXPECT_DOUBLE_EQ(words[0].startTime, 0.24);
    EXPECT_DOUBLE_EQ(words[0].endTime, 0.08 * 13);
    EXPECT_THAT(manager->consumeWordTimings(), ::testing::IsEmpty());
}

TEST(StreamingUnifiedAsrManagerTest, aCodeWithoutAPieceAddsNeitherTextNorTiming) {
    auto manager = loadedStreamingUnifiedManager();
    // The code without a piece adds no text and no timing but is still kept among the accumulated
    // ids, so only "world" gets a timing.
    streamToUnified(*manager, unifiedClip({testsupport::kUnifiedMissingCode, 2}, 40000));
    EXPECT_EQ(manager->finish(), "world");
    EXPECT_THAT(manager->accumulatedTokenIds(), ElementsAreArray({int64_t(testsupport::kUnifiedMissingCode), int64_t(2)}));
    EXPECT_EQ(manager->consumeTokenTimings().size(), 1u);
}

TEST(StreamingUnifiedAsrManagerTest, tokensOfOneFrameShareItsTime) {
    // With repeatOnEmit the set emits ten tokens on one frame. The first nine start and end at 0.8
    // s (frame 10), and the last ends one frame later, at 0.88 s.
    auto manager = loadedStreamingUnifiedManager({}, {.repeatOnEmit = true});
    manager->appendAudio(pcmBuffer(unifiedClip({2}, 20000, 8)));
    EXPECT_EQ(manager->finish(), "world world world world world world world world world world");
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 10u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_DOUBLE_EQ(timings[i].startTime, 0.8);
        EXPECT_DOUBLE_EQ(timings[i].endTime, 0.8);
    }
    EXPECT_DOUBLE_EQ(timings[9].endTime, 0.88);
}

TEST(StreamingUnifiedAsrManagerTest, silentWindowsCallNoCallbackAndResetStartsANewStream) {
    auto manager = loadedStreamingUnifiedManager();
    int calls = 0;
    manager->setPartialTranscriptCallback([&](const std::string&) { ++calls; });
    // 60000 samples of silence produce no text, so the callback is never called.
    streamToUnified(*manager, std::vector<float>(60000, 0.0f));
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(calls, 0);

    // Audio after finish waits for a reset.
    streamToUnified(*manager, unifiedClip({1}, 40000));
    EXPECT_EQ(manager->finish(), "");
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // Only this stream produces text, so the callback has been called exactly once.
    streamToUnified(*manager, unifiedClip({1}, 40000));
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(startsOf(manager->consumeTokenTimings()), ElementsAreArray({0.24}));
}

TEST(StreamingUnifiedAsrManagerTest, needsLoadedModels) {
    StreamingUnifiedAsrManager manager;
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (2080ms)");
    // The default configuration uses CPU and Neural Engine compute units.
    EXPECT_EQ(manager.mlConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    manager.appendAudio(pcmBuffer(std::vector<float>(100, 0.0f)));
    EXPECT_THAT([&] { manager.processBufferedAudio(); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
    EXPECT_THROW(manager.finish(), ASRError);

    auto cleaned = loadedStreamingUnifiedManager();
    // cleanup unloads the models but keeps appended audio: after loading again, finish transcribes
    // the clip that was appended while the manager was unloaded.
    cleaned->cleanup();
    cleaned->appendAudio(pcmBuffer(unifiedClip({1}, 40000)));
    EXPECT_THROW(cleaned->processBufferedAudio(), ASRError);
    cleaned->loadModels(unifiedSet());
    EXPECT_EQ(cleaned->finish(), "hello");
}

TEST(StreamingUnifiedAsrManagerTest, anEncoderWithoutItsOutputsFailsEveryWindow) {
    for (const char* missing : {"encoder", "encoder_length"}) {
        // Either missing encoder output fails the window before it counts as processed.
        auto manager = loadedStreamingUnifiedManager({}, {.omitOutput = missing});
        manager->appendAudio(pcmBuffer(unifiedClip({1}, 40000)));
        EXPECT_THAT([&] { manager->processBufferedAudio(); },
                    ThrowsMessage<ASRError>("ASR processing failed: Unified encoder failed to produce output"));
        EXPECT_EQ(manager->processedChunks(), 0);
    }
}

// Random joint failures: a failed window changes nothing and is planned again, so retrying
// gives the clean result (the tokens of a failed window are not lost).
TEST(StreamingUnifiedAsrManagerTest, retriedWindowsGiveTheUnfailedResult) {
    // A 2 + 2 frame window (320 ms) makes many windows and so many joint calls; the closing tones
    // 3, 7 and 2 add ".s world" to the sentence.
    const UnifiedConfig config{.chunkFrames = 2, .rightFrames = 2};
    const auto clip = unifiedClip({1, 2, 3, 4, 5, 6, 3, 7, 2}, 80000);
    auto clean = loadedStreamingUnifiedManager(config);
    streamToUnified(*clean, clip);
    const std::string expectedText = clean->finish();
    const auto expectedTimings = clean->consumeTokenTimings();
    ASSERT_EQ(expectedText, "hello world. how are you.s world");

    int failures = 0;
    for (int run = 0; run < 10 && failures == 0; ++run) {
        // Each joint call fails with probability 0.05; runs repeat, up to ten, until one of them
        // meets a failure.
        auto flaky = loadedStreamingUnifiedManager(config, {.jointFailureProbability = 0.05f});
        // Retries up to 500 times and counts each ModelError; if no attempt succeeds, it records a
        // test failure and returns a default value.
        auto retry = [&](auto&& operation) {
            for (int attempt = 0; attempt < 500; ++attempt) {
                try {
                    return operation();
                } catch (const ml::ModelError&) {
                    ++failures;
                }
            }
            ADD_FAILURE() << "no attempt succeeded";
            return decltype(operation())();
        };
        for (size_t begin = 0; begin < clip.size(); begin += 1600) {
            const size_t end = std::min(clip.size(), begin + 1600);
            flaky->appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
            retry([&] { flaky->processBufferedAudio(); return 0; });
        }
        EXPECT_EQ(retry([&] { return flaky->finish(); }), expectedText);
        EXPECT_EQ(flaky->consumeTokenTimings(), expectedTimings);
    }
    EXPECT_GT(failures, 0) << "the joint never failed; the test proved nothing";
}

// One lock serialises the operations: a second thread processing and reading while audio
// arrives changes neither the text nor the timings.
TEST(StreamingUnifiedAsrManagerTest, callsFromSeveralThreadsGiveTheSingleThreadResult) {
    const auto clip = unifiedClip(kUnifiedSentence, 80000);
    auto single = loadedStreamingUnifiedManager();
    streamToUnified(*single, clip);
    const std::string expected = single->finish();

    auto shared = loadedStreamingUnifiedManager();
    // done tells the reader to stop once every piece has been appended; it is atomic because both
    // threads use it.
    std::atomic<bool> done = false;
    std::thread reader([&] {
        // The reader keeps processing whatever has arrived so far and checks that each partial is
        // a prefix of the single-thread text.
        while (!done) {
            shared->processBufferedAudio();
            const std::string partial = shared->getPartialTranscript();
            EXPECT_TRUE(expected.starts_with(partial)) << partial;
        }
    });
    // Pieces of 640 samples (40 ms) arrive while the reader runs; this loop never processes them
    // itself.
    for (size_t begin = 0; begin < clip.size(); begin += 640) {
        shared->appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, std::min<size_t>(640, clip.size() - begin))));
    }
    done = true;
    reader.join();
    // finish handles any audio the reader had not yet processed, and the result must still match
    // the single-thread run.
    EXPECT_EQ(shared->finish(), expected);
    EXPECT_EQ(shared->consumeTokenTimings(), single->consumeTokenTimings());
}

// Each test gets a source set with only the 70_13_13 streaming encoder, registered in a local
// registry at the repo's remote path, and an empty models folder to load from.
class StreamingUnifiedLoading : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeUnifiedSet(source.path() / "parakeet-unified-en-0.6b", {.streamingContexts = {"70_13_13"}});
        registry.addFolder(Repo(Repo::parakeetUnified).remotePath(), source.path() / "parakeet-unified-en-0.6b");
        // Requests made while registering are cleared, so tests count only the requests of their
        // own loads.
        registry.clearRequests();
    }
    fs::path modelFolder() const { return models.path() / "parakeet-unified-en-0.6b"; }
    // Copies one file or model folder from the source into the models folder, creating that folder
    // first.
    void copyFromSource(const std::string& name) {
        fs::create_directories(modelFolder());
        fs::copy(source.path() / "parakeet-unified-en-0.6b" / name, modelFolder() / name, fs::copy_options::recursive);
    }

    testsupport::TemporaryDirectory source;
    testsupport::TemporaryDirectory models;
    testsupport::LocalRegistry registry;
    // Declared after registry, so it is built after the registry it refers to and destroyed before
    // it.
    testsupport::ScopedRegistryUse registryUse{registry};
};

TEST_F(StreamingUnifiedLoading, aCompleteFolderLoadsOffline) {
    // The four items a load reads: the 70_13_13 int8 streaming encoder, the decoder, the
    // single-step joint and the vocabulary.
    for (const char* name : {"parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", "parakeet_unified_decoder.mlmodelc",
                             "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"}) {
        copyFromSource(name);
    }
    ModelHub::setOfflineMode(true);
    StreamingUnifiedAsrManager manager;
    // The given configuration replaces the default, as mlConfiguration shows. A complete folder
    // loads without a single registry request, even offline.
    manager.loadModels(models.path(), ml::ModelConfiguration{.computeUnits = ml::ComputeUnits::cpuOnly});
    EXPECT_EQ(manager.mlConfiguration().computeUnits, ml::ComputeUnits::cpuOnly);
    manager.appendAudio(pcmBuffer(unifiedClip({1}, 40000)));
    EXPECT_EQ(manager.finish(), "hello");
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(StreamingUnifiedLoading, aFolderWithOnlyItsEncoderIsCompletedFromTheRegistry) {
    copyFromSource("parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    ModelHub::setOfflineMode(true);
    StreamingUnifiedAsrManager offline;
    // Offline, the missing files make the load ask for the whole repo, and that download is
    // blocked.
    EXPECT_THAT([&] { offline.loadModels(models.path(), std::nullopt); },
                ThrowsMessage<DownloadError>("Sonalith offline mode: download(parakeet-unified-en-0.6b) blocked"));
    ModelHub::setOfflineMode(false);

    StreamingUnifiedAsrManager manager;
    // Online, the load fetches the missing files from the registry; the
    // parakeet_unified_encoder_int8 model is not among the files fetched.
    manager.loadModels(models.path(), std::nullopt);
    EXPECT_TRUE(fs::exists(modelFolder() / "vocab.json"));
    EXPECT_TRUE(fs::exists(modelFolder() / "parakeet_unified_decoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(modelFolder() / "parakeet_unified_encoder_int8.mlmodelc"));
    manager.appendAudio(pcmBuffer(unifiedClip({2}, 40000)));
    EXPECT_EQ(manager.finish(), "world");
}

}  // namespace
}  // namespace sonalith
