/*
 * Drives StreamingEouAsrManager's window pipeline on synthetic model sets: windows run before and
 * after finish, token and end-of-utterance times, debounce of the end signal, failed windows that
 * must stay pending, and retries under a randomly failing joint. Window counts are read
 * indirectly: with debug features kept, saveDebugFeatures writes a value count that windowsRun
 * divides by 128 values per mel frame times the frames per window. EouRecording filled through
 * streamingtest::record collects the partial and end-of-utterance callback texts. eouClip bands
 * last 1280 samples, 80 ms, unless a third argument sets their length.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "EouTestSets.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "StreamingTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

using streamingtest::EouRecording;
using streamingtest::loadedEouManager;
using streamingtest::pcmBuffer;
using testsupport::eouClip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

using streamingtest::k1280;
using streamingtest::k160;
using streamingtest::k320;

// k320 gets the fixed label 320 rather than its durationMs, so instance names read ms160, ms320
// and ms1280.
std::string latencyName(StreamingChunkSize size) { return "ms" + std::to_string(size == k320 ? 320 : size.durationMs()); }

using streamingtest::kEouSentence;
// The sentence clip's length, shared by every latency.
constexpr int64_t kSentenceClipSamples = 64000;

void append(StreamingEouAsrManager& manager, const std::vector<float>& samples) {
    manager.appendAudio(pcmBuffer(samples));
}

int64_t windowsRun(const StreamingEouAsrManager& manager, StreamingChunkSize size, const testsupport::TemporaryDirectory& dir) {
    const auto path = dir.path() / "features.json";
    manager.saveDebugFeatures(path);
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    const auto at = text.find("\"count\": ");
    // 9 skips the text "count": and its space; stoll stops at the first non-digit. At k160, 2176 /
    // (128 × 17) is one window.
    return std::stoll(text.substr(at + 9)) / (128 * size.melFrames());
}

struct WindowCountCase {
    const char* name;
    StreamingChunkSize size;
    int64_t pending;
    int64_t windowsProcessed;
    int64_t windowsAfterFinish;  // the tail windows decode what the full windows left
};

class EouWindowCount : public ::testing::TestWithParam<WindowCountCase> {};

TEST_P(EouWindowCount, runsEveryFullWindowThenTheTailOnFinish) {
    const auto& c = GetParam();
    auto manager = loadedEouManager(c.size, {}, 1280, true);
    testsupport::TemporaryDirectory dir;
    append(*manager, std::vector<float>(size_t(c.pending), 0.0f));
    manager->processBufferedAudio();
    EXPECT_EQ(windowsRun(*manager, c.size, dir), c.windowsProcessed);
    manager->finish();
    EXPECT_EQ(windowsRun(*manager, c.size, dir), c.windowsAfterFinish);
}

// k160 runs 2560 samples first, then one window per 1280 more, so 2559 runs none and 5120 runs
// three; k320 runs 10080, then one per 5120, so 19000 runs two and leaves a tail finish covers
// with two windows; 40960 is exactly two k1280 windows and leaves no tail.
INSTANTIATE_TEST_SUITE_P(Cases, EouWindowCount,
                         ::testing::Values(WindowCountCase{"ms160Short", k160, 2559, 0, 2},
                                           WindowCountCase{"ms160ThreeWindows", k160, 5120, 3, 4},
                                           WindowCountCase{"ms320OneWindow", k320, 10080, 1, 2},
                                           WindowCountCase{"ms320LongTail", k320, 19000, 2, 4},
                                           WindowCountCase{"ms1280TwoWindows", k1280, 40960, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EouWindowPipeline, tokenTimesCountDecodedFramesSinceTheReset) {
    // 160 ms: 40 ms frames; tones start at 240 and 280 ms, the fourth window's two frames.
    auto fast = loadedEouManager(k160);
    // Bands of 640 samples last 40 ms, so band 6 starts at 240 ms and the held 66 tone gives one
    // token at 280 ms.
    append(*fast, eouClip({0, 0, 0, 0, 0, 0, 60, 66, 66}, 12800, 640));
    fast->processBufferedAudio();
    EXPECT_THAT(fast->getTokenTimestampsMs(), ElementsAre(240, 280));

    // 1280 ms: a tone held from the start, and another on the first window's last frame.
    auto slow = loadedEouManager(k1280);
    // Sixteen 80 ms bands fill the 20480-sample window; the held 66 tone gives one token at 0 and
    // band 15 starts at 15 × 80 = 1200 ms.
    std::vector<int> bands(15, 66);
    bands.push_back(72);
    append(*slow, eouClip(bands, 20480));
    slow->processBufferedAudio();
    EXPECT_THAT(slow->getTokenTimestampsMs(), ElementsAre(0, 1200));
    EXPECT_EQ(slow->getPartialTranscript(), "world how");
}

TEST(EouWindowPipeline, anIdMissingFromTheVocabularyIsNamedInTheRawStrings) {
    auto manager = loadedEouManager(k1280);
    // The raw strings keep a placeholder naming the unknown id, while the transcript skips it.
    append(*manager, eouClip({60, testsupport::kEouMissingBand, 66}, 20480));
    manager->processBufferedAudio();
    EXPECT_THAT(manager->getRawTokenStrings(), ElementsAre("\u2581hello", "<id:95>", "\u2581world"));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
}

struct DebounceCase {
    const char* name;
    StreamingChunkSize size;
    int debounceMs;
    std::vector<int> bands;  // 80 ms frames
    int64_t clipSamples;
    std::vector<int64_t> eouTimesMs;
};

class EouDebounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(EouDebounce, confirmsAfterEnoughSilentWindowsInARow) {
    const auto& c = GetParam();
    auto manager = loadedEouManager(c.size, {}, c.debounceMs);
    EouRecording recording;
    streamingtest::record(*manager, recording);
    append(*manager, eouClip(c.bands, c.clipSamples));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getEouTimestampsMs(), c.eouTimesMs);
    EXPECT_EQ(recording.eouTexts.size(), c.eouTimesMs.size());
    EXPECT_EQ(manager->eouDetected(), !c.eouTimesMs.empty());
}

// Prepends the given number of silent bands, each one 80 ms frame.
std::vector<int> silenceThen(int frames, std::vector<int> rest) {
    std::vector<int> bands(size_t(frames), 0);
    bands.insert(bands.end(), rest.begin(), rest.end());
    return bands;
}

// With a 1280 ms debounce a k1280 end is confirmed only by the second silent window, at 2560;
// speech in band 16, the second window's first frame, drops the candidate; zero debounce confirms
// at the first window's end. The other sample counts are one first window plus N further windows
// of the sizes traced above.
INSTANTIATE_TEST_SUITE_P(
    Cases, EouDebounce,
    ::testing::Values(DebounceCase{"ms1280SecondSilentWindowConfirms", k1280, 1280, {}, 40960, {2560}},
                      DebounceCase{"ms1280SpeechInSecondWindowDropsTheCandidate", k1280, 1280, silenceThen(16, {60}), 40960, {}},
                      DebounceCase{"ms1280ZeroDebounceConfirmsAtOnce", k1280, 0, {}, 40960, {1280}},
                      DebounceCase{"ms160SeventeenWindows", k160, 1280, {}, 2560 + 16 * 1280, {1360}},
                      DebounceCase{"ms160SixteenWindowsAreNotEnough", k160, 1280, {}, 2560 + 15 * 1280, {}},
                      DebounceCase{"ms320FiveWindows", k320, 1280, {}, 10080 + 4 * 5120, {1600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EouWindowPipeline, anEndOfUtteranceIsConfirmedOnceUntilReset) {
    auto manager = loadedEouManager(k1280);
    EouRecording recording;
    streamingtest::record(*manager, recording);
    // Silence, silence (confirmed), speech then silence, silence, silence.
    append(*manager, eouClip(silenceThen(32, {60, 60}), 5 * 20480));
    manager->processBufferedAudio();
    EXPECT_THAT(manager->getEouTimestampsMs(), ElementsAre(2560));
    EXPECT_THAT(recording.eouTexts, ElementsAre(""));

    manager->reset();
    // After the reset, times restart: speech, then two silent windows, confirms at 3840 with the
    // text "world".
    append(*manager, eouClip({66}, 3 * 20480));
    manager->processBufferedAudio();
    EXPECT_THAT(manager->getEouTimestampsMs(), ElementsAre(3840));
    EXPECT_THAT(recording.eouTexts, ElementsAre("", "world"));
}

TEST(EouWindowPipeline, aMissingEncoderOutputFailsTheWindowAndKeepsIt) {
    // Every window fails for want of the encoder output, and the failed window stays buffered, so
    // the second call meets the same error.
    auto manager = loadedEouManager(k1280, {.omitEncodedOutput = true}, 1280, true);
    testsupport::TemporaryDirectory dir;
    append(*manager, eouClip({60}, 20480));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT([&] { manager->processBufferedAudio(); },
                    ThrowsMessage<ASRError>("ASR processing failed: Missing encoder output"));
    }
    // No window completed, so no features were kept and no token was decoded.
    EXPECT_EQ(windowsRun(*manager, k1280, dir), 0);
    EXPECT_THAT(manager->getTokenTimestampsMs(), IsEmpty());
}

TEST(EouWindowPipeline, windowsNeedLoadedModels) {
    StreamingEouAsrManager manager(ml::ModelConfiguration{}, k160);
    // 2560 samples make one full k160 window, so processing reaches the model check and throws.
    append(manager, std::vector<float>(2560, 0.0f));
    EXPECT_THAT([&] { manager.processBufferedAudio(); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
}

// The whole sentence through each latency: partial texts, final text, token times, raw pieces
// and one confirmed end of utterance.
struct SentenceCase {
    StreamingChunkSize size;
    std::vector<std::string> partials;
    int64_t eouTimeMs;
};

class EouSentence : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(EouSentence, streamsTheSentence) {
    const auto& c = GetParam();
    auto manager = loadedEouManager(c.size);
    EouRecording recording;
    std::vector<std::string> seenInCallback;
    manager->setPartialCallback([&](const std::string& text) {
        recording.partials.push_back(text);
        // The partial transcript already holds the new text while the callback runs, so both lists
        // match.
        seenInCallback.push_back(manager->getPartialTranscript());
    });
    manager->setEouCallback([&](const std::string& text) { recording.eouTexts.push_back(text); });

    streamingtest::stream(*manager, eouClip(kEouSentence, kSentenceClipSamples));
    EXPECT_EQ(recording.partials, c.partials);
    EXPECT_EQ(seenInCallback, c.partials);
    EXPECT_THAT(manager->getTokenTimestampsMs(), ElementsAre(0, 160, 320, 480, 640));
    EXPECT_THAT(manager->getRawTokenStrings(),
                ElementsAre("\u2581hello", "\u2581world", "\u2581how", "\u2581are", "\u2581you"));
    EXPECT_THAT(manager->getEouTimestampsMs(), ElementsAre(c.eouTimeMs));
    EXPECT_THAT(recording.eouTexts, ElementsAre("hello world how are you"));

    // finish returns the whole sentence and clears the token and end times; a second finish has
    // nothing left.
    EXPECT_EQ(manager->finish(), "hello world how are you");
    EXPECT_THAT(manager->getTokenTimestampsMs(), IsEmpty());
    EXPECT_THAT(manager->getEouTimestampsMs(), IsEmpty());
    EXPECT_EQ(manager->finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Latencies, EouSentence,
    ::testing::Values(SentenceCase{k160,
                                   {"hello", "hello world", "hello world how", "hello world how are",
                                    "hello world how are you"},
                                   2160},
                      SentenceCase{k320, {"hello world", "hello world how are", "hello world how are you"}, 2560},
                      SentenceCase{k1280, {"hello world how are you"}, 3840}),
    [](const auto& info) { return latencyName(info.param.size); });

// A joint that fails at random: a failed window leaves the stream as it was (the windows before
// it in the same call stay done), so what has been decoded is always a prefix of the clean run,
// and retrying gives exactly the clean run's results, also when `finish` fails on a tail window.
class EouRetry : public ::testing::TestWithParam<StreamingChunkSize> {};

TEST_P(EouRetry, retriedWindowsGiveTheUnfailedResult) {
    const std::vector<float> clip = eouClip({60, 66, 66, 72, 0, 78, 60, 84, 84, 0, 0, 60, 90}, 60000);
    // The clean run is the reference for times, end times, text and callback lists.
    auto clean = loadedEouManager(GetParam());
    EouRecording cleanRecording;
    streamingtest::record(*clean, cleanRecording);
    streamingtest::stream(*clean, clip);
    const auto cleanTimes = clean->getTokenTimestampsMs();
    const auto cleanEou = clean->getEouTimestampsMs();
    const std::string cleanText = clean->finish();

    // A run may meet no failure by chance; runs repeat until one has.
    int failures = 0;
    for (int run = 0; run < 10 && failures == 0; ++run) {
        // Each joint call fails with probability 0.15 in this set.
        auto flaky = loadedEouManager(GetParam(), {.jointFailureProbability = 0.15f});
        EouRecording flakyRecording;
        streamingtest::record(*flaky, flakyRecording);
        // Retries an operation up to 500 times; after each ModelError the decoded times must still
        // be a prefix of the clean times, with one raw string per time. If all attempts fail, a
        // value-initialized result is returned after recording the failure.
        auto retry = [&](auto&& operation) {
            for (int attempt = 0; attempt < 500; ++attempt) {
                try {
                    return operation();
                } catch (const ml::ModelError&) {
                    ++failures;
                    const auto times = flaky->getTokenTimestampsMs();
                    EXPECT_TRUE(times.size() <= cleanTimes.size() &&
                                std::equal(times.begin(), times.end(), cleanTimes.begin()));
                    EXPECT_EQ(flaky->getRawTokenStrings().size(), times.size());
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
        EXPECT_EQ(flaky->getTokenTimestampsMs(), cleanTimes);
        EXPECT_EQ(flaky->getEouTimestampsMs(), cleanEou);
        EXPECT_EQ(retry([&] { return flaky->finish(); }), cleanText);
        EXPECT_EQ(flakyRecording.partials, cleanRecording.partials);
        EXPECT_EQ(flakyRecording.eouTexts, cleanRecording.eouTexts);
    }
    // A clean run that decoded nothing would make every comparison pass trivially.
    EXPECT_FALSE(cleanText.empty());
    // failures counts across runs; the outer loop stops after the first run that saw one.
    EXPECT_GT(failures, 0) << "the joint never failed; the test proved nothing";
}

INSTANTIATE_TEST_SUITE_P(Latencies, EouRetry, ::testing::Values(k160, k320, k1280),
                         [](const auto& info) { return latencyName(info.param); });

}  // namespace
}  // namespace sonalith
