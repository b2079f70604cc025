/*
 * Checks how model bundles reach disk and how they are loaded. The downloader fetches the default
 * models, per-size bucket bundles, the lexicon cache and the G2P assets from the registry the
 * fixture serves, skipping anything already present. The store loads the fixed stages on
 * loadIfNeeded and fetches and loads bucket bundles only when a token count first needs them. The
 * fixture's registry counts requests, which is how these tests prove that nothing was re-fetched.
 * Offline mode turns any needed fetch into a download failure, and a failed load or fetch must
 * leave nothing half done.
 */
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2ModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "StyleTTS2Fixture.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Stage = StyleTTS2ModelStore::Stage;
using Units = ml::ComputeUnits;
namespace Downloader = StyleTTS2ResourceDownloader;

using testing::kStyleTTS2NotInitialized;

// Collects the names of the folder's top-level entries, one per bundle.
std::set<std::string> bundlesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class StyleTTS2DownloaderTest : public testing::StyleTTS2RegistryTest {};

TEST_F(StyleTTS2DownloaderTest, fetchesTheEightDefaultModelsOnce) {
    // The first call downloads and returns the model folder, which must then hold exactly the
    // required bundles.
    EXPECT_EQ(Downloader::ensureDefaultModels(root()), modelFolder());
    const auto& required = ModelNames::StyleTTS2::requiredModels();
    EXPECT_EQ(bundlesIn(modelFolder()), std::set<std::string>(required.begin(), required.end()));
    registry_.clearRequests();
    // Once the bundles are present, the call only logs a cache hit and sends no request.
    const auto lines = testing::logLinesDuring("StyleTTS2ResourceDownloader", [&] { Downloader::ensureDefaultModels(root()); });
    EXPECT_THAT(lines, Contains("INFO StyleTTS2 default models found in cache at " + modelFolder().string()));
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(StyleTTS2DownloaderTest, aBucketFetchesOnlyItsMissingBundle) {
    // placeModels fills the folder, and removing one sampler bundle leaves the T=128 bucket one
    // bundle short.
    placeModels();
    fs::remove_all(modelFolder() / "fused_diffusion_sampler_fp16_t128.mlmodelc");
    const std::string present = "bert_fp16_t128.mlmodelc/model.mil";
    // Only the missing bundle is fetched ("1 bundles"); its bert sibling is never requested, and a
    // second call fetches nothing.
    const auto lines = testing::logLinesDuring("StyleTTS2ResourceDownloader", [&] { Downloader::ensureBucket(128, modelFolder()); });
    EXPECT_THAT(lines, Contains("INFO Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    EXPECT_TRUE(fs::exists(modelFolder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
    EXPECT_EQ(registry_.requestCount(filePath(present)), 0u);
    registry_.clearRequests();
    Downloader::ensureBucket(128, modelFolder());
    EXPECT_EQ(registry_.requestCount(), 0u);
}

// ensureBucket takes a bucket size, and 100 is not one of them, so it is refused with the largest
// bucket named.
TEST_F(StyleTTS2DownloaderTest, aSizeWithoutBucketIsRefused) {
    EXPECT_THAT([&] { Downloader::ensureBucket(100, modelFolder()); },
                ThrowsMessage<StyleTTS2Error>(StrEq("No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).")));
}

// A bucket bundle cut short by a broken transfer never counts as present.
TEST_F(StyleTTS2DownloaderTest, anInterruptedBucketBundleIsFetchedWholeNextTime) {
    placeModels();
    fs::remove_all(modelFolder() / "bert_fp16_t64.mlmodelc");
    // Both files of the bundle drop after 10 bytes on every attempt, so every retry fails.
    registry_.addFault({.path = filePath("bert_fp16_t64.mlmodelc/weights/weight.bin"),
                        .action = testsupport::LocalRegistry::FaultAction::dropAfterBytes, .bytes = 10, .times = 1000});
    registry_.addFault({.path = filePath("bert_fp16_t64.mlmodelc/model.mil"),
                        .action = testsupport::LocalRegistry::FaultAction::dropAfterBytes, .bytes = 10, .times = 1000});
    EXPECT_THAT([&] { Downloader::ensureBucket(64, modelFolder()); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 download failed: bucket T=64 bundle bert_fp16_t64.mlmodelc \u2014 ")));
    // The partial bundle folder is removed, so it cannot later pass for a complete one.
    EXPECT_FALSE(fs::exists(modelFolder() / "bert_fp16_t64.mlmodelc"));

    // A second registry serving the same repository replaces the faulty one for the rest of this
    // scope.
    testsupport::LocalRegistry healthy;
    healthy.addFolder(kRepository, repositoryModels().parent_path().parent_path());
    const testsupport::ScopedRegistryUse use(healthy);
    Downloader::ensureBucket(64, modelFolder());
    EXPECT_TRUE(fs::exists(modelFolder() / "bert_fp16_t64.mlmodelc" / "model.mil"));
}

TEST_F(StyleTTS2DownloaderTest, theLexiconAlwaysLandsInTheDefaultRoot) {
    // The lexicon goes under the home models folder, whatever root the other calls use.
    EXPECT_EQ(Downloader::ensureLexiconCache(), homeModels() / "kokoro");
    EXPECT_TRUE(fs::exists(homeModels() / "kokoro" / "us_lexicon_cache.json"));
    // Once the file exists, offline mode does not stop the call, because no fetch is needed.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(Downloader::ensureLexiconCache(), homeModels() / "kokoro");  // present: no network
}

TEST_F(StyleTTS2DownloaderTest, offlineFetchesAreDownloadFailures) {
    // With nothing on disk and the hub offline, each fetch fails with its own prefix and no
    // request is sent.
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([] { Downloader::ensureLexiconCache(); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 download failed: us_lexicon_cache.json: ")));
    EXPECT_THAT([&] { Downloader::ensureDefaultModels(root()); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 download failed: ")));
    EXPECT_THAT([&] { Downloader::ensureG2PAssets(root()); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 download failed: kokoro G2P assets: ")));
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(StyleTTS2DownloaderTest, g2pAssetsGoToTheGivenRoot) {
    // Unlike the lexicon, G2P assets follow the given root and nothing is written under home.
    EXPECT_EQ(Downloader::ensureG2PAssets(root()), root() / "kokoro");
    for (const auto& name : ModelNames::G2P::requiredModels()) EXPECT_TRUE(fs::exists(root() / "kokoro" / name)) << name;
    EXPECT_FALSE(fs::exists(homeModels() / "kokoro"));
}

class StyleTTS2ModelStoreTest : public testing::StyleTTS2RegistryTest {};

TEST_F(StyleTTS2ModelStoreTest, bucketsLoadWhenATokenCountFirstNeedsThem) {
    // Construction alone loads nothing, so every accessor throws the not-initialized error until
    // loadIfNeeded runs.
    StyleTTS2ModelStore store(root(), Units::all);
    EXPECT_THAT([&] { store.bertModel(100); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    EXPECT_THAT([&] { store.model(Stage::textEncoder); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    store.loadIfNeeded();
    // Up to 57 tokens, the store uses the bert stage's own model, with no bucket.
    EXPECT_EQ(store.bertModel(57), store.model(Stage::bert));
    // 58 tokens need the T=64 bucket, which is fetched and loaded on first use.
    const auto bucket = store.bertModel(58);
    EXPECT_EQ(bucket->bundlePath().filename(), "bert_fp16_t64.mlmodelc");
    registry_.clearRequests();
    // Any count up to 64 then returns the cached bucket without another request.
    EXPECT_EQ(store.bertModel(60), bucket);
    EXPECT_EQ(registry_.requestCount(), 0u);
    EXPECT_EQ(store.samplerModel(256)->bundlePath().filename(), "fused_diffusion_sampler_fp16_t256.mlmodelc");
    // Counts above the largest bucket, 256, are refused.
    EXPECT_THAT([&] { store.samplerModel(300); },
                ThrowsMessage<StyleTTS2Error>(StrEq("No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).")));
    // resolveBucket returns the smallest bucket that fits: 10 tokens give 64.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
}

TEST_F(StyleTTS2ModelStoreTest, computeUnitsPerStage) {
    placeModels();
    ModelHub::setOfflineMode(true);
    // Offline after placeModels, so loading must succeed from disk alone.
    StyleTTS2ModelStore accelerated(root(), Units::all);
    accelerated.loadIfNeeded();
    // Requesting all units does not reach every stage: several stages are pinned to the CPU, and
    // the ref encoder and decoder_pre each get their own mix.
    const std::pair<Stage, Units> expected[] = {
        {Stage::textEncoder, Units::cpuOnly},       {Stage::bert, Units::all},
        {Stage::refEncoder, Units::cpuAndGPU},      {Stage::fusedDiffusionSampler, Units::all},
        {Stage::durationPredictor, Units::cpuOnly}, {Stage::fusedF0nHarSource, Units::cpuOnly},
        {Stage::decoderPre, Units::cpuAndNeuralEngine}, {Stage::decoderUpsample, Units::cpuOnly}};
    for (const auto& [stage, units] : expected) {
        EXPECT_EQ(accelerated.model(stage)->configuration().computeUnits, units) << StyleTTS2ModelStore::fileName(stage);
    }
    // Bucket bundles follow the bert stage's units.
    EXPECT_EQ(accelerated.bertModel(100)->configuration().computeUnits, Units::all);
    // Asking for CPU only overrides every stage's preference, bucket bundles included.
    StyleTTS2ModelStore cpu(root(), Units::cpuOnly);
    cpu.loadIfNeeded();
    for (const auto& [stage, units] : expected) EXPECT_EQ(cpu.model(stage)->configuration().computeUnits, Units::cpuOnly);
    EXPECT_EQ(cpu.samplerModel(100)->configuration().computeUnits, Units::cpuOnly);
}

// A load failing after the text encoder must not leave the store looking loaded.
TEST_F(StyleTTS2ModelStoreTest, aLoadFailingPartWayIsUndone) {
    placeModels();
    ModelHub::setOfflineMode(true);
    // Replacing the program of a later stage with garbage makes the load fail after earlier stages
    // have loaded.
    testsupport::writeFile(modelFolder() / "decoder_pre_fp16.mlmodelc" / "model.mil", "not a program");
    StyleTTS2ModelStore store(root(), Units::all);
    // The error names the corrupted bundle.
    EXPECT_THAT([&] { store.loadIfNeeded(); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (")));
    // The stages already loaded are dropped, so the store reads as not initialized rather than
    // partly loaded.
    EXPECT_THAT([&] { store.model(Stage::textEncoder); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    fs::remove_all(modelFolder() / "decoder_pre_fp16.mlmodelc");
    fs::copy(repositoryModels() / "decoder_pre_fp16.mlmodelc", modelFolder() / "decoder_pre_fp16.mlmodelc",
             fs::copy_options::recursive);
    // After restoring a good copy, the same store loads fully.
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.model(Stage::decoderUpsample));
    // unload returns the store to its not-initialized state.
    store.unload();
    EXPECT_THAT([&] { store.model(Stage::textEncoder); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    EXPECT_EQ(store.repoDir(), modelFolder());
}

}  // namespace
}  // namespace sonalith
