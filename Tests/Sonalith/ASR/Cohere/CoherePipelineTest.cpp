/*
 * End-to-end tests of the pipeline on a small synthetic model set that the fixture writes once per
 * suite into a temporary folder. Clips built from codes must transcribe to known text with either
 * decoder variant. Decoding must stop at the token budget, the end token or the 108 decoder
 * positions, and short or non-finite audio must be refused. Long audio must be decoded window by
 * window and joined. Broken model outputs and files must fail with exact messages. Tests needing a
 * different set write it into their own temporary folder.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Support/CohereModelSet.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::cohereClip;
using testsupport::cohereTranscript;
using testsupport::CohereDecoderKind;
using Variant = CoherePipeline::DecoderVariant;
using Language = CohereAsrConfig::Language;

// SetUpTestSuite writes the model set into a temporary folder held by the raw pointer folder_,
// which TearDownTestSuite deletes. load passes that folder for all three locations and runs on CPU
// only.
class CoherePipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        testsupport::writeCohereSet(folder_->path());
    }
    static void TearDownTestSuite() { delete folder_; }

    static const fs::path& folder() { return folder_->path(); }
    static CoherePipeline::LoadedModels load(Variant variant) {
        return CoherePipeline::loadModels(folder(), folder(), folder(), variant, ml::ComputeUnits::cpuOnly);
    }

    // Each test gets a fresh pipeline with the default front end, whose 128 bands the encoder
    // requires.
    CoherePipeline pipeline{std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{})};

private:
    static testsupport::TemporaryDirectory* folder_;
};

testsupport::TemporaryDirectory* CoherePipelineTest::folder_ = nullptr;

// Codes without a period: the seams of long audio must join at the true overlap, which a
// repeating pattern would let them find at any shift.
std::vector<int> codeSequence(size_t count) {
    std::vector<int> codes(count);
    uint32_t state = 2024;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // The code is bits 16 and up of the state, mod 5, plus 1, so codes run from 1 to 5.
        codes[i] = int((state >> 16) % 5) + 1;
    }
    return codes;
}

TEST_F(CoherePipelineTest, transcribesAClipWithEitherDecoder) {
    const std::vector<int> codes{1, 3, 5, 2, 4, 4, 1};
    for (Variant variant : {Variant::v2, Variant::v1}) {
        const auto models = load(variant);
        const auto result = pipeline.transcribe(cohereClip(codes, 60000), models, Language::english, 96);
        EXPECT_EQ(result.text, cohereTranscript(codes)) << CoherePipeline::variantName(variant);
        // Each code c comes back as token id 99 + c (1 gives 100, 5 gives 104), with the same ids
        // from v2 and v1.
        EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{100, 102, 104, 101, 103, 103, 100}));
        // The total time covers encoding, decoding and the rest, so it cannot be less than their
        // sum.
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
}

// A budget of N decodes exactly N tokens when the clip has more words.
TEST_F(CoherePipelineTest, tokenBudget) {
    const auto models = load(Variant::v2);
    const auto clip = cohereClip(codeSequence(87));  // 34.8 s: a word in every slot of the window
    // A budget of 0 yields no tokens and empty text, and 86 stops one token short of the 87 slots.
    for (const int budget : {0, 1, 3, 86}) {
        const auto result = pipeline.transcribe(clip, models, Language::german, budget);
        const auto codes = codeSequence(size_t(budget));
        EXPECT_EQ(result.tokenIds.size(), size_t(budget)) << budget;
        EXPECT_EQ(result.text, cohereTranscript(codes)) << budget;
    }
    const auto capped = pipeline.transcribe(clip, models, Language::german, 200);
    EXPECT_EQ(capped.tokenIds.size(), 87u);  // every slot, then the end token at the window's edge
    EXPECT_EQ(capped.text, cohereTranscript(codeSequence(87)));
}

// A decoder that never ends is stopped by its positions alone: the prompt takes 10 of the 108,
// so the 98th new token is the last, whatever the budget.
TEST_F(CoherePipelineTest, positionLimit) {
    testsupport::TemporaryDirectory endless;
    // The empty kind list writes no decoder. The loop below writes each variant's never-ending
    // decoder into the same folder before loading it.
    testsupport::writeCohereSet(endless.path(), {});
    const auto codes = codeSequence(87);
    const auto clip = cohereClip(codes);
    const auto transcriptOf = [&](size_t tokens) {
        std::string text = cohereTranscript(std::vector<int>(codes.begin(), codes.begin() + std::min<size_t>(tokens, 87)));
        // Past the 87 codes, the endless decoder emits a token read as " again", which is appended
        // once per extra token.
        for (size_t token = 87; token < tokens; ++token) text += " again";
        return text;
    };
    for (const auto& [kind, variant] : {std::pair{CohereDecoderKind::v2, Variant::v2}, std::pair{CohereDecoderKind::v1, Variant::v1}}) {
        testsupport::writeCohereDecoder(endless.path(), kind, testsupport::CohereDecoderEnding::never);
        const auto models =
            CoherePipeline::loadModels(endless.path(), endless.path(), endless.path(), variant, ml::ComputeUnits::cpuOnly);
        for (const int budget : {97, 98, 99, std::numeric_limits<int>::max()}) {
            // A budget of 97 yields 97 tokens, while 98, 99 and the largest int all yield 98.
            const size_t expected = size_t(std::min(budget, 98));
            const auto result = pipeline.transcribe(clip, models, Language::german, budget);
            EXPECT_EQ(result.tokenIds.size(), expected) << CoherePipeline::variantName(variant) << " " << budget;
            EXPECT_EQ(result.text, transcriptOf(expected)) << CoherePipeline::variantName(variant) << " " << budget;
        }
    }
}

TEST_F(CoherePipelineTest, endTokenAtTheFirstPositionGivesNoText) {
    const auto models = load(Variant::v1);
    // One second of silence makes the first decoded token the end token, leaving no ids and empty
    // text.
    const auto result = pipeline.transcribe(std::vector<float>(16000, 0.0f), models, Language::french, 20);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
}

TEST_F(CoherePipelineTest, tooShortAudioIsRefused) {
    const auto models = load(Variant::v2);
    // The boundary lies between 159 samples, which are refused, and 160, which are accepted.
    EXPECT_THAT([&] { pipeline.transcribe(std::vector<float>(159, 0.1f), models, Language::english); },
                ThrowsMessage<CohereAsrError>(StrEq("Invalid input: Audio too short to extract mel features")));
    EXPECT_NO_THROW(pipeline.transcribe(std::vector<float>(160, 0.1f), models, Language::english));
}

// One window, and a long clip whose bad sample lies in its second window: the refusal comes
// before any window is decoded.
TEST_F(CoherePipelineTest, nonFiniteSamplesAreRefusedNamingTheFirst) {
    const auto models = load(Variant::v2);
    struct Case { const char* name; size_t samples; size_t badIndex; };
    for (const Case& test : {Case{"oneWindow", 60000, 12345}, Case{"longAudio", 600000, 570000}}) {
        std::vector<float> clip = cohereClip({1, 2, 3}, static_cast<int64_t>(test.samples));
        // A NaN at badIndex and an infinity right after it: the message names only badIndex, the
        // first non-finite sample.
        clip[test.badIndex] = testsupport::kNaNFloat;
        clip[test.badIndex + 1] = testsupport::kInfinityFloat;
        // transcribe and transcribeLong must give the same refusal, including for the long clip,
        // where the sample lies in a later window.
        const auto refusal = StrEq("Invalid input: sample " + std::to_string(test.badIndex) + " is not a finite number");
        EXPECT_THAT([&] { pipeline.transcribe(clip, models, Language::english); },
                    ThrowsMessage<CohereAsrError>(refusal))
            << test.name;
        EXPECT_THAT([&] { pipeline.transcribeLong(clip, models, Language::english); },
                    ThrowsMessage<CohereAsrError>(refusal))
            << test.name;
    }
}

TEST_F(CoherePipelineTest, longAudioIsReadWindowByWindow) {
    const auto models = load(Variant::v2);
    struct Case { const char* name; size_t slots; int64_t samples; };
    // 560001 samples is one sample over a single window, and 1600000 samples spans several
    // windows. Both must reproduce every code once the windows' tokens are joined.
    for (const Case& test : {Case{"oneSampleMoreThanAWindow", 87, 560001},
                             Case{"hundredSeconds", 250, 1600000}}) {
        const auto codes = codeSequence(test.slots);
        const auto clip = cohereClip(codes, test.samples);
        // 98 is the most tokens one window can decode, as the position-limit test shows.
        const auto result = pipeline.transcribeLong(clip, models, Language::english, 98);
        EXPECT_EQ(result.text, cohereTranscript(codes)) << test.name;
        // transcribe takes the same path for audio longer than one window instead of cutting it.
        if (test.samples > 560000) {
            EXPECT_EQ(pipeline.transcribe(clip, models, Language::english, 98).text, result.text);
        }
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
}

// A decoder whose outputs are wrong in one way each: reading them must fail with a message,
// never read past an array's end.
void writeBrokenDecoder(const fs::path& folder, bool emptyLogits, bool shortCache, bool missingCache) {
    // Builds a v2 decoder that takes one id and one position plus eight layers of fp16 key and
    // value caches shaped [1, 8, 108, 128]. Its logits are a constant of zeros, 16384 wide or of
    // width 0, and each cache passes through unchanged except the layer picked to break.
    testsupport::ModelBundleBuilder b;
    b.input("input_id", "int32", {1, 1}).input("position_id", "int32", {1, 1});
    const std::vector<int64_t> cache{1, 8, 108, 128};
    for (const char* kind : {"k", "v"}) {
        for (int i = 0; i < 8; ++i) b.input(std::string(kind) + "_cache_" + std::to_string(i), "fp16", cache);
    }
    b.constFloats("scores", "fp32", {1, 1, emptyLogits ? 0 : 16384}, std::vector<float>(emptyLogits ? 0 : 16384, 0.0f))
        .op("identity", {{"x", "scores"}}, {{"logits", "fp32", {1, 1, emptyLogits ? 0 : 16384}}})
        .output("logits");
    for (const char* kind : {"k", "v"}) {
        for (int i = 0; i < 8; ++i) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(i);
            // Skipping v_cache_5 leaves that layer without an updated cache output.
            if (missingCache && name == "v_cache_5") continue;
            // Slicing k_cache_3 to 107 positions makes its output one position shorter than
            // expected.
            if (shortCache && name == "k_cache_3") {
                b.op("slice_by_size", {{"x", name}, {"begin", b.ints({0, 0, 0, 0})}, {"size", b.ints({1, 8, 107, 128})}},
                     {{name + "_out", "fp16", {1, 8, 107, 128}}});
            } else {
                b.op("identity", {{"x", name}}, {{name + "_out", "fp16", cache}});
            }
            b.output(name + "_out");
        }
    }
    // Written under the v2 name into a folder whose set has no decoder, so the loader picks up
    // this one.
    b.write(folder / "cohere_decoder_cache_external_v2.mlmodelc");
}

TEST_F(CoherePipelineTest, decoderOutputsThatCannotBeReadAreErrors) {
    struct Case { const char* name; bool emptyLogits, shortCache, missingCache; const char* message; };
    for (const Case& test : {
             Case{"emptyLogits", true, false, false, "Decoding failed: Decoder output 'logits' is empty"},
             Case{"shortCache", false, true, false,
                  "Decoding failed: Updated cache for layer 3 has shape [1, 8, 107, 128], expected [1, 8, 108, 128]"},
             Case{"missingCache", false, false, true, "Decoding failed: Missing updated cache for layer 5"}}) {
        // Each case writes its own folder, so one broken decoder cannot affect the next case or
        // the shared set.
        testsupport::TemporaryDirectory other;
        testsupport::writeCohereSet(other.path(), {});
        writeBrokenDecoder(other.path(), test.emptyLogits, test.shortCache, test.missingCache);
        const auto models = CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v2, ml::ComputeUnits::all);
        EXPECT_THAT([&] { pipeline.transcribe(cohereClip({1}), models, Language::english); },
                    ThrowsMessage<CohereAsrError>(StrEq(test.message)))
            << test.name;
    }
}

class CohereBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(CohereBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration lasts only for this block, so it changes the written set and nothing done
        // after.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeCohereSet(folder.path(), {CohereDecoderKind::v2});
    }
    const CoherePipeline pipeline{std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{})};
    const auto models =
        CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Variant::v2, ml::ComputeUnits::all);
    // The clip and language are ordinary, so only the altered output can make transcription throw,
    // with the table's exact message.
    EXPECT_THAT([&] { pipeline.transcribe(cohereClip({1}), models, Language::english); },
                ThrowsMessage<CohereAsrError>(StrEq(GetParam().message)));
}

// Each case sets one output's dtype to int32 or its length to 0. Encoder errors read as encoding
// failures, and cache errors name their layer.
INSTANTIATE_TEST_SUITE_P(
    Table, CohereBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "integerHiddenStates",
            {.name = "hidden_states", .dtype = "int32"},
            "Encoding failed: Encoder model output \"hidden_states\" is Int32, expected Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "integerLogits",
            {.name = "logits", .dtype = "int32"},
            "Decoding failed: Decoder model output \"logits\" is Int32, expected Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "emptyLogits", {.name = "logits", .length = 0}, "Decoding failed: Decoder output 'logits' is empty"},
        testsupport::BrokenOutputCase{
            "integerCache",
            {.name = "k_cache_0_out", .dtype = "int32"},
            "Decoding failed: Updated cache for layer 0: model output \"k_cache_0_out\" is Int32, "
            "expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoherePipelineTest, refusesAFrontEndWithoutTheEncodersBands) {
    // An 80-band front end is refused in the constructor, with no model involved.
    EXPECT_THAT([] { CoherePipeline(std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{.nMels = 80})); },
                ThrowsMessage<CohereAsrError>(StrEq("Invalid input: the mel front end must have 128 bands for the encoder (got 80)")));
}

TEST_F(CoherePipelineTest, loadingLogsAndReadsTheVocabulary) {
    // Loading logs exactly three INFO lines in order: the encoder path, the decoder path and the
    // vocabulary size. The v1 decoder bundle name has no _v2 suffix.
    const auto lines = testing::logLinesDuring("CoherePipeline", [] { load(Variant::v1); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO Loading encoder from " + (folder() / "cohere_encoder.mlmodelc").string());
    EXPECT_EQ(lines[1], "INFO Loading decoder from " + (folder() / "cohere_decoder_cache_external.mlmodelc").string());
    EXPECT_EQ(lines[2], "INFO Loaded vocabulary with " + std::to_string(testsupport::cohereVocabulary().size()) + " tokens");
}

TEST_F(CoherePipelineTest, loadingErrors) {
    testsupport::TemporaryDirectory other;
    // This set holds only the v2 decoder, so loading v1 fails on the decoder.
    testsupport::writeCohereSet(other.path(), {CohereDecoderKind::v2});
    const fs::path v1Path = other.path() / "cohere_decoder_cache_external.mlmodelc";
    // The missing decoder is reported before the encoder is looked at.
    EXPECT_THAT([&] { CoherePipeline::loadModels("/nonexistent", other.path(), other.path(), Variant::v1, ml::ComputeUnits::all); },
                ThrowsMessage<CohereAsrError>(StrEq("Model not found: Decoder not found at " + v1Path.string() + " (variant: v1).")));
    // An encoder bundle standing in for the decoder has no caches.
    fs::copy(other.path() / "cohere_encoder.mlmodelc", v1Path, fs::copy_options::recursive);
    // The copied bundle exists, so loading goes on to check its inputs and finds no k_cache_0.
    EXPECT_THAT([&] { CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v1, ml::ComputeUnits::all); },
                ThrowsMessage<CohereAsrError>(StrEq("Decoding failed: Decoder at " + v1Path.string() +
                                                    " is not cache-external (missing k_cache_0).")));
    // With the v2 decoder present, loading reaches the encoder in the first folder, which does not
    // exist, and the runtime's ModelError comes through as it is.
    EXPECT_THROW(CoherePipeline::loadModels("/nonexistent", other.path(), other.path(), Variant::v2, ml::ComputeUnits::all),
                 ml::ModelError);

    struct Case { const char* name; std::string text; };
    // A vocab.json that is not an object, or whose values are not strings, is refused with one
    // message.
    for (const Case& test : {Case{"array", "[\"a\"]"}, Case{"numberValue", "{\"1\": 5}"}}) {
        testsupport::writeFile(other.path() / "vocab.json", test.text);
        EXPECT_THAT([&] { CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v2, ml::ComputeUnits::all); },
                    ThrowsMessage<CohereAsrError>(StrEq("Model not found: Invalid vocab.json format")))
            << test.name;
    }
    // Keys are read as signed integers: "-3" stays negative, "+7" becomes 7, and "a", which is not
    // a number, is skipped without an error.
    testsupport::writeFile(other.path() / "vocab.json", "{\"0\": \"<unk>\", \"-3\": \"neg\", \"a\": \"skipped\", \"+7\": \"\\u2581x\"}");
    const auto models = CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v2, ml::ComputeUnits::all);
    EXPECT_EQ(models.vocabulary, (CoherePipeline::Vocabulary{{0, "<unk>"}, {-3, "neg"}, {7, "\u2581x"}}));
    testsupport::writeFile(other.path() / "vocab.json", "not json");
    // Text that is not JSON surfaces as JsonFileError, carrying the file path and the parser's own
    // message.
    EXPECT_THAT([&] { CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v2, ml::ComputeUnits::all); },
                ThrowsMessage<JsonFileError>(StrEq("cannot read JSON file \"" + (other.path() / "vocab.json").string() +
                                                   "\": parse error at line 1, column 2: syntax error while parsing "
                                                   "value - invalid literal; last read: 'no'")));
    // With vocab.json removed, the filesystem error itself propagates.
    fs::remove(other.path() / "vocab.json");
    EXPECT_THROW(CoherePipeline::loadModels(other.path(), other.path(), other.path(), Variant::v2, ml::ComputeUnits::all),
                 fs::filesystem_error);
}

}  // namespace
}  // namespace sonalith
