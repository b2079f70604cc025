/*
 * Checks Supertonic3ResourceDownloader against a local registry set up by the fixture.
 * ensureModels must fill a model folder with exactly a variant's required files, reuse a complete
 * folder without requests, and fetch again when a bundle is missing. Offline or interrupted
 * transfers must become download failures. Voice styles are fetched one file at a time by
 * loadVoiceStyle and downloadVoiceStyle, and their failures name the voice. The tests compare
 * folder contents with ModelNames::Supertonic3::requiredFiles and count registry requests to show
 * what was fetched.
 */
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Supertonic3Fixture.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace SupertonicDownloader = Supertonic3ResourceDownloader;

// Every file and bundle a model folder holds, relative to it (bundles not entered).
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> entries;
    // A directory ending in .mlmodelc counts as one entry and the walk does not enter it. Other
    // directories are skipped and only their files are listed, so "a/b.json" appears but "a" does
    // not.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->path().extension() == ".mlmodelc") {
            entries.insert(relative);
            it.disable_recursion_pending();
        } else if (!it->is_directory()) {
            entries.insert(relative);
        }
    }
    return entries;
}

class Supertonic3ResourceDownloaderTest : public testing::Supertonic3RegistryTest {};

// The parameter is the variant name passed to ensureModels, where nullopt means none was given.
class Supertonic3VariantFilesTest : public Supertonic3ResourceDownloaderTest,
                                    public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(Supertonic3VariantFilesTest, fetchesExactlyTheVariantsFiles) {
    const fs::path folder = SupertonicDownloader::ensureModels(base(), GetParam());
    EXPECT_EQ(folder, modelFolder());
    const auto required = ModelNames::Supertonic3::requiredFiles(GetParam());
    // Set equality means that no file beyond the variant's list was fetched and none is missing.
    EXPECT_EQ(entriesOf(folder), std::set<std::string>(required.begin(), required.end()));
}

// "other" is not one of the listed variants, yet it must still produce exactly the files
// requiredFiles gives for it.
INSTANTIATE_TEST_SUITE_P(Variants, Supertonic3VariantFilesTest,
                         ::testing::Values(std::nullopt, "dyn-int8", "dyn-int6", "dyn-int4", "ane-int8", "ane-int6",
                                           "ane-int4", "other"),
                         [](const auto& info) {
                             std::string name = info.param.value_or("none");
                             // Test names may only hold letters, digits and underscores, so the
                             // hyphens are removed: ane-int4 becomes aneint4.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(Supertonic3ResourceDownloaderTest, aCompleteFolderIsUsedWithoutTheNetwork) {
    placeRepository();
    // Offline mode together with a zero request count proves that the complete folder alone
    // satisfied the call.
    ModelHub::setOfflineMode(true);
    const auto lines = testing::logLinesDuring("Supertonic3ResourceDownloader", [&] {
        EXPECT_EQ(SupertonicDownloader::ensureModels(base(), "ane-int4"), modelFolder());
    });
    EXPECT_THAT(lines, Contains("INFO Supertonic-3 assets found in cache at " + modelFolder().string()));
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(Supertonic3ResourceDownloaderTest, aMissingBucketFetchesTheVariantAgain) {
    placeRepository();
    // One missing bucket is enough to make the folder incomplete for ane-int4.
    fs::remove_all(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L512_int4.mlmodelc");
    const auto lines = testing::logLinesDuring("Supertonic3ResourceDownloader",
                                               [&] { SupertonicDownloader::ensureModels(base(), "ane-int4"); });
    EXPECT_THAT(lines, Contains("INFO Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
    EXPECT_TRUE(fs::exists(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L512_int4.mlmodelc" / "model.mil"));
}

TEST_F(Supertonic3ResourceDownloaderTest, withoutADirectoryFilesLandInTheSynthesisCache) {
    ASSERT_FALSE(fs::exists(homeModels()));
    // With no directory given, the folder is supertonic-3 under homeModels(), which the test first
    // checks is absent.
    EXPECT_EQ(SupertonicDownloader::ensureModels(std::nullopt, "dyn-int4"), homeModels() / "supertonic-3");
    EXPECT_TRUE(fs::exists(homeModels() / "supertonic-3" / "tts.json"));
}

// No repository was placed, so the files are missing and offline mode forbids fetching them. No
// request may be made.
TEST_F(Supertonic3ResourceDownloaderTest, offlineAMissingFileIsADownloadFailure) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { SupertonicDownloader::ensureModels(base(), "ane-int4"); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 download failed: ")));
    EXPECT_EQ(registry_.requestCount(), 0u);
}

// A transfer cut short inside a bundle leaves only its staging folder: the bundle does not count
// as present, and the next call fetches it whole.
TEST_F(Supertonic3ResourceDownloaderTest, anInterruptedBundleNeverCountsAsPresent) {
    const std::string weights = "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc/weights/weight.bin";
    // The fault cuts the weights file after 10 bytes on up to 1000 requests, so every retry within
    // the call fails.
    registry_.addFault({.path = filePath(weights), .action = testsupport::LocalRegistry::FaultAction::dropAfterBytes,
                        .bytes = 10, .times = 1000});
    EXPECT_THAT([&] { SupertonicDownloader::ensureModels(base(), "ane-int4"); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 download failed: ")));
    // A bundle that was cut short must not appear under its final name.
    EXPECT_FALSE(fs::exists(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L512_int4.mlmodelc"));

    testsupport::LocalRegistry healthy;
    healthy.addFolder(kRepository, repository());
    // A healthy registry serves the rest of the test while use is in scope.
    const testsupport::ScopedRegistryUse use(healthy);
    SupertonicDownloader::ensureModels(base(), "ane-int4");
    const auto required = ModelNames::Supertonic3::requiredFiles(std::string("ane-int4"));
    // The listing must match the list exactly, so no staging folder is left behind.
    EXPECT_EQ(entriesOf(modelFolder()), std::set<std::string>(required.begin(), required.end()));
}

TEST_F(Supertonic3ResourceDownloaderTest, aVoiceStyleIsFetchedAlone) {
    // Fetching a style needs no model bundles: only the voice's json lands, with one file request.
    const Supertonic3VoiceStyle style = SupertonicDownloader::loadVoiceStyle(Supertonic3Voice::f1, base());
    EXPECT_EQ(style.name, "F1");
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(entriesOf(modelFolder()), (std::set<std::string>{"voice_styles/F1.json"}));
    EXPECT_EQ(registry_.fileRequestCount(kRepository), 1u);
}

TEST_F(Supertonic3ResourceDownloaderTest, aStyleInPlaceIsReturnedOffline) {
    // A style file already in place is returned by its path without any request, even offline.
    testsupport::writeFile(modelFolder() / "voice_styles" / "M2.json", testsupport::supertonic3VoiceStyleJson(7));
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::m2, base()), modelFolder() / "voice_styles" / "M2.json");
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(Supertonic3ResourceDownloaderTest, styleFailuresNameTheVoice) {
    ModelHub::setOfflineMode(true);
    // Offline, the missing style fails with the voice name in the message.
    EXPECT_THAT([&] { SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::f2, base()); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 download failed: voice F2: ")));
    ModelHub::setOfflineMode(false);
    // With F4 removed from the registry, the fetch ends without the file, and this is reported
    // apart from a transfer failure.
    registry_.removeFile(kRepository, "voice_styles/F4.json");
    EXPECT_THAT([&] { SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::f4, base()); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 download failed: voice F4 missing after download")));
}

}  // namespace
}  // namespace sonalith
