/*
 * Exercises the offline segmentation step with a tiny model bundle that only reshapes each audio
 * window into frames of seven class scores. The expected speaker weights and log probabilities can
 * therefore be rebuilt from the audio itself through the static frame decoder. The tests cover
 * where windows start, zero padding past the end and batching up to 32 windows. They also cover a
 * per-window handler that can ask to stop being called, one profiling line on standard error, the
 * messages for empty audio and unexpected output shapes, and the full-size model set over a minute
 * of two-speaker audio. A parameterised suite fixes how single frames of scores decode.
 */
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using testsupport::kNaNFloat;

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;

constexpr int32_t kWindowFrames = 2;
constexpr int32_t kClasses = 7;
// The window length is also the sample rate and the model's fixed last input dimension.
constexpr int32_t kWindow = kWindowFrames * kClasses;

// A window of 14 samples at 14 Hz, so every window is one second, two frames of seven class
// scores; a half-window hop moves by exactly one frame.
OfflineDiarizerConfig smallConfig(double stepRatio = 0.5) {
    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = kWindow;
    config.segmentation.windowDurationSeconds = 1.0;
    // stepRatio is the hop as a fraction of the window: 0.5 puts starts 7 samples apart, 1.0 puts
    // them 14 apart.
    config.segmentation.stepRatio = stepRatio;
    return config;
}

// "segments" are the audio windows themselves, each cut into frames of class scores, so a test
// knows exactly what the model saw.
std::shared_ptr<ml::Model> echoModel(const TemporaryDirectory& folder, std::vector<int32_t> outputShape = {-1, kWindowFrames, kClasses}) {
    // The declared output type carries the same shape widened to int64.
    std::vector<int64_t> declared(outputShape.begin(), outputShape.end());
    ModelBundleBuilder builder;
    // Batches may hold 1 to 32 windows; the channel and sample dimensions are fixed at 1 and 14.
    builder.input("audio", "fp32", {-1, 1, kWindow})
        .inputRange("audio", {{1, 32}, {1, 1}, {kWindow, kWindow}})
        .op("reshape", {{"x", "audio"}, {"shape", builder.ints(outputShape)}}, {{"segments", "fp32", declared}})
        .output("segments");
    return ml::Model::load(builder.write(folder.path() / "Segmentation.mlmodelc"));
}

// The frames of the recording padded with zeros to `windows` hops past its start.
std::vector<float> paddedWindow(const std::vector<float>& audio, int64_t start) {
    std::vector<float> window(kWindow, 0.0F);
    // Copying stops at the window length or the end of the audio, whichever comes first. A start
    // near the end therefore leaves a zero tail, and a start past the end gives all zeros.
    for (int64_t i = 0; i < kWindow && start + i < static_cast<int64_t>(audio.size()); ++i) {
        window[static_cast<size_t>(i)] = audio[static_cast<size_t>(start + i)];
    }
    return window;
}

std::vector<float> rampAudio(size_t count) {
    std::vector<float> audio(count);
    // A sine scaled by 3 gives varied positive and negative scores, so frames do not all share one
    // winning class.
    for (size_t i = 0; i < count; ++i) audio[i] = std::sin(0.7F * static_cast<float>(i)) * 3.0F;
    return audio;
}

// Rebuilds the window the processor should have read at k · hop samples and decodes each 7-sample
// frame with the same static decodeFrame. It requires the stored speaker weights and log
// probabilities to match exactly, naming the window and frame on failure.
void expectWindowsMatchAudio(const SegmentationOutput& output, const std::vector<float>& audio, int64_t hop) {
    for (int64_t k = 0; k < output.numChunks; ++k) {
        const std::vector<float> window = paddedWindow(audio, k * hop);
        for (int64_t f = 0; f < kWindowFrames; ++f) {
            const auto expected = OfflineSegmentationProcessor::decodeFrame(
                std::span<const float>(window).subspan(static_cast<size_t>(f * kClasses), kClasses));
            EXPECT_EQ(output.speakerWeights[static_cast<size_t>(k)][static_cast<size_t>(f)], expected.speakerWeights)
                << "window " << k << " frame " << f;
            EXPECT_EQ(output.logProbs[static_cast<size_t>(k)][static_cast<size_t>(f)], expected.logProbs);
        }
    }
}

TEST(OfflineSegmentation, overlappingWindowsSeeTheRecordingPaddedWithZeros) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder);
    const std::vector<float> audio = rampAudio(30);
    // Starts 0, 7, 14, 21, 28: the last window holds two samples and twelve zeros.
    const SegmentationOutput output =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, smallConfig());
    // Thirty samples at a 7-sample hop give five windows of two frames each; seven powerset
    // classes decode to three speakers, and each frame covers half a second.
    EXPECT_EQ(output.numChunks, 5);
    EXPECT_EQ(output.numFrames, kWindowFrames);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 0.5);
    // Offsets are start samples over the 14 Hz rate, 7 / 14 = 0.5 s apart.
    EXPECT_THAT(output.chunkOffsets, ElementsAre(0.0, 0.5, 1.0, 1.5, 2.0));
    expectWindowsMatchAudio(output, audio, 7);

    // Without overlap every window is read fresh.
    const SegmentationOutput apart =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, smallConfig(1.0));
    // A 14-sample hop starts windows at 0, 14 and 28.
    EXPECT_EQ(apart.numChunks, 3);
    expectWindowsMatchAudio(apart, audio, 14);
}

TEST(OfflineSegmentation, manyWindowsGoInBatchesAndTheHandlerMayStop) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder);
    const std::vector<float> audio = rampAudio(700);  // 100 windows: 32, 32, 32 and 4
    std::vector<int64_t> seen;
    const SegmentationOutput output = OfflineSegmentationProcessor().process(
        ArrayAudioSampleSource(audio), *model, smallConfig(), [&](const SegmentationChunk& chunk) {
            seen.push_back(chunk.chunkIndex);
            EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 0.5 * static_cast<double>(chunk.chunkIndex));
            // Stopping after window 3 ends only the handler calls: all 100 windows still appear in
            // the output below.
            return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
        });
    EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3));
    EXPECT_EQ(output.numChunks, 100);
    ASSERT_EQ(output.speakerWeights.size(), 100U);
    expectWindowsMatchAudio(output, audio, 7);
}

TEST(OfflineSegmentation, writesOneProfilingLineToStandardError) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder);
    const auto streams = testing::captureStandardStreams(
        [&] { (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(rampAudio(30)), *model, smallConfig()); });
    // The window count, the totals with two decimals and the per-window averages with four must
    // share a single newline-terminated line.
    EXPECT_THAT(streams.standardError,
                ::testing::MatchesRegex("\\[Profiling\\] Segmentation timings: windows=5 prepareTotal=[0-9]+\\.[0-9]{2}ms "
                                        "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\) predictionTotal=[0-9]+\\.[0-9]{2}ms "
                                        "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\)\n"));
    EXPECT_TRUE(streams.standardOutput.empty());
}

TEST(OfflineSegmentation, refusesWhatCannotBeDecoded) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder);
    // An empty source is refused with a message about missing speech rather than returning an
    // empty result.
    EXPECT_THAT([&] { (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), *model, smallConfig()); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("No speech detected in audio")));

    TemporaryDirectory rankFour;
    // An extra unit axis gives a rank-four output, which is refused with the received shape quoted
    // in the message.
    const auto fourDimensions = echoModel(rankFour, {-1, 1, kWindowFrames, kClasses});
    EXPECT_THAT([&] { (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(rampAudio(5)), *fourDimensions, smallConfig()); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: Unexpected segmentation output shape [1, 1, 2, 7]")));

    // A two-dimensional output describes one window: fine for one, a lost window for two.
    TemporaryDirectory flat;
    // This bundle sums over the batch and channel axes, so however many windows go in, exactly one
    // window's scores come out.
    ModelBundleBuilder builder;
    builder.input("audio", "fp32", {-1, 1, kWindow})
        .inputRange("audio", {{1, 32}, {1, 1}, {kWindow, kWindow}})
        .op("reduce_sum", {{"x", "audio"}, {"axes", builder.ints({0, 1})}, {"keep_dims", builder.boolScalar(false)}},
            {{"summed", "fp32", {kWindow}}})
        .op("reshape", {{"x", "summed"}, {"shape", builder.ints({kWindowFrames, kClasses})}},
            {{"log_probs", "fp32", {kWindowFrames, kClasses}}})
        .output("log_probs");
    const auto twoDimensions = ml::Model::load(builder.write(flat.path() / "Flat.mlmodelc"));
    // Five samples fit in one window, so the summed output equals that window's frames and decodes
    // as usual.
    const std::vector<float> oneWindow = rampAudio(5);
    const SegmentationOutput single =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(oneWindow), *twoDimensions, smallConfig());
    EXPECT_EQ(single.numChunks, 1);
    expectWindowsMatchAudio(single, oneWindow, 7);
    // Eight samples need windows at 0 and 7, a batch of two, but the output still describes only
    // one window.
    EXPECT_THAT([&] { (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(rampAudio(8)), *twoDimensions, smallConfig()); },
                ThrowsMessage<OfflineDiarizationError>(StrEq("Processing failed: Segmentation output holds 1 windows for a batch of 2")));
}

// Uses the full-size model set with the default configuration.
TEST(OfflineSegmentation, aMinuteOfTheRealFormatSetGivesThirtyWindowsTwoSecondsApart) {
    TemporaryDirectory folder;
    const auto model = ml::Model::load(testsupport::writeOfflineSegmentationBundle(folder.path()));
    const std::vector<float> audio = testsupport::offlineTwoSpeakerAudio(60.0, {{0.0, 30.0, 0}, {30.0, 60.0, 1}});
    SegmentationOutput output;
    (void)testing::captureStandardStreams([&] {
        output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, OfflineDiarizerConfig{});
    });
    // A minute with windows 2 s apart gives 30 windows, each spreading 589 frames over 10 s.
    EXPECT_EQ(output.numChunks, 30);
    EXPECT_EQ(output.numFrames, 589);
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589.0);
    ASSERT_EQ(output.chunkOffsets.size(), 30U);
    for (size_t k = 0; k < 30; ++k) EXPECT_DOUBLE_EQ(output.chunkOffsets[k], 2.0 * static_cast<double>(k));
    // Window 14 (28 s to 38 s): speaker 0's level in slot 0 until 30 s, speaker 1's in slot 1 after.
    const auto& window = output.speakerWeights[14];
    // Frame 0 of window 14 is at 28 s; frame 200 is at about 28 + 200 · 10 / 589 ≈ 31.4 s, after
    // the change of speaker.
    EXPECT_THAT(window[0], ElementsAre(1.0F, 0.0F, 0.0F));
    EXPECT_THAT(window[200], ElementsAre(0.0F, 1.0F, 0.0F));
    // The last windows run past the end: their padded frames are silence.
    EXPECT_THAT(output.speakerWeights[29][588], ElementsAre(0.0F, 0.0F, 0.0F));
}

// One row of the decoding table: raw scores in, the expected winning class and three speaker
// weights out.
struct FrameCase {
    const char* name;
    std::vector<float> scores;
    int64_t winningClass;
    std::vector<float> speakerWeights;
};

class FrameDecoding : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameDecoding, winningClassGivesTheSpeakers) {
    const auto frame = OfflineSegmentationProcessor::decodeFrame(GetParam().scores);
    EXPECT_EQ(frame.winningClass, GetParam().winningClass);
    EXPECT_EQ(frame.speakerWeights, GetParam().speakerWeights);
}

// Equal maxima go to the lower class and NaN scores are passed over. An all-NaN or empty frame
// falls back to class 0, which carries no speaker.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDecoding,
    ::testing::Values(FrameCase{"firstOfEqualMaxima", {-1, -1, -3, -3, -3, -3, -3}, 0, {0, 0, 0}},
                      FrameCase{"singleSpeaker", {0, 0, 0, 5, 0, 0, 0}, 3, {0, 0, 1}},
                      FrameCase{"pairZeroAndTwo", {0, 0, 0, 0, 0, 2, 0}, 5, {1, 0, 1}},
                      FrameCase{"nanNeverWins", {kNaNFloat, 0, 1, kNaNFloat, 0, 0, 0}, 2, {0, 1, 0}},
                      FrameCase{"allNaN", {kNaNFloat, kNaNFloat}, 0, {0, 0, 0}},
                      FrameCase{"noClasses", {}, 0, {0, 0, 0}},
                      // Beyond the powerset table a winner counts as its last class: all three.
                      FrameCase{"ninthClass", {0, 0, 0, 0, 0, 0, 0, 0, 9}, 8, {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Scores are normalised into log probabilities. Scores that already are log probabilities come
// back within 1e-6, and two equal raw scores of 2 become −ln 2 each, probability one half.
TEST(FrameDecoding, scoresBecomeLogProbabilities) {
    const std::vector<float> logProbabilities{std::log(0.5F), std::log(0.25F), std::log(0.25F)};
    const auto normalised = OfflineSegmentationProcessor::decodeFrame(logProbabilities);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(normalised.logProbs[k], logProbabilities[k], 1e-6);
    const auto raw = OfflineSegmentationProcessor::decodeFrame(std::vector<float>{2.0F, 2.0F});
    EXPECT_THAT(raw.logProbs, ElementsAre(::testing::FloatEq(-std::log(2.0F)), ::testing::FloatEq(-std::log(2.0F))));
    EXPECT_THAT(raw.probabilities, ElementsAre(::testing::FloatEq(0.5F), ::testing::FloatEq(0.5F)));
}

}  // namespace
}  // namespace sonalith
