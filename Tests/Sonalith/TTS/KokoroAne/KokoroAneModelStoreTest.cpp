/*
 * Tests KokoroAneModelStore and the compute-unit presets it is built with. A preset maps each
 * pipeline stage to CPU, GPU or Neural Engine units, and the store applies those units when it
 * loads the stage models. loadIfNeeded() fetches the variant when no directory is given, loads
 * every stage model, the vocabulary and the default voice pack, and after that is a no-op until
 * cleanup(). Before loading, after cleanup(), or after a failed or cancelled load, each accessor
 * throws a not-loaded error naming the missing piece.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "KokoroFixture.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Units = ml::ComputeUnits;

TEST(KokoroAneComputeUnitsTest, presetsNameTheirUnits) {
    // The default is the mixed preset that places the tail stage on the GPU.
    EXPECT_EQ(KokoroAneComputeUnits::default_(), KokoroAneComputeUnits::aneTailGpu());
    const auto mixed = KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_);
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        // In the mixed preset only the noise and tail stages run on CPU and GPU; every other stage
        // uses the Neural Engine.
        const bool onGpu = stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
        EXPECT_EQ(mixed.units(stage), onGpu ? Units::cpuAndGPU : Units::cpuAndNeuralEngine);
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne).units(stage), Units::cpuAndNeuralEngine);
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu).units(stage), Units::cpuAndGPU);
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).units(stage), Units::cpuOnly);
    }
    // Presets compare by their per-stage units, so two factories producing the same map are equal.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), mixed);
    EXPECT_FALSE(KokoroAneComputeUnits::cpuOnly() == mixed);
}

TEST(KokoroAneModelStoreTest, aFreshStoreHasNothingToHandOut) {
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    EXPECT_FALSE(store.isLoaded());
    // Every accessor names what it lacks; the voice pack cannot even be located until a repository
    // folder exists.
    EXPECT_THAT([&] { store.vocabulary(); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne model 'vocab.json' not loaded. Call initialize() first.")));
    EXPECT_THAT([&] { store.model(KokoroAneStage::tail); },
                ThrowsMessage<KokoroAneError>(
                    StrEq("KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.")));
    EXPECT_THAT([&] { store.voicePack("af_heart"); },
                ThrowsMessage<KokoroAneError>(
                    StrEq("KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.")));
}

class KokoroAneModelStoreLoadTest : public testing::KokoroRegistryTest {};

TEST_F(KokoroAneModelStoreLoadTest, loadsEveryStageWithItsUnitsAndPreloadsTheDefaultVoice) {
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    // No directory is given, so loading fetches the English variant from the registry and logs
    // each model with its time.
    const auto lines = testing::logLinesDuring("KokoroAneModelStore", [&] { store.loadIfNeeded(); });
    ASSERT_TRUE(store.isLoaded());
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        const auto& configuration = store.model(stage)->configuration();
        EXPECT_EQ(configuration.computeUnits, KokoroAneComputeUnits::default_().units(stage));
        // Low-precision GPU accumulation is enabled on every stage, whatever its compute units.
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(store.vocabulary()->map().size(), testsupport::kokoroTinyVocab().size());
    EXPECT_THAT(lines, Contains("INFO Loading 7 KokoroAne CoreML models from " + englishFolder().string() + "..."));
    EXPECT_THAT(lines, Contains(HasSubstr("INFO   loaded KokoroNoise_v2.mlmodelc in ")));
    EXPECT_THAT(lines, Contains("INFO Loaded vocab (" + std::to_string(testsupport::kokoroTinyVocab().size()) +
                                " entries)"));
    EXPECT_THAT(lines, Contains("INFO Loaded voice pack 'af_heart'"));

    // Loaded: nothing on disk is looked at again, and cached packs are not read again.
    fs::remove_all(englishFolder());
    registry_.clearRequests();
    EXPECT_NO_THROW(store.loadIfNeeded());
    EXPECT_NO_THROW(store.voicePack("af_heart"));
    EXPECT_EQ(registry_.requestCount(), 0u);

    // cleanup() returns the store to its fresh state, and loadIfNeeded() can run again afterwards.
    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THAT([&] { store.voicePack("af_heart"); },
                ThrowsMessage<KokoroAneError>(HasSubstr("'voice pack (repo not initialized)'")));
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
}

TEST_F(KokoroAneModelStoreLoadTest, cpuOnlyReachesEveryModel) {
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::japanese);
    store.loadIfNeeded();
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        EXPECT_EQ(store.model(stage)->configuration().computeUnits, Units::cpuOnly);
    }
    // Voices not preloaded are fetched on demand; Japanese packs go into the variant's voices
    // subfolder.
    EXPECT_NO_THROW(store.voicePack("jm_echo"));
    EXPECT_TRUE(fs::exists(modelsFolder() / "kokoro-82m-coreml" / "ANE-ja" / "voices" / "jm_echo.bin"));
}

// A folder given by the caller that is complete but holds a model that does not load: the
// load fails with the runtime's error and the store stays empty, ready to try again.
TEST(KokoroAneModelStoreFolderTest, aModelThatDoesNotLoadLeavesTheStoreEmpty) {
    testsupport::TemporaryDirectory base;
    const fs::path folder = base.path() / "kokoro-82m-coreml" / "ANE";
    testsupport::writeKokoroVariantFolder(folder, "ANE");
    // An unterminated program makes the vocoder model fail to load even though every file is
    // present.
    testsupport::writeFile(folder / "KokoroVocoder.mlmodelc" / "model.mil", "program(1.3) {");
    KokoroAneModelStore store(base.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    EXPECT_ANY_THROW(store.loadIfNeeded());
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError);

    // Restoring the folder lets the same store load, since the failed attempt kept nothing.
    testsupport::writeKokoroVariantFolder(folder, "ANE");
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
}

TEST(KokoroAneModelStoreFolderTest, aCancelledLoadLeavesTheStoreEmpty) {
    testsupport::TemporaryDirectory base;
    testsupport::writeKokoroVariantFolder(base.path() / "kokoro-82m-coreml" / "ANE", "ANE");
    KokoroAneModelStore store(base.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    std::stop_source stop;
    // The token is stopped before the call, so the load throws and leaves the store unloaded.
    stop.request_stop();
    EXPECT_ANY_THROW(store.loadIfNeeded(stop.get_token()));
    EXPECT_FALSE(store.isLoaded());
}

}  // namespace
}  // namespace sonalith
