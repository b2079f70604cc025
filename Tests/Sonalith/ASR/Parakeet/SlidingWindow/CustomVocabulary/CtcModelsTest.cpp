/*
 * Tests loading of the CTC model set used for custom vocabulary: variant names and repositories,
 * parsing of vocab.json, the presence check, and the default folder and configuration. It also
 * covers direct loading and its errors for missing or damaged bundles, compiling a model package
 * found at a bundle path, and downloading through the model hub. The hub tests use a local
 * registry serving a small generated model set as the ctc110m repository, with a temporary data
 * home, and count its requests to show when the network is used. The last test loads a term list
 * and checks the CTC token ids given to each term.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcLoading.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::LocalRegistry;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// Creates missing parent folders first and replaces any earlier content, so tests can overwrite
// files in place.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(CtcModelVariantTest, namesAndRepositories) {
    EXPECT_EQ(rawValue(CtcModelVariant::ctc110m), "ctc110m");
    EXPECT_EQ(rawValue(CtcModelVariant::ctc06b), "ctc06b");
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(repo(CtcModelVariant::ctc110m).folderName(), "parakeet-ctc-110m-coreml");
    // The repository's raw value includes an owner prefix that the folder name leaves out.
    EXPECT_EQ(repo(CtcModelVariant::ctc06b).rawValue(), "Quenwave/parakeet-ctc-0.6b-coreml");
    EXPECT_THAT(ctcModelVariantFromRawValue("ctc06b"), Optional(CtcModelVariant::ctc06b));
    // Parsing is case-sensitive: the upper-case spelling is rejected.
    EXPECT_FALSE(ctcModelVariantFromRawValue("CTC110M"));
    EXPECT_THAT(allCtcModelVariants(), ElementsAre(CtcModelVariant::ctc110m, CtcModelVariant::ctc06b));
}

TEST(CtcModelsVocabularyTest, decimalNamesOfAnObjectOfTexts) {
    TemporaryDirectory folder;
    // Keys that parse entirely as signed decimal integers are kept, with leading zeros and a plus
    // sign allowed; "12a", the empty key and "1.0" are dropped without an error.
    writeFile(folder.path() / "vocab.json", R"({"+5": "a", "-1": "b", "007": "c", "12a": "d", "": "e", "1.0": "f"})");
    EXPECT_THAT(CtcModels::loadVocabulary(folder.path()),
                UnorderedElementsAre(Pair(5, "a"), Pair(-1, "b"), Pair(7, "c")));
}

TEST(CtcModelsVocabularyTest, otherShapesFailNamingTheFile) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "vocab.json";
    EXPECT_THAT([&] { CtcModels::loadVocabulary(folder.path()); },
                ThrowsMessage<AsrModelsError>(StrEq("ASR model 'vocab.json' not found at: " + path.string())));
    // An array, non-text values, a null value and a bare number all fail with the same shape
    // message; the streamed text labels which input failed.
    for (const char* text : {R"(["a", "b"])", R"({"0": 1, "1": 2})", R"({"0": "a", "1": null})", "7"}) {
        writeFile(path, text);
        EXPECT_THAT([&] { CtcModels::loadVocabulary(folder.path()); },
                    ThrowsMessage<AsrModelsError>(StrEq("Failed to load ASR models: CTC vocabulary " + path.string() +
                                                        " is not a JSON object of token texts")))
            << text;
    }
    // A truncated document is reported as invalid JSON, not as the wrong shape.
    writeFile(path, "{");
    EXPECT_THAT([&] { CtcModels::loadVocabulary(folder.path()); },
                ThrowsMessage<AsrModelsError>(
                    StrEq("Failed to load ASR models: CTC vocabulary " + path.string() + " is not valid JSON")));
}

TEST(CtcModelsTest, presenceNeedsBothBundlesAndTheVocabulary) {
    TemporaryDirectory folder;
    testsupport::writeCtcSet(folder.path());
    EXPECT_TRUE(CtcModels::modelsExist(folder.path()));
    // Removing only the vocabulary makes the set count as absent even though the mel bundle is
    // still on disk.
    fs::remove(folder.path() / "vocab.json");
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
    EXPECT_TRUE(fs::exists(folder.path() / "MelSpectrogram.mlmodelc"));
}

TEST(CtcModelsTest, defaultFolderAndConfiguration) {
    TemporaryDirectory dataHome;
    const ScopedEnvironment environment("XDG_DATA_HOME", dataHome.path().string());
    // The default folder is the repository's folder name under XDG_DATA_HOME/Sonalith/Models;
    // computing it creates nothing, as the next line checks.
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              dataHome.path() / "Sonalith" / "Models" / "parakeet-ctc-0.6b-coreml");
    EXPECT_FALSE(fs::exists(dataHome.path() / "Sonalith"));
    const ml::ModelConfiguration configuration = CtcModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST(CtcModelsDirectTest, loadsAnyFolderAsItIs) {
    TemporaryDirectory folder;
    testsupport::writeCtcSet(folder.path() / "anything");
    // The folder is taken as given: its name need not match the repository, and the variant is
    // recorded as passed.
    const CtcModels models = CtcModels::loadDirect(folder.path() / "anything", CtcModelVariant::ctc06b);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.size(), 42u);
    // Token 28 is a word piece beginning with U+2581, the SentencePiece word-boundary mark.
    EXPECT_EQ(models.vocabulary.at(28), "\u2581ku");
    EXPECT_EQ(models.melSpectrogram->bundlePath(), folder.path() / "anything" / "MelSpectrogram.mlmodelc");
    // Loaded models take the default configuration's compute units.
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST(CtcModelsDirectTest, theMelModelIsLookedForFirst) {
    TemporaryDirectory folder;
    // In an empty folder the error names the mel model, so that model is checked before the
    // encoder.
    EXPECT_THAT([&] { CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m); },
                ThrowsMessage<AsrModelsError>(StrEq("ASR model 'MelSpectrogram' not found at: " +
                                                    (folder.path() / "MelSpectrogram.mlmodelc").string())));
    testsupport::writeCtcSet(folder.path());
    fs::remove_all(folder.path() / "AudioEncoder.mlmodelc");
    // With everything else present, the missing encoder bundle is named with its full path.
    EXPECT_THAT([&] { CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m); },
                ThrowsMessage<AsrModelsError>(StrEq("ASR model 'AudioEncoder' not found at: " +
                                                    (folder.path() / "AudioEncoder.mlmodelc").string())));
}

// Counts the temporary compile folders, so a test can show that compiling a package leaves none
// behind.
size_t compileFolders() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        count += entry.path().filename().string().starts_with("sonalith-ctc-compile-") ? 1 : 0;
    }
    return count;
}

// A damaged compiled bundle is tried as a package too, and that fails; the refusal still says
// what is wrong with the bundle, not only that it has no package manifest.
struct DamagedBundleCase {
    // Used as the suffix of each instantiated test's name.
    const char* name;
    // Changes the freshly written encoder bundle in place.
    std::function<void(const fs::path& bundle)> damage;
    // Text expected from the compiled-model load, quoted inside the compile error.
    std::string loadProblem;
};

class CtcModelsDamagedBundleTest : public ::testing::TestWithParam<DamagedBundleCase> {};

// The expected error nests two failures: the package compile error reports the missing
// Manifest.json and quotes the earlier compiled-model load failure with its specific cause.
TEST_P(CtcModelsDamagedBundleTest, namesWhatIsWrongWithTheBundle) {
    TemporaryDirectory folder;
    testsupport::writeCtcSet(folder.path());
    const fs::path bundle = folder.path() / "AudioEncoder.mlmodelc";
    GetParam().damage(bundle);
    EXPECT_THAT([&] { CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m); },
                ThrowsMessage<ml::ModelError>(StrEq("cannot compile model \"" + bundle.string() +
                                                    "\": Manifest.json is missing (loading it as a compiled model "
                                                    "failed first: cannot load model \"" + bundle.string() + "\": " +
                                                    GetParam().loadProblem + ")")));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, CtcModelsDamagedBundleTest,
    ::testing::Values(
        DamagedBundleCase{"weightRecordSentinel",
                          [](const fs::path& bundle) {
                              // Overwrites four bytes at offset 64 of the weight file; the
                              // explicit length 4 is needed because the literal contains NUL
                              // bytes, where a plain C-string constructor would stop.
                              std::string bytes = readFile(bundle / "weights" / "weight.bin");
                              bytes.replace(64, 4, std::string("\x01\x00\x00\x00", 4));
                              writeFile(bundle / "weights" / "weight.bin", bytes);
                          },
                          "weights/weight.bin: blob at offset 64 has sentinel 0x00000001, expected 0xDEADBEEF"},
        DamagedBundleCase{"programMissing", [](const fs::path& bundle) { fs::remove(bundle / "model.mil"); },
                          "model.mil is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CtcModelsDirectTest, aPackageAtTheBundlePathIsCompiledAndLoaded) {
    TemporaryDirectory folder;
    testsupport::writeCtcSet(folder.path());
    fs::remove_all(folder.path() / "MelSpectrogram.mlmodelc");
    // A package written under the .mlmodelc name replaces the compiled mel bundle, so loadDirect
    // has to compile it.
    testsupport::writePackage(folder.path(), testsupport::scaleModelSpec(), "MelSpectrogram.mlmodelc");
    const size_t before = compileFolders();
    const CtcModels models = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
    // The input x and the sample_rate metadata come from the package's spec, showing the compiled
    // result was loaded.
    ASSERT_NE(models.melSpectrogram->modelDescription().input("x"), nullptr);
    EXPECT_EQ(models.melSpectrogram->modelDescription().userMetadata.at("sample_rate"), "16000");
    EXPECT_EQ(compileFolders(), before);  // the compiled copy is gone
    EXPECT_TRUE(fs::exists(folder.path() / "MelSpectrogram.mlmodelc" / "Manifest.json"));  // the package stays
    // What is neither a bundle nor a package fails with the compiler's error.
    testsupport::writeText(folder.path() / "AudioEncoder.mlmodelc" / "model.mil", "garbage");
    // Even when compiling throws, the temporary compile folder is removed, as the next line
    // checks.
    EXPECT_THROW(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), std::exception);
    EXPECT_EQ(compileFolders(), before);
}

// A registry serving the tiny set as the ctc110m repository, and an empty data home.
class CtcModelsHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points TLS at the local registry's certificate and the hub at its URL, and makes retries
        // return at once through a sleeper that does nothing.
        net::setExtraCaFile(registry.caFile());
        ModelRegistry::setBaseURL(registry.baseUrl());
        ModelHub::setOfflineMode(false);
        RetryPolicy::setSleeper([](double, std::stop_token) {});
        testsupport::writeCtcSet(source.path());
        // Each file of the generated set is served under the ctc110m repository's remote path at
        // its relative path; clearing requests afterwards leaves the counts to the test alone.
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                registry.addFile(Repo(Repo::parakeetCtc110m).remotePath(),
                                 fs::relative(entry.path(), source.path()).generic_string(), readFile(entry.path()));
            }
        }
        registry.clearRequests();
    }

    // Restores every global the setup changed, so other tests see the defaults.
    void TearDown() override {
        RetryPolicy::resetSleeper();
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetBaseURL();
        net::setExtraCaFile(std::nullopt);
    }

    fs::path modelsDirectory() const { return dataHome.path() / "Sonalith" / "Models"; }
    fs::path defaultFolder() const { return modelsDirectory() / "parakeet-ctc-110m-coreml"; }

    TemporaryDirectory dataHome;
    // Members are built in declaration order, so dataHome must come before xdg, which reads its
    // path.
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    ScopedEnvironment token{"HF_TOKEN", nullptr};
    LocalRegistry registry;
    TemporaryDirectory source;
};

TEST_F(CtcModelsHubTest, downloadsIntoTheDefaultFolderAndLoads) {
    // With no folder given, the set goes into the default folder, tokenizer.json included.
    const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    EXPECT_TRUE(fs::exists(defaultFolder() / "tokenizer.json"));
    EXPECT_EQ(models.vocabulary.size(), 42u);
    EXPECT_EQ(models.encoder->bundlePath(), defaultFolder() / "AudioEncoder.mlmodelc");
    EXPECT_GT(registry.requestCount(), 0u);

    // Complete now: no request is made again, and offline loads touch nothing.
    registry.clearRequests();
    // A complete folder makes download return at once without contacting the registry.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), defaultFolder());
    ModelHub::setOfflineMode(true);
    // Offline mode with a complete folder still loads without any request.
    EXPECT_EQ(CtcModels::load(defaultFolder(), CtcModelVariant::ctc110m).vocabulary.size(), 42u);
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(CtcModelsHubTest, aFolderOfAnotherNameMeansItsRepositorySibling) {
    const fs::path other = modelsDirectory() / "my-ctc";
    writeFile(other / "keep.txt", "mine");
    // A folder with another name is taken to mean its sibling named after the repository, so the
    // forced download lands there.
    EXPECT_EQ(CtcModels::download(other, CtcModelVariant::ctc110m, true), defaultFolder());
    EXPECT_EQ(readFile(other / "keep.txt"), "mine");  // forced removal never reaches the caller's folder
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    // Loading through the other name also resolves to the repository folder's bundles.
    const CtcModels models = CtcModels::load(other, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.melSpectrogram->bundlePath(), defaultFolder() / "MelSpectrogram.mlmodelc");
    EXPECT_EQ(models.vocabulary.size(), 42u);
}

TEST_F(CtcModelsHubTest, forceReplacesTheRepositoryFolder) {
    testsupport::writeCtcSet(defaultFolder());
    writeFile(defaultFolder() / "stale.txt", "old");
    // A forced download clears the repository folder first, so files not in the repository
    // disappear.
    EXPECT_EQ(CtcModels::download(defaultFolder(), CtcModelVariant::ctc110m, true), defaultFolder());
    EXPECT_FALSE(fs::exists(defaultFolder() / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    EXPECT_GT(registry.requestCount(), 0u);
}

TEST_F(CtcModelsHubTest, aCorruptBundleIsPurgedAndFetchedOnce) {
    testsupport::writeCtcSet(defaultFolder());
    writeFile(defaultFolder() / "AudioEncoder.mlmodelc" / "model.mil", "not a program");
    // Loading finds the broken program, replaces the bundle from the registry and loads, with
    // exactly one request for that file.
    const CtcModels models = CtcModels::load(defaultFolder(), CtcModelVariant::ctc110m);
    EXPECT_NE(readFile(defaultFolder() / "AudioEncoder.mlmodelc" / "model.mil"), "not a program");
    EXPECT_EQ(registry.requestCount(LocalRegistry::filePath(Repo(Repo::parakeetCtc110m).remotePath(),
                                                            "AudioEncoder.mlmodelc/model.mil")),
              1u);
    EXPECT_NE(models.encoder, nullptr);
}

TEST_F(CtcModelsHubTest, offlineWithModelsMissingDeletesNothing) {
    writeFile(defaultFolder() / "vocab.json", testsupport::ctcVocabularyText());
    ModelHub::setOfflineMode(true);
    // Offline, the missing bundles cannot be fetched, so the load fails with a download error and
    // leaves the existing vocabulary in place.
    EXPECT_THROW(CtcModels::load(defaultFolder(), CtcModelVariant::ctc110m), DownloadError);
    EXPECT_TRUE(fs::exists(defaultFolder() / "vocab.json"));
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(CtcModelsHubTest, aCancelledLoadDeletesNothing) {
    testsupport::writeCtcSet(defaultFolder());
    std::stop_source stop;
    // The stop is requested before the call; the load throws cancellation and neither deletes nor
    // downloads anything.
    stop.request_stop();
    EXPECT_THAT([&] { CtcModels::load(defaultFolder(), CtcModelVariant::ctc110m, stop.get_token()); },
                ThrowsMessage<CancellationError>(StrEq("The operation was cancelled.")));
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(CtcModelsHubTest, vocabularyTermsGetTheirCtcTokenIds) {
    const fs::path file = source.path() / "terms.txt";
    // A line "term: alias" gives a term with an alias; a plain line gives a term alone.
    writeFile(file, "Kubernetes: kube\nhello world\n");
    const fs::path json = source.path() / "terms.json";
    writeFile(json, R"({"terms": [{"text": "cube", "tokenIds": [1, 2], "minSimilarity": 0.6}]})");
    // Loading with a variant also obtains that variant's models, here from the local registry, and
    // gives each term its CTC token ids.
    const CustomVocabularyWithCtcModels loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds(), (std::optional<std::vector<int64_t>>{{28, 29, 30, 31}}));
    EXPECT_EQ(loaded.vocab.terms[0].aliases(), (std::optional<std::vector<std::string>>{{"kube"}}));
    EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds(), (std::optional<std::vector<int64_t>>{{36, 37, 38}}));
    EXPECT_EQ(loaded.models.vocabulary.size(), 42u);
    const CustomVocabularyWithCtcModels fromJson = CustomVocabularyContext::loadWithCtcTokens(json.string(), CtcModelVariant::ctc110m);
    // The JSON term lists tokenIds 1 and 2, yet its CTC ids are 32 and 33 and tokenIds() is empty
    // after loading; minSimilarity is kept.
    EXPECT_EQ(fromJson.vocab.terms[0].ctcTokenIds(), (std::optional<std::vector<int64_t>>{{32, 33}}));
    EXPECT_FALSE(fromJson.vocab.terms[0].tokenIds());
    EXPECT_THAT(fromJson.vocab.terms[0].minSimilarity(), Optional(0.6f));
}

}  // namespace
}  // namespace sonalith
