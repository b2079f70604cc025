/*
 * Tests PocketTtsResourceDownloader against the local registry set up by PocketTtsRegistryTest:
 * fetching a language pack, voices and the Mimi encoder into base(). ensureModels gathers files in
 * a ".staging" folder beside the language root, leaves out assets rejected by shouldSkipAsset, and
 * publishes the pack only once it is complete. Later calls find the pack in the cache and send no
 * requests. The tests also cover a broken transfer and its resume, the aneState model requirement,
 * the bos_before_voice backfill, offline mode, voice-name cleaning and the skip rules.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "PocketTtsFixture.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using PocketDownloader = PocketTtsResourceDownloader;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::logLinesDuring;

class PocketTtsResourceDownloaderTest : public testing::PocketTtsRegistryTest {
protected:
    // Defaults to the english fp16 gpu pack under the fixture's base folder and returns the
    // language root.
    fs::path ensure(Precision precision = Precision::fp16, Placement placement = Placement::gpu) {
        return PocketDownloader::ensureModels(PocketTtsLanguage::english, base(), precision, placement);
    }
};

TEST_F(PocketTtsResourceDownloaderTest, fetchesThePackWithoutSkippedFilesThenFindsItInTheCache) {
    const fs::path root = ensure();
    EXPECT_EQ(root, languageRoot());
    for (const char* kept : {"cond_prefill.mlmodelc/model.mil", "flowlm_step.mlmodelc/model.mil", "mimi_decoder.mlmodelc",
                             "constants_bin/tokenizer.model", "constants_bin/bos_before_voice.bin", "pocket_state.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    }
    // "flowlm_stepv2.mlmodelc" is the int8 step, so the fp16 pack leaves it out; the other four
    // names match the skip rules tested at the end.
    for (const char* left : {"flowlm_stepv2.mlmodelc", "verify.wav", ".DS_Store", "flowlm_step.mlpackage", "constants"}) {
        EXPECT_FALSE(fs::exists(root / left)) << left;
    }
    EXPECT_FALSE(fs::exists(root.string() + ".staging"));
    // Clearing the request log makes the count below cover only the second call.
    registry_.clearRequests();
    const auto lines = logLinesDuring("PocketTtsResourceDownloader", [&] { ensure(); });
    EXPECT_EQ(registry_.requestCount(), 0u);
    EXPECT_THAT(lines, Contains("INFO PocketTTS english (fp16) models found in cache"));
}

// int8 keeps the "v2" step and drops the fp16 "flowlm_step" bundle, the reverse of the default
// pack.
TEST_F(PocketTtsResourceDownloaderTest, theInt8PackDropsTheFp16Step) {
    const fs::path root = ensure(Precision::int8);
    EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
}

// A transfer broken inside the pack must leave nothing that counts as present; the next fetch
// resumes from what arrived.
TEST_F(PocketTtsResourceDownloaderTest, aBrokenTransferLeavesNoBundleBehindAndResumes) {
    // A 500 status for 1000 requests on one file makes every retry of that file fail.
    registry_.addFault({.path = filePath("v2.1/english/mimi_decoder.mlmodelc/model.mil"),
                        .action = testsupport::LocalRegistry::FaultAction::status, .status = 500, .times = 1000});
    // Captures the standard streams so the failure output of the broken fetch does not reach the
    // test log.
    testing::captureStandardStreams([&] { EXPECT_ANY_THROW(ensure()); });
    EXPECT_FALSE(fs::exists(languageRoot() / "cond_prefill.mlmodelc"));
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin"));
    // cond_prefill's file reached the staging folder, but nothing was moved into the language
    // root.
    EXPECT_TRUE(fs::exists(languageRoot().string() + ".staging/v2.1/english/cond_prefill.mlmodelc/model.mil"));

    // A fault-free registry over the same repository folder, in use for the rest of this test.
    testsupport::LocalRegistry healthy;
    healthy.addFolder(kRepository, repositoryFolder_->path());
    testsupport::ScopedRegistryUse use(healthy);
    ensure();
    EXPECT_TRUE(fs::exists(languageRoot() / "mimi_decoder.mlmodelc/model.mil"));
    // Counted on the healthy registry only, so any fetch of this already staged file would show up
    // here.
    EXPECT_EQ(healthy.requestCount(testsupport::LocalRegistry::filePath(kRepository, "v2.1/english/cond_prefill.mlmodelc/model.mil")),
              0u) << "files that arrived before the break are not fetched again";
    EXPECT_FALSE(fs::exists(languageRoot().string() + ".staging"));
}

TEST_F(PocketTtsResourceDownloaderTest, theStatefulPlacementNeedsItsModel) {
    // Removes every file of the stateful model from the registry, leaving the rest of the pack
    // published.
    for (const auto& entry : fs::recursive_directory_iterator(repositoryFolder_->path() / "v2.1/english/pocket_state.mlmodelc")) {
        if (entry.is_regular_file()) {
            registry_.removeFile(kRepository, fs::relative(entry.path(), repositoryFolder_->path()).string());
        }
    }
    // The message names the missing bundle and the language root it was expected in, wrapped in
    // "Model ... not found".
    EXPECT_THAT([&] { ensure(Precision::fp16, Placement::aneState); },
                ThrowsMessage<PocketTTSError>(StrEq(
                    "Model pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                    "Install the Trial 23 multifunction artifact (Dremmit bench_pipeline_mlstate, "
                    "pocket_flowlm_mf_state.mlmodelc) at " + languageRoot().string() + ". not found")));
}

TEST_F(PocketTtsResourceDownloaderTest, aCachedPackWithoutBosBeforeVoiceIsBackfilledOnce) {
    const fs::path root = ensure();
    // Simulates an older cached pack that lacks this one constants file.
    fs::remove(root / "constants_bin/bos_before_voice.bin");
    registry_.clearRequests();
    ensure();
    EXPECT_TRUE(fs::exists(root / "constants_bin/bos_before_voice.bin"));
    // One request means only the missing file was fetched, not the whole pack again.
    EXPECT_EQ(registry_.requestCount(), 1u);

    fs::remove(root / "constants_bin/bos_before_voice.bin");
    // When the backfill fails, ensureModels still returns the cached root and only logs a warning.
    registry_.addFault({.path = filePath("v2.1/english/constants_bin/bos_before_voice.bin"), .status = 404});
    fs::path returned;
    const auto lines = logLinesDuring("PocketTtsResourceDownloader", [&] { returned = ensure(); });
    EXPECT_EQ(returned, root);
    EXPECT_THAT(lines, Contains(HasSubstr("WARN Failed to backfill bos_before_voice.bin for english: Unexpected response "
                                          "(status 404) while downloading bos_before_voice.bin (english)")));
}

// Voice and bos fetches go to the registry like every other fetch, so offline mode stops them.
TEST_F(PocketTtsResourceDownloaderTest, offlineModeRefusesEveryFetch) {
    const fs::path root = ensure();
    fs::remove(root / "constants_bin/bos_before_voice.bin");
    ModelHub::setOfflineMode(true);
    registry_.clearRequests();
    EXPECT_THROW(PocketDownloader::ensureVoice("ghost", PocketTtsLanguage::english, root), DownloadError);
    // Repeats the call to inspect the error's kind, which EXPECT_THROW cannot check.
    try {
        PocketDownloader::ensureVoice("ghost", PocketTtsLanguage::english, root);
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind, DownloadError::Kind::networkDisabled);
    }
    // The cached pack is still returned offline, since only the bos backfill needs the network.
    testing::captureStandardStreams([&] { EXPECT_EQ(ensure(), root); });  // the backfill fails with a warning only
    EXPECT_FALSE(fs::exists(root / "constants_bin/bos_before_voice.bin"));
    EXPECT_THROW(PocketDownloader::ensureMimiEncoder(base()), DownloadError);
    // german has no cached pack, so this call needs the network and is refused.
    EXPECT_THROW(PocketDownloader::ensureModels(PocketTtsLanguage::german, base(), Precision::fp16, Placement::gpu), DownloadError);
    // Zero requests show that every refusal happened before reaching the registry.
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(PocketTtsResourceDownloaderTest, fetchesAVoiceUnderItsCleanedName) {
    const fs::path root = ensure();
    // "ma-ri.us" is cleaned to "marius", the name the voice file is stored under.
    const PocketTtsVoiceData voice = PocketDownloader::ensureVoice("ma-ri.us", PocketTtsLanguage::english, root);
    ASSERT_TRUE(voice.cacheSnapshot.has_value());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 1);
    EXPECT_TRUE(fs::exists(root / "constants_bin/marius.safetensors"));
    // A name with nothing left after cleaning is refused before any fetch.
    EXPECT_THAT([&] { PocketDownloader::ensureVoice("..", PocketTtsLanguage::english, root); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Invalid voice name: ..")));
    EXPECT_THAT([&] { PocketDownloader::ensureVoice("ghost", PocketTtsLanguage::english, root); },
                ThrowsMessage<AssetDownloader::Error>(
                    StrEq("Unexpected response (status 404) while downloading ghost voice prompt (english)")));
    // A failed voice fetch leaves no partial file behind.
    EXPECT_FALSE(fs::exists(root / "constants_bin/ghost.safetensors"));
}

TEST_F(PocketTtsResourceDownloaderTest, fetchesTheEncoderBesideTheLanguagePacks) {
    // The encoder lands in packFolder(), beside the language packs.
    const fs::path encoder = PocketDownloader::ensureMimiEncoder(base());
    EXPECT_EQ(encoder, packFolder() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(encoder / "model.mil"));
    EXPECT_FALSE(fs::exists(encoder.string() + ".staging"));
    registry_.clearRequests();
    // The second call finds the encoder in the cache, logs it and makes no request.
    const auto lines = logLinesDuring("PocketTtsResourceDownloader", [&] { PocketDownloader::ensureMimiEncoder(base()); });
    EXPECT_THAT(lines, Contains("INFO Mimi encoder found in cache"));
    EXPECT_EQ(registry_.requestCount(), 0u);
}

// path is relative to the repository; skipped is the expected result of shouldSkipAsset.
struct SkipCase {
    const char* name;
    const char* path;
    bool skipped;
};

class PocketTtsSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(PocketTtsSkipTest, leavesOutWhatAPackDoesNotNeed) {
    EXPECT_EQ(PocketDownloader::shouldSkipAsset(GetParam().path), GetParam().skipped);
}

// Any ".mlpackage" and everything inside it, ".DS_Store", exactly "verify.wav" and the "constants"
// folder are skipped. "constants_bin", compiled bundles and names that only start with
// "verify.wav" are kept.
INSTANTIATE_TEST_SUITE_P(
    Paths, PocketTtsSkipTest,
    ::testing::Values(SkipCase{"package", "v2.1/english/flowlm_step.mlpackage", true},
                      SkipCase{"insidePackage", "v2.1/english/flowlm_step.mlpackage/Data/weights.bin", true},
                      SkipCase{"dsStore", "v2.1/english/.DS_Store", true},
                      SkipCase{"verifyWav", "v2.1/english/verify.wav", true},
                      SkipCase{"constantsFolder", "v2.1/english/constants/bos.bin", true},
                      SkipCase{"constantsBin", "v2.1/english/constants_bin/bos_emb.bin", false},
                      SkipCase{"compiledBundle", "v2.1/english/flowlm_step.mlmodelc/model.mil", false},
                      SkipCase{"otherWav", "v2.1/english/verify.wav.bak", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
