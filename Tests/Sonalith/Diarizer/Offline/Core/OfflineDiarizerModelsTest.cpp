/*
 * Tests for loading the offline diarizer's model set and its PLDA psi vector. The psi vector is
 * read from a JSON file whose psi tensor holds base64 text; the text decodes to raw little-endian
 * float32 values, which are widened to doubles. Other tests cover the order in which candidate
 * folders are searched and the exact error text for each kind of failure. The model-set tests load
 * four bundles from an offline cache, which checks compute units and logging, or through a local
 * registry with progress reports. The last test checks that a set that fails part-way is replaced
 * and loaded again as a whole.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Support/Base64Text.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;

// Copies the floats' raw memory, 4 bytes each, so the bytes match the float32 layout the loader
// decodes; {0.5, -2.25} gives 8 bytes.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // the test machine is little-endian
    return bytes;
}

// The declared shape is always [2], whatever the payload holds, so the sixBytes case shows that
// the value count follows the byte count rather than the shape. The empty "other" tensor means
// every case is read with a sibling tensor present.
std::string psiFile(const std::string& base64) {
    return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"(", "shape": [2]}, "other": {}}})";
}

// One table row: the name becomes the gtest case name, the text is written verbatim, and either
// the expected psi values or the exact message of the thrown error is checked.
struct PsiCase {
    const char* name;
    std::string fileText;
    std::optional<std::vector<double>> psi;  // none: `error` is thrown
    std::string error;
};

class PldaPsiFile : public ::testing::TestWithParam<PsiCase> {};

// The file is written straight into the folder passed to loadPLDAPsi, so the top-level candidate
// is the one read.
TEST_P(PldaPsiFile, readsLittleEndianFloatsFromBase64) {
    TemporaryDirectory folder;
    testsupport::writeFile(folder.path() / "plda-parameters.json", GetParam().fileText);
    if (GetParam().psi) {
        // Exact double comparison works because 0.5, -2.25 and 1.5 are exactly representable as
        // float32.
        EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), *GetParam().psi);
    } else {
        EXPECT_THAT([&] { (void)OfflineDiarizerModels::loadPLDAPsi(folder.path()); },
                    ThrowsMessage<OfflineDiarizationError>(StrEq(GetParam().error)));
    }
}

// Eight bytes encode to 12 base64 characters, the last one padding; the lineBreaks case splits
// this string after its fourth character.
const std::string kTwoValues = testsupport::base64Encode(floatBytes({0.5F, -2.25F}));

// Traced cases: six bytes yield one whole float and the 2 extra bytes are dropped. An escaped line
// break inside the base64 is skipped. Three bytes are too few for one float and leave the tensor
// empty, as an empty string does. A non-string payload, a missing psi entry, a top-level array and
// "AAA" all fail decoding with the same message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PldaPsiFile,
    ::testing::Values(
        PsiCase{"twoValues", psiFile(kTwoValues), std::vector<double>{0.5, -2.25}, ""},
        // Six bytes hold one whole value; the rest is ignored.
        PsiCase{"sixBytes", psiFile(testsupport::base64Encode(floatBytes({1.5F}) + "xy")), std::vector<double>{1.5}, ""},
        PsiCase{"lineBreaks", psiFile(kTwoValues.substr(0, 4) + "\\n" + kTwoValues.substr(4)),
                std::vector<double>{0.5, -2.25}, ""},
        PsiCase{"threeBytes", psiFile(testsupport::base64Encode("abc")), std::nullopt,
                "Processing failed: PLDA psi tensor is empty"},
        PsiCase{"noBytes", psiFile(""), std::nullopt, "Processing failed: PLDA psi tensor is empty"},
        PsiCase{"textNotAString", R"({"tensors": {"psi": {"data_base64": 12}}})", std::nullopt,
                "Processing failed: Failed to decode PLDA psi parameters"},
        PsiCase{"psiMissing", R"({"tensors": {}})", std::nullopt,
                "Processing failed: Failed to decode PLDA psi parameters"},
        PsiCase{"topLevelArray", "[1, 2]", std::nullopt, "Processing failed: Failed to decode PLDA psi parameters"},
        PsiCase{"brokenBase64", psiFile("AAA"), std::nullopt,
                "Processing failed: Failed to decode PLDA psi parameters"}),
    [](const auto& info) { return std::string(info.param.name); });

// The root folder takes precedence over speaker-diarization, which takes precedence over
// speaker-diarization-offline. Each write adds a candidate that outranks the previous one, so the
// returned value changes from 4 to 3 to 2.
TEST(PldaPsiLookup, firstCandidateFolderWins) {
    TemporaryDirectory folder;
    EXPECT_THAT([&] { (void)OfflineDiarizerModels::loadPLDAPsi(folder.path()); },
                ThrowsMessage<OfflineDiarizationError>(
                    StrEq("Processing failed: PLDA parameters file not found in " + folder.path().string())));
    testsupport::writeFile(folder.path() / "speaker-diarization-offline/plda-parameters.json",
                           psiFile(testsupport::base64Encode(floatBytes({4.0F}))));
    EXPECT_THAT(OfflineDiarizerModels::loadPLDAPsi(folder.path()), ElementsAre(4.0));
    testsupport::writeFile(folder.path() / "speaker-diarization/plda-parameters.json",
                           psiFile(testsupport::base64Encode(floatBytes({3.0F}))));
    EXPECT_THAT(OfflineDiarizerModels::loadPLDAPsi(folder.path()), ElementsAre(3.0));
    testsupport::writeFile(folder.path() / "plda-parameters.json", psiFile(testsupport::base64Encode(floatBytes({2.0F}))));
    EXPECT_THAT(OfflineDiarizerModels::loadPLDAPsi(folder.path()), ElementsAre(2.0));
    // The root candidate is chosen because the file exists, so a broken root file throws rather
    // than falling back to the valid files in the subfolders.
    testsupport::writeFile(folder.path() / "plda-parameters.json", "{not json");
    EXPECT_THROW((void)OfflineDiarizerModels::loadPLDAPsi(folder.path()), std::exception);
}

// A parameters file the JSON reader refuses is named in the error, as a file that cannot be read is.
TEST(PldaPsiLookup, anUnreadableFileIsNamed) {
    TemporaryDirectory folder;
    const fs::path file = folder.path() / "plda-parameters.json";
    // 1e400 overflows a double, so the JSON reader's own JsonFileError reaches the caller
    // unwrapped and names the file.
    testsupport::writeFile(file, R"({"tensors": {"psi": {"scale": 1e400}}})");
    EXPECT_THAT([&] { (void)OfflineDiarizerModels::loadPLDAPsi(folder.path()); },
                ThrowsMessage<JsonFileError>(
                    StrEq("cannot read JSON file \"" + file.string() + "\": number overflow parsing '1e400'")));
    fs::remove(file);
    // A directory under the file's name still counts as present during lookup, but reading it
    // fails with the system's "Is a directory" text.
    fs::create_directory(file);
    EXPECT_THAT([&] { (void)OfflineDiarizerModels::loadPLDAPsi(folder.path()); },
                ThrowsMessage<FileTextError>(StrEq("cannot read \"" + file.string() + "\": Is a directory")));
}

// A bundle that passes its input through, enough for the set to load.
void writeBundle(const fs::path& path) {
    ModelBundleBuilder builder;
    // A single relu from input "x" to output "y". The input name "x" is what the last test uses to
    // recognise these placeholder bundles.
    builder.input("x", "fp32", {1, 4}).op("relu", {{"x", "x"}}, {{"y", "fp32", {1, 4}}}).output("y");
    builder.write(path);
}

// The four bundles and the psi file as the repository holds them.
void writeModelSet(const fs::path& folder) {
    // These four bundle names, plus the psi file, make up the set that load expects.
    for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
        writeBundle(folder / (std::string(name) + ".mlmodelc"));
    }
    testsupport::writeFile(folder / "plda-parameters.json", psiFile(kTwoValues));
}

class OfflineModelSet : public ::testing::Test {
protected:
    // Offline mode is switched off again in TearDown so that it does not leak into later tests in
    // the same process.
    void SetUp() override {
        ModelHub::setOfflineMode(true);
        writeModelSet(repository());
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // load is given models_ itself and resolves the speaker-diarization subfolder on its own.
    fs::path repository() const { return models_.path() / "speaker-diarization"; }

    TemporaryDirectory models_;
};

TEST_F(OfflineModelSet, loadsTheFourModelsAndThePsiOffline) {
    testing::LogRecorder log("OfflineDiarizerModels");
    // The requested cpuAndGPU applies to segmentation, embedding and PLDA rho, while the filter
    // bank is held on cpuOnly, as the checks and the second log line show.
    const OfflineDiarizerModels set =
        OfflineDiarizerModels::load(models_.path(), ml::ModelConfiguration{.computeUnits = ml::ComputeUnits::cpuAndGPU});
    EXPECT_EQ(set.segmentationModel->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(set.embeddingModel->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(set.pldaRhoModel->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(set.fbankModel->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(set.segmentationModel->bundlePath().filename(), "Segmentation.mlmodelc");
    EXPECT_EQ(set.fbankModel->bundlePath().filename(), "FBank.mlmodelc");
    EXPECT_THAT(set.pldaPsi, ElementsAre(0.5, -2.25));
    EXPECT_GT(set.compilationDuration, 0.0);
    const auto lines = log.lines();
    // Exactly two INFO lines: the start line naming the folder, and the ready line with the
    // compile time printed to two decimals.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "INFO Loading offline diarization models from " + models_.path().string());
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("INFO Offline diarization models ready \\(compile: [0-9]+\\.[0-9][0-9]s, "
                                                  "computeUnits: segmentation/embedding/plda=\\.cpuAndGPU, fbank=\\.cpuOnly\\)"));
}

TEST_F(OfflineModelSet, missingModelsOfflineFailAndKeepTheCache) {
    // With two bundles missing, the single error lists both, sorted by name.
    fs::remove_all(repository() / "Segmentation.mlmodelc");
    fs::remove_all(repository() / "FBank.mlmodelc");
    // The first hub call already checks the variant's whole set, the filter bank included.
    EXPECT_THAT([&] { (void)OfflineDiarizerModels::load(models_.path()); },
                ThrowsMessage<std::exception>(StrEq("Sonalith offline mode: required models missing for "
                                                    "speaker-diarization: FBank.mlmodelc, Segmentation.mlmodelc")));
    // A failed offline check leaves the rest of the cached set on disk.
    EXPECT_TRUE(fs::exists(repository() / "Embedding.mlmodelc"));
}

TEST(OfflineModelSetDownload, fetchesTheSetFromTheRegistry) {
    TemporaryDirectory source, models;
    writeModelSet(source.path());
    testsupport::LocalRegistry registry;
    // The registry serves the source folder at the diarizer repo's remote path, and
    // ScopedRegistryUse routes hub downloads to it until the end of the test.
    registry.addFolder(Repo(Repo::diarizer).remotePath(), source.path());
    testsupport::ScopedRegistryUse registryUse{registry};
    std::vector<double> fractions;
    std::optional<OfflineDiarizerModels> set;
    (void)testing::captureStandardStreams([&] {
        set = OfflineDiarizerModels::load(models.path(), std::nullopt,
                                          [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
    });
    ASSERT_TRUE(set.has_value());
    // With no configuration given, the compute units default to all.
    EXPECT_EQ(set->segmentationModel->configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_THAT(set->pldaPsi, ElementsAre(0.5, -2.25));
    EXPECT_TRUE(fs::exists(models.path() / "speaker-diarization" / "FBank.mlmodelc" / "model.mil"));
    ASSERT_FALSE(fractions.empty());
    // At least one progress report arrives, and the last one reports completion as exactly 1.0.
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

std::vector<std::string> inputNames(const ml::Model& model) {
    std::vector<std::string> names;
    for (const auto& input : model.modelDescription().inputs) names.push_back(input.name);
    return names;
}

// The filter bank loads in a hub call of its own, after the other three; its failed load brings
// the registry's whole set, and the three loaded before it must not stay the old set's.
TEST(OfflineModelSetDownload, aSetReplacedWhileLoadingIsLoadedAgainWhole) {
    // The registry holds the real set, while the local cache holds placeholder bundles whose FBank
    // program is overwritten so that only the filter bank fails to load.
    TemporaryDirectory source, models;
    testsupport::writeOfflineDiarizerSet(source.path());
    testsupport::LocalRegistry registry;
    registry.addFolder(Repo(Repo::diarizer).remotePath(), source.path());
    testsupport::ScopedRegistryUse registryUse{registry};
    const fs::path local = models.path() / "speaker-diarization";
    writeModelSet(local);  // bundles that load, with inputs of their own
    testsupport::writeFile(local / "FBank.mlmodelc" / "model.mil", "not a program");

    std::optional<OfflineDiarizerModels> set;
    (void)testing::captureStandardStreams([&] { set = OfflineDiarizerModels::load(models.path()); });
    ASSERT_TRUE(set.has_value());
    // Each model must match a fresh load of its own bundle path and must not have the
    // placeholder's single input "x". This proves that none of the three models loaded earlier
    // survived the reload.
    for (const auto& model : {set->segmentationModel, set->embeddingModel, set->pldaRhoModel, set->fbankModel}) {
        EXPECT_EQ(inputNames(*model), inputNames(*ml::Model::load(model->bundlePath()))) << model->bundlePath();
        EXPECT_NE(inputNames(*model), std::vector<std::string>{"x"}) << model->bundlePath();
    }
}

}  // namespace
}  // namespace sonalith
