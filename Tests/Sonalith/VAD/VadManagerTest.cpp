/*
 * Tests for VadManager running a tiny model whose outputs echo its inputs, so exact state values
 * can be checked. For probability, it returns the chunk's first sample. Its new context is the
 * chunk's last 64 samples. Its cell state is the given context followed by that new context, and
 * its hidden state is the input plus one. The tests cover chunk length handling around 4096
 * samples, state carried between chunks, the voice threshold, input from files and buffers, lookup
 * and validation of outputs, a manager without a model, and rejection of non-finite samples at
 * every entry point.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/VAD/VadError.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/VadModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <numeric>

namespace sonalith {
namespace {

using testsupport::TemporaryDirectory;
using testsupport::VadBundleOptions;
using testsupport::vadClip;
using testsupport::writeVadBundle;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<float> concat(std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<float> filled(size_t count, float value) { return std::vector<float>(count, value); }

// Values from 1 up to `count`, so the first and last samples are easy to tell apart.
std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}

// Writes a bundle into `folder` with the given output options and loads it as a model.
std::shared_ptr<ml::Model> loadBundle(const TemporaryDirectory& folder, const VadBundleOptions& options = {}) {
    return ml::Model::load(writeVadBundle(folder.path(), options));
}

class VadModelRunner : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    // `folder` is declared first, so the bundle directory exists when the manager is built from
    // it.
    VadManager manager{VadConfig{}, loadBundle(folder)};
};

// The tiny model's cell output is the context it was given, then the chunk's last 64 samples.
TEST_F(VadModelRunner, shortChunkIsHeldAtItsLastSample) {
    // A 1000-sample chunk is padded to 4096 with its last value, 1000. So the context is 64 copies
    // of 1000, and the cell state is the initial zero context followed by those.
    const VadResult result = manager.processChunk(ramp(1000));
    EXPECT_FLOAT_EQ(result.probability, 1.0f);  // the first sample
    EXPECT_EQ(result.outputState.context, filled(64, 1000.0f));
    EXPECT_EQ(result.outputState.cellState, concat(filled(64, 0.0f), filled(64, 1000.0f)));
    EXPECT_EQ(result.outputState.hiddenState, filled(128, 1.0f));
    EXPECT_GE(result.processingTime, 0.0);
}

TEST_F(VadModelRunner, emptyChunkIsSilence) {
    // An empty chunk is padded with zeros, so the probability, and with it voice activity, is
    // zero.
    const VadResult result = manager.processChunk(std::vector<float>{});
    EXPECT_FLOAT_EQ(result.probability, 0.0f);
    EXPECT_FALSE(result.isVoiceActive);
    EXPECT_EQ(result.outputState.context, filled(64, 0.0f));
}

TEST_F(VadModelRunner, longChunkIsCutToOneChunk) {
    const std::vector<float> samples = ramp(5000);
    // Only the first 4096 samples are run, so the context is samples 4032 to 4095 rather than the
    // last 64 of all 5000.
    const std::vector<float> expectedContext(samples.begin() + 4032, samples.begin() + 4096);
    const VadResult result = manager.processChunk(samples);
    EXPECT_EQ(result.outputState.context, expectedContext);
    EXPECT_EQ(result.outputState.cellState, concat(filled(64, 0.0f), expectedContext));
}

TEST_F(VadModelRunner, givenStateReachesTheModel) {
    // A short context fills the first positions and leaves zeros before the chunk; a short
    // hidden state is copied as far as it goes.
    const VadState state{{7.0f, 7.0f}, {}, ramp(10)};
    // The state's first field comes back as hidden state plus one ({8, 8}), and its third field
    // leads the cell output.
    const VadResult result = manager.processChunk(filled(4096, 0.5f), state);
    EXPECT_EQ(result.outputState.cellState, concat(concat(ramp(10), filled(54, 0.0f)), filled(64, 0.5f)));
    EXPECT_EQ(result.outputState.hiddenState, concat({8.0f, 8.0f}, filled(126, 1.0f)));
}

TEST_F(VadModelRunner, voiceIsActiveFromTheThresholdOn) {
    // With the default config, a probability of exactly 0.85 counts as voice and 0.8499 does not.
    EXPECT_TRUE(manager.processChunk(filled(4096, 0.85f)).isVoiceActive);
    EXPECT_FALSE(manager.processChunk(filled(4096, 0.8499f)).isVoiceActive);
}

TEST_F(VadModelRunner, samplesAreRunChunkByChunkWithTheStateCarried) {
    // 10,000 samples: two whole chunks and 1,808 samples held at their last value.
    const std::vector<float> samples = concat(concat(filled(4096, 0.25f), filled(4096, 0.5f)), filled(1808, 0.75f));
    const std::vector<VadResult> results = manager.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    const float probabilities[] = {0.25f, 0.5f, 0.75f};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(results[i].probability, probabilities[i]);
        // Hidden state rises by one per chunk (1, 2, 3), which shows that each chunk starts from
        // the previous chunk's output state.
        EXPECT_THAT(results[i].outputState.hiddenState, Each(FloatEq(static_cast<float>(i + 1))));
        EXPECT_EQ(results[i].outputState.context, filled(64, probabilities[i]));
    }
    // The last chunk's cell state starts with the second chunk's context, 0.5, again showing the
    // carried state.
    EXPECT_EQ(results[2].outputState.cellState, concat(filled(64, 0.5f), filled(64, 0.75f)));
    // Empty input gives no results, and process on the raw samples gives the same three results.
    EXPECT_TRUE(manager.processAudioSamples(std::vector<float>{}).empty());
    EXPECT_EQ(manager.process(samples).size(), 3u);
}

TEST_F(VadModelRunner, filesAndBuffersAreConvertedFirst) {
    const std::vector<uint8_t> wav = AudioWAV::data(vadClip({0.25f, 0.5f, 0.25f}), 16000, false);
    const auto path = folder.path() / "clip.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    const std::vector<VadResult> fromFile = manager.process(path);
    ASSERT_EQ(fromFile.size(), 3u);
    // A tolerance is used because the samples pass through WAV encoding and decoding.
    EXPECT_NEAR(fromFile[1].probability, 0.5f, 1e-4);

    // Two channels become their mean.
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000, 2), 3 * 4096);
    ASSERT_TRUE(buffer.has_value());
    buffer->setFrameLength(3 * 4096);
    std::fill(buffer->floatData(0).begin(), buffer->floatData(0).end(), 0.2f);
    std::fill(buffer->floatData(1).begin(), buffer->floatData(1).end(), 0.6f);
    // Each stereo frame is averaged to (0.2 + 0.6) / 2 = 0.4 before the model sees it.
    const std::vector<VadResult> fromBuffer = manager.process(*buffer);
    ASSERT_EQ(fromBuffer.size(), 3u);
    EXPECT_NEAR(fromBuffer[1].probability, 0.4f, 1e-3);
}

TEST(VadModelOutputs, outputIsFoundByItsNameInAnyCase) {
    TemporaryDirectory folder;
    // The probability output is still found under a name with a prefix, a suffix and upper case.
    VadManager manager(VadConfig{}, loadBundle(folder, {.probabilityOutput = "X_VAD_OUTPUT_1"}));
    EXPECT_FLOAT_EQ(manager.processChunk(filled(4096, 0.625f)).probability, 0.625f);
}

// `logLine` must appear in standard error, tagged with the manager's prefix; `message` is the
// exact text thrown.
struct MissingOutputCase {
    const char* name;
    VadBundleOptions options;
    const char* logLine;
    const char* message;
};

class VadMissingOutput : public ::testing::TestWithParam<MissingOutputCase> {};

// The step's own failure is wrapped once more by the step, so the prefix stands twice.
TEST_P(VadMissingOutput, failsNamingTheOutput) {
    TemporaryDirectory folder;
    VadManager manager(VadConfig{}, loadBundle(folder, GetParam().options));
    testing::CapturedStreams streams;
    streams = testing::captureStandardStreams([&] {
        EXPECT_THAT([&] { manager.processChunk(filled(4096, 0.5f)); },
                    ThrowsMessage<VadError>(StrEq(GetParam().message)));
    });
    EXPECT_THAT(streams.standardError, HasSubstr(std::string("[Sonalith.VadManager] ") + GetParam().logLine + "\n"));
    // The failure is logged to standard error only, and nothing goes to standard output.
    EXPECT_EQ(streams.standardOutput, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VadMissingOutput,
    ::testing::Values(
        MissingOutputCase{"probability", {.probabilityOutput = ""}, "No vad output found",
                          "Model processing failed: Model processing failed: No VAD output"},
        MissingOutputCase{"hiddenState", {.hiddenStateOutput = "hidden"}, "No new hidden state output found",
                          "Model processing failed: Model processing failed: No new hidden state output"},
        MissingOutputCase{"cellState", {.cellStateOutput = ""}, "No new cell state output found",
                          "Model processing failed: Model processing failed: No new cell state output"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadModelOutputs, stateOutputTooShortFailsInsteadOfReadingPastIt) {
    // The one-value probability output is also the only name that holds "new_hidden_state".
    TemporaryDirectory folder;
    // The hidden state is looked up by its name and lands on the one-value output, so the length
    // check must refuse it instead of reading 128 values.
    VadManager manager(VadConfig{}, loadBundle(folder, {.probabilityOutput = "vad_output_new_hidden_state",
                                                        .hiddenStateOutput = ""}));
    testing::CapturedStreams streams;
    streams = testing::captureStandardStreams([&] {
        EXPECT_THAT([&] { manager.processChunk(filled(4096, 0.5f)); },
                    ThrowsMessage<VadError>(StrEq("Model processing failed: Model processing failed: Output "
                                                  "\"new_hidden_state\" holds 1 values; 128 needed")));
    });
}

class VadBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(VadBrokenOutput, failsInsteadOfReadingIt) {
    TemporaryDirectory folder;
    std::shared_ptr<ml::Model> model;
    {
        // The alteration lasts only while the bundle is written and loaded, but the loaded model
        // keeps the altered output.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        model = loadBundle(folder, {});
    }
    VadManager manager(VadConfig{}, model);
    testing::captureStandardStreams([&] {
        EXPECT_THAT([&] { manager.processChunk(filled(4096, 0.5f)); },
                    ThrowsMessage<VadError>(StrEq(GetParam().message)));
    });
}

// A too-short cell state and a probability of the wrong element type are each refused before being
// read.
INSTANTIATE_TEST_SUITE_P(
    Table, VadBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "shortCellState",
            {.name = "new_cell_state", .length = 100},
            "Model processing failed: Model processing failed: Output \"new_cell_state\" holds 100 "
            "values; 128 needed"},
        testsupport::BrokenOutputCase{
            "integerProbability",
            {.name = "vad_output", .dtype = "int32"},
            "Model processing failed: Model processing failed: Output \"vad_output\" is Int32, "
            "expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadWithoutModel, runsNothing) {
    VadManager manager(true, VadConfig{});
    EXPECT_FALSE(manager.isAvailable());
    // Without a model, non-empty input throws rather than returning results.
    EXPECT_THAT([&] { manager.processChunk(filled(4096, 0.5f)); },
                ThrowsMessage<VadError>(StrEq("VAD system not initialized")));
    EXPECT_THAT([&] { manager.processAudioSamples(filled(10, 0.5f)); },
                ThrowsMessage<VadError>(StrEq("VAD system not initialized")));
    // Empty input returns nothing even without a model, so the empty check comes before the
    // initialisation check.
    EXPECT_TRUE(manager.processAudioSamples(std::vector<float>{}).empty());
    // A null model also leaves the manager unavailable, and the given config is kept even when
    // there is no model.
    EXPECT_FALSE(VadManager(VadConfig{}, std::shared_ptr<ml::Model>{}).isAvailable());
    EXPECT_FLOAT_EQ(VadManager(true, VadConfig{.defaultThreshold = 0.5f}).currentConfig().defaultThreshold, 0.5f);
}

struct VadNonFiniteCase {
    const char* name;
    float badValue;
    // `call` feeds the samples through one public entry point.
    std::function<void(VadManager&, const std::vector<float>&)> call;
};

class VadNonFiniteAudioTest : public VadModelRunner, public ::testing::WithParamInterface<VadNonFiniteCase> {};

// A bad sample reaching the model would quietly skew every probability after it.
TEST_P(VadNonFiniteAudioTest, isRefusedNamingTheFirstBadSample) {
    // Two bad samples are planted; the error must name index 1000, the first one, not 3000.
    std::vector<float> samples(6000, 0.25f);
    samples[1000] = GetParam().badValue;
    samples[3000] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { GetParam().call(manager, samples); },
                ThrowsMessage<VadError>(StrEq("Invalid audio: sample 1000 is not a finite number")));
}

// Wraps mono samples in a 16 kHz buffer of exactly their length, so the buffer entry point sees
// the same values.
audioio::PcmBuffer vadBufferOf(const std::vector<float>& samples) {
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0), static_cast<uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0).begin());
    return std::move(*buffer);
}

// Every entry point, including segmentation and streaming, must check samples before running them,
// and each case uses a different bad value.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, VadNonFiniteAudioTest,
    ::testing::Values(
        VadNonFiniteCase{"processChunk", testsupport::kNaNFloat, [](VadManager& vad, const auto& s) { vad.processChunk(s); }},
        VadNonFiniteCase{"processAudioSamples", testsupport::kInfinityFloat,
                         [](VadManager& vad, const auto& s) { vad.processAudioSamples(s); }},
        VadNonFiniteCase{"processSamples", -testsupport::kInfinityFloat,
                         [](VadManager& vad, const auto& s) { vad.process(std::span<const float>(s)); }},
        VadNonFiniteCase{"processBuffer", testsupport::kNaNFloat,
                         [](VadManager& vad, const auto& s) { vad.process(vadBufferOf(s)); }},
        VadNonFiniteCase{"segmentSpeech", testsupport::kNaNFloat,
                         [](VadManager& vad, const auto& s) { vad.segmentSpeech(std::span<const float>(s)); }},
        VadNonFiniteCase{"segmentSpeechAudio", testsupport::kInfinityFloat,
                         [](VadManager& vad, const auto& s) { vad.segmentSpeechAudio(s); }},
        VadNonFiniteCase{"processStreamingChunk", testsupport::kNaNFloat,
                         [](VadManager& vad, const auto& s) { vad.processStreamingChunk(s, vad.makeStreamState()); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
