/*
 * Drives VadManager's streaming API through the small test model, which hands each chunk's
 * probability back, and checks the speechStart and speechEnd events it emits. The run helper feeds
 * one chunk per probability, passes each returned VadStreamState into the next call, and records
 * events with their chunk index. Tests cover event sample positions and rounded times, silence
 * being reset only by speech, saturation at the int64 limit, and threshold settings. They also
 * check agreement with the batch segmentSpeech result and finishStream closing speech still open
 * when input ends. Bad settings and a missing model must fail before any result is produced.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/VAD/VadError.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/VadModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>

namespace sonalith {
namespace {

using testsupport::vadClip;
using Kind = VadStreamEvent::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Outcome of one streamed run: each event paired with the index of the chunk that produced it, and
// the state after the last chunk.
struct StreamRun {
    std::vector<std::pair<size_t, VadStreamEvent>> events;  // chunk index, event
    VadStreamState finalState;
};

class VadStreaming : public ::testing::Test {
protected:
    // Feeds one 4,096-sample chunk per probability (the tiny model reads it back).
    StreamRun run(const std::vector<float>& probabilities, const VadSegmentationConfig& config = {},
                  bool returnSeconds = false, int64_t timeResolution = 1) {
        // Starts from a fresh state. The call accepts a const state and returns the next one, so
        // each step's state must be carried into the following call.
        StreamRun result{{}, manager.makeStreamState()};
        for (size_t i = 0; i < probabilities.size(); ++i) {
            VadStreamResult step =
                manager.processStreamingChunk(vadClip({probabilities[i]}), result.finalState, config, returnSeconds,
                                              timeResolution);
            // The probability encoded in the chunk must come back unchanged, or the event checks
            // would be testing different input.
            EXPECT_FLOAT_EQ(step.probability, probabilities[i]);
            if (step.event) result.events.emplace_back(i, *step.event);
            // Moved because the previous state is replaced and not read again.
            result.finalState = std::move(step.state);
        }
        return result;
    }

    testsupport::TemporaryDirectory folder;
    // Declared after folder, so the bundle directory exists when the model loads.
    VadManager manager{VadConfig{}, ml::Model::load(testsupport::writeVadBundle(folder.path()))};
};

// Chunks 1 and 2 are speech, followed by four silent chunks, enough to reach the 12,000-sample
// minimum silence.
const std::vector<float> kOneRegion{0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};

TEST_F(VadStreaming, reportsStartAndEndOfARegion) {
    // The silence is pending from 16,384 (end of the fourth chunk) and reaches 12,288 on the seventh.
    const StreamRun stream = run(kOneRegion);
    // Start: 4,096 − 1,600 = 2,496. End: at chunk 6, 28,672 − 16,384 = 12,288 ≥ 12,000. The
    // reported end, 13,888, is the first silent chunk's start, 12,288, plus 1,600.
    EXPECT_THAT(stream.events, ElementsAre(std::pair<size_t, VadStreamEvent>{1, {Kind::speechStart, 2496}},
                                           std::pair<size_t, VadStreamEvent>{6, {Kind::speechEnd, 13888}}));
    // Seven chunks of 4,096. After the end event the state is untriggered, with no pending
    // silence.
    EXPECT_EQ(stream.finalState.processedSamples, 28672);
    EXPECT_FALSE(stream.finalState.triggered);
    EXPECT_FALSE(stream.finalState.tempEndSample.has_value());
    EXPECT_THAT(stream.finalState.modelState.hiddenState, ::testing::Each(7.0f));
}

TEST_F(VadStreaming, eventTimesAreRoundedToTheAskedPlaces) {
    // Times come from 2,496 and 13,888 samples, 0.156 s and 0.868 s, rounded to the row's places:
    // 0.16/0.87 at two, 0.2/0.9 at one, 0 and 1 at zero.
    struct Row { int64_t places; double start; double end; };
    // Places beyond what a double holds are limited to 15, below zero to 0; a power of ten
    // that overflows would otherwise make the time NaN.
    for (const Row& row : {Row{2, 0.16, 0.87}, Row{1, 0.2, 0.9}, Row{0, 0.0, 1.0}, Row{-4, 0.0, 1.0},
                           Row{400, 0.156, 0.868}}) {
        SCOPED_TRACE(row.places);
        const StreamRun stream = run(kOneRegion, {}, true, row.places);
        ASSERT_EQ(stream.events.size(), 2u);
        EXPECT_DOUBLE_EQ(*stream.events[0].second.time, row.start);
        EXPECT_DOUBLE_EQ(*stream.events[1].second.time, row.end);
    }
    // Without returnSeconds, the event carries only its sample index and no time.
    EXPECT_FALSE(run(kOneRegion).events[0].second.time.has_value());
}

TEST_F(VadStreaming, speechInTheFirstChunkStartsAtZero) {
    // Speech in chunk 0 would pad to 0 − 1,600; the start may not go below 0.
    EXPECT_THAT(run({0.9f}).events, ElementsAre(std::pair<size_t, VadStreamEvent>{0, {Kind::speechStart, 0}}));
}

// First run: silence pending from 8,192 reaches 20,480 − 8,192 = 12,288 at chunk 4, so it ends at
// 4,096 + 1,600 = 5,696.
TEST_F(VadStreaming, onlySpeechRestartsTheSilenceCount) {
    // A chunk between the thresholds leaves the pending silence from 8,192 alone.
    EXPECT_THAT(run({0.9f, 0.1f, 0.1f, 0.75f, 0.1f}).events.back(),
                (std::pair<size_t, VadStreamEvent>{4, {Kind::speechEnd, 5696}}));
    // Speech clears it; the silence counts again from 20,480.
    const StreamRun restarted = run({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
    // Only two events: the 0.9 at chunk 3 arrives while still triggered, so it opens nothing new.
    EXPECT_EQ(restarted.events.size(), 2u);
    // Pending from 20,480, the silence reaches 32,768 − 20,480 = 12,288 at chunk 7; the end is
    // 16,384 + 1,600 = 17,984.
    EXPECT_EQ(restarted.events.back(), (std::pair<size_t, VadStreamEvent>{7, {Kind::speechEnd, 17984}}));
}

TEST_F(VadStreaming, countsSaturateAtTheLargestSamplePosition) {
    const int64_t largest = std::numeric_limits<int64_t>::max();
    VadStreamState state = manager.makeStreamState();
    // Adding a 4,096-sample chunk to largest − 100 would overflow, so the count must stop at the
    // largest value.
    state.processedSamples = largest - 100;
    state.triggered = true;
    state.tempEndSample = largest - 100;
    // Zero minimum silence lets the single silent chunk end the open speech at once.
    const VadSegmentationConfig endsAtOnce({.minSilenceDuration = 0});
    const VadStreamResult result = manager.processStreamingChunk(vadClip({0.1f}), state, endsAtOnce);
    EXPECT_EQ(result.state.processedSamples, largest);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(*result.event, (VadStreamEvent{Kind::speechEnd, largest - 4096}));
}

// A silent chunk while untriggered must leave triggered and tempEndSample as they were; only the
// model state, which must really change, and the sample count advance.
TEST_F(VadStreaming, silenceOutsideSpeechChangesOnlyModelStateAndCount) {
    const VadStreamState start = manager.makeStreamState();
    const VadStreamResult result = manager.processStreamingChunk(vadClip({0.1f}), start);
    EXPECT_FALSE(result.event.has_value());
    VadStreamState expected = start;
    expected.modelState = result.state.modelState;
    expected.processedSamples = 4096;
    EXPECT_EQ(result.state, expected);
    EXPECT_NE(result.state.modelState, start.modelState);
}

TEST_F(VadStreaming, negativeThresholdLowersThePositiveOne) {
    // 0.5 plus the 0.15 offset puts the positive threshold at 0.65, so 0.7 opens speech; with the
    // 0.85 default it does not.
    EXPECT_THAT(run({0.7f}, VadSegmentationConfig({.negativeThreshold = 0.5f})).events,
                ElementsAre(std::pair<size_t, VadStreamEvent>{0, {Kind::speechStart, 0}}));
    EXPECT_TRUE(run({0.7f}).events.empty());
}

TEST_F(VadStreaming, eventsFallWhereTheBatchDeciderPutsItsRegions) {
    // Regions far enough apart that padding merges nothing; a value between the thresholds
    // inside the second.
    const std::vector<float> probabilities{0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
                                           0.95f, 0.95f, 0.72f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    const StreamRun stream = run(probabilities);
    ASSERT_EQ(stream.events.size(), 4u);
    std::vector<VadSegment> fromStream;
    // Events alternate start and end, so the pair at i and i + 1 forms one region.
    for (size_t i = 0; i < 4; i += 2) {
        ASSERT_TRUE(stream.events[i].second.isStart() && stream.events[i + 1].second.isEnd());
        fromStream.push_back({stream.events[i].second.sampleIndex / 16000.0, stream.events[i + 1].second.sampleIndex / 16000.0});
    }
    // The same chunks as one clip through the batch decider must give the same seconds and exactly
    // two regions.
    const std::vector<VadSegment> batch = manager.segmentSpeech(vadClip(probabilities));
    EXPECT_THAT(fromStream, ElementsAreArray(batch));
    EXPECT_EQ(batch.size(), 2u);
}

// Chunk probabilities, an optional shorter tail of zero samples, and the end finishStream should
// report.
struct EndOfInputCase {
    const char* name;
    std::vector<float> chunkProbabilities;
    size_t silentTailSamples;     // a last, shorter chunk of silence
    std::optional<int64_t> end;  // the closing speechEnd, if any
};
void PrintTo(const EndOfInputCase& c, std::ostream* out) { *out << c.name; }

// Reuses the model-backed fixture, with parameters.
class VadStreamEndOfInput : public VadStreaming, public ::testing::WithParamInterface<EndOfInputCase> {};

TEST_P(VadStreamEndOfInput, closesOpenSpeechWhereTheBatchDeciderEndsIt) {
    std::vector<float> audio = vadClip(GetParam().chunkProbabilities);
    // Zeros appended after the last full chunk make the final chunk shorter than 4,096.
    audio.resize(audio.size() + GetParam().silentTailSamples, 0.0f);
    std::vector<VadStreamEvent> events;
    VadStreamState state = manager.makeStreamState();
    // Feeds 4,096-sample slices as a caller would; the last one may be shorter.
    for (size_t start = 0; start < audio.size(); start += VadManager::chunkSize) {
        const size_t length = std::min<size_t>(VadManager::chunkSize, audio.size() - start);
        // Event times are in seconds, rounded to 3 places.
        VadStreamResult step = manager.processStreamingChunk(std::span(audio).subspan(start, length), state, {}, true, 3);
        if (step.event) events.push_back(*step.event);
        state = std::move(step.state);
    }
    // Closes speech still open when input runs out; with nothing open it returns no event.
    const std::optional<VadStreamEvent> finished = manager.finishStream(state, {}, true, 3);
    ASSERT_EQ(finished.has_value(), GetParam().end.has_value());
    if (finished) {
        // Expected seconds are rounded the same way, for example 13,888 / 16,000 = 0.868.
        const double seconds = std::round(static_cast<double>(*GetParam().end) / 16000 * 1000) / 1000;
        EXPECT_EQ(*finished, (VadStreamEvent{Kind::speechEnd, *GetParam().end, seconds}));
        events.push_back(*finished);
    }
    // A start with no closing end would leave an odd count.
    ASSERT_EQ(events.size() % 2, 0u) << "every start has its end";
    std::vector<VadSegment> fromStream;
    for (size_t i = 0; i < events.size(); i += 2) {
        fromStream.push_back({events[i].sampleIndex / 16000.0, events[i + 1].sampleIndex / 16000.0});
    }
    // Streaming plus finishStream must reproduce the batch regions over the same audio, including
    // the short last chunk.
    EXPECT_THAT(fromStream, ElementsAreArray(manager.segmentSpeech(audio)));
}

// speechToTheLastSample ends at the audio length, 3 × 4,096 = 12,288. silenceTooShort has only
// 20,480 − 12,288 = 8,192 < 12,000, so finishStream closes at the audio end, 24,576. In the
// short-chunk row the audio is 25,576 samples, and the end is 12,288 + 1,600 = 13,888.
INSTANTIATE_TEST_SUITE_P(
    Cases, VadStreamEndOfInput,
    ::testing::Values(
        EndOfInputCase{"speechToTheLastSample", {0.1f, 0.9f, 0.9f}, 0, 12288},
        // Pending from the chunk at 12,288, the silence has not lasted 12,000 samples by the
        // start of the last chunk (20,480).
        EndOfInputCase{"silenceTooShortToEndIt", {0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, 0, 24576},
        // A last chunk of 1,000 samples starts 12,288 after the silence: it ends the speech at
        // 12,288 + the padding, though the stream's own count (from 16,384 to 25,576) falls short.
        EndOfInputCase{"shortLastChunkCompletesTheSilence", {0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, 1000, 13888},
        EndOfInputCase{"speechAlreadyEnded", kOneRegion, 0, std::nullopt},
        EndOfInputCase{"noSpeech", {0.1f, 0.1f}, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The setting is checked even when a model is present, and a manager built without a model refuses
// the chunk; both throw instead of returning a result.
TEST_F(VadStreaming, badSettingsAndMissingModelFailBeforeAnythingChanges) {
    VadSegmentationConfig config;
    config.minSilenceDuration = -INFINITY;
    EXPECT_THAT([&] { manager.processStreamingChunk(vadClip({0.9f}), manager.makeStreamState(), config); },
                ThrowsMessage<VadError>(
                    StrEq("minSilenceDuration must be a finite number of seconds from 0 to 1e+09 (got -inf)")));
    VadManager withoutModel(true, VadConfig{});
    EXPECT_THAT([&] { withoutModel.processStreamingChunk(vadClip({0.9f}), withoutModel.makeStreamState()); },
                ThrowsMessage<VadError>(StrEq("VAD system not initialized")));
}

}  // namespace
}  // namespace sonalith
