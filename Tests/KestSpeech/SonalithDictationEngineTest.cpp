// The service loop on the real engine, in process, where the engine's process-wide switches
// can be read back: offline mode is on outside "prepare" whatever "prepare" does.
#include "KestSpeech/DictationService.hpp"
#include "KestSpeech/SonalithDictationEngine.hpp"

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using sonalith::ModelHub;
using sonalith::testsupport::LocalRegistry;

// Fixture that gives each test a private data folder and a local model registry. SetUp points
// XDG_DATA_HOME at the test's folder and SONALITH_EXTRA_CA_FILE at the registry's certificate,
// then mounts the registry. It writes a version 3 Parakeet set into "generated" and registers each
// regular file in it under the v3 repo's remote path. TearDown undoes the environment, so no other
// test in the process inherits it.
class SonalithDictationEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("SONALITH_EXTRA_CA_FILE", registry.caFile().c_str(), 1);
        registry.setMountPath("/api/local-models/hub");
        const fs::path generated = home / "generated";
        // Only the last name writeParakeetSet returns is kept, so a test can later register
        // different content under that one name.
        vocabularyName =
            sonalith::testsupport::writeParakeetSet(generated, sonalith::testsupport::ParakeetSetVersion::v3).back();
        const std::string repo = sonalith::Repo(sonalith::Repo::parakeetV3).remotePath();
        for (const auto& entry : fs::recursive_directory_iterator(generated)) {
            if (!entry.is_regular_file()) continue;
            // The name is the path relative to "generated" with '/' separators, so nested files
            // keep their folders in the registry.
            registry.addFile(repo, fs::relative(entry.path(), generated).generic_string(),
                             sonalith::testsupport::readFile(entry.path()));
        }
    }
    void TearDown() override {
        // Kept-alive connections would hold the registry's shutdown until they time out.
        sonalith::net::closeIdleConnections();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("SONALITH_EXTRA_CA_FILE");
    }

    // Each prepare names the registry's mount URL as the endpoint. The tests then read that URL
    // back from ModelRegistry::baseURL().
    kest::Reply prepare(int64_t id) {
        return service.handle(kest::Request{
            .id = id, .method = "prepare", .modelEndpoint = registry.baseUrl() + "/api/local-models/hub"});
    }

    std::string vocabularyName;
    // Members are built in declaration order, so `folder` must come before `home`, which refers
    // into it, and `engine` before `service`, which is built from it. In reverse, `service` is
    // destroyed before `engine`, and `registry` before `folder`.
    sonalith::testsupport::TemporaryDirectory folder;
    const fs::path& home = folder.path();
    LocalRegistry registry;
    kest::SonalithDictationEngine engine;
    kest::DictationService service{engine};
};

TEST_F(SonalithDictationEngineTest, prepareLiftsOfflineModeOnlyWhileItRuns) {
    // Offline mode is switched on before prepare, so the check after it shows the switch was put
    // back and not merely left as it started.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(prepare(1), (kest::Reply{.id = 1, .installed = true}));
    EXPECT_TRUE(ModelHub::offlineMode());
    EXPECT_EQ(sonalith::ModelRegistry::baseURL(), registry.baseUrl() + "/api/local-models/hub");
    EXPECT_TRUE(service.holdsRecognizer());
}

TEST_F(SonalithDictationEngineTest, failedPrepareRestoresOfflineModeAndKeepsTheAddress) {
    ModelHub::setOfflineMode(true);
    // Every request gets a 404, so the download fails. The reply carries only the generic service
    // error text, while the address stays set and no recognizer is held.
    registry.failEveryRequest(404);
    EXPECT_EQ(prepare(1), (kest::Reply{.id = 1, .error = kest::serviceErrorText}));
    EXPECT_TRUE(ModelHub::offlineMode());
    EXPECT_EQ(sonalith::ModelRegistry::baseURL(), registry.baseUrl() + "/api/local-models/hub");
    EXPECT_FALSE(service.holdsRecognizer());
}

TEST_F(SonalithDictationEngineTest, failedPrepareLeavesNoSetThatCountsAsInstalled) {
    // The listing calls the vocabulary empty: every file arrives, and the set cannot load.
    const std::string repo = sonalith::Repo(sonalith::Repo::parakeetV3).remotePath();
    registry.addFile(repo, vocabularyName, "[\"<unk>\"]", {.listedSize = 0});
    kest::Reply reply;
    // The failed load's output is captured while prepare runs, so it stays out of the test log.
    sonalith::testing::captureStandardStreams([&] { reply = prepare(1); });
    EXPECT_EQ(reply, (kest::Reply{.id = 1, .error = kest::serviceErrorText}));
    // A status request answers installed = false, so the fully downloaded but unloadable set is
    // not counted.
    EXPECT_EQ(service.handle(kest::Request{.id = 2, .method = "status"}), (kest::Reply{.id = 2, .installed = false}));
    // The models folder is removed as well, so nothing of the failed set is left on disk.
    EXPECT_FALSE(fs::exists(engine.modelsFolder()));

    // With the registry mended, the next prepare fetches the set again instead of trusting it.
    registry.addFile(repo, vocabularyName, sonalith::testsupport::parakeetVocabularyText(
                                               sonalith::testsupport::ParakeetSetVersion::v3));
    // The next prepare succeeds only if it downloads again, because the vocabulary that now loads
    // was registered after the failure.
    EXPECT_EQ(prepare(3), (kest::Reply{.id = 3, .installed = true}));
}

// The service checks its own version's set, whatever version's name the folder it is given holds.
TEST_F(SonalithDictationEngineTest, modelsExistChecksTheVersionThreeSet) {
    const fs::path models = home / "Models";
    sonalith::testsupport::writeParakeetSet(models / sonalith::Repo(sonalith::Repo::parakeetV3).folderName(),
                                            sonalith::testsupport::ParakeetSetVersion::v3);
    // The version 3 folder was written under `models`, the given path's parent. The result is true
    // although the path's own name is not that folder's.
    EXPECT_TRUE(engine.modelsExist(models / "parakeet-tdt-ctc-110m"));
    // Nothing was written under `elsewhere`, so this is false whatever name the path ends in.
    EXPECT_FALSE(engine.modelsExist(home / "elsewhere" / "parakeet-tdt-0.6b-v3"));
}

}  // namespace
