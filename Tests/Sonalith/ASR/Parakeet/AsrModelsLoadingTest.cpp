/*
 * Exercises Parakeet model sets end to end against a local registry: downloading into the default
 * folder under the data home, loading each model with its compute units, transcribing a generated
 * clip, and recovering when a folder is broken, replaced or removed. The AsrModelsLoading fixture
 * points XDG_DATA_HOME at a temporary directory and serves a generated v3 set through a
 * LocalRegistry that is in use for the test's lifetime. Offline mode, injected faults and partial
 * folders show which paths send requests and which errors surface. VocabularyFiles and its
 * parameterized child cover vocabulary parsing, and the last test pins the AsrModelsError texts.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"

#include "ParakeetTestSets.hpp"
#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parakeettest::ScopedEnvironment;
using testsupport::LocalRegistry;
using testsupport::ParakeetSetVersion;
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using parakeettest::kHelloWorldCodes;

// A registry serving a generated v3 set, and an empty data home whose models directory is the
// default one.
class AsrModelsLoading : public ::testing::Test {
protected:
    // Registers the generated set under the parakeetV3 repo's remote path, then clears the request
    // log so every requestCount in a test body counts only that body's requests.
    void SetUp() override {
        testsupport::writeParakeetSet(source.path(), ParakeetSetVersion::v3);
        registry.addFolder(Repo(Repo::parakeetV3).remotePath(), source.path());
        registry.clearRequests();
    }

    // Same layout that defaultCacheDirectoryIsUnderTheDataHome asserts: data home, then
    // Sonalith/Models, then the v3 folder name.
    fs::path defaultFolder() const { return dataHome.path() / "Sonalith" / "Models" / "parakeet-tdt-0.6b-v3"; }

    // Declared before xdg so its path exists when the variable is set; members are destroyed in
    // reverse order, so the variable is restored before the directory goes.
    TemporaryDirectory dataHomeDirectory;
    TemporaryDirectory& dataHome = dataHomeDirectory;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHomeDirectory.path().c_str()};
    LocalRegistry registry;
    // Constructed after registry and destroyed before it, so the registry outlives its use.
    testsupport::ScopedRegistryUse registryUse{registry};
    TemporaryDirectory source;
};

TEST_F(AsrModelsLoading, downloadsLoadsAndTranscribesEndToEnd) {
    // The data home starts empty, so this download must fetch from the registry.
    const fs::path folder = AsrModels::download();
    EXPECT_EQ(folder, defaultFolder());
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    EXPECT_GT(registry.requestCount(), 0u);

    // Reads the default folder that download just filled.
    const AsrModels models = AsrModels::loadFromCache();
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_EQ(models.vocabulary.size(), 8193u);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.encoder->bundlePath().filename(), "Encoder.mlmodelc");
    // This v3 set is loaded with a split encoder and without a CTC head.
    EXPECT_EQ(models.ctcHead, nullptr);

    AsrManager manager(ASRConfig::defaultConfig(), models);
    // The state is sized from the manager's decoder layer count, which the version table gives as
    // 2 for v3.
    TdtDecoderState state(manager.decoderLayerCount());
    EXPECT_EQ(manager.transcribe(testsupport::parakeetClip(kHelloWorldCodes, 16000), state).text, "hello world");
}

TEST_F(AsrModelsLoading, loadedModelsOutliveTheirFolder) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3);
    // Offline, so load can only use the local set written above.
    ModelHub::setOfflineMode(true);
    AsrManager manager(ASRConfig::defaultConfig(), AsrModels::load(defaultFolder()));
    // A later failure may purge the folder while these models are in use.
    fs::remove_all(defaultFolder());
    // Two layers, matching v3's decoder layer count.
    TdtDecoderState state(2);
    // Transcribing after the folder is gone shows the loaded models no longer read their bundle
    // files from disk.
    EXPECT_EQ(manager.transcribe(testsupport::parakeetClip(kHelloWorldCodes, 16000), state).text, "hello world");
}

// The decoder's failed load brings the registry's whole set: the encoder loaded before it, from
// the old set, must not stay in memory.
TEST_F(AsrModelsLoading, aSetReplacedWhileLoadingIsLoadedAgainWhole) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3);
    testsupport::zeroEncoderAndBreakDecoder(defaultFolder());
    // Standard streams are captured so the warnings printed during recovery stay out of the test
    // output.
    std::optional<AsrModels> models;
    (void)testing::captureStandardStreams([&] { models = AsrModels::load(defaultFolder()); });
    ASSERT_TRUE(models.has_value());
    AsrManager manager(ASRConfig::defaultConfig(), *models);
    TdtDecoderState state(manager.decoderLayerCount());
    EXPECT_EQ(manager.transcribe(testsupport::parakeetClip(kHelloWorldCodes, 16000), state).text, "hello world");
    // Encoder weights equal to the registry's copy show the whole set was fetched again, not only
    // the broken decoder.
    const std::string weights = "Encoder.mlmodelc/weights/weight.bin";
    EXPECT_EQ(readFile(defaultFolder() / weights), readFile(source.path() / weights));
}

TEST_F(AsrModelsLoading, completeFolderIsReturnedWithoutLoadingAnything) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3);
    // The folder has every name but an unreadable encoder program.
    writeFile(defaultFolder() / "Encoder.mlmodelc" / "model.mil", "not a program");
    EXPECT_EQ(AsrModels::download(), defaultFolder());
    // Download returns the folder without a single request, so it judges presence of files, not
    // whether they load.
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_EQ(readFile(defaultFolder() / "Encoder.mlmodelc" / "model.mil"), "not a program");
    // The validity check still reports the unreadable program.
    EXPECT_FALSE(AsrModels::isModelValid());
}

TEST_F(AsrModelsLoading, forceReplacesOnlyTheVersionFolder) {
    const fs::path other = dataHome.path() / "Sonalith" / "Models" / "other";
    writeFile(other / "keep.txt", "mine");
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3);
    writeFile(defaultFolder() / "stale.txt", "old");

    // Force with the unmarked sibling folder returns that folder, yet the refetch lands in the v3
    // folder beside it.
    EXPECT_EQ(AsrModels::download(other, true), other);
    EXPECT_EQ(readFile(other / "keep.txt"), "mine");
    // The v3 folder is replaced whole, so its extra file is gone while keep.txt in the sibling
    // survives.
    EXPECT_FALSE(fs::exists(defaultFolder() / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(defaultFolder()));
    EXPECT_GT(registry.requestCount(), 0u);
    EXPECT_TRUE(AsrModels::isModelValid());
}

TEST_F(AsrModelsLoading, offlineDownloadOfAMissingSetFailsWithoutRequests) {
    ModelHub::setOfflineMode(true);
    // Offline with nothing local, download fails before any request and leaves no partial files.
    EXPECT_THROW(AsrModels::download(), DownloadError);
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(defaultFolder() / "Preprocessor.mlmodelc"));
}

TEST_F(AsrModelsLoading, offlineWithOnlyTheVocabularyMissingFailsAtItsFetch) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3, {.writeVocabulary = false});
    ModelHub::setOfflineMode(true);
    // With every model present, download gets as far as the single vocabulary fetch, which offline
    // mode blocks.
    EXPECT_THAT([] { AsrModels::download(); },
                ThrowsMessage<DownloadError>(StrEq("Sonalith offline mode: fetchFile(parakeet_vocab.json) blocked")));
    EXPECT_EQ(registry.requestCount(), 0u);
    // Load reports the missing vocabulary with its full path instead of fetching it.
    EXPECT_THAT([&] { AsrModels::load(defaultFolder()); },
                ThrowsMessage<AsrModelsError>(StrEq("ASR model 'parakeet_vocab.json' not found at: " +
                                                    (defaultFolder() / "parakeet_vocab.json").string())));
}

TEST_F(AsrModelsLoading, missingVocabularyIsFetchedDirectly) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3, {.writeVocabulary = false});
    AsrModels::download();
    EXPECT_EQ(readFile(defaultFolder() / "parakeet_vocab.json"), readFile(source.path() / "parakeet_vocab.json"));
    // Exactly one request to the vocabulary path shows only that file was fetched, not the set.
    EXPECT_EQ(registry.requestCount(LocalRegistry::filePath(Repo(Repo::parakeetV3).remotePath(), "parakeet_vocab.json")),
              1u);
}

TEST_F(AsrModelsLoading, vocabularyFetchTriesFourTimes) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3, {.writeVocabulary = false});
    const std::string path = LocalRegistry::filePath(Repo(Repo::parakeetV3).remotePath(), "parakeet_vocab.json");
    // Three 503 replies then success: one first try plus three retries gives four requests.
    registry.addFault({.path = path, .status = 503, .times = 3});
    AsrModels::download();
    EXPECT_EQ(registry.requestCount(path), 4u);
    EXPECT_TRUE(fs::exists(defaultFolder() / "parakeet_vocab.json"));

    fs::remove(defaultFolder() / "parakeet_vocab.json");
    registry.clearRequests();
    // Four faults exhaust all four attempts, so download throws and writes no vocabulary file.
    registry.addFault({.path = path, .status = 503, .times = 4});
    EXPECT_ANY_THROW(AsrModels::download());
    EXPECT_EQ(registry.requestCount(path), 4u);
    EXPECT_FALSE(fs::exists(defaultFolder() / "parakeet_vocab.json"));
}

TEST_F(AsrModelsLoading, encoderComputeUnitsApplyToTheEncoderOnly) {
    testsupport::writeParakeetSet(defaultFolder(), ParakeetSetVersion::v3);
    ModelHub::setOfflineMode(true);
    // The last argument sets compute units for the encoder alone; decoder and joint keep
    // cpuAndNeuralEngine.
    const AsrModels models = AsrModels::load(defaultFolder(), std::nullopt, AsrModelVersion::v3,
                                             ParakeetEncoderPrecision::int8, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.joint->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(AsrModelsLoading, fusedSetLoadsWithoutEncoder) {
    const fs::path folder = dataHome.path() / "Sonalith" / "Models" / "parakeet-tdt-ctc-110m";
    testsupport::writeParakeetSet(folder, ParakeetSetVersion::tdtCtc110m);
    ModelHub::setOfflineMode(true);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    // The 110m set has a fused encoder, so no separate encoder model is loaded.
    EXPECT_EQ(models.encoder, nullptr);
    EXPECT_FALSE(models.usesSplitFrontend());
    EXPECT_EQ(models.ctcHead, nullptr);  // neither local nor fetchable offline
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));

    // A local head that does not load is passed over; one that loads is attached.
    writeFile(folder / "CtcHead.mlmodelc" / "model.mil", "not a program");
    EXPECT_EQ(AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m).ctcHead, nullptr);
    fs::remove_all(folder / "CtcHead.mlmodelc");
    // A copied decoder bundle is a loadable bundle under the head's name; the test checks only
    // that something attaches.
    fs::copy(folder / "Decoder.mlmodelc", folder / "CtcHead.mlmodelc", fs::copy_options::recursive);
    EXPECT_NE(AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m).ctcHead, nullptr);
}

// Vocabulary files of every shape, read from a v3 folder.
class VocabularyFiles : public ::testing::Test {
protected:
    // Always writes into a v3-named folder and loads as v3, so the file read is
    // parakeet_vocab.json.
    TokenVocabulary load(const std::string& text) {
        writeFile(directory.path() / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json", text);
        return AsrModels::loadVocabulary(directory.path() / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3);
    }

    TemporaryDirectory directory;
};

TEST_F(VocabularyFiles, arrayGivesIdsByPosition) {
    // Array entries take ids from their position, starting at 0.
    EXPECT_EQ(load(R"(["<unk>", "\u2581a", "b"])"), (TokenVocabulary{{0, "<unk>"}, {1, "\u2581a"}, {2, "b"}}));
    // Both empty containers give an empty vocabulary rather than an error.
    EXPECT_TRUE(load("[]").empty());
    EXPECT_TRUE(load("{}").empty());
}

TEST_F(VocabularyFiles, objectKeysMustBeWholeDecimalIds) {
    // Kept: "7", "+8" as 8, "-1" as -1, and "007" as 7, which replaces "a" with "j"; dropped:
    // letters, spaces, empty, "+-3" and the 20-digit key that overflows.
    EXPECT_EQ(load(R"({"7": "a", "+8": "b", "-1": "c", "x": "d", "9a": "e", " 9": "f", "": "g", "+-3": "h",
                       "99999999999999999999": "i", "007": "j"})"),
              (TokenVocabulary{{7, "j"}, {8, "b"}, {-1, "c"}}));
}

// A real multilingual vocabulary written as an object: every id in place, whatever the order
// of the keys.
TEST_F(VocabularyFiles, largeObjectVocabulariesLoadWhole) {
    constexpr int tokens = 200000;
    std::string text = "{";
    // Ids are written in descending order, and back() then turns the trailing comma into the
    // closing brace.
    for (int id = tokens - 1; id >= 0; --id) text += "\"" + std::to_string(id) + "\": \"t" + std::to_string(id) + "\",";
    text.back() = '}';
    const TokenVocabulary vocabulary = load(text);
    ASSERT_EQ(vocabulary.size(), static_cast<size_t>(tokens));
    // Every id maps to its own token, so key order and size do not drop or shift entries.
    for (int id = 0; id < tokens; ++id) ASSERT_EQ(vocabulary.at(id), "t" + std::to_string(id));
}

TEST_F(VocabularyFiles, missingFileIsReportedAndNamed) {
    // The unmarked "custom" folder resolves to the parakeet-ja folder beside it, whose vocabulary
    // is named vocab.json.
    const fs::path expected = directory.path() / "parakeet-ja" / "vocab.json";
    const testing::CapturedStreams streams = testing::captureStandardStreams([&] {
        EXPECT_THAT([&] { AsrModels::loadVocabulary(directory.path() / "custom", AsrModelVersion::tdtJa); },
                    ThrowsMessage<AsrModelsError>(StrEq("ASR model 'vocab.json' not found at: " + expected.string())));
    });
    // A warning naming the same path goes to standard error before the throw.
    EXPECT_THAT(streams.standardError,
                ::testing::HasSubstr("[WARN] [Sonalith.AsrModels] Vocabulary file not found at " + expected.string() +
                                     ". Please ensure the vocab file is downloaded with the models."));
}

// One malformed vocabulary: name becomes the test suffix, text the file content, message the full
// expected what().
struct BadVocabulary {
    const char* name;
    const char* text;
    const char* message;
};

class BadVocabularyFiles : public VocabularyFiles, public ::testing::WithParamInterface<BadVocabulary> {};

TEST_P(BadVocabularyFiles, failWithTheirMessage) {
    EXPECT_THAT([&] { load(GetParam().text); }, ThrowsMessage<AsrModelsError>(StrEq(GetParam().message)));
}

// Invalid JSON or a top-level scalar fails parsing, while a container of non-strings fails as an
// unexpected format.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadVocabularyFiles,
    ::testing::Values(
        BadVocabulary{"notJson", "[\"a\",", "Failed to load ASR models: Vocabulary parsing failed"},
        BadVocabulary{"topLevelNumber", "42", "Failed to load ASR models: Vocabulary parsing failed"},
        BadVocabulary{"topLevelString", "\"a\"", "Failed to load ASR models: Vocabulary parsing failed"},
        BadVocabulary{"arrayOfNumbers", "[1, 2]", "Failed to load ASR models: Vocabulary file has unexpected format"},
        BadVocabulary{"objectOfNumbers", "{\"1\": 2}",
                      "Failed to load ASR models: Vocabulary file has unexpected format"}),
    [](const auto& info) { return std::string(info.param.name); });

// downloadFailed and modelCompilationFailed add fixed text around the detail, and modelNotFound
// quotes the name before the path.
TEST(AsrModelsError, messages) {
    EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
                 "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
    EXPECT_STREQ(AsrModelsError::modelNotFound("a.json", "/m/a.json").what(), "ASR model 'a.json' not found at: /m/a.json");
}

}  // namespace
}  // namespace sonalith
