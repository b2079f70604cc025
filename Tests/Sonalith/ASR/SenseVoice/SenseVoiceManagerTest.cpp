/*
 * Exercises SenseVoiceManager on a small model set written to a temporary folder. It covers the
 * configuration helpers (bucket choice and language ids), transcription with tag removal,
 * truncation of long clips and WAV input. It also covers the ASRError messages for short or
 * non-finite audio and for model outputs that are missing, misshapen, of the wrong type or empty.
 * Fixture tests build managers on one SenseVoiceModels loaded in SetUpTestSuite. Tests that need
 * broken models write and load their own set in a separate folder.
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::offlineClip;

// Loads the model set once for the suite. folder_ and models_ are raw pointers created in
// SetUpTestSuite and deleted in TearDownTestSuite, so every TEST_F here depends on that setup
// having run.
class SenseVoiceManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        testsupport::writeSenseVoiceSet(folder_->path());
        models_ = new SenseVoiceModels(SenseVoiceModels::load(folder_->path(), SenseVoiceEncoderPrecision::fp16));
    }
    // The models are deleted before the folder that holds their files.
    static void TearDownTestSuite() {
        delete models_;
        delete folder_;
    }
    // Builds a fresh manager on the shared models for each call. The defaults, language 0 and text
    // normalisation 15, are the same ids the self-loading tests pass explicitly.
    static SenseVoiceManager manager(int32_t language = 0, int32_t textNorm = 15) {
        return SenseVoiceManager(*models_, language, textNorm);
    }
    static const fs::path& folder() { return folder_->path(); }

private:
    static testsupport::TemporaryDirectory* folder_;
    static SenseVoiceModels* models_;
};

testsupport::TemporaryDirectory* SenseVoiceManagerTest::folder_ = nullptr;
SenseVoiceModels* SenseVoiceManagerTest::models_ = nullptr;

// Rows trace the choice: 0 and 1 frames take 128, 129 steps up to 256, and 1024 fits its bucket
// exactly. 1025 takes 1800, and 4000 still gets 1800 because nothing larger is offered.
TEST(SenseVoiceConfigTest, picksTheSmallestBucketThatHoldsTheFrames) {
    for (auto [frames, bucket] : std::vector<std::pair<int64_t, int>>{{0, 128}, {1, 128}, {129, 256}, {1024, 1024},
                                                                       {1025, 1800}, {4000, 1800}}) {
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    }
}

// Lookup is exact. An upper-case code, an unknown code, the empty string and a numeric string all
// give no id rather than a fallback.
TEST(SenseVoiceConfigTest, mapsLanguageCodesToTheModelsIds) {
    for (auto [code, id] : std::vector<std::pair<std::string, std::optional<int32_t>>>{
             {"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12},
             {"EN", std::nullopt}, {"fr", std::nullopt}, {"", std::nullopt}, {"4", std::nullopt}}) {
        EXPECT_EQ(SenseVoiceConfig::languageId(code), id) << code;
    }
}

// Each case lists per-frame token ids for offlineClip. Id 0 acts as a blank, and a run of one id
// yields one piece. The same id after a blank repeats. Complete tags spelled from pieces are
// removed, while a lone bar or bracket stays.
TEST_F(SenseVoiceManagerTest, transcribesWithoutTheModelsTags) {
    struct Case { const char* name; std::vector<int> frames; std::string text; };
    for (const Case& test : {Case{"words", {3, 3, 0, 4, 4, 4, 0, 5, 6}, "hello world\u4f60\u597d"},
                             Case{"repeatAcrossBlankTwice", {0, 5, 5, 0, 5, 7, 7}, "\u4f60\u4f60 the"},
                             Case{"runOnce", {5, 5, 5}, "\u4f60"},
                             Case{"silence", {0, 0, 0}, ""},
                             Case{"loneBarAndBracketStay", {9, 10, 14}, "|<x"},
                             Case{"spelledTagGoes", {11, 14, 12}, ""},
                             Case{"tagAfterSpaceGoes", {13, 14, 12, 3}, "hello"}}) {
        EXPECT_EQ(manager().transcribe(offlineClip(test.frames)), test.text) << test.name;
    }
}

TEST_F(SenseVoiceManagerTest, idsReachTheEncoder) {
    // Language 1 and text normalisation 14 emit pieces that are no tags, so they show.
    EXPECT_EQ(manager(1, 14).transcribe(offlineClip({3, 3})), "[en] [itn] hello");
}

// Only spans that open with "<|" and close with "|>", with no bar between, are removed, and the
// whitespace left at the start is trimmed. So "<|a|b|>x" stays whole, "<|a<|b|>" loses only
// "<|b|>", the empty "<||>" goes, and an unclosed "<|open" is kept. A trailing newline survives.
TEST_F(SenseVoiceManagerTest, removesOnlyCompleteTags) {
    struct Case { const char* text; const char* kept; };
    for (const Case& test : {Case{"<|zh|><|HAPPY|> hi", "hi"}, Case{"a|b<c", "a|b<c"}, Case{"<|a|b|>x", "<|a|b|>x"},
                             Case{"<|a<|b|>", "<|a"}, Case{"<||>x", "x"}, Case{"x <|open", "x <|open"},
                             Case{"\t<|en|> line\n", "line\n"}}) {
        EXPECT_EQ(SenseVoiceManager::removingTags(test.text), test.kept) << test.text;
    }
}

// The 2500-frame clip exceeds the 1800-frame cap quoted in the log line. Frame 1799 (id 3,
// "hello") is the last one kept, and frame 1800 (id 4) is cut, so one warning is logged and only
// "hello" comes out.
TEST_F(SenseVoiceManagerTest, cutsAudioPastTheLongestBucket) {
    std::vector<int> frames(2500, 0);
    frames[1799] = 3;
    frames[1800] = 4;
    std::string text;
    const auto lines = testing::logLinesDuring("SenseVoiceManager", [&] { text = manager().transcribe(offlineClip(frames)); });
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(lines, std::vector<std::string>{"WARN Audio exceeds max length; truncating 2500 \u2192 1800 frames"});
}

// The result says whether the clip was cut: a clip of exactly the limit is heard whole, one
// feature frame more is not.
TEST_F(SenseVoiceManagerTest, theDetailedResultSaysWhenTheClipWasCut) {
    // limit is maxAudioSeconds of audio at sampleRate, in samples. The clips are silent, so the
    // text is always empty and only isTruncated differs between rows.
    struct Case { const char* name; int64_t samples; bool isTruncated; };
    const auto limit = static_cast<int64_t>(SenseVoiceConfig::maxAudioSeconds * SenseVoiceConfig::sampleRate);
    for (const Case& test : {Case{"short", 10 * SenseVoiceConfig::samplesPerFeatureFrame, false},
                             Case{"atTheLimit", limit, false},
                             Case{"oneFramePast", limit + SenseVoiceConfig::samplesPerFeatureFrame, true}}) {
        const std::vector<float> clip(static_cast<size_t>(test.samples), 0.0f);
        EXPECT_EQ(manager().transcribeDetailed(clip), (OfflineTranscription{.text = "", .isTruncated = test.isTruncated}))
            << test.name;
    }
}

// Round-trips through a file: the clip is encoded with AudioWAV::data at 16000 Hz into the shared
// folder, and a path that does not exist must throw.
TEST_F(SenseVoiceManagerTest, readsAudioFiles) {
    const fs::path wav = folder() / "clip.wav";
    const auto clip = offlineClip({3, 3, 0, 4});
    const auto bytes = AudioWAV::data(clip, 16000, false);
    testsupport::writeFile(wav, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(manager().transcribe(wav), "hello world");
    EXPECT_ANY_THROW(manager().transcribe(folder() / "missing.wav"));
}

TEST_F(SenseVoiceManagerTest, decodesOnlyTheFramesTheLogitsHave) {
    // Uses its own folder, so replacing the encoder leaves the suite's shared models untouched.
    testsupport::TemporaryDirectory other;
    testsupport::writeSenseVoiceSet(other.path());
    // Two frames of scores (ids 3 and 4) for any input: fewer than its frames plus the queries.
    std::vector<float> scores(2 * 64, 0.0f);
    // In these scores, frame 0 rates id 3 highest and frame 1 rates id 4 highest, giving "hello
    // world". The clip's own id 5 never shows up.
    scores[3] = scores[64 + 4] = 1.0f;
    testsupport::ModelBundleBuilder encoder;
    // The encoder ignores its speech input and returns the constant scores, and its only
    // enumerated input shape is 128 frames of 560 features.
    encoder.input("speech", "fp32", {1, -1, 560})
        .inputEnumerated("speech", {{1, 128, 560}})
        .constFloats("scores", "fp32", {1, 2, 64}, scores)
        .op("identity", {{"x", "scores"}}, {{"ctc_logits", "fp32", {1, 2, 64}}})
        .output("ctc_logits");
    encoder.write(other.path() / "SenseVoiceSmall.mlmodelc");
    const SenseVoiceManager shortOutput(SenseVoiceModels::load(other.path(), SenseVoiceEncoderPrecision::fp16), 0, 15);
    EXPECT_EQ(shortOutput.transcribe(offlineClip({5, 5, 5, 5, 5, 5})), "hello world");
}

TEST_F(SenseVoiceManagerTest, missingOrMisshapenOutputsAreErrors) {
    testsupport::TemporaryDirectory other;
    testsupport::writeSenseVoiceSet(other.path());
    // Rewrites one bundle in the scratch folder as a model that takes a waveform of any length and
    // returns a zero-filled constant under the given output name and shape.
    auto bundle = [&](const char* name, const char* output, std::vector<int64_t> shape) {
        testsupport::ModelBundleBuilder b;
        b.input("waveform", "fp32", {1, -1}).inputRange("waveform", {{1, 1}, {1, -1}});
        b.constFloats("out", "fp32", shape, std::vector<float>(size_t(shape[0] * shape[1] * shape[2]), 0.0f))
            .op("identity", {{"x", "out"}}, {{output, "fp32", shape}})
            .output(output);
        b.write(other.path() / name);
    };
    struct Case { const char* name; const char* bundle; const char* output; std::vector<int64_t> shape; std::string message; };
    for (const Case& test : {
             Case{"noFeatures", "SenseVoicePreprocessor.mlmodelc", "feats", {1, 2, 560},
                  "ASR processing failed: SenseVoice preprocessor produced no `features`"},
             Case{"narrowFeatures", "SenseVoicePreprocessor.mlmodelc", "features", {1, 2, 80},
                  "ASR processing failed: SenseVoice preprocessor produced `features` of shape [1, 2, 80], expected [1, T, 560]"}}) {
        // Each case breaks only the preprocessor, either by renaming its output to feats or by
        // giving 80 features where 560 are expected.
        bundle(test.bundle, test.output, test.shape);
        const SenseVoiceManager broken(SenseVoiceModels::load(other.path(), SenseVoiceEncoderPrecision::fp16), 0, 15);
        EXPECT_THAT([&] { broken.transcribe(offlineClip({3})); }, ThrowsMessage<ASRError>(StrEq(test.message))) << test.name;
    }
    // The loop left a broken preprocessor behind, so the set is written again before the encoder
    // alone is broken.
    testsupport::writeSenseVoiceSet(other.path());
    testsupport::ModelBundleBuilder encoder;
    // This encoder names its output logits, so looking up ctc_logits fails with the expected
    // message.
    encoder.input("speech", "fp32", {1, 128, 560}).op("identity", {{"x", "speech"}}, {{"logits", "fp32", {1, 128, 560}}}).output("logits");
    encoder.write(other.path() / "SenseVoiceSmall.mlmodelc");
    const SenseVoiceManager broken(SenseVoiceModels::load(other.path(), SenseVoiceEncoderPrecision::fp16), 0, 15);
    EXPECT_THAT([&] { broken.transcribe(offlineClip({3})); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: SenseVoice encoder produced no `ctc_logits`")));
}

// One feature frame is 960 samples; a clip without one is refused before the models see it.
TEST_F(SenseVoiceManagerTest, aClipNeedsOneWholeFeatureFrame) {
    const std::vector<float> frame = offlineClip({3});
    EXPECT_EQ(manager().transcribe(frame), "hello");
    // Both an empty clip and one sample short of a full frame are refused, and the message quotes
    // the sample count given.
    for (const size_t samples : {size_t{0}, frame.size() - 1}) {
        EXPECT_THAT([&] { manager().transcribe(std::span(frame).first(samples)); },
                    ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: Audio too short to extract feature frames (" +
                                                  std::to_string(samples) + " samples, at least 960).")));
    }
}

TEST_F(SenseVoiceManagerTest, refusesANonFiniteSampleNamingIt) {
    std::vector<float> clip = offlineClip({3, 3, 4});
    // The message names the index of the non-finite sample, here 0.
    clip[0] = testsupport::kInfinityFloat;
    EXPECT_THAT([&] { manager().transcribe(clip); },
                ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: sample 0 is not a finite number.")));
}

// Each row writes a set with one output altered and expects transcription to fail with that row's
// message.
class SenseVoiceBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(SenseVoiceBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration lasts only for this block, while the set is written. Loading and
        // transcribing happen after the block ends.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeSenseVoiceSet(folder.path());
    }
    const SenseVoiceModels models = SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16);
    EXPECT_THAT([&] { SenseVoiceManager(models, 0, 15).transcribe(offlineClip({3, 3, 0, 4})); },
                ThrowsMessage<ASRError>(StrEq(GetParam().message)));
}

// One row gives ctc_logits an integer type, and the other gives it zero length on axis 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SenseVoiceBrokenOutput,
    ::testing::Values(testsupport::BrokenOutputCase{"integerLogits",
                                                    {.name = "ctc_logits", .dtype = "int32"},
                                                    "ASR processing failed: SenseVoice encoder produced `ctc_logits` "
                                                    "of type Int32, expected Float32 or Float16"},
                      testsupport::BrokenOutputCase{
                          "emptyLogits",
                          {.name = "ctc_logits", .length = 0, .axis = 2},
                          "ASR processing failed: SenseVoice encoder produced an empty `ctc_logits` of shape [1, "
                          "132, 0]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
