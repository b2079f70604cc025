/*
 * Tests DiarizerModels loading and downloading against a local registry that serves the test
 * bundle pair. XDG_DATA_HOME points at an empty temporary folder, so the default models folder
 * starts out empty. Each fixture test drives download, downloadIfNeeded or load. It then checks
 * the loaded models, the files left on disk, the log lines written under "DiarizerModels" or
 * "DownloadUtils", and how many requests reached the registry. Two plain tests at the end check
 * the default configuration and loading from explicit bundle paths.
 */
#include "Sonalith/Diarizer/Core/DiarizerModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::kDiarizerEmbeddingBundle;
using testsupport::kDiarizerSegmentationBundle;
using testsupport::LocalRegistry;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::Contains;
using ::testing::HasSubstr;

// The remote path both registers the source folder and keys the request counts, so the registry
// folder and the counted file paths always agree.
const std::string& remote() { return Repo(Repo::diarizer).remotePath(); }

// A registry serving the tiny pair, and an empty data home whose models directory is the default.
class DiarizerModelsLoading : public ::testing::Test {
protected:
    // Runs before each fixture test, so the registry can serve a complete bundle set under the
    // remote path.
    void SetUp() override {
        testsupport::writeDiarizerBundles(source.path());
        registry.addFolder(remote(), source.path());
    }

    // The default repository folder inside the temporary data home; the first test asserts that
    // defaultModelsDirectory resolves to exactly this path.
    fs::path repositoryFolder() const { return dataHome.path() / "Sonalith" / "Models" / "speaker-diarization"; }

    // Writes a full bundle set and then overwrites only the segmentation program, so every file
    // exists but loading that one model fails.
    void damageSegmentationBundle(const fs::path& folder) {
        testsupport::writeDiarizerBundles(folder);
        writeFile(folder / kDiarizerSegmentationBundle / "model.mil", "not a program");
    }

    // Counts only the requests for the segmentation program file, so a test can tell one re-fetch
    // from none or from several.
    std::size_t programRequests() const {
        return registry.requestCount(
            LocalRegistry::filePath(remote(), std::string(kDiarizerSegmentationBundle) + "/model.mil"));
    }

    // Runs `action` and returns the download log ("DownloadUtils") it wrote.
    template <typename Action>
    std::vector<std::string> hubLog(Action&& action) {
        return testing::logLinesDuring("DownloadUtils", std::forward<Action>(action));
    }

    // Members are initialized in declaration order: dataHome must precede xdg, which reads its
    // path, and registry must precede registryUse, which is built from it.
    TemporaryDirectory dataHome;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    LocalRegistry registry;
    testsupport::ScopedRegistryUse registryUse{registry};
    TemporaryDirectory source;
};

TEST_F(DiarizerModelsLoading, fetchesBothModelsIntoTheDefaultFolder) {
    // Collects the fraction of every progress report; the last one must be exactly 1.0.
    std::vector<double> fractions;
    DiarizerModels models;
    const auto lines = testing::logLinesDuring("DiarizerModels", [&] {
        models = DiarizerModels::download(std::nullopt, std::nullopt,
                                          [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    });
    EXPECT_THAT(lines, Contains("INFO Checking for diarizer models..."));
    ASSERT_NE(models.segmentationModel, nullptr);
    ASSERT_NE(models.embeddingModel, nullptr);
    EXPECT_NE(models.segmentationModel->modelDescription().output("segments"), nullptr);
    EXPECT_NE(models.embeddingModel->modelDescription().output("embedding"), nullptr);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_TRUE(fs::exists(repositoryFolder() / kDiarizerEmbeddingBundle / "model.mil"));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), repositoryFolder());
}

TEST_F(DiarizerModelsLoading, presentBundlesLoadWithoutRequests) {
    // Writes the bundles where the default folder expects them and turns offline mode on, so any
    // attempt to fetch would show up in the request count.
    testsupport::writeDiarizerBundles(repositoryFolder());
    ModelHub::setOfflineMode(true);
    testing::captureStandardStreams([] { (void)DiarizerModels::load(); });
    EXPECT_EQ(registry.requestCount(), 0U);
}

TEST_F(DiarizerModelsLoading, corruptBundleIsReplacedAndFetchedOnce) {
    damageSegmentationBundle(repositoryFolder());
    // The stray file lies outside the registry's contents, so it checks that recovery replaces
    // only the damaged program and leaves unrelated files alone.
    const fs::path stray = repositoryFolder() / "notes.bin";  // not in the registry: it has no replacement
    writeFile(stray, "x");
    DiarizerModels models;
    const auto log = hubLog([&] { models = DiarizerModels::downloadIfNeeded(); });
    EXPECT_NE(models.segmentationModel, nullptr);
    EXPECT_THAT(log, Contains(HasSubstr("WARN First load failed: ")));
    EXPECT_EQ(readFile(repositoryFolder() / kDiarizerSegmentationBundle / "model.mil"),
              readFile(source.path() / kDiarizerSegmentationBundle / "model.mil"));
    EXPECT_EQ(readFile(stray), "x");
    // Exactly one request for the damaged file: the first load failed, the file was fetched once,
    // and the second load succeeded.
    EXPECT_EQ(programRequests(), 1U);
}

TEST_F(DiarizerModelsLoading, secondFailureReachesTheCaller) {
    damageSegmentationBundle(repositoryFolder());
        // The served program is also invalid, so the reload after the single re-fetch fails as
        // well.
        registry.replaceContent(remote(), std::string(kDiarizerSegmentationBundle) + "/model.mil", "still not a program");
    testing::captureStandardStreams([] { EXPECT_THROW((void)DiarizerModels::download(), ml::ModelError); });
    // The ModelError reaches the caller after one fetch, with no further retry.
    EXPECT_EQ(programRequests(), 1U);
}

// Runs three phases in sequence: offline with a damaged cache, a stop already requested, and
// offline with no cache at all.
TEST_F(DiarizerModelsLoading, offlineModeAndCancellationDeleteNothing) {
    damageSegmentationBundle(repositoryFolder());
    ModelHub::setOfflineMode(true);
    auto log = hubLog([] { EXPECT_THROW((void)DiarizerModels::download(), ml::ModelError); });
    EXPECT_THAT(log, Contains(HasSubstr("WARN Offline mode: load failed and re-download blocked. ")));

    ModelHub::setOfflineMode(false);
    // The stop is requested before the call, so cancellation is seen before any request is made
    // and the damaged file stays as written.
    std::stop_source stop;
    stop.request_stop();
    log = hubLog([&] {
        EXPECT_THROW((void)DiarizerModels::download(std::nullopt, std::nullopt, {}, stop.get_token()), CancellationError);
    });
    EXPECT_THAT(log, Contains(HasSubstr("INFO Load cancelled; preserving model cache. ")));
    EXPECT_EQ(readFile(repositoryFolder() / kDiarizerSegmentationBundle / "model.mil"), "not a program");
    EXPECT_EQ(registry.requestCount(), 0U);

    // With the folder gone and offline mode on, the failure becomes a DownloadError instead of a
    // ModelError, still without any request.
    fs::remove_all(repositoryFolder());
    ModelHub::setOfflineMode(true);
    testing::captureStandardStreams([] { EXPECT_THROW((void)DiarizerModels::download(), DownloadError); });
    EXPECT_EQ(registry.requestCount(), 0U);
}

TEST_F(DiarizerModelsLoading, customFolderLoadsItsSiblingRepositoryFolder) {
    TemporaryDirectory base;
    // The given path's last component is not used as the folder: the bundles land in the sibling
    // "speaker-diarization", and "custom" is never created.
    testing::captureStandardStreams([&] { (void)DiarizerModels::download(base.path() / "custom"); });
    EXPECT_TRUE(fs::exists(base.path() / "speaker-diarization" / kDiarizerSegmentationBundle / "model.mil"));
    EXPECT_FALSE(fs::exists(base.path() / "custom"));
}

TEST_F(DiarizerModelsLoading, purgeNeverReachesThroughALinkedFolder) {
    // The repository folder is a link to the caller's own folder: the replacement takes the
    // link's place, and the caller's files stay.
    TemporaryDirectory base;
    TemporaryDirectory elsewhere;
    damageSegmentationBundle(elsewhere.path());
    writeFile(elsewhere.path() / "keep.txt", "mine");
    fs::create_directory_symlink(elsewhere.path(), base.path() / "speaker-diarization");
    // Readers that reached the set through the link reach the folder in its place as well.
    fs::permissions(elsewhere.path(), fs::perms{0751});
    DiarizerModels models;
    // The path ends in a slash, yet the checks below show the link itself is replaced rather than
    // followed.
    testing::captureStandardStreams([&] { models = DiarizerModels::load(base.path() / "speaker-diarization/"); });
    EXPECT_NE(models.embeddingModel, nullptr);
    EXPECT_EQ(readFile(elsewhere.path() / "keep.txt"), "mine");
    // The damaged program in the link's target keeps its content, so nothing was deleted or
    // rewritten through the link.
    EXPECT_EQ(readFile(elsewhere.path() / kDiarizerSegmentationBundle / "model.mil"), "not a program");
    EXPECT_FALSE(fs::is_symlink(base.path() / "speaker-diarization"));
    // The folder that takes the link's place gets the target's 0751 permissions.
    EXPECT_EQ(fs::status(base.path() / "speaker-diarization").permissions(), fs::perms{0751});
}

TEST_F(DiarizerModelsLoading, onlyTheComputeUnitsReachTheLoader) {
    const ml::ModelConfiguration cpuOnly{.computeUnits = ml::ComputeUnits::cpuOnly};
    DiarizerModels models;
    // Only computeUnits is set in the configuration passed here.
    testing::captureStandardStreams([&] { models = DiarizerModels::download(std::nullopt, cpuOnly); });
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    // This flag is true even though it stays false when load is given a configuration built the
    // same way, so download takes only the compute units from the caller.
    EXPECT_TRUE(models.segmentationModel->configuration().allowLowPrecisionAccumulationOnGPU);
}

TEST(DiarizerModelsTest, defaultComputeUnitsFollowTheCiVariable) {
    {
        // CI set to an empty string still counts as set. The inner block restores the variable
        // before the unset case.
        ScopedEnvironment ci("CI", "");
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    }
    ScopedEnvironment noCi("CI", nullptr);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    // Exactly these two bundle names are required, with no others.
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST(DiarizerModelsTest, localBundlesLoadWithTheWholeConfiguration) {
    TemporaryDirectory folder;
    testsupport::writeDiarizerBundles(folder.path());
    // Explicit bundle paths receive the whole configuration, including functionName, unlike the
    // download path.
    const ml::ModelConfiguration configuration{.computeUnits = ml::ComputeUnits::cpuAndGPU, .functionName = "main"};
    DiarizerModels models;
    const auto lines = testing::logLinesDuring("DiarizerModels", [&] {
        models = DiarizerModels::load(folder.path() / kDiarizerSegmentationBundle, folder.path() / kDiarizerEmbeddingBundle,
                                      configuration);
    });
    EXPECT_THAT(lines, Contains("INFO Loading predownloaded models"));
    EXPECT_EQ(models.embeddingModel->configuration().functionName, "main");
    EXPECT_FALSE(models.embeddingModel->configuration().allowLowPrecisionAccumulationOnGPU);
    // A bundle path that does not exist surfaces as ml::ModelError.
    EXPECT_THROW((void)DiarizerModels::load(folder.path() / "missing.mlmodelc", folder.path() / kDiarizerEmbeddingBundle),
                 ml::ModelError);
}

}  // namespace
}  // namespace sonalith
