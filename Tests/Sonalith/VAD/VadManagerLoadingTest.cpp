/*
 * Tests for how VadManager obtains its model bundle. Downloads come from a local registry that
 * serves a tiny bundle from disk. The default models directory lies under XDG_DATA_HOME, which
 * each test points at a temporary directory. The tests cover a first fetch, loading offline from
 * disk, a damaged bundle that is purged and fetched again or, offline, left in place, a missing
 * bundle offline, and an explicit base directory. Request counts on the registry prove when the
 * network path was or was not taken.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/VadModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::kVadBundleName;
using testsupport::LocalRegistry;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::HasSubstr;

// Reads the whole file as bytes; if the file cannot be opened, the result is an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A registry serving the tiny bundle, and an empty data home whose models directory is the
// default one.
class VadLoading : public ::testing::Test {
protected:
    // Writes the bundle into `source`, then maps the VAD repo's remote path onto that folder so
    // that registry requests are served from it.
    void SetUp() override {
        testsupport::writeVadBundle(source.path());
        registry.addFolder(Repo(Repo::vad).remotePath(), source.path());
    }

    // Where a default download lands: <data home>/Sonalith/Models/silero-vad/<bundle>.
    fs::path bundleFolder() const { return dataHome.path() / "Sonalith" / "Models" / "silero-vad" / kVadBundleName; }

    // Runs `action` with the standard streams captured, so the hub's log lines stay out of the
    // test output; returns standard error.
    template <typename Action>
    std::string quietly(Action&& action) {
        return testing::captureStandardStreams(std::forward<Action>(action)).standardError;
    }

    // Members are built in declaration order, so `dataHome` exists before `xdg` reads its path,
    // and `registry` exists before `registryUse` takes it.
    TemporaryDirectory dataHome;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    LocalRegistry registry;
    testsupport::ScopedRegistryUse registryUse{registry};
    TemporaryDirectory source;
};

TEST_F(VadLoading, fetchesIntoTheDataHomeAndRuns) {
    std::vector<double> fractions;
    std::unique_ptr<VadManager> manager;
    quietly([&] {
        // The progress callback records each reported fraction; the last one must be exactly 1.0
        // once the fetch completes.
        manager = std::make_unique<VadManager>(VadConfig{}, [&](const DownloadProgress& progress) {
            fractions.push_back(progress.fractionCompleted);
        });
    });
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(bundleFolder() / "model.mil"));
    EXPECT_GT(registry.requestCount(), 0u);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // The tiny model echoes its input, so a clip of 0.5 yields a probability of 0.5.
    EXPECT_FLOAT_EQ(manager->processChunk(testsupport::vadClip({0.5f})).probability, 0.5f);
}

TEST_F(VadLoading, offlineLoadOfAPresentBundleSendsNothing) {
    // writeVadBundle creates the bundle folder inside the path it is given, which is why the
    // parent is passed here.
    testsupport::writeVadBundle(bundleFolder().parent_path());
    ModelHub::setOfflineMode(true);
    std::unique_ptr<VadManager> manager;
    quietly([&] { manager = std::make_unique<VadManager>(); });
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(VadLoading, damagedBundleIsPurgedAndFetchedOnce) {
    testsupport::writeVadBundle(bundleFolder().parent_path());
    // Overwriting the model file makes the first load fail, so the manager has to recover.
    std::ofstream(bundleFolder() / "model.mil", std::ios::trunc) << "not a program";
    std::unique_ptr<VadManager> manager;
    const std::string log = quietly([&] { manager = std::make_unique<VadManager>(); });
    EXPECT_TRUE(manager->isAvailable());
    // After the purge, the file matches the served copy, and model.mil was requested exactly once,
    // so there was no second retry.
    EXPECT_EQ(readFile(bundleFolder() / "model.mil"), readFile(source.path() / kVadBundleName / "model.mil"));
    EXPECT_EQ(registry.requestCount(LocalRegistry::filePath(Repo(Repo::vad).remotePath(),
                                                            std::string(kVadBundleName) + "/model.mil")),
              1u);
    EXPECT_THAT(log, HasSubstr("First load failed: "));
}

TEST_F(VadLoading, damagedBundleInOfflineModeFailsAndStays) {
    testsupport::writeVadBundle(bundleFolder().parent_path());
    std::ofstream(bundleFolder() / "model.mil", std::ios::trunc) << "not a program";
    ModelHub::setOfflineMode(true);
    // Offline, the load error is rethrown as it is, and the damaged file is neither deleted nor
    // replaced.
    const std::string log = quietly([&] { EXPECT_THROW(VadManager manager, ml::ModelError); });
    EXPECT_THAT(log, HasSubstr("Offline mode: load failed and re-download blocked. "));
    EXPECT_EQ(readFile(bundleFolder() / "model.mil"), "not a program");
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(VadLoading, missingBundleInOfflineModeFailsWithoutRequests) {
    ModelHub::setOfflineMode(true);
    // With no bundle on disk and downloads blocked, construction fails with a download error
    // before any request is made.
    quietly([&] { EXPECT_THROW(VadManager(false, VadConfig{}), DownloadError); });
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(VadLoading, givenBaseDirectoryHoldsTheModelsFolder) {
    TemporaryDirectory base;
    std::unique_ptr<VadManager> manager;
    quietly([&] { manager = std::make_unique<VadManager>(VadConfig{}, base.path()); });
    EXPECT_TRUE(manager->isAvailable());
    // An explicit base directory takes the place of <data home>/Sonalith, and nothing is written
    // to the default location.
    EXPECT_TRUE(fs::exists(base.path() / "Models" / "silero-vad" / kVadBundleName / "model.mil"));
    EXPECT_FALSE(fs::exists(bundleFolder()));
}

}  // namespace
}  // namespace sonalith
