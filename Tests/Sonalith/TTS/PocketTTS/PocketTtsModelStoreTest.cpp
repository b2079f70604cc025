/*
 * Tests PocketTtsModelStore, which loads one language pack's models, constants and output key sets
 * for a chosen precision and placement, and serves them through accessors. A tiny pack is written
 * once under base_, and each test builds stores over it. Accessors throw with the missing field's
 * name until loadIfNeeded has finished. The tests cover which bundles each placement loads,
 * retrying after a failed load, concurrent loads running once, and voice lookup and Mimi encoder
 * detection.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/PocketTtsFiles.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One tiny pack on disk for the whole suite; each test gets stores over it.
class PocketTtsModelStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writePocketTtsLanguagePack(root());
    }
    static void TearDownTestSuite() { base_.reset(); }
    // Language root within the suite's base folder, the layout the store resolves from its base
    // path.
    static fs::path root() { return base_->path() / "Models" / "pocket-tts" / "v2.1" / "english"; }

    // Builds a store by value over the suite's pack; fp16 is the default precision.
    static PocketTtsModelStore store(Placement placement, Precision precision = Precision::fp16) {
        return PocketTtsModelStore(PocketTtsLanguage::english, base_->path(), precision, placement);
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> base_;
};

// name becomes the test name; access calls one accessor; message is the text expected inside the
// "Model ... not found" wrapper.
struct AccessorCase {
    const char* name;
    std::function<void(const PocketTtsModelStore&)> access;
    std::string message;
};

class PocketTtsStoreAccessorTest : public PocketTtsModelStoreTest, public ::testing::WithParamInterface<AccessorCase> {};

TEST_P(PocketTtsStoreAccessorTest, reportsWhatIsNotLoaded) {
    // With no base folder nothing can be loaded, so every accessor hits its not-loaded case.
    const PocketTtsModelStore empty(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
    EXPECT_THAT([&] { GetParam().access(empty); }, ThrowsMessage<PocketTTSError>(StrEq("Model " + GetParam().message + " not found")));
}

// The encoder accessor differs from the rest: its message tells the caller to call
// loadMimiEncoderIfNeeded first.
INSTANTIATE_TEST_SUITE_P(
    Fields, PocketTtsStoreAccessorTest,
    ::testing::Values(
        AccessorCase{"stateModels", [](const auto& s) { s.stateModels(); }, "PocketTTS state models not loaded"},
        AccessorCase{"condStep", [](const auto& s) { s.condStep(); }, "PocketTTS cond_step model not loaded"},
        AccessorCase{"condPrefill", [](const auto& s) { s.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
        AccessorCase{"flowlmStep", [](const auto& s) { s.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        AccessorCase{"flowDecoder", [](const auto& s) { s.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        AccessorCase{"mimiDecoder", [](const auto& s) { s.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        AccessorCase{"constants", [](const auto& s) { s.constants(); }, "PocketTTS constants not loaded"},
        AccessorCase{"condKeys", [](const auto& s) { s.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
        AccessorCase{"flowKeys", [](const auto& s) { s.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
        AccessorCase{"mimiKeys", [](const auto& s) { s.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
        AccessorCase{"repoDir", [](const auto& s) { s.repoDir(); }, "PocketTTS repository not loaded"},
        AccessorCase{"encoder", [](const auto& s) { s.mimiEncoder(); },
                     "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PocketTtsModelStoreTest, loadsTheModelsOfEachPlacement) {
    // int8 on the gpu placement loads the "v2" flowlm step bundle.
    auto gpu = store(Placement::gpu, Precision::int8);
    gpu.loadIfNeeded();
    // On this placement condStep and condPrefill return the same model.
    EXPECT_EQ(gpu.condStep(), gpu.condPrefill());
    EXPECT_TRUE(gpu.hasCondPrefill());
    EXPECT_EQ(gpu.flowlmStep()->bundlePath().filename(), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(gpu.condStepLayerKeys().cacheKeys.front(), "new_cache_1_internal_tensor_assign_2");
    // The position keys are in order of their trailing numbers; text order would put "var_1002"
    // before "var_23".
    EXPECT_EQ(gpu.flowLMStepLayerKeys().positionKeys, (std::vector<std::string>{"var_9", "var_23", "var_87", "var_101", "var_245", "var_1002"}));
    EXPECT_EQ(gpu.mimiDecoderKeys().stateMapping.size(), 24u);
    EXPECT_EQ(gpu.repoDir(), root());

    // The ane placement uses the "_ane" bundle and the fixed aneKeys names; "new_v_cache5" last
    // means six layers, numbered 0 to 5.
    auto ane = store(Placement::ane, Precision::int8);
    ane.loadIfNeeded();
    EXPECT_EQ(ane.flowlmStep()->bundlePath().filename(), "flowlm_step_ane.mlmodelc");
    EXPECT_EQ(ane.condStepLayerKeys().vCacheKeys->back(), "new_v_cache5");

    // aneState loads one model with "prefill" and "generate" functions instead of separate cond
    // models, so condStep throws while constants still load.
    auto stateful = store(Placement::aneState);
    stateful.loadIfNeeded();
    EXPECT_EQ(stateful.stateModels().prefill->modelDescription().functionName, "prefill");
    EXPECT_EQ(stateful.stateModels().generate->modelDescription().functionName, "generate");
    EXPECT_FALSE(stateful.hasCondPrefill());
    EXPECT_THROW(stateful.condStep(), PocketTTSError);
    EXPECT_NO_THROW(stateful.constants());
}

// Only a load that finished whole counts: after a failure the next call loads again instead of
// reporting a half-loaded store as ready.
TEST_F(PocketTtsModelStoreTest, aFailedLoadKeepsNothingButTheLanguageRoot) {
    // Works on its own copy of the pack so that damaging the tokenizer leaves the suite's shared
    // pack intact.
    testsupport::TemporaryDirectory base;
    const fs::path pack = base.path() / "Models" / "pocket-tts" / "v2.1" / "english";
    fs::create_directories(pack);
    fs::copy(root(), pack, fs::copy_options::recursive);
    // Replaces the tokenizer with bytes the constants loader rejects.
    testsupport::writeFile(pack / "constants_bin" / "tokenizer.model", "\x0a\x05" "ab");
    PocketTtsModelStore broken(PocketTtsLanguage::english, base.path(), Precision::fp16, Placement::gpu);
    EXPECT_THROW(broken.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
    EXPECT_THROW(broken.condStep(), PocketTTSError);
    EXPECT_EQ(broken.repoDir(), pack);
    // A second call loads again and fails again, rather than reporting the earlier half-finished
    // load as ready.
    EXPECT_THROW(broken.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
    // Restoring a valid tokenizer lets the next load finish.
    testsupport::writeFile(pack / "constants_bin" / "tokenizer.model",
                            testsupport::sentencePieceModelBytes(testsupport::pocketTtsTinyPieces()));
    broken.loadIfNeeded();
    EXPECT_NO_THROW(broken.condStep());
}

TEST_F(PocketTtsModelStoreTest, overlappingLoadsJoin) {
    auto shared = store(Placement::aneState);
    testing::LogRecorder recorder("PocketTtsModelStore");
    // Both threads call loadIfNeeded on the same store; join comes before the log lines are read.
    std::thread other([&] { shared.loadIfNeeded(); });
    shared.loadIfNeeded();
    other.join();
    const auto lines = recorder.lines();
    // One "Loading" line means the second caller waited for the first load instead of starting its
    // own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Loading PocketTTS CoreML models (language=english, precision=fp16)..."), 1);
}

TEST_F(PocketTtsModelStoreTest, voicesNeedTheLanguageRootAndAreCachedByName) {
    auto gpu = store(Placement::gpu);
    // Voices resolve against the language root, which is known only after loading.
    EXPECT_THAT([&] { gpu.voiceData("alba"); },
                ThrowsMessage<PocketTTSError>(StrEq("Model PocketTTS repository not loaded not found")));
    EXPECT_FALSE(gpu.isMimiEncoderAvailable());
    gpu.loadIfNeeded();
    const PocketTtsVoiceData alba = gpu.voiceData("alba");
    // "al ba" resolves to the same voice as "alba", and the cache data compared here matches.
    const PocketTtsVoiceData same = gpu.voiceData("al ba");
    EXPECT_EQ(alba.cacheSnapshot->layers[3].cache, same.cacheSnapshot->layers[3].cache);
    EXPECT_FALSE(gpu.isMimiEncoderAvailable());
    // Encoder availability is checked against the disk on each call, so writing the bundle flips
    // it to true without a reload.
    testsupport::writePocketTtsMimiEncoder(base_->path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(gpu.isMimiEncoderAvailable());
    // base_ is shared by the suite, so the encoder is removed again for later tests.
    fs::remove_all(base_->path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
}

}  // namespace
}  // namespace sonalith
