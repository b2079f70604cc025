/*
 * Runs whole transcriptions through ChunkProcessor::process and AsrManager, on generated v3 model
 * sets and synthetic clips whose frames carry chosen token codes. A 40-second script puts a token
 * every third frame, so tests can compare text, token ids and each token's start time across chunk
 * seams, with one and with four workers. Other tests cover progress values, silence, cancellation,
 * missing models, a failed decoder-state allocation and dual-decode arbitration. They also cover
 * long audio read from a WAV file without leaving streaming files behind.
 */
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "AlignedAllocationFailure.hpp"
#include "ParakeetTestSets.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using parakeettest::GeneratedSets;
using parakeettest::ScopedEnvironment;
using testsupport::ParakeetSetVersion;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// At 16000 samples per second this is 40 seconds, and each 1280-sample frame spans 0.08 s.
constexpr int64_t kFortySeconds = 640000;  // 500 frames

// A token every third frame up to frame 494, then silence: "▁hel" "lo" pairs (a word split
// in two pieces, so seams inside words show) between single-piece words "▁w<id>".
struct Script {
    // Code per frame, 0 where the script is silent; parakeetClip turns it into audio.
    std::vector<int> frameCodes;
    // Token ids in spoken order; tokenFrames holds each one's frame at the same index.
    std::vector<int> tokenIds;
    std::vector<int> tokenFrames;
};

// Frames 1, 4, …, 493 hold 165 tokens. Positions 0 and 1 of each group of ten get ids 100 and 101,
// the two pieces of one word. The other eight get fresh ids counting up from 200, so no
// single-piece word repeats.
Script fortySecondScript() {
    Script script;
    script.frameCodes.assign(500, 0);
    int word = 0;
    for (int frame = 1; frame < 495; frame += 3) {
        const int position = static_cast<int>(script.tokenIds.size());
        const int id = position % 10 == 0 ? 100 : position % 10 == 1 ? 101 : 200 + word++;
        script.frameCodes[static_cast<size_t>(frame)] = id;
        script.tokenIds.push_back(id);
        script.tokenFrames.push_back(frame);
    }
    return script;
}

// Looks each id up in the test lexicon, falling back to ▁w<id>. It then turns each ▁ marker (three
// bytes in UTF-8) into a space and drops the leading spaces.
std::string expectedText(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) {
        const auto fixed = testsupport::parakeetLexicon().find(id);
        text += fixed != testsupport::parakeetLexicon().end() ? fixed->second : "\u2581w" + std::to_string(id);
    }
    std::string spaced;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\u2581") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    return spaced.substr(spaced.find_first_not_of(' '));
}

// Default configuration with parallelChunkConcurrency set to the given worker count.
ASRConfig configWithWorkers(int workers) {
    ASRConfig config = ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = workers;
    return config;
}

// Builds a fresh manager over the shared generated v3 models and a processor whose total is the
// full sample count. It returns process's result or lets its exception through.
ASRResult transcribeInChunks(const std::vector<float>& samples, int workers, ChunkProcessor::ProgressHandler progress = {},
                             std::stop_token stop = {}) {
    AsrManager manager(configWithWorkers(workers), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples),
                                   static_cast<int64_t>(samples.size()));
    return processor.process(manager, std::chrono::steady_clock::now(), std::move(progress), std::nullopt,
                             std::move(stop));
}

class ChunkedTranscriptionTest : public ::testing::TestWithParam<int> {};

// Emission delay is set to 0 for this test, so every token is expected at its own frame. The
// checks cover the text, the 40.0-second duration, the ids in order with none doubled or lost at
// seams, and each start time as frame × 0.08 s.
TEST_P(ChunkedTranscriptionTest, fortySecondsReadExactlyAcrossTheSeams) {
    const ScopedEnvironment noDelay("TDT_EMISSION_DELAY_FRAMES", "0");
    const Script script = fortySecondScript();
    const ASRResult result = transcribeInChunks(testsupport::parakeetClip(script.frameCodes, kFortySeconds), GetParam());

    EXPECT_EQ(result.text, expectedText(script.tokenIds));
    EXPECT_DOUBLE_EQ(result.duration, 40.0);
    EXPECT_FLOAT_EQ(result.confidence, 0.875f);
    ASSERT_TRUE(result.tokenTimings.has_value());
    std::vector<int> timingIds;
    std::vector<double> startTimes;
    for (const TokenTiming& timing : *result.tokenTimings) {
        timingIds.push_back(static_cast<int>(timing.tokenId));
        startTimes.push_back(timing.startTime);
    }
    EXPECT_THAT(timingIds, ElementsAreArray(script.tokenIds));
    // Every token keeps the time of its own frame, also in the chunks after the first.
    std::vector<::testing::Matcher<double>> expectedStarts;
    for (int frame : script.tokenFrames) {
        expectedStarts.push_back(::testing::DoubleNear(frame * 0.08, 1e-9));
    }
    EXPECT_THAT(startTimes, ElementsAreArray(expectedStarts));
}

// Runs the test once with one worker and once with four.
INSTANTIATE_TEST_SUITE_P(Workers, ChunkedTranscriptionTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "workers"; });

// The last chunk's final frame holds a word: the decoder's finish reads it, once.
TEST(ChunkedTranscriptionTest, speechOnTheLastFrameIsReadOnce) {
    // Frame 499, the very last, gets code 1000; the expected ids end with it exactly once.
    Script script = fortySecondScript();
    script.frameCodes.back() = 1000;
    script.tokenIds.push_back(1000);
    const ASRResult result = transcribeInChunks(testsupport::parakeetClip(script.frameCodes, kFortySeconds), 4);
    EXPECT_EQ(result.text, expectedText(script.tokenIds));
}

// The worker count must not change text, confidence or any token timing.
TEST(ChunkedTranscriptionTest, oneAndFourWorkersGiveTheSameResult) {
    const Script script = fortySecondScript();
    const std::vector<float> samples = testsupport::parakeetClip(script.frameCodes, kFortySeconds);
    const ASRResult one = transcribeInChunks(samples, 1);
    const ASRResult four = transcribeInChunks(samples, 4);
    EXPECT_EQ(one.text, four.text);
    EXPECT_EQ(one.confidence, four.confidence);
    ASSERT_TRUE(one.tokenTimings && four.tokenTimings);
    EXPECT_EQ(*one.tokenTimings, *four.tokenTimings);
}

// The values equal end / total of the first two jobs in ChunkJobsTest's thirtySeconds case; the
// last chunk reports nothing.
TEST(ChunkedTranscriptionTest, reportsTheShareReadAfterEveryChunkButTheLast) {
    std::vector<double> reported;
    transcribeInChunks(testsupport::parakeetClip({}, 480000), 2, [&](double value) { reported.push_back(value); });
    EXPECT_THAT(reported, ElementsAreArray({238080.0 / 480000.0, 444160.0 / 480000.0}));
}

// Silence still gives the full 300000 / 16000 seconds of duration and a timing list that is
// present but empty.
TEST(ChunkedTranscriptionTest, silenceGivesNoTokensButTheFullDuration) {
    const ASRResult result = transcribeInChunks(testsupport::parakeetClip({}, 300000), 2);
    EXPECT_EQ(result.text, "");
    EXPECT_DOUBLE_EQ(result.duration, 300000.0 / 16000.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_TRUE(result.tokenTimings->empty());
}

// The progress callback requests a stop after a chunk; the whole call then throws
// CancellationError instead of returning partial text.
TEST(ChunkedTranscriptionTest, aStopAfterTheFirstChunkFailsTheWholeCall) {
    const Script script = fortySecondScript();
    std::stop_source stop;
    EXPECT_THAT(
        [&] {
            transcribeInChunks(testsupport::parakeetClip(script.frameCodes, kFortySeconds), 4,
                               [&](double) { stop.request_stop(); }, stop.get_token());
        },
        ThrowsMessage<CancellationError>(StrEq("The operation was cancelled.")));
}

// The manager has a configuration but no models, so process throws the not-initialised ASRError.
TEST(ChunkedTranscriptionTest, aRecogniserWithoutModelsFailsEveryChunk) {
    AsrManager manager(configWithWorkers(4));
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(300000, 0.0f)), 300000);
    EXPECT_THAT([&] { processor.process(manager, std::chrono::steady_clock::now()); },
                ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first.")));
}

// The decoder state of a chunk is the only aligned allocation of exactly this size before the
// chunk's first model step.
constexpr size_t kDecoderStateBytes = 2 * 640 * sizeof(float);

// Memory that runs out when a chunk decode makes its decoder state fails the call with the
// allocation error, on the parallel road (on a worker thread) and on the dual-decode road alike,
// so a service can still answer; it never ends the process.
TEST(ChunkedTranscriptionTest, aDecoderStateThatCannotBeMadeFailsTheCall) {
    // Dual decode runs with melChunkContext off, the parallel road with it on. Both must throw the
    // allocation error, and failuresLeft() reaching 0 shows the planned failure was used.
    for (const bool dualDecode : {false, true}) {
        ASRConfig config = configWithWorkers(1);
        config.dualDecodeArbitration = dualDecode;
        config.melChunkContext = !dualDecode;
        AsrManager manager(config, GeneratedSets::shared().models(ParakeetSetVersion::v3));
        const ChunkProcessor processor(
            std::make_shared<ArrayAudioSampleSource>(testsupport::parakeetClip({0, 100}, 300000)), 300000);
        const parakeettest::AlignedAllocationFailure outOfMemory(kDecoderStateBytes);
        EXPECT_THAT([&] { processor.process(manager, std::chrono::steady_clock::now()); },
                    ThrowsMessage<ANEMemoryUtils::ANEMemoryError>(StrEq("Aligned array allocation failed.")))
            << "dual decode " << dualDecode;
        EXPECT_EQ(outOfMemory.failuresLeft(), 0);
    }
}

// Dual decode with melChunkContext off must still give the exact script text; progress reports
// 0.25 once, then 1.0.
TEST(DualDecodeTranscriptionTest, probesThreePlansAndStillReadsExactlyAcrossTheSeams) {
    const ScopedEnvironment noDelay("TDT_EMISSION_DELAY_FRAMES", "0");
    ASRConfig config = configWithWorkers(4);
    config.dualDecodeArbitration = true;
    config.melChunkContext = false;
    AsrManager manager(config, GeneratedSets::shared().models(ParakeetSetVersion::v3));
    const Script script = fortySecondScript();
    const ChunkProcessor processor(
        std::make_shared<ArrayAudioSampleSource>(testsupport::parakeetClip(script.frameCodes, kFortySeconds)),
        kFortySeconds);
    std::vector<double> progress;
    const ASRResult result = processor.process(manager, std::chrono::steady_clock::now(),
                                               [&](double value) { progress.push_back(value); });

    EXPECT_EQ(result.text, expectedText(script.tokenIds));
    // Four chunks: chunk 0, then all three others as probes.
    EXPECT_THAT(progress, ElementsAreArray({0.25, 1.0}));
}

// Lists the entries of folder whose names start with sonalith-streaming-; the tests expect none
// once a transcription ends.
std::vector<std::filesystem::path> streamingFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("sonalith-streaming-")) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// TMPDIR points at the test folder so streamingFiles can check it. The 40-second clip, written as
// a mono 16 kHz float WAV, must read the same from the file as from the samples, and no streaming
// file may remain.
TEST(RecogniserLongAudioTest, aLongFileIsStreamedAndReadsLikeItsSamples) {
    testsupport::TemporaryDirectory folder;
    const ScopedEnvironment temporary("TMPDIR", folder.path().c_str());
    const Script script = fortySecondScript();
    const std::vector<float> samples = testsupport::parakeetClip(script.frameCodes, kFortySeconds);
    const std::filesystem::path file = folder.path() / "long.wav";
    audioio::writeWavFile(file, 16000, 1, samples, audioio::WavEncoding::float32);
    AsrManager manager(configWithWorkers(4), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    TdtDecoderState state(2);

    EXPECT_EQ(manager.transcribe(file, state).text, expectedText(script.tokenIds));
    EXPECT_EQ(manager.transcribe(samples, state).text, expectedText(script.tokenIds));
    EXPECT_TRUE(streamingFiles(folder.path()).empty());
}

// The stop is requested before the call. Afterwards no streaming file is left, and the progress
// stream yields 0.0 and then throws CancellationError.
TEST(RecogniserLongAudioTest, aCancelledFileFailsWithoutResultAndLeavesNoTemporaryFile) {
    testsupport::TemporaryDirectory folder;
    const ScopedEnvironment temporary("TMPDIR", folder.path().c_str());
    const std::filesystem::path file = folder.path() / "long.wav";
    audioio::writeWavFile(file, 16000, 1, testsupport::parakeetClip({0, 100}, kFortySeconds),
                          audioio::WavEncoding::float32);
    AsrManager manager(configWithWorkers(4), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    ProgressStream progress = manager.transcriptionProgressStream();
    std::stop_source stop;
    stop.request_stop();
    TdtDecoderState state(2);

    EXPECT_THAT([&] { manager.transcribeFromDisk(file, state, std::nullopt, stop.get_token()); },
                ThrowsMessage<CancellationError>(StrEq("The operation was cancelled.")));
    EXPECT_TRUE(streamingFiles(folder.path()).empty());
    EXPECT_EQ(progress.next(), 0.0);
    EXPECT_THROW(progress.next(), CancellationError);
}

// For 240001 samples the session's progress stream gives 0.0, then 238080 / 240001 after the first
// of two chunks, then 1.0, and then ends.
TEST(RecogniserLongAudioTest, longSamplesReportProgressThroughTheSession) {
    AsrManager manager(configWithWorkers(2), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state(2);
    manager.transcribe(testsupport::parakeetClip({}, 240001), state);
    std::vector<double> values;
    while (std::optional<double> value = progress.next()) {
        values.push_back(*value);
    }
    EXPECT_THAT(values, ElementsAreArray({0.0, 238080.0 / 240001.0, 1.0}));
}

}  // namespace
}  // namespace sonalith
