// Feeding, finishing, resetting and language selection of the multilingual recogniser, on the
// tiny variant whose transcript of a tone clip is known.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingTestSupport.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace sonalith::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Manager = StreamingNemotronMultilingualAsrManager;
using Frames = std::vector<std::pair<int64_t, int64_t>>;

// Samples in one chunk. Five seconds, or 80000 samples, hold four whole chunks and a tail, and
// each chunk covers 14 encoder frames in the timings below.
constexpr int64_t kChunk = testsupport::kMultilingualChunkSamples;

// Each test loads a fresh recogniser through loadMultilingual. The test then keeps the folder it
// loaded from, so models can be reloaded after cleanup.
class MultilingualStreamingTest : public ::testing::Test {
protected:
    void SetUp() override { loaded = loadMultilingual(); }
    Manager& recognizer() { return *loaded->recognizer; }
    // Converts a sample offset and count into a view of the clip. The caller must stay inside the
    // clip, because the range is not checked before subspan.
    std::span<const float> part(const std::vector<float>& clip, int64_t from, int64_t count) {
        return std::span<const float>(clip).subspan(size_t(from), size_t(count));
    }
    std::unique_ptr<LoadedMultilingual> loaded;
};

// One sample short of a chunk, nothing is decoded and no callback runs. The last sample completes
// the chunk, which produces exactly one partial, "hello", for token 60 at frame 3.
TEST_F(MultilingualStreamingTest, partialChunkWaitsUntilItIsWhole) {
    std::vector<std::string> partials;
    recognizer().setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto clip = multilingualClip(tonesAt({{3, 60}}), 1);
    EXPECT_EQ(recognizer().process(part(clip, 0, kChunk - 1)), "");
    EXPECT_EQ(recognizer().getPartialTranscript(), "");
    EXPECT_TRUE(partials.empty());
    recognizer().process(part(clip, kChunk - 1, 1));
    EXPECT_THAT(partials, ElementsAre("hello"));
    EXPECT_EQ(recognizer().detectedLanguage(), "en");
    EXPECT_EQ(timedFrames(recognizer().getTokenTimings()), (Frames{{60, 3}}));
}

// Onsets at frames 1, 15 and 30 fall into chunks 0, 1 and 2 at 14 frames each. The token count of
// 4 is three words plus the language tag.
TEST_F(MultilingualStreamingTest, threeChunksInOneCallUseTheLookAhead) {
    const auto clip = multilingualClip(tonesAt({{1, 60}, {15, 66}, {30, 72}}), 3);
    recognizer().process(clip);
    const auto counters = recognizer().counters();
    EXPECT_EQ(counters.chunkCount, 3);
    const auto result = recognizer().finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world how");
    EXPECT_EQ(timedFrames(result.timings), (Frames{{60, 1}, {66, 15}, {72, 30}}));
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{4, "en", 3}));
}

// Frame 226 is 16 times 14 plus 2, in chunk 16, and frame 243 is in chunk 17. The timings must
// keep these absolute frame numbers after seventeen earlier chunks were fed one at a time.
TEST_F(MultilingualStreamingTest, eighteenChunksOneByOneSurviveTheCompaction) {
    const auto clip = multilingualClip(tonesAt({{16 * 14 + 2, 60}, {17 * 14 + 5, 66}}), 18);
    for (int64_t c = 0; c < 18; ++c) recognizer().process(part(clip, c * kChunk, kChunk));
    const auto result = recognizer().finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(timedFrames(result.timings), (Frames{{60, 226}, {66, 243}}));
    EXPECT_EQ(recognizer().lastDecodeStats().processedChunks, 18);
}

// processedChunks is 1 after the first finish, 2 once the 100-sample tail is padded into a chunk,
// and stays 2 after a third finish that has no audio to decode.
TEST_F(MultilingualStreamingTest, finishPadsTheTailAndTwoFinishesInARow) {
    const auto clip = multilingualClip(tonesAt({{0, 60}}), 1);
    recognizer().process(clip);
    EXPECT_EQ(recognizer().finish(), "hello");  // nothing after the offset: no chunk decoded
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{2, "en", 1}));
    std::vector<float> tail(100, 0.0f);
    recognizer().process(tail);
    EXPECT_EQ(recognizer().finish(), "");
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{0, "en", 2}));  // one padded chunk
    EXPECT_EQ(recognizer().finish(), "");
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{0, "en", 2}));
}

TEST_F(MultilingualStreamingTest, finishDecodesEveryBufferedChunkBeforeThePaddedTail) {
    // Five seconds appended without processing: four whole chunks and a tail.
    const auto clip = multilingualClip(tonesAt({{2, 60}, {30, 66}, {60, 72}}), 5);
    // The first 80000 samples go in through appendAudio, which buffers without decoding. finish
    // then decodes the four whole chunks and pads the tail into a fifth, giving processedChunks of
    // 5.
    const std::vector<float> fiveSeconds(clip.begin(), clip.begin() + 80000);
    recognizer().appendAudio(streamingtest::pcmBuffer(fiveSeconds));
    const auto result = recognizer().finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world how");
    EXPECT_EQ(timedFrames(result.timings), (Frames{{60, 2}, {66, 30}, {72, 60}}));
    EXPECT_EQ(recognizer().lastDecodeStats().processedChunks, 5);
}

// An unloaded recogniser throws on process and finish but answers every getter with its defaults.
TEST_F(MultilingualStreamingTest, feedingBeforeLoadingFailsAndBuffersNothing) {
    Manager fresh;
    const auto clip = multilingualClip({}, 1);
    const auto notInitialized = ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first."));
    EXPECT_THAT([&] { fresh.process(clip); }, notInitialized);
    EXPECT_THAT([&] { fresh.finish(); }, notInitialized);
    EXPECT_EQ(fresh.getPartialTranscript(), "");
    EXPECT_EQ(fresh.promptId(), 101);
    EXPECT_EQ(fresh.detectedLanguage(), std::nullopt);
    EXPECT_FALSE(fresh.forcedPrefixEnabled());
    EXPECT_EQ(fresh.config(), NemotronMultilingualStreamingConfig{});
    EXPECT_EQ(fresh.mlConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fresh.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
}

// With terminal punctuation turned on, finish capitalises the first word and adds a full stop.
TEST_F(MultilingualStreamingTest, terminalPunctuationOnFinish) {
    recognizer().setAppendTerminalPunctuation(true);
    recognizer().process(multilingualClip(tonesAt({{1, 60}, {4, 66}}), 1));
    EXPECT_EQ(recognizer().finish(), "Hello world.");
}

// A regional tag such as de_CH maps to the same prompt as de, and the detected language is
// reported as de.
TEST_F(MultilingualStreamingTest, languagePromptNamesTheTag) {
    quietly([&] { recognizer().setLanguage("de_CH"); });
    EXPECT_EQ(recognizer().promptId(), 2);
    recognizer().process(multilingualClip(tonesAt({{1, 60}}), 1));
    EXPECT_EQ(recognizer().finish(), "hello");
    EXPECT_EQ(recognizer().lastDecodeStats().detectedLanguage, "de");
    quietly([&] { recognizer().setPromptId(7); });
    EXPECT_EQ(recognizer().promptId(), 7);
    // 2147483648 is INT32_MAX plus one, the first value outside the 32-bit range. After the
    // refused call, the earlier id 7 is still set.
    EXPECT_THAT([&] { recognizer().setPromptId(int64_t(INT32_MAX) + 1); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: prompt id 2147483648 is outside the 32-bit range")));
    EXPECT_EQ(recognizer().promptId(), 7);
}

// Forced prefix is turned on before any language is set, so seeding waits until setLanguage. Once
// seeded, the recogniser reports fr as detected before hearing any audio.
TEST_F(MultilingualStreamingTest, forcedPrefixSeedsTheDecoderWithTheTag) {
    LogRecorder log("NemotronMultilingualStreaming");
    quietly([&] {
        recognizer().setForcedPrefix(true);  // no language yet: nothing to seed
        recognizer().setLanguage("fr");
    });
    EXPECT_THAT(log.take(), ElementsAre("INFO Forced prefix enabled", "INFO Prompt id set to 3 for language fr",
                                        "INFO Forced prefix: seeded decoder with lang-tag token id 13003 for fr"));
    EXPECT_EQ(recognizer().detectedLanguage(), "fr");
    recognizer().process(multilingualClip(tonesAt({{1, 60}}), 1));
    // The seeded tag is the fed token: the onset emits the band alone, no tag enters the text.
    EXPECT_EQ(recognizer().finish(), "hello");
    // One token, not two: the seeded tag is never counted as emitted, unlike in the unseeded runs.
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{1, "fr", 1}));
    quietly([&] {
        recognizer().setLanguage("xx");
        recognizer().reset();
    });
    // An unknown language sets prompt 0 and has no tag token, so the seed is skipped twice: once
    // by setLanguage and again by reset.
    EXPECT_THAT(log.take(), ElementsAre("INFO Prompt id set to 0 for language xx", "INFO Forced prefix: no lang-tag token for xx; skipping seed",
                                        "INFO Forced prefix: no lang-tag token for xx; skipping seed"));
}

// reset discards the buffered second clip but keeps the last finish's stats, and the lifetime
// chunk counter includes the discarded chunk, which makes 3.
TEST_F(MultilingualStreamingTest, resetStartsANewStreamButKeepsTheLifetimeFigures) {
    recognizer().process(multilingualClip(tonesAt({{1, 60}}), 2));
    EXPECT_EQ(recognizer().finish(), "hello");
    recognizer().process(multilingualClip(tonesAt({{1, 66}}), 1));
    quietly([&] { recognizer().reset(); });
    EXPECT_EQ(recognizer().lastDecodeStats(), (Manager::DecodeStats{2, "en", 2}));
    EXPECT_EQ(recognizer().counters().chunkCount, 3);
    EXPECT_TRUE(recognizer().finishWithTokenTimings().timings.empty());
    // After the reset the first onset is again preceded by the tag, at frame 0 of the new stream.
    recognizer().process(multilingualClip(tonesAt({{0, 72}}), 1));
    const auto result = recognizer().finishWithTokenTimings();
    EXPECT_EQ(result.text, "how");
    EXPECT_EQ(timedFrames(result.timings), (Frames{{72, 0}}));
    EXPECT_EQ(recognizer().lastDecodeStats().tokenCount, 2);
}

// The second callback replaces the first, which never runs. Reading the transcript inside the
// callback does not block. Its text shows the first callback already sees both chunks stored.
TEST_F(MultilingualStreamingTest, secondCallbackReplacesTheFirstAndMayCallBack) {
    std::vector<std::string> first, second;
    recognizer().setPartialCallback([&](const std::string& text) { first.push_back(text); });
    recognizer().setPartialCallback([&](const std::string& text) {
        second.push_back(text + "|" + recognizer().getPartialTranscript());  // the lock is not held here
    });
    recognizer().process(multilingualClip(tonesAt({{1, 60}, {20, 66}}), 2));
    EXPECT_TRUE(first.empty());
    // Both chunks of one call are stored before their callbacks run.
    EXPECT_THAT(second, ElementsAre("hello|hello world", "hello world|hello world"));
}

// After cleanup, feeding throws until loadModels is called again on the same folder, and then
// transcription works as before.
TEST_F(MultilingualStreamingTest, cleanupReleasesTheModels) {
    LogRecorder log("NemotronMultilingualStreaming");
    quietly([&] { recognizer().cleanup(); });
    EXPECT_THAT(log.lines(), ::testing::Contains("INFO StreamingNemotronMultilingualAsrManager resources cleaned up"));
    EXPECT_THROW(recognizer().process(multilingualClip({}, 1)), ASRError);
    quietly([&] { recognizer().loadModels(loaded->folder); });
    recognizer().process(multilingualClip(tonesAt({{1, 60}}), 1));
    EXPECT_EQ(recognizer().finish(), "hello");
}

// Each case names an entry point and a lambda that feeds the samples through it, so the same
// refusal can be checked for all three.
struct MultilingualNonFiniteCase {
    const char* name;
    std::function<void(Manager&, const std::vector<float>&)> feed;
};

class MultilingualNonFiniteAudioTest : public MultilingualStreamingTest,
                                       public ::testing::WithParamInterface<MultilingualNonFiniteCase> {};

// Refused before anything is buffered: the clip streamed afterwards is read as if nothing came before.
TEST_P(MultilingualNonFiniteAudioTest, isRefusedNamingTheFirstBadSample) {
    // A negative infinity at sample 10 comes before a NaN at 11. The message must name 10, the
    // first bad sample.
    std::vector<float> bad(size_t(kChunk), 0.0f);
    bad[10] = -testsupport::kInfinityFloat;
    bad[11] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { GetParam().feed(recognizer(), bad); },
                ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: sample 10 is not a finite number.")));
    // A normal three-chunk clip afterwards decodes in full, so none of the refused buffer was
    // kept.
    recognizer().process(multilingualClip(tonesAt({{1, 60}, {15, 66}, {30, 72}}), 3));
    EXPECT_EQ(recognizer().finish(), "hello world how");
}

// The cases cover appendAudio, process with a buffer, and process with raw samples. Each case's
// name is used as the test name.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, MultilingualNonFiniteAudioTest,
    ::testing::Values(
        MultilingualNonFiniteCase{"appendAudio",
                                  [](Manager& m, const auto& s) { m.appendAudio(streamingtest::pcmBuffer(s)); }},
        MultilingualNonFiniteCase{"processBuffer", [](Manager& m, const auto& s) { m.process(streamingtest::pcmBuffer(s)); }},
        MultilingualNonFiniteCase{"processSamples", [](Manager& m, const auto& s) { m.process(std::span<const float>(s)); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::testing
