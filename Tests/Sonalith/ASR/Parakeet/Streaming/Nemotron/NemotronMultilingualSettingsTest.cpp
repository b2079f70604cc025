// Metadata, prompt ids, the tag-aware tokenizer, the array moves, the gate settings and the
// small pure services of the multilingual recogniser.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Config = NemotronMultilingualStreamingConfig;
using Manager = StreamingNemotronMultilingualAsrManager;
using Arrays = NemotronMultilingualArrays;
using ml::MultiArray;
using ml::MultiArrayDataType;

// Writes the JSON to metadata.json in a temporary directory that lives only for this call, then
// parses it with Config::fromFile.
Config configFrom(const std::string& json) {
    testsupport::TemporaryDirectory directory;
    testsupport::writeFile(directory.path() / "metadata.json", json);
    return Config::fromFile(directory.path() / "metadata.json");
}

// Every field missing from the JSON takes its built-in default. The default chunk is 17920
// samples.
TEST(NemotronMultilingualConfig, emptyObjectIsTheBuiltInDefaults) {
    EXPECT_EQ(configFrom("{}"), Config{});
    EXPECT_EQ(Config{}.chunkSamples(), 17920);
}

// 56 mel frames give chunkMs 560 (10 ms each) and chunkSamples 56 × 160 = 8960. totalMelFrames is
// 56 + 9 whatever pre_encode_cache says. blankIdx falls back to vocab_size when blank_idx is
// missing or a string, and the fractional 12.5 is not used. Whole-valued floats like 512.0 and
// numeric strings like "1024" in shape arrays are accepted. A prompt dictionary with one string
// value is dropped entirely for the default. Duplicate tag ids collapse into the set.
TEST(NemotronMultilingualConfig, fallbacksFollowTheValuesRead) {
    const Config short56 = configFrom(R"({"chunk_mel_frames": 56, "pre_encode_cache": 7})");
    EXPECT_EQ(short56.chunkMs, 560);
    EXPECT_EQ(short56.totalMelFrames, 65);  // + 9, not + the carried frames read
    EXPECT_EQ(short56.chunkSamples(), 8960);
    EXPECT_EQ(configFrom(R"({"vocab_size": 4097})").blankIdx, 4097);
    EXPECT_EQ(configFrom(R"({"vocab_size": 4097, "blank_idx": "0"})").blankIdx, 4097);
    EXPECT_EQ(configFrom(R"({"blank_idx": 12.5, "encoder_dim": 512.0})").blankIdx, 13087);
    EXPECT_EQ(configFrom(R"({"encoder_dim": 512.0})").encoderDim, 512);
    EXPECT_EQ(configFrom(R"({"cache_time_shape": [1, 24, "1024", 8]})").cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(configFrom(R"({"prompt_dictionary": {"en": 1, "de": "2"}})").promptDictionary, (Config{}.promptDictionary));
    EXPECT_EQ(configFrom(R"({"lang_tag_token_ids": [5, 3, 5]})").langTagTokenIds, (std::set<int64_t>{3, 5}));
}

// chunkMs and totalMelFrames saturate at INT64_MAX instead of overflowing. 576460752303423488 is
// 2^59, and 2^59 × 160 = 5 × 2^64 exceeds int64, so chunkSamples throws instead of wrapping.
TEST(NemotronMultilingualConfig, fallbacksOfHugeChunksSaturateAndTheirSamplesAreRefused) {
    const Config huge = configFrom(R"({"chunk_mel_frames": 9223372036854775807})");
    EXPECT_EQ(huge.chunkMs, INT64_MAX);
    EXPECT_EQ(huge.totalMelFrames, INT64_MAX);
    const Config wrapping = configFrom(R"({"chunk_mel_frames": 576460752303423488})");
    EXPECT_THAT([&] { (void)wrapping.chunkSamples(); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: metadata.json chunk_mel_frames 576460752303423488 x 160 "
                                              "is not a sample count")));
}

// A JSON top level that is not an object raises ASRError with this message. Malformed JSON throws
// some std::exception, and a missing file throws filesystem_error.
TEST(NemotronMultilingualConfig, fileErrors) {
    EXPECT_THAT([] { configFrom("[1, 2]"); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Invalid multilingual metadata.json format")));
    EXPECT_THROW(configFrom("{"), std::exception);
    EXPECT_THROW(Config::fromFile("/nonexistent/metadata.json"), fs::filesystem_error);
}

// Matching ignores case and treats '_' as '-', so pt_br, pt-br and PT-BR all find pt-BR (5). A
// full code is preferred over its language prefix, while pt-PT falls back to pt (4), de-CH to de
// (2), and "en-" to en (1). No code, an empty code, an unknown code and "-" all get the default
// 101.
TEST(NemotronMultilingualConfig, promptIdLookups) {
    Config config;
    config.promptDictionary = {{"pt-BR", 5}, {"pt", 4}, {"en", 1}, {"de", 2}, {"zh-HANT-TW", 9}};
    struct Case {
        std::optional<std::string> code;
        int64_t expected;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 101}, {"", 101}, {"xx", 101}, {"pt_br", 5}, {"pt-br", 5}, {"PT-BR", 5},
                                           {"pt-PT", 4}, {"EN", 1}, {"en-", 1}, {"de-CH", 2}, {"-", 101}, {"zh-hant-tw", 9}}) {
        EXPECT_EQ(config.promptId(c.code), c.expected) << c.code.value_or("<none>");
        // Only the fallback to the default prompt is told apart: none of the codes above maps to 101.
        if (c.code) {
            // knownPromptId returns nothing exactly where promptId fell back to the default.
            EXPECT_EQ(config.knownPromptId(*c.code), c.expected == 101 ? std::nullopt : std::optional<int64_t>(c.expected))
                << *c.code;
        }
    }
    config.promptDictionary.clear();
    EXPECT_EQ(config.promptId("en"), 101);
}

// Each make call rewrites the same tokenizer.json in the fixture's directory before constructing
// the tokenizer.
class NemotronMultilingualTokenizerTest : public ::testing::Test {
protected:
    NemotronMultilingualTokenizer make(const std::string& vocabulary, std::set<int64_t> tags) {
        testsupport::writeFile(directory.path() / "tokenizer.json", vocabulary);
        return NemotronMultilingualTokenizer(directory.path() / "tokenizer.json", std::move(tags));
    }
    testsupport::TemporaryDirectory directory;
};

// Tag tokens are left out of the text. The language comes from the first tag token that has a
// piece: 99 has none, so 14 "<fr>" gives "fr". Brackets are stripped when present, so 12 "fr" is
// taken whole and 13 counts as a tag only through set membership. Piece markers become spaces,
// space runs collapse and the ends are trimmed, while the tab survives: "▁x▁▁▁▁y\tz" becomes "x
// y\tz". langTagTokenId is case-sensitive, and rawToken returns the stored piece or nothing for an
// id absent from the file.
TEST_F(NemotronMultilingualTokenizerTest, decodesWithoutTagsAndNamesTheFirstLanguage) {
    const auto t = make(R"({"1": "\u2581a", "2": "\u2581b", "10": "<en>", "11": "<de>", "12": "fr", "13": "\u2581word", "14": "<fr>",
                            "20": "\u2581x\u2581\u2581", "21": "\u2581\u2581y\tz"})",
                        {10, 11, 12, 13, 14, 99});
    EXPECT_EQ(t.decode({}), (NemotronMultilingualDecoded{"", std::nullopt}));
    EXPECT_EQ(t.decode({10, 1, 11, 2}), (NemotronMultilingualDecoded{"a b", "en"}));
    EXPECT_EQ(t.decode({99, 14, 1}), (NemotronMultilingualDecoded{"a", "fr"}));  // a tag without a piece detects nothing
    EXPECT_EQ(t.decode({12, 1}), (NemotronMultilingualDecoded{"a", "fr"}));       // a piece without brackets is taken whole
    EXPECT_EQ(t.decode({1, 13, 2}), (NemotronMultilingualDecoded{"a b", "\u2581word"}));  // membership decides
    EXPECT_EQ(t.decode({20, 21}).text, "x y\tz");
    EXPECT_EQ(t.langTagTokenId("en"), 10);
    EXPECT_EQ(t.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(t.rawToken(20), "\u2581x\u2581\u2581");
    EXPECT_EQ(t.rawToken(3), std::nullopt);
}

// "<>" yields the empty language string, which is a detected language and not the absent one.
TEST_F(NemotronMultilingualTokenizerTest, emptyBracketsDetectTheEmptyLanguage) {
    const auto t = make(R"({"1": "<>", "2": "\u2581a"})", {1});
    EXPECT_EQ(t.decode({1, 2}), (NemotronMultilingualDecoded{"a", ""}));
}

// Fills a dense Float32 array with 1, 2, 3 and so on, each times scale, in flat storage order.
MultiArray ramp(std::vector<int64_t> shape, float scale = 1.0f) {
    MultiArray array(std::move(shape), MultiArrayDataType::Float32);
    for (int64_t i = 0; i < array.count(); ++i) array.data<float>()[i] = float(i + 1) * scale;
    return array;
}

// Reads by flat logical index, so the result follows shape order whatever the storage layout.
std::vector<float> values(const MultiArray& array) {
    std::vector<float> out;
    for (int64_t i = 0; i < array.count(); ++i) out.push_back(float(array[i]));
    return out;
}

TEST(NemotronMultilingualArrays, melCachePlacement) {
    // F 2, N 6, K 3: the cache from frame 0, the chunk from frame K, surplus frames dropped.
    const MultiArray chunk = ramp({1, 2, 5});  // rows 1..5, 6..10
    // With no cache, frames 0 to 2 are zero, and the chunk's first three frames fill frames 3 to 5
    // (1, 2, 3 and 6, 7, 8). Frames 4 and 5 of the chunk are dropped. With a two-frame cache, the
    // cache sits at frames 0 and 1, frame 2 stays zero, and the single chunk frame lands at frame
    // 3.
    EXPECT_THAT(values(Arrays::prependMelCachePure(std::nullopt, chunk, 6, 2, 3)), ElementsAre(0, 0, 0, 1, 2, 3, 0, 0, 0, 6, 7, 8));
    const MultiArray twoFrames = ramp({1, 2, 2}, 10.0f);  // 10 20 / 30 40
    EXPECT_THAT(values(Arrays::prependMelCachePure(twoFrames, ramp({1, 2, 1}), 6, 2, 3)),
                ElementsAre(10, 20, 0, 1, 0, 0, 30, 40, 0, 2, 0, 0));
    // The mel cache keeps the chunk's last K = 3 frames. A chunk shorter than K gives a cache only
    // as wide as the chunk.
    EXPECT_THAT(values(Arrays::extractMelCachePure(chunk, 2, 3)), ElementsAre(3, 4, 5, 8, 9, 10));
    EXPECT_EQ(Arrays::extractMelCachePure(ramp({1, 2, 2}), 2, 3).shape(), (std::vector<int64_t>{1, 2, 2}));
    // Metadata whose carried frames exceed the input writes nothing outside it.
    EXPECT_THAT(values(Arrays::prependMelCachePure(std::nullopt, chunk, 2, 2, 3)), ElementsAre(0, 0, 0, 0));
}

TEST(NemotronMultilingualArrays, stepsHonourStridesAndElementTypes) {
    // "encoded" [1, 3, 2] stored transposed (time outermost): element (0, d, t) at t * 3 + d.
    std::vector<float> storage{1, 2, 3, 4, 5, 6};
    // Strides {6, 1, 3} put element (0, d, t) at t × 3 + d. Frame 1 therefore reads storage 3, 4,
    // 5, which hold 4, 5, 6.
    const MultiArray transposed = MultiArray::wrap(storage.data(), {1, 3, 2}, MultiArrayDataType::Float32, {6, 1, 3});
    EXPECT_THAT(values(Arrays::extractEncoderStep(transposed, 1)), ElementsAre(4, 5, 6));
    MultiArray half({1, 2, 3}, MultiArrayDataType::Float16);
    for (int64_t i = 0; i < 6; ++i) half.setValue(i, double(i) * 0.5);
    // The projection step takes row t along axis 1 of a [1, frames, dim] array. It reads Float16
    // by element type: flat elements 3 to 5 hold 1.5, 2.0, 2.5.
    EXPECT_THAT(values(Arrays::extractEncoderProjStep(half, 1)), ElementsAre(1.5f, 2.0f, 2.5f));
    MultiArray step({1, 2, 1}, MultiArrayDataType::Float32);  // smaller than the frame: only what fits
    // Copies only the step's two slots from frame 0 (1, 2) and ignores the frame's third value.
    Arrays::fillEncoderStep(step, transposed, 0);
    EXPECT_THAT(values(step), ElementsAre(1, 2));
    // Keeps element 0 of the last axis for each of the 3 rows: 1, 3, 5.
    EXPECT_THAT(values(Arrays::sliceDecoderOutput(ramp({1, 3, 2}))), ElementsAre(1, 3, 5));
    EXPECT_THAT([&] { Arrays::extractEncoderStep(transposed, 2); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: encoded has no frame 2 (2 frames)")));
    EXPECT_THAT([&] { Arrays::extractEncoderStep(ramp({1, 3}), 0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: encoded must have rank 3 (got 2)")));
}

// Ties keep the first index (1, not 2), and an empty array returns 0. In the padded Float16 case,
// flat index 2 is logical element (1, 0), which holds 7.
TEST(NemotronMultilingualArrays, maxIndexTakesTheFirstLargest) {
    MultiArray logits({3}, MultiArrayDataType::Float32);
    for (int i = 0; i < 3; ++i) logits.setValue(i, std::vector<double>{0.1, 0.9, 0.9}[size_t(i)]);
    EXPECT_EQ(Arrays::findMaxIndex(logits), 1);
    EXPECT_EQ(Arrays::findMaxIndex(MultiArray({0}, MultiArrayDataType::Float32)), 0);
    // Float16 stored with a padded row: read by type and strides, never as dense Float32.
    MultiArray padded({2, 2}, MultiArrayDataType::Float16, {4, 1});
    padded.setValue(0, 1.0);
    padded.setValue(1, 2.0);
    padded.setValue(2, 7.0);
    padded.setValue(3, 3.0);
    EXPECT_EQ(Arrays::findMaxIndex(padded), 2);
}

// A threshold is taken only when the whole string parses as a number and is not 0, 1, or negative
// as in the cases here. Anything else gives 0, which covers 1, 0, -0.5, text, empty, a leading
// space and null. Hangover chunks accept a positive integer, with an optional '+'. Zero,
// negatives, trailing spaces, empty strings and null give 2.
TEST(NemotronMultilingualArrays, gateSettingsParseWholeValues) {
    for (const auto& [text, expected] : std::vector<std::pair<const char*, float>>{
             {"0.02", 0.02f}, {"2e-2", 0.02f}, {"1", 0.0f}, {"0", 0.0f}, {"-0.5", 0.0f}, {"abc", 0.0f}, {"", 0.0f}, {" 0.02", 0.0f}}) {
        EXPECT_FLOAT_EQ(Arrays::parseVadRmsThreshold(text), expected) << text;
    }
    EXPECT_EQ(Arrays::parseVadRmsThreshold(nullptr), 0.0f);
    for (const auto& [text, expected] : std::vector<std::pair<const char*, int64_t>>{
             {"3", 3}, {"+3", 3}, {"0", 2}, {"-1", 2}, {"3 ", 2}, {"", 2}}) {
        EXPECT_EQ(Arrays::parseVadHangoverChunks(text), expected) << text;
    }
    EXPECT_EQ(Arrays::parseVadHangoverChunks(nullptr), 2);
}

// Surrounding spaces are trimmed, the first letter is capitalised, and '.' is appended unless the
// text already ends in '?' or '…'. 'ß' capitalises to "SS". Lowercase zh and ja-JP get '。', but
// "ZH" gets '.', so that match is case-sensitive. Whitespace-only and empty text come back
// untouched, not trimmed.
TEST(NemotronMultilingualServices, terminalPunctuation) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{" hello world ", std::nullopt, "Hello world."},
                                           {"ni hao", "zh", "Ni hao\u3002"},
                                           {"konnichiwa", "ja-JP", "Konnichiwa\u3002"},
                                           {"ni hao", "ZH", "Ni hao."},
                                           {"really?", "en", "Really?"},
                                           {"and so\u2026", std::nullopt, "And so\u2026"},
                                           {"\u00dfe", std::nullopt, "SSe."},
                                           {"   ", std::nullopt, "   "},
                                           {"", std::nullopt, ""}}) {
        EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.expected) << c.text;
    }
}

TEST(NemotronMultilingualServices, languageFamilies) {
    // These codes, case and region variants included, map to the latin directory.
    for (const char* code : {"EN", "en-GB", "pt_BR", "de", "Italiano", "fr-CA"}) EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
    // ja, zh-Hans, ru, nl, spa and the empty code map to multilingual.
    for (const char* code : {"ja", "zh-Hans", "ru", "nl", "spa", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

// A recognised value, in any case, is logged at INFO in upper case with its MLComputeUnits number
// and replaces the base. An unrecognised value, a leading space included, is logged verbatim as a
// WARN and the base comes back unchanged. An unset variable logs nothing.
TEST(NemotronMultilingualServices, computeUnitsFromTheEnvironment) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const ml::ModelConfiguration base{.computeUnits = ml::ComputeUnits::all, .allowLowPrecisionAccumulationOnGPU = true};
    struct Case {
        const char* value;
        std::optional<ml::ComputeUnits> units;  // none: the base comes back
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"cpu_and_ne", ml::ComputeUnits::cpuAndNeuralEngine, {"INFO SONALITH_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"}},
        {"Cpu_Only", ml::ComputeUnits::cpuOnly, {"INFO SONALITH_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"}},
        {"GPU", std::nullopt, {"WARN Unknown value for SONALITH_ENCODER_CU: GPU; ignoring"}},
        {" CPU", std::nullopt, {"WARN Unknown value for SONALITH_ENCODER_CU:  CPU; ignoring"}},
        {nullptr, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // Sets the variable for this iteration only. The nullptr case stands for the unset
        // variable.
        testsupport::ScopedEnvironment variable("SONALITH_ENCODER_CU", c.value);
        ml::ModelConfiguration result;
        const auto lines = logLinesDuring("NemotronMultilingualStreaming",
                                          [&] { result = Manager::computeUnitOverride("SONALITH_ENCODER_CU", base, logger); });
        EXPECT_EQ(lines, c.log) << (c.value ? c.value : "unset");
        EXPECT_EQ(result.computeUnits, c.units.value_or(base.computeUnits));
        // A recognised value starts from a default configuration: the base's other settings stay behind.
        EXPECT_EQ(result.allowLowPrecisionAccumulationOnGPU, !c.units.has_value());
    }
}

// Only outputs that are not fed back get a backing of their declared shape: logits does at [1, 4],
// h_out does not. A model whose outputs are all h_out and c_out gets no options, and neither does
// a null model.
TEST(NemotronMultilingualServices, predictionOptionsBackFixedOutputsThatAreNotFedBack) {
    testsupport::TemporaryDirectory directory;
    testsupport::ModelBundleBuilder withLogits;
    withLogits.input("x", "fp32", {1, 4})
        .op("add", {{"x", "x"}, {"y", withLogits.floatScalar(1.0f)}}, {{"logits", "fp32", {1, 4}}})
        .op("identity", {{"x", "x"}}, {{"h_out", "fp32", {1, 4}}})
        .output("logits")
        .output("h_out");
    const auto model = ml::Model::load(withLogits.write(directory.path() / "a.mlmodelc"));
    const auto options = Manager::makePredictionOptions(model.get());
    ASSERT_TRUE(options.has_value());
    ASSERT_EQ(options->outputBackings.size(), 1u);
    EXPECT_EQ(options->outputBackings.begin()->first, "logits");
    EXPECT_EQ(options->outputBackings.begin()->second.shape(), (std::vector<int64_t>{1, 4}));

    testsupport::ModelBundleBuilder loopbackOnly;
    loopbackOnly.input("x", "fp32", {1, 4})
        .op("identity", {{"x", "x"}}, {{"h_out", "fp32", {1, 4}}})
        .op("identity", {{"x", "x"}}, {{"c_out", "fp32", {1, 4}}})
        .output("h_out")
        .output("c_out");
    EXPECT_FALSE(Manager::makePredictionOptions(ml::Model::load(loopbackOnly.write(directory.path() / "b.mlmodelc")).get()));
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

}  // namespace
}  // namespace sonalith::testing
