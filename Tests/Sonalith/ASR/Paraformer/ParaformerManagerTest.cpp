/*
 * Tests for the Paraformer manager run on a synthetic model set in which each token code maps to
 * fixed text. The set is written once per suite into a shared static folder. Each manager() call
 * loads fresh models at the given precision, so tests do not share decoder state. The tests cover
 * token-to-text joining, silence, truncation of long clips, the 128-token decoder limit, WAV input
 * and audio validation. They also cover model outputs that are missing or malformed, including a
 * table of altered outputs.
 */
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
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
using testsupport::paraformerFrames;

class ParaformerManagerTest : public ::testing::Test {
protected:
    // The folder is created once for the whole suite and deleted in TearDownTestSuite. folder()
    // must not be used outside those two hooks.
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        testsupport::writeParaformerSet(folder_->path());
    }
    static void TearDownTestSuite() { delete folder_; }
    static const fs::path& folder() { return folder_->path(); }
    static ParaformerManager manager(ParaformerPrecision precision = ParaformerPrecision::fp16) {
        return ParaformerManager(ParaformerModels::load(folder(), precision));
    }

private:
    static testsupport::TemporaryDirectory* folder_;
};

testsupport::TemporaryDirectory* ParaformerManagerTest::folder_ = nullptr;

TEST_F(ParaformerManagerTest, transcribesWithEitherPrecision) {
    struct Case { const char* name; std::vector<int> tokens; std::string text; };
    for (ParaformerPrecision precision : ParaformerPrecision::allCases()) {
        const ParaformerManager recogniser = manager(precision);
        // Codes 3 and 4 are joined with a space, while the two codes after "hello" join to it
        // without one. Codes 2 and 1 are dropped wherever they appear, and 7 followed by 8 joins
        // to "thes".
        for (const Case& test : {Case{"words", {3, 4}, "hello world"},
                                 Case{"boundaryThenMandarin", {3, 5, 6}, "hello\u4f60\u597d"},
                                 Case{"endIdInTheMiddleSkipped", {3, 2, 4}, "hello world"},
                                 Case{"startIdSkipped", {1, 7, 8}, "thes"}}) {
            EXPECT_EQ(recogniser.transcribe(offlineClip(paraformerFrames(test.tokens))), test.text)
                << precision.rawValue() << " " << test.name;
        }
    }
}

TEST_F(ParaformerManagerTest, silenceGivesNoText) {
    EXPECT_EQ(manager().transcribe(offlineClip({0, 0, 0, 0})), "");
    // One frame of speech: 0.5 never fires, and the tail brings it only to 0.95.
    EXPECT_EQ(manager().transcribe(offlineClip({3})), "");
}

TEST_F(ParaformerManagerTest, longAudioIsCutTo512Frames) {
    std::vector<int> frames(600, 0);
    // Each token spans two frames. The 3 and 4 pairs end at frame 511, inside the 512-frame cut,
    // while the 5 pair at 512–513 is dropped, so the text stops at "world".
    frames[508] = frames[509] = 3;
    frames[510] = frames[511] = 4;
    frames[512] = frames[513] = 5;
    std::string text;
    const auto lines = testing::logLinesDuring("ParaformerManager", [&] { text = manager().transcribe(offlineClip(frames)); });
    EXPECT_EQ(text, "hello world");
    EXPECT_EQ(lines, std::vector<std::string>{"WARN audio too long (600 frames); truncating to 512"});
}

// The result says whether the clip was cut: a clip of exactly the limit is heard whole, one
// feature frame more is not.
TEST_F(ParaformerManagerTest, theDetailedResultSaysWhenTheClipWasCut) {
    struct Case { const char* name; int64_t samples; bool isTruncated; };
    // The limit is in samples. One feature frame past it sets isTruncated, while a clip of exactly
    // the limit does not.
    const auto limit = static_cast<int64_t>(ParaformerConfig::maxAudioSeconds * ParaformerConfig::sampleRate);
    for (const Case& test : {Case{"short", 10 * ParaformerConfig::samplesPerFeatureFrame, false},
                             Case{"atTheLimit", limit, false},
                             Case{"oneFramePast", limit + ParaformerConfig::samplesPerFeatureFrame, true}}) {
        const std::vector<float> clip(static_cast<size_t>(test.samples), 0.0f);
        EXPECT_EQ(manager().transcribeDetailed(clip), (OfflineTranscription{.text = "", .isTruncated = test.isTruncated}))
            << test.name;
    }
}

TEST_F(ParaformerManagerTest, atMost128TokensReachTheDecoder) {
    // All 200 frames decode to code 7, but only the first 128 tokens are decoded, giving 128
    // space-separated "the" words.
    const std::string text = manager().transcribe(offlineClip(paraformerFrames(std::vector<int>(200, 7))));
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += (i ? " " : "") + std::string("the");
    EXPECT_EQ(text, expected);
}

TEST_F(ParaformerManagerTest, readsAudioFiles) {
    // The clip is encoded as 16 kHz WAV and written into the shared suite folder, so transcription
    // reads it back from a file path.
    const auto bytes = AudioWAV::data(offlineClip(paraformerFrames({3, 4})), 16000, false);
    testsupport::writeFile(folder() / "clip.wav", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(manager().transcribe(folder() / "clip.wav"), "hello world");
}

TEST_F(ParaformerManagerTest, missingOutputsAreErrors) {
    testsupport::TemporaryDirectory other;
    testsupport::writeParaformerSet(other.path());
    testsupport::ModelBundleBuilder alphas;
    // The replacement alphas model names its output "weights", so the manager finds no "alphas"
    // output and fails.
    alphas.input("enc_out", "fp32", {1, 128, 512})
        .op("identity", {{"x", "enc_out"}}, {{"weights", "fp32", {1, 128, 512}}})
        .output("weights");
    alphas.write(other.path() / "ParaformerCifAlphas.mlmodelc");
    const ParaformerManager broken(ParaformerModels::load(other.path(), ParaformerPrecision::fp16));
    EXPECT_THAT([&] { broken.transcribe(offlineClip(paraformerFrames({3}))); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Paraformer CifAlphas produced no `alphas`")));

    testsupport::ModelBundleBuilder encoder;
    // The encoder is cut to width 100 while the manager requires the last axis to be 512, and the
    // message spells out that expected shape.
    encoder.input("speech", "fp32", {1, 128, 560})
        .op("slice_by_size", {{"x", "speech"}, {"begin", encoder.ints({0, 0, 0})}, {"size", encoder.ints({1, 128, 100})}},
            {{"enc_out", "fp32", {1, 128, 100}}})
        .output("enc_out");
    encoder.write(other.path() / "ParaformerEncoder.mlmodelc");
    const ParaformerManager narrow(ParaformerModels::load(other.path(), ParaformerPrecision::fp16));
    EXPECT_THAT([&] { narrow.transcribe(offlineClip(paraformerFrames({3}))); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Paraformer encoder produced `enc_out` of shape "
                                              "[1, 128, 100], expected [1, 2 or more, 512]")));
}

TEST_F(ParaformerManagerTest, refusesANonFiniteSampleNamingIt) {
    std::vector<float> clip = offlineClip(paraformerFrames({3, 4}));
    // The error message gives the index of the first non-finite sample.
    clip[321] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { manager().transcribe(clip); },
                ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: sample 321 is not a finite number.")));
}

// One feature frame is 960 samples; a clip without one is refused before the models see it.
TEST_F(ParaformerManagerTest, aClipNeedsOneWholeFeatureFrame) {
    const std::vector<float> frame = offlineClip({3});
    // One frame of code 3 passes validation but yields no text. Zero samples and 959 samples are
    // refused, and the message gives the count and the 960 minimum.
    EXPECT_EQ(manager().transcribe(frame), "");  // one code-3 frame is half a token
    for (const size_t samples : {size_t{0}, frame.size() - 1}) {
        EXPECT_THAT([&] { manager().transcribe(std::span(frame).first(samples)); },
                    ThrowsMessage<ASRError>(StrEq("Invalid audio data provided: Audio too short to extract feature frames (" +
                                                  std::to_string(samples) + " samples, at least 960).")));
    }
}

class ParaformerBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(ParaformerBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration is active only while the set is written, so the broken output is baked
        // into the bundles before load runs outside the scope.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeParaformerSet(folder.path());
    }
    const ParaformerManager broken(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    EXPECT_THAT([&] { broken.transcribe(offlineClip(paraformerFrames({3, 4}))); },
                ThrowsMessage<ASRError>(StrEq(GetParam().message)));
}

// The table has integer features, integer alphas, logits only one step long on axis 1 and logits
// with an empty last axis. The last case has its own "empty" message rather than the shape
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, ParaformerBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "integerFeatures",
            {.name = "features", .dtype = "int32"},
            "ASR processing failed: Paraformer preprocessor produced `features` of type Int32, expected Float32 or "
            "Float16"},
        testsupport::BrokenOutputCase{
            "integerAlphas",
            {.name = "alphas", .dtype = "int32"},
            "ASR processing failed: Paraformer CifAlphas produced `alphas` of type Int32, expected "
            "Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "shortLogits",
            {.name = "logits", .length = 1, .axis = 1},
            "ASR processing failed: Paraformer decoder produced `logits` of shape [1, 1, 64], expected "
            "[1, 2 or more, V]"},
        testsupport::BrokenOutputCase{
            "emptyLogits",
            {.name = "logits", .length = 0, .axis = 2},
            "ASR processing failed: Paraformer decoder produced an empty `logits` of shape [1, 128, 0]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
