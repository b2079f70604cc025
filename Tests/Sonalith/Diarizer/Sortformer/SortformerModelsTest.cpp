/*
 * Checks the wrapper that runs the Sortformer main model. It covers how cache, FIFO and chunk
 * frames come back in the prediction and embedding outputs across output naming and precision
 * forms, and how outputs of the wrong type or size are refused. It also covers how inputs are
 * copied into fixed-size arrays, how the five embedded configuration keys are parsed, and which
 * compute units a device's memory selects. Loading is tested from a local package and through a
 * local registry, first online and then offline. Most tests run on a tiny bundle written to a
 * temporary directory.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Repo.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/BundlePackageWriter.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/SortformerModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::SortformerBundleOptions;
using testsupport::TemporaryDirectory;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr float kSilence = -16.635532f;  // ln(2^-24): the front end's level of digital silence

// Writes the tiny streaming bundle under `folder` and loads it with the default preset; the
// options change the form of the bundle's outputs.
SortformerModels tinyModels(const fs::path& folder, const SortformerBundleOptions& options = {}) {
    const auto bundle = testsupport::writeSortformerStreamingBundle(folder / "Tiny.mlmodelc", options);
    return SortformerModels(SortformerConfig::defaultPreset(), ml::Model::load(bundle), 0.0);
}

// A chunk of `frames` mel frames whose output frame `loudFrame` has level `level` in slot `slot`.
std::vector<float> chunkFeatures(int frames, int loudFrame, int slot, float level) {
    // Mel features are row-major with 128 bins per frame, and every bin starts at the silence
    // level.
    std::vector<float> mel(static_cast<std::size_t>(frames) * 128, kSilence);
    // Each output frame spans eight mel frames and each slot owns a band of 32 bins; for loudFrame
    // 4 and slot 3 this sets bin 101 of mel frames 32 to 39. The `m < frames` bound stops a loud
    // frame that would run past the chunk.
    for (int m = loudFrame * 8; m < loudFrame * 8 + 8 && m < frames; ++m) mel[static_cast<std::size_t>(m * 128 + slot * 32 + 5)] = level;
    return mel;
}

// Names one output form of the bundle for the parameterised run test.
struct OutputCase {
    const char* name;
    SortformerBundleOptions options;
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes
class SortformerModelOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SortformerModelOutputTest, packsCacheFifoAndChunkFramesWhateverTheOutputForm) {
    TemporaryDirectory folder;
    const SortformerModels models = tinyModels(folder.path(), GetParam().options);
    // Three cache frames and two FIFO frames of 512 values; the tiny model reports the marked
    // index as that slot's level.
    std::vector<float> cache(3 * 512, 0.0f);
    std::vector<float> fifo(2 * 512, 0.0f);
    for (int f = 0; f < 3; ++f) cache[static_cast<std::size_t>(f * 512 + 1)] = 5.0f;  // slot 1 speaks in the cache
    for (int f = 0; f < 2; ++f) fifo[static_cast<std::size_t>(f * 512 + 2)] = 5.0f;   // slot 2 in the FIFO
    // Untouched values go to the silence level so only the marked entries read as speech.
    for (auto& value : cache) value = value == 0.0f ? kSilence : value;
    for (auto& value : fifo) value = value == 0.0f ? kSilence : value;
    // 104 mel frames give 13 output frames at eight mel frames each.
    const auto output = models.runMainModel(chunkFeatures(104, 4, 3, 3.0f), 104, cache, 3, fifo, 2);

    EXPECT_EQ(output.chunkLength, 13);
    // Predictions are rows of four slots in the order cache, FIFO, chunk, so the chunk's frame 4
    // is row 5 + 4 = 9 and its slot 3 value sits at 9 × 4 + 3.
    ASSERT_GE(output.predictions.size(), (3u + 2u + 13u) * 4u);
    EXPECT_NEAR(output.predictions[0 * 4 + 1], testsupport::sortformerProbability(5.0f), 1e-6f);
    EXPECT_NEAR(output.predictions[2 * 4 + 0], 0.0f, 1e-6f);
    EXPECT_NEAR(output.predictions[3 * 4 + 2], testsupport::sortformerProbability(5.0f), 1e-6f);
    EXPECT_NEAR(output.predictions[(5 + 4) * 4 + 3], testsupport::sortformerProbability(3.0f), 1e-6f);
    EXPECT_NEAR(output.predictions[(5 + 3) * 4 + 3], 0.0f, 1e-6f);
    // The embedding output is checked at 14 frames of 512, one more than chunkLength; frame 4
    // carries the loud level at index 3, next to an exact zero at index 4.
    ASSERT_EQ(output.chunkEmbeddings.size(), 14u * 512u);
    EXPECT_NEAR(output.chunkEmbeddings[4 * 512 + 3], 3.0f, 1e-2f);
    EXPECT_EQ(output.chunkEmbeddings[4 * 512 + 4], 0.0f);
}
INSTANTIATE_TEST_SUITE_P(Forms, SortformerModelOutputTest,
                         ::testing::Values(OutputCase{"outNames", {}},
                                           OutputCase{"plainNames", {.plainOutputNames = true}},
                                           OutputCase{"float16Embeddings", {.float16Embeddings = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case alters one output of the tiny bundle and gives the exact error expected when the main
// model runs.
class SortformerBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

// An output that cannot be read as the model contract says counts as missing (the other name is
// tried first); the state update then checks every length it reads.
TEST_P(SortformerBrokenOutput, isRefusedBeforeItIsRead) {
    TemporaryDirectory folder;
    std::optional<SortformerModels> models;
    {
        // The alteration is in force only while the bundle is written and loaded; the loaded model
        // still has the broken output after the guard ends.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        models.emplace(tinyModels(folder.path()));
    }
    // An empty cache and FIFO with zero lengths, so only the chunk takes part.
    const std::vector<float> none;
    EXPECT_THAT([&] { (void)models->runMainModel(chunkFeatures(104, 4, 3, 3.0f), 104, none, 0, none, 0); },
                ThrowsMessage<SortformerError>(StrEq(GetParam().message)));
}
// Predictions and lengths are looked up under two names, so their messages name both, while
// embeddings are named only as the _out output. A zero-length lengths output is refused just like
// one of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortformerBrokenOutput,
    ::testing::Values(testsupport::BrokenOutputCase{"integerPredictions",
                                                    {.name = "speaker_preds_out", .dtype = "int32"},
                                                    "Inference failed: Missing speaker_preds or speaker_preds_out"},
                      testsupport::BrokenOutputCase{
                          "emptyLengths",
                          {.name = "chunk_pre_encoder_lengths_out", .length = 0},
                          "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
                      testsupport::BrokenOutputCase{
                          "floatLengths",
                          {.name = "chunk_pre_encoder_lengths_out", .dtype = "fp32"},
                          "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
                      testsupport::BrokenOutputCase{"integerEmbeddings",
                                                    {.name = "chunk_pre_encoder_embs_out", .dtype = "int32"},
                                                    "Inference failed: Missing chunk_pre_encoder_embs_out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortformerModelsTest, firstChunkFillsItsValidFramesAndZeroesTheRest) {
    TemporaryDirectory folder;
    const SortformerModels models = tinyModels(folder.path());
    // Every value of the 104 frames is 1.5, so the first zero in the 112-frame array marks where
    // the copy stopped.
    const std::vector<float> first(104 * 128, 1.5f);
    models.runMainModel(first, 104, {}, 0, {}, 0);
    // A reference to the wrapper's own input array, so it also shows what the second run copied.
    const ml::MultiArray& chunk = models.chunkArray();
    EXPECT_EQ(chunk.shape(), (std::vector<int64_t>{1, 112, 128}));
    EXPECT_EQ(chunk[104 * 128 - 1], 1.5);
    EXPECT_EQ(chunk[104 * 128], 0.0);
    // The length input holds the count of valid frames, 104, not the array's 112.
    EXPECT_EQ(models.chunkLengthArray()[0], 104.0);
    EXPECT_EQ(models.fifoArray()[0], 0.0);
    EXPECT_EQ(models.spkcacheArray().shape(), (std::vector<int64_t>{1, 188, 512}));

    // Input longer than its array: only what fits is copied.
    const std::vector<float> tooLong(200 * 128, 2.0f);
    // 200 frames are offered but the array holds 112, so the copy stops at its end and its last
    // value is still written.
    models.runMainModel(tooLong, 112, {}, 0, {}, 0);
    EXPECT_EQ(chunk[112 * 128 - 1], 2.0);
}

TEST(SortformerModelsTest, embeddedConfigNeedsAllFiveDecimalKeys) {
    const std::map<std::string, std::string> good = {{"chunk_len", "+6"},      {"chunk_left_context", "1"},
                                                     {"chunk_right_context", "7"}, {"fifo_len", "40"},
                                                     {"spkcache_len", "188"}};
    // The struct's fields follow the key order chunk_len, chunk_left_context, chunk_right_context,
    // fifo_len, spkcache_len; a leading plus sign is accepted.
    EXPECT_EQ(SortformerModels::embeddedConfig(good), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
    // A decimal point, an empty value, a bare or doubled sign, trailing text and an eleven-digit
    // number each make the whole configuration fail.
    for (const char* bad : {"6.0", "", "+", "+-6", "6x", "99999999999"}) {
        auto changed = good;
        changed["chunk_len"] = bad;
        EXPECT_FALSE(SortformerModels::embeddedConfig(changed).has_value()) << bad;
    }
    // A missing key fails the same way, while a negative value parses.
    auto missing = good;
    missing.erase("fifo_len");
    EXPECT_FALSE(SortformerModels::embeddedConfig(missing).has_value());
    auto negative = good;
    negative["chunk_left_context"] = "-1";
    EXPECT_EQ(SortformerModels::embeddedConfig(negative)->chunkLeftContext, -1);
}

TEST(SortformerModelsTest, largeFp16HeadsUseTheCpuBelowEightGibibytes) {
    constexpr std::uint64_t gib = 1ULL << 30;
    // 7.9 GiB truncated to whole bytes; the warning prints it as 7.9GB.
    const std::uint64_t small = static_cast<std::uint64_t>(7.9 * static_cast<double>(gib));
    SortformerConfig high = SortformerConfig::highContextV2();
    std::vector<std::string> lines;
    // The fp16 highContextV2 head on 7.9 GiB gets cpuOnly with a WARN; at exactly 8 GiB, with
    // palettized precision, or with the fastV2_1 preset the result is all.
    lines = testing::logLinesDuring("SortformerModels", [&] {
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, small), ml::ComputeUnits::cpuOnly);
    });
    EXPECT_THAT(lines, Contains(HasSubstr("WARN Loading large fp16 highContextV2 head on a 7.9GB device with .cpuOnly")));
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, 8 * gib), ml::ComputeUnits::all);
    high.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, small), ml::ComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::fastV2_1(), small), ml::ComputeUnits::all);
    // highContextV2_1 on the smaller device gets cpuOnly too; its log output is captured so the
    // test prints nothing.
    testing::captureStandardStreams([&] {
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), small),
                  ml::ComputeUnits::cpuOnly);
    });
}

TEST(SortformerModelsTest, localLoaderCompilesAPackageAndRefusesAnythingElse) {
    TemporaryDirectory folder;
    const auto bundle = testsupport::writeSortformerStreamingBundle(folder.path() / "Tiny.mlmodelc");
    // The package carries the five configuration keys as metadata, which embeddedConfig() reads
    // back after loading.
    const auto package = testsupport::writePackageFromBundle(bundle, folder.path(), "Tiny",
                                                             {{"chunk_len", "6"}, {"chunk_left_context", "1"},
                                                              {"chunk_right_context", "7"}, {"fifo_len", "40"},
                                                              {"spkcache_len", "188"}});
    std::vector<std::string> lines;
    lines = testing::logLinesDuring("SortformerModels", [&] {
        // Loading a package compiles it first, as the INFO line shows, and cpuOnly is logged as
        // computeUnits=0.
        const auto models = SortformerModels::load(SortformerConfig::defaultPreset(), package, ml::ComputeUnits::cpuOnly);
        EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
        // With no cache or FIFO the chunk rows come first, so output frame 2, slot 1 sits at 2 × 4
        // + 1.
        const auto output = models.runMainModel(chunkFeatures(104, 2, 1, 4.0f), 104, {}, 0, {}, 0);
        EXPECT_EQ(output.chunkLength, 13);
        EXPECT_NEAR(output.predictions[2 * 4 + 1], testsupport::sortformerProbability(4.0f), 1e-6f);
    });
    EXPECT_THAT(lines, Contains("INFO Compiling main model..."));
    EXPECT_THAT(lines, Contains("INFO Loaded main Sortformer model (computeUnits=0)"));
    testing::captureStandardStreams([&] {
        // The compiled bundle and a path that does not exist are both refused with ModelError;
        // their log output is captured.
        EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultPreset(), bundle), ml::ModelError);
        EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultPreset(), folder.path() / "Missing.mlpackage"),
                     ml::ModelError);
    });
}

// The source folder holds the fastV2_1 bundle, which the local registry serves under the
// Sortformer repository's remote path; downloads go to the separate cache folder.
class SortformerRegistryLoad : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeSortformerStreamingBundle(source.path() / bundleName);
        registry.addFolder(Repo(Repo::sortformer).remotePath(), source.path());
    }
    // Where a download of the repository is stored, as the first registry test checks.
    fs::path repositoryFolder() const { return cache.path() / "sortformer"; }

    const std::string bundleName = ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1);
    TemporaryDirectory source;
    TemporaryDirectory cache;
    testsupport::LocalRegistry registry;
    // Declared after the registry, so it is built after it and destroyed before it.
    testsupport::ScopedRegistryUse registryUse{registry};
};

TEST_F(SortformerRegistryLoad, downloadsTheVariantBundleThenLoadsItOffline) {
    std::vector<std::string> lines;
    lines = testing::logLinesDuring("SortformerModels", [&] {
        const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), cache.path());
        EXPECT_NE(models.mainModel().modelDescription().output("speaker_preds_out"), nullptr);
    });
    EXPECT_THAT(lines, Contains("INFO Downloading Sortformer models from HuggingFace from bundle: "
                                "v3/fp16/Sortformer_v2.1.mlmodelc..."));
    // The downloaded bundle is stored under cache/sortformer with its files, model.mil among them.
    EXPECT_TRUE(fs::exists(repositoryFolder() / bundleName / "model.mil"));

    // Requests are cleared so the count below covers only the offline load, which must use the
    // stored bundle and send none.
    registry.clearRequests();
    ModelHub::setOfflineMode(true);
    testing::captureStandardStreams(
        [&] { (void)SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), cache.path()); });
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(SortformerRegistryLoad, offlineModeWithoutTheBundleAndAConfigurationWithoutVariantFail) {
    ModelHub::setOfflineMode(true);
    testing::captureStandardStreams([&] {
        // Offline with an empty cache, the load throws.
        EXPECT_ANY_THROW((void)SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), cache.path()));
    });
    // With no model variant, loading is refused with SortformerError; neither failing load sends a
    // request to the registry.
    SortformerConfig handMade;
    handMade.modelVariant.reset();
    EXPECT_THAT([&] { (void)SortformerModels::loadFromHuggingFace(handMade, cache.path()); },
                ThrowsMessage<SortformerError>(StrEq("Failed to load Sortformer model: Unsupported Sortformer configuration")));
    EXPECT_EQ(registry.requestCount(), 0u);
}

}  // namespace
}  // namespace sonalith
