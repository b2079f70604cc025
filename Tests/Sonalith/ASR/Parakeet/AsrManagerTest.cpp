/*
 * Drives AsrManager end to end on generated Parakeet model sets. The clips are built by
 * parakeetClip from one code per frame, so each transcript, timing and confidence is known in
 * advance. Most tests share one v3 manager from v3Manager and pass their own TdtDecoderState,
 * sized to the decoder's layer count, into each call. The groups cover single-window and chunked
 * transcription, file input, broken model outputs, worker clones, version differences, pipeline
 * internals, the progress stream, frame alignment and the refusal of non-finite samples.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include "ParakeetTestSets.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace sonalith {
namespace {

using parakeettest::GeneratedSets;
using testsupport::ParakeetSetVersion;
using testsupport::parakeetClip;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using parakeettest::kHelloWorldCodes;

// Built once on first use and shared by every test that calls it, so tests must not alter it.
// Tests that swap models or call cleanup build a manager of their own.
AsrManager& v3Manager() {
    static AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    return manager;
}

// kHelloWorldCodes yields tokens 100, 101 and 102 at 0.08 s per frame. Timing tokens show the word
// marker as a leading space, which buildWordTimings strips.
TEST(AsrManagerTranscribe, turnsOneSecondClipIntoTextTimingsAndConfidence) {
    TdtDecoderState state(2);
    const ASRResult result = v3Manager().transcribe(parakeetClip(kHelloWorldCodes, 16000), state);

    EXPECT_EQ(result.text, "hello world");
    EXPECT_FLOAT_EQ(result.confidence, 0.875f);
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
    EXPECT_GE(result.processingTime, 0.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    const std::vector<TokenTiming>& timings = *result.tokenTimings;
    ASSERT_EQ(timings.size(), 3u);
    const TokenTiming expected[] = {{" hel", 100, 0.0, 0.08, 0.875f},
                                    {"lo", 101, 0.08, 0.16, 0.875f},
                                    {" world", 102, 0.24, 0.32, 0.875f}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(timings[i].token, expected[i].token) << i;
        EXPECT_EQ(timings[i].tokenId, expected[i].tokenId) << i;
        EXPECT_NEAR(timings[i].startTime, expected[i].startTime, 1e-9) << i;
        EXPECT_NEAR(timings[i].endTime, expected[i].endTime, 1e-9) << i;
        EXPECT_FLOAT_EQ(timings[i].confidence, expected[i].confidence) << i;
    }
    // Grouping the three pieces gives hello ending at 0.16, where lo ends, and world starting at
    // 0.24 after the silent frame.
    const std::vector<WordTiming> words = buildWordTimings(timings);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "hello");
    EXPECT_NEAR(words[0].endTime, 0.16, 1e-9);
    EXPECT_EQ(words[1].word, "world");
    EXPECT_NEAR(words[1].startTime, 0.24, 1e-9);
}

// Speech up to the clip's last frame: the word there is read once, by the decoder's finish when it
// starts on that frame. A joint that ignored the decoder would say it twice.
struct SpeechToTheEndCase {
    const char* name;
    std::vector<int> frameCodes;  // the whole clip, one code per frame
    // Expected start of token 102, one frame (0.08 s) before the frame where it first appears:
    // frame 4 gives 0.24 and frame 2 gives 0.08.
    double lastStartSeconds;
};

class AsrManagerSpeechToTheEndTest : public ::testing::TestWithParam<SpeechToTheEndCase> {};

TEST_P(AsrManagerSpeechToTheEndTest, readsTheLastWordOnce) {
    const std::vector<int>& codes = GetParam().frameCodes;
    TdtDecoderState state(2);
    // The clip holds exactly one frame of samples per code, so the last code falls on the clip's
    // last frame.
    const ASRResult result = v3Manager().transcribe(
        parakeetClip(codes, static_cast<int64_t>(codes.size()) * testsupport::kParakeetSamplesPerFrame), state);
    EXPECT_EQ(result.text, "hello world");
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_EQ(result.tokenTimings->back().tokenId, 102);
    EXPECT_NEAR(result.tokenTimings->back().startTime, GetParam().lastStartSeconds, 1e-9);
    EXPECT_EQ(state.lastToken, 102);
}

// Rows put 102 on the last frame only, hold it over the three closing frames, or leave no silent
// frame at all. A held code must still give a single token.
INSTANTIATE_TEST_SUITE_P(
    Clips, AsrManagerSpeechToTheEndTest,
    ::testing::Values(SpeechToTheEndCase{"wordOnTheLastFrameOnly", {0, 100, 101, 0, 102}, 0.24},
                      SpeechToTheEndCase{"wordHeldOverTheLastFrames", {0, 100, 101, 0, 102, 102, 102}, 0.24},
                      SpeechToTheEndCase{"noSilenceAnywhere", {100, 101, 102, 102}, 0.08}),
    [](const auto& info) { return std::string(info.param.name); });

// A transcript of white space only (here a line separator, which trimming keeps) counts as
// empty for the confidence, on the single window and on the chunked road alike.
TEST(AsrManagerTranscribe, aTranscriptOfWhiteSpaceOnlyHasTheLowestConfidence) {
    AsrModels models = GeneratedSets::shared().models(ParakeetSetVersion::v3);
    // Token 102 now reads U+2028, which trimming keeps, so the text is white space but not empty.
    models.vocabulary[102] = "\u2028";
    AsrManager manager(ASRConfig::defaultConfig(), models);
    // 16000 samples take the single window; 240001, one sample past the 240000-sample window, take
    // the chunked road.
    for (const int64_t samples : {16000, 240001}) {
        TdtDecoderState state(2);
        const ASRResult result = manager.transcribe(parakeetClip({0, 102}, samples), state);
        EXPECT_EQ(result.text, "\u2028") << samples;
        // 0.1 is the same floor confidence that silence gets.
        EXPECT_FLOAT_EQ(result.confidence, 0.1f) << samples;
    }
}

TEST(AsrManagerTranscribe, advancesTheCallersDecoderState) {
    TdtDecoderState state(2);
    v3Manager().transcribe(parakeetClip(kHelloWorldCodes, 16000), state);
    EXPECT_EQ(state.lastToken, 102);
    // The decoder halves its hidden state and adds each fed token: blank, 100, 101, 102.
    EXPECT_NE(state.hiddenState[0], 0.0);
    EXPECT_FALSE(state.timeJump.has_value());  // a single window is the recording's last
}

TEST(AsrManagerTranscribe, silenceGivesEmptyTextWithMinimumConfidence) {
    TdtDecoderState state(2);
    // 8000 zero samples decode to no token. The timings come back as an empty list rather than
    // absent.
    const ASRResult result = v3Manager().transcribe(std::vector<float>(8000, 0.0f), state);
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_TRUE(result.tokenTimings->empty());
}

TEST(AsrManagerTranscribe, acceptsFromMinimumLength) {
    TdtDecoderState state(2);
    // 300 ms at 16 kHz is 0.3 × 16000 = 4800 samples, so 4799 is refused and 4800 is accepted and
    // reports 0.3 s. The state is reused after the throw.
    EXPECT_THAT([&] { v3Manager().transcribe(std::vector<float>(4799, 0.0f), state); },
                ThrowsMessage<ASRError>(StrEq("Invalid audio data provided. Must be at least 300ms of 16kHz audio.")));
    const ASRResult result = v3Manager().transcribe(parakeetClip({0, 103}, 4800), state);
    EXPECT_EQ(result.text, "the");
    EXPECT_DOUBLE_EQ(result.duration, 0.3);
}

TEST(AsrManagerTranscribe, uninitialisedManagerReportsNotInitializedBeforeLength) {
    // A default-constructed manager has no models, yet it still reports two decoder layers and
    // returns no clone.
    AsrManager manager;
    TdtDecoderState state(2);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_EQ(manager.makeWorkerClone(), nullptr);
    // The empty input would also fail the length check, so the expected message shows that the
    // initialisation check comes first.
    EXPECT_THAT([&] { manager.transcribe(std::vector<float>{}, state); },
                ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first.")));
}

TEST(AsrManagerTranscribe, longAudioIsRoutedAwayFromTheSingleWindow) {
    TdtDecoderState state(2);
    // One sample past the window sends the same codes down the chunked road, and they must read
    // the same as on the single window.
    const ASRResult chunked = v3Manager().transcribe(parakeetClip({0, 106}, 240001), state);
    EXPECT_EQ(chunked.text, "fox");
    EXPECT_FALSE(state.lastToken.has_value());  // the chunked road decodes on states of its own
    // The same state, its lastToken still unset, then serves the single-window call at exactly
    // 240000 samples.
    const ASRResult full = v3Manager().transcribe(parakeetClip({0, 106}, 240000), state);
    EXPECT_EQ(full.text, "fox");
}

TEST(AsrManagerTranscribe, acceptsPcmBuffers) {
    // The hello-world clip goes through a mono 16 kHz PcmBuffer and must give the same text as the
    // plain vector.
    const std::vector<float> clip = parakeetClip(kHelloWorldCodes, 16000);
    std::optional<audioio::PcmBuffer> buffer =
        audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(clip.size()));
    ASSERT_TRUE(buffer.has_value());
    std::copy(clip.begin(), clip.end(), buffer->floatData(0).begin());
    buffer->setFrameLength(static_cast<uint32_t>(clip.size()));
    TdtDecoderState state(2);
    EXPECT_EQ(v3Manager().transcribe(*buffer, state).text, "hello world");
}

TEST(AsrManagerFiles, shortFilesAreConvertedInMemoryAndLongOnesStreamed) {
    testsupport::TemporaryDirectory folder;
    // TMPDIR points into the test folder so that the .raw scan below covers the files made by the
    // streamed path.
    parakeettest::ScopedEnvironment temporary("TMPDIR", folder.path().c_str());
    const std::filesystem::path atThreshold = folder.path() / "at.wav";
    const std::filesystem::path overThreshold = folder.path() / "over.wav";
    audioio::writeWavFile(atThreshold, 16000, 1, parakeetClip(kHelloWorldCodes, 16000), audioio::WavEncoding::float32);
    audioio::writeWavFile(overThreshold, 16000, 1, parakeetClip(kHelloWorldCodes, 16001), audioio::WavEncoding::float32);
    ASRConfig config = ASRConfig::defaultConfig();
    // With the threshold at 16000 samples, the 16000-sample file is converted in memory and the
    // 16001-sample one is streamed.
    config.streamingThreshold = 16000;
    AsrManager manager(config, GeneratedSets::shared().models(ParakeetSetVersion::v3));
    TdtDecoderState state(2);

    EXPECT_EQ(manager.transcribe(atThreshold, state).text, "hello world");
    EXPECT_EQ(manager.transcribe(overThreshold, state).text, "hello world");
    std::vector<std::filesystem::path> leftovers;
    // No .raw file may remain once both calls have returned.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().extension() == ".raw") leftovers.push_back(entry.path());
    }
    EXPECT_TRUE(leftovers.empty());
}

TEST(AsrManagerFiles, uninitialisedManagerRejectsFilesFirst) {
    AsrManager manager;
    TdtDecoderState state(2);
    // The path does not exist, so the initialisation error must win over any file error.
    EXPECT_THAT([&] { manager.transcribeFromDisk("/nonexistent.wav", state); },
                ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first.")));
}

class AsrManagerBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(AsrManagerBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    const auto set = folder.path() / testsupport::parakeetFolderName(ParakeetSetVersion::v3);
    {
        // The alteration holds only while the set is written inside this block. The manager then
        // loads the altered set from disk.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeParakeetSet(set, ParakeetSetVersion::v3);
    }
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::load(set, ParakeetSetVersion::v3));
    TdtDecoderState state(2);
    EXPECT_THAT([&] { manager.transcribe(parakeetClip(kHelloWorldCodes, 16000), state); },
                ThrowsMessage<ASRError>(StrEq(GetParam().message)));
}

// Each row changes the type or length of one model output and gives the exact error text. An empty
// decoder output must be reported, not read.
INSTANTIATE_TEST_SUITE_P(
    Table, AsrManagerBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "integerEncoder",
            {.name = "encoder", .dtype = "int32"},
            "ASR processing failed: Invalid encoder output: model output \"encoder\" is Int32, expected Float32"},
        testsupport::BrokenOutputCase{
            "floatEncoderLength",
            {.name = "encoder_length", .dtype = "fp32"},
            "ASR processing failed: Invalid encoder output length: model output \"encoder_length\" is "
            "Float32, expected Int32"},
        testsupport::BrokenOutputCase{
            "integerDecoder",
            {.name = "decoder", .dtype = "int32"},
            "ASR processing failed: Invalid decoder output: model output \"decoder\" is Int32, "
            "expected Float32"},
        testsupport::BrokenOutputCase{
            "emptyDecoder",
            {.name = "decoder", .length = 0},
            "ASR processing failed: Invalid decoder output: model output \"decoder\" holds 0 values, "
            "expected at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two clones of the shared manager decode different clips on two threads at once, three times
// each, with a fresh state per call sized by decoderLayerCount. Any state crossing between them
// would show as mixed transcripts.
TEST(AsrManagerLifecycle, clonesTranscribeAtTheSameTimeOnSharedModels) {
    const std::unique_ptr<AsrManager> first = v3Manager().makeWorkerClone();
    const std::unique_ptr<AsrManager> second = v3Manager().makeWorkerClone();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Appends each transcript followed by a bar, so three rounds give three bar-terminated copies.
    auto work = [](AsrManager& manager, std::vector<int> codes, std::string& text) {
        for (int i = 0; i < 3; ++i) {
            TdtDecoderState state(manager.decoderLayerCount());
            text += manager.transcribe(parakeetClip(codes, 16000), state).text + "|";
        }
    };
    std::string firstText;
    std::string secondText;
    std::thread other(work, std::ref(*second), std::vector<int>{0, 104, 105, 0, 106}, std::ref(secondText));
    work(*first, kHelloWorldCodes, firstText);
    other.join();
    EXPECT_EQ(firstText, "hello world|hello world|hello world|");
    EXPECT_EQ(secondText, "quick brown fox|quick brown fox|quick brown fox|");
}

TEST(AsrManagerLifecycle, cleanupUninstallsModelsButKeepsVocabulary) {
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    ASSERT_TRUE(manager.isAvailable());
    std::unique_ptr<AsrManager> clone = manager.makeWorkerClone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->decoderModel(), manager.decoderModel());  // shared, not loaded again

    // After cleanup the manager is unavailable and transcribe throws ASRError, yet the vocabulary
    // still maps 100 to its marker piece.
    manager.cleanup();
    TdtDecoderState state(2);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.vocabulary().at(100), "\u2581hel");
    EXPECT_THROW(manager.transcribe(parakeetClip(kHelloWorldCodes, 16000), state), ASRError);
    // The clone keeps its own hold on the shared models.
    EXPECT_EQ(clone->transcribe(parakeetClip(kHelloWorldCodes, 16000), state).text, "hello world");
}

struct VersionCase {
    const char* name;
    ParakeetSetVersion version;
    // Layer count expected from that version's decoder; it also sizes the state.
    int decoderLayers;
};

class AsrManagerVersions : public ::testing::TestWithParam<VersionCase> {};

// Every version must read hello world from the same codes, with the English hint passed.
TEST_P(AsrManagerVersions, decodeWithTheVersionsBlankAndWidth) {
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(GetParam().version));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.decoderLayerCount(), GetParam().decoderLayers);
    TdtDecoderState state(manager.decoderLayerCount());
    const ASRResult result =
        manager.transcribe(parakeetClip(kHelloWorldCodes, 16000), state, Language::english);
    EXPECT_EQ(result.text, "hello world");
}

INSTANTIATE_TEST_SUITE_P(Sets, AsrManagerVersions,
                         ::testing::Values(VersionCase{"v2", ParakeetSetVersion::v2, 2},
                                           VersionCase{"v3", ParakeetSetVersion::v3, 2},
                                           VersionCase{"tdtCtc110m", ParakeetSetVersion::tdtCtc110m, 1},
                                           VersionCase{"tdtJa", ParakeetSetVersion::tdtJa, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsrManagerPipeline, languageHintReachesTheV3Decoder) {
    // Frame 1 holds the Cyrillic piece 109; its runner-up 110 is Latin. Only a decoder that got
    // the English hint swaps it.
    TdtDecoderState plain(2);
    // Without a hint the Cyrillic piece stands. 8000 samples is half a second.
    EXPECT_EQ(v3Manager().transcribe(parakeetClip({0, 109}, 8000), plain).text, "\u043f\u0440\u0438");
    TdtDecoderState hinted(2);
    EXPECT_EQ(v3Manager().transcribe(parakeetClip({0, 109}, 8000), hinted, Language::english).text, "pri");
}

// An uncancelled call on a full window comes first, so the count of cached 1 × 240000 float arrays
// is read after ordinary use. The cancelled call must leave that count unchanged, which means any
// array taken for it is given back.
TEST(AsrManagerPipeline, cancelledPredictionReturnsTheCacheArray) {
    const std::vector<float> window(240000, 0.0f);
    TdtDecoderState state(2);
    v3Manager().executeMLInferenceWithTimings(window, std::nullopt, std::nullopt, state);
    const size_t before = sharedMLArrayCache().cachedCount({1, 240000}, ml::MultiArrayDataType::Float32);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(v3Manager().executeMLInferenceWithTimings(window, 16000, std::nullopt, state, 0, true, 0,
                                                           std::nullopt, std::nullopt, std::nullopt, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(sharedMLArrayCache().cachedCount({1, 240000}, ml::MultiArrayDataType::Float32), before);
}

TEST(AsrManagerPipeline, framesForTheDecoderFollowTheValidLength) {
    // Codes on frames 0 and 2; with a valid length of one frame only the first is decoded.
    const std::vector<float> window = parakeetClip({104, 0, 105}, 240000);
    TdtDecoderState state(2);
    const auto oneFrame = v3Manager().executeMLInferenceWithTimings(window, 1280, std::nullopt, state, 0, true);
    EXPECT_EQ(oneFrame.encoderSequenceLength, 2);  // (1280 / 160 + 1 + 7) / 8
    EXPECT_THAT(oneFrame.hypothesis.ySequence, Not(Contains(105)));
    TdtDecoderState fresh(2);
    const auto whole = v3Manager().executeMLInferenceWithTimings(window, std::nullopt, std::nullopt, fresh, 0, true);
    // Without a valid length all 240000 samples count: (240000 / 160 + 1 + 7) / 8 = 1508 / 8,
    // truncated to 188.
    EXPECT_EQ(whole.encoderSequenceLength, 188);
    EXPECT_THAT(whole.hypothesis.ySequence, ElementsAre(104, 105));
}

// An encoder that ignores its inputs and reports silence for "encoder_length" valid frames.
std::shared_ptr<ml::Model> silentEncoder(const std::filesystem::path& folder, const std::string& extraInput) {
    testsupport::ModelBundleBuilder builder;
    // The extra int32 input feeds only the floor division, so encoder_length is its value divided
    // by 1280, while encoder is all zeros of 1024 by 188.
    builder.input("mel", "fp32", {1, 128, 1501})
        .input(extraInput, "int32", {1})
        .constFloats("zeros", "fp32", {1, 1024, 188}, std::vector<float>(1024 * 188, 0.0f),
                     testsupport::ModelBundleBuilder::BlobStorage::weightFile)
        .op("identity", {{"x", "zeros"}}, {{"encoder", "fp32", {1, 1024, 188}}})
        .op("floor_div", {{"x", extraInput}, {"y", builder.intScalar(1280)}}, {{"encoder_length", "int32", {1}}})
        .output("encoder")
        .output("encoder_length");
    // The file name carries the input name, so two encoders built in one folder do not overwrite
    // each other.
    return ml::Model::load(builder.write(folder / ("Encoder" + extraInput + ".mlmodelc")));
}

TEST(AsrManagerPipeline, encoderInputsMayComeFromThePreprocessorInput) {
    testsupport::TemporaryDirectory folder;
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    // audio_length is served from the fallback inputs, which the error below lists as audio_length
    // and audio_signal. The silent encoder therefore runs and yields empty text.
    manager.setEncoderModel(silentEncoder(folder.path(), "audio_length"));
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(parakeetClip(kHelloWorldCodes, 16000), state).text, "");

    // features is in neither list, and the error names both the available inputs and the
    // fallbacks.
    manager.setEncoderModel(silentEncoder(folder.path(), "features"));
    EXPECT_THAT([&] { manager.transcribe(parakeetClip(kHelloWorldCodes, 16000), state); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Missing required encoder input: features. "
                                              "Available inputs: mel, mel_length, fallback inputs: audio_length, "
                                              "audio_signal")));
}

// Stop is requested before a chunked call on 240001 samples. The stream obtained beforehand must
// then end with that CancellationError instead of simply finishing.
TEST(AsrManagerProgress, failedLongTranscriptionEndsTheProgressStreamWithItsError) {
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    ProgressStream stream = manager.transcriptionProgressStream();
    TdtDecoderState state(2);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(manager.transcribe(std::vector<float>(240001, 0.0f), state, std::nullopt, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(stream.next(), 0.0);  // every session opens at 0
    EXPECT_THROW(stream.next(), CancellationError);
}

// 240000 samples stay on the single-window road, which leaves the session open. Asking again
// returns the same stream.
TEST(AsrManagerProgress, singleWindowLeavesTheProgressSessionOpen) {
    AsrManager manager(ASRConfig::defaultConfig(), GeneratedSets::shared().models(ParakeetSetVersion::v3));
    ProgressStream stream = manager.transcriptionProgressStream();
    TdtDecoderState state(2);
    manager.transcribe(parakeetClip(kHelloWorldCodes, 240000), state);
    EXPECT_FALSE(stream.isFinished());
    EXPECT_EQ(manager.transcriptionProgressStream(), stream);
}

struct AlignmentCase {
    const char* name;
    int count;
    // When false, the samples come back at their given length.
    bool allow;
    int expectedCount;
};

class FrameAlignment : public ::testing::TestWithParam<AlignmentCase> {};

// Padding appends zeros, so the last sample is 0 only when the length grew.
TEST_P(FrameAlignment, padsToWholeFramesWithinOneWindow) {
    const AsrManager::FrameAlignedAudio aligned =
        AsrManager::frameAlignedAudio(std::vector<float>(static_cast<size_t>(GetParam().count), 1.0f), GetParam().allow);
    EXPECT_EQ(aligned.frameAlignedLength, GetParam().expectedCount);
    ASSERT_EQ(aligned.samples.size(), static_cast<size_t>(GetParam().expectedCount));
    EXPECT_EQ(aligned.samples.back(), GetParam().expectedCount > GetParam().count ? 0.0f : 1.0f);
}

// 1000 rounds up to one 1280-sample frame. 239500 is left as is, because whole frames (188 × 1280
// = 240640) would pass the 240000-sample window.
INSTANTIATE_TEST_SUITE_P(Cases, FrameAlignment,
                         ::testing::Values(AlignmentCase{"short", 1000, true, 1280},
                                           AlignmentCase{"aligned", 2560, true, 2560},
                                           AlignmentCase{"pastWindow", 239500, true, 239500},
                                           AlignmentCase{"notAllowed", 1000, false, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The signal keeps all 2000 samples, while audio_length carries the valid length: 1280 when given
// and the full count otherwise.
TEST(AsrManagerPipeline, preprocessorInputCarriesTheValidLength) {
    const std::vector<float> samples(2000, 0.25f);
    const ml::DictionaryFeatureProvider withLength = v3Manager().preparePreprocessorInput(samples, 1280);
    EXPECT_EQ((*withLength.multiArray("audio_length"))[0], 1280);
    EXPECT_EQ(withLength.multiArray("audio_signal")->shape(), (std::vector<int64_t>{1, 2000}));
    EXPECT_EQ((*withLength.multiArray("audio_signal"))[1999], 0.25);
    const ml::DictionaryFeatureProvider withoutLength = v3Manager().preparePreprocessorInput(samples, std::nullopt);
    EXPECT_EQ((*withoutLength.multiArray("audio_length"))[0], 2000);
}

struct AsrNonFiniteCase {
    const char* name;
    size_t clipSamples;  // up to 240,000 one window, beyond that the chunk processor
    // Calls one entry point with the altered clip and the state.
    std::function<void(const std::vector<float>&, TdtDecoderState&)> transcribe;
};

class AsrManagerNonFiniteAudioTest : public ::testing::TestWithParam<AsrNonFiniteCase> {};

// A bad sample would silence every frame computed from it, and the call would report success.
TEST_P(AsrManagerNonFiniteAudioTest, isRefusedNamingTheFirstBadSample) {
    std::vector<float> samples = parakeetClip(kHelloWorldCodes, GetParam().clipSamples);
    // Two bad samples are planted, infinity first, so the message must name index 5000 rather than
    // the NaN at 7000.
    samples[5000] = testsupport::kInfinityFloat;
    samples[7000] = testsupport::kNaNFloat;
    TdtDecoderState state(2);
    EXPECT_THAT([&] { GetParam().transcribe(samples, state); },
                ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: sample 5000 is not a finite number.")));
}

// The same check must fire on the single window, on the chunked road past 240000 samples, and
// through the PcmBuffer overload.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, AsrManagerNonFiniteAudioTest,
    ::testing::Values(
        AsrNonFiniteCase{"oneWindow", 16000, [](const auto& s, auto& state) { v3Manager().transcribe(s, state); }},
        AsrNonFiniteCase{"chunked", 300000, [](const auto& s, auto& state) { v3Manager().transcribe(s, state); }},
        AsrNonFiniteCase{"pcmBuffer", 16000,
                         [](const auto& s, auto& state) {
                             auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000, 1),
                                                                    static_cast<uint32_t>(s.size()));
                             buffer->setFrameLength(static_cast<uint32_t>(s.size()));
                             std::copy(s.begin(), s.end(), buffer->floatData(0).begin());
                             v3Manager().transcribe(*buffer, state);
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
