/*
 * Checks the per-version facts AsrModels derives without loading any model: file names, blank ids,
 * layer counts, hidden sizes, repository folders, hub variants, default cache paths,
 * configurations chosen from the CI variable, and which folders modelsExist accepts. A
 * parameterized table gives one row per version, and a single test compares every accessor against
 * it, including the required model set and whether the frontend is split. The ModelsExist fixture
 * builds folders where bundles are empty directories and JSON files hold an empty array, so only
 * the presence of names matters, and its tests show how a folder's own name, or the v3 folder
 * beside an unmarked one, selects the version.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"

#include "ParakeetTestSets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parakeettest::ScopedEnvironment;
using testsupport::TemporaryDirectory;

// An empty int8Encoder marks a version with a fused encoder; variant is the hub variant for int8.
struct VersionRow {
    const char* name;
    AsrModelVersion version;
    std::optional<std::string> int8Encoder;
    std::optional<std::string> int4Encoder;
    std::string decoder;
    std::string joint;
    std::string vocabulary;
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    std::string folderName;
    std::optional<std::string> variant;
};

class AsrModelVersionTable : public ::testing::TestWithParam<VersionRow> {};

TEST_P(AsrModelVersionTable, derivesEverythingFromTheVersion) {
    const VersionRow& row = GetParam();
    EXPECT_EQ(toString(row.version), row.name);
    EXPECT_EQ(AsrModelFiles::preprocessorFile(row.version), "Preprocessor.mlmodelc");
    EXPECT_EQ(AsrModelFiles::encoderFile(row.version, ParakeetEncoderPrecision::int8), row.int8Encoder);
    EXPECT_EQ(AsrModelFiles::encoderFile(row.version, ParakeetEncoderPrecision::int4), row.int4Encoder);
    EXPECT_EQ(AsrModelFiles::decoderFile(row.version), row.decoder);
    EXPECT_EQ(AsrModelFiles::jointFile(row.version), row.joint);
    EXPECT_EQ(AsrModelFiles::vocabularyFile(row.version), row.vocabulary);
    EXPECT_EQ(blankId(row.version), row.blankId);
    EXPECT_EQ(decoderLayers(row.version), row.decoderLayers);
    EXPECT_EQ(encoderHiddenSize(row.version), row.encoderHiddenSize);
    // A version counts as fused exactly when it has no int8 encoder file.
    EXPECT_EQ(hasFusedEncoder(row.version), !row.int8Encoder.has_value());
    EXPECT_EQ(AsrModelFiles::repository(row.version).folderName(), row.folderName);
    // An int4 request yields "int4" only for versions that have a variant at all.
    EXPECT_EQ(AsrModelFiles::hubVariant(row.version, ParakeetEncoderPrecision::int4),
              row.variant ? std::optional<std::string>("int4") : std::nullopt);
    EXPECT_EQ(AsrModelFiles::hubVariant(row.version, ParakeetEncoderPrecision::int8), row.variant);

    // Required models are preprocessor, decoder and joint, plus the encoder when there is one; the
    // vocabulary is not among them.
    ModelNames::NameSet required{"Preprocessor.mlmodelc", row.decoder, row.joint};
    if (row.int8Encoder) {
        required.insert(*row.int8Encoder);
    }
    EXPECT_EQ(AsrModelFiles::requiredModels(row.version, ParakeetEncoderPrecision::int8), required);
    // A default AsrModels with only its version set is enough, since the split frontend flag
    // follows the version.
    AsrModels models;
    models.version = row.version;
    EXPECT_EQ(models.usesSplitFrontend(), row.int8Encoder.has_value());
}

// Only v3 has a separate int4 encoder and a hub variant; 110m has no encoder, one decoder layer
// and hidden size 512; ja uses its own decoder, joint and vocabulary names.
INSTANTIATE_TEST_SUITE_P(
    Versions, AsrModelVersionTable,
    ::testing::Values(
        VersionRow{"v2", AsrModelVersion::v2, "Encoder.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                   "JointDecision.mlmodelc", "parakeet_vocab.json", 1024, 2, 1024, "parakeet-tdt-0.6b-v2", std::nullopt},
        VersionRow{"v3", AsrModelVersion::v3, "Encoder.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                   "JointDecisionv3.mlmodelc", "parakeet_vocab.json", 8192, 2, 1024, "parakeet-tdt-0.6b-v3", "int8"},
        VersionRow{"tdtCtc110m", AsrModelVersion::tdtCtc110m, std::nullopt, std::nullopt, "Decoder.mlmodelc",
                   "JointDecision.mlmodelc", "parakeet_vocab.json", 1024, 1, 512, "parakeet-tdt-ctc-110m", std::nullopt},
        VersionRow{"tdtJa", AsrModelVersion::tdtJa, "Encoder.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                   "Jointerv2.mlmodelc", "vocab.json", 3072, 2, 1024, "parakeet-ja", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no version given, the required set is the v2 row's.
TEST(AsrModels, requiredModelNamesAreTheV2Set) {
    EXPECT_EQ(AsrModels::requiredModelNames(), (ModelNames::NameSet{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                                    "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
}

TEST(AsrModels, defaultCacheDirectoryIsUnderTheDataHome) {
    ScopedEnvironment dataHome("XDG_DATA_HOME", "/data/home");
    // Built from XDG_DATA_HOME, then Sonalith/Models, then the version's folder name.
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
              fs::path("/data/home/Sonalith/Models/parakeet-tdt-0.6b-v3"));
}

struct CiCase {
    const char* name;
    const char* ci;
    bool enableFP16;
    ml::ComputeUnits expected;
};

class OptimizedConfiguration : public ::testing::TestWithParam<CiCase> {};

// An empty CI value and "true" both force cpuOnly, while the noCi row passes a null value and gets
// cpuAndNeuralEngine; the low-precision flag always follows the argument.
TEST_P(OptimizedConfiguration, followsTheCiVariable) {
    ScopedEnvironment ci("CI", GetParam().ci);
    const ml::ModelConfiguration configuration = AsrModels::optimizedConfiguration(GetParam().enableFP16);
    EXPECT_EQ(configuration.computeUnits, GetParam().expected);
    EXPECT_EQ(configuration.allowLowPrecisionAccumulationOnGPU, GetParam().enableFP16);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimizedConfiguration,
                         ::testing::Values(CiCase{"emptyCi", "", false, ml::ComputeUnits::cpuOnly},
                                           CiCase{"ciTrue", "true", true, ml::ComputeUnits::cpuOnly},
                                           CiCase{"noCi", nullptr, true, ml::ComputeUnits::cpuAndNeuralEngine}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsrModels, defaultConfigurationAllowsLowPrecision) {
    // Asserts cpuAndNeuralEngine with low precision on, without touching the CI variable.
    const ml::ModelConfiguration configuration = AsrModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

// A models directory whose folders hold empty stand-ins for the named files.
class ModelsExist : public ::testing::Test {
protected:
    // Names ending in .mlmodelc become directories and others become files holding "[]", so only
    // the listed names exist.
    fs::path folder(const std::string& name, const std::vector<std::string>& files) {
        const fs::path path = directory.path() / name;
        fs::create_directories(path);
        for (const std::string& file : files) {
            if (file.ends_with(".mlmodelc")) {
                fs::create_directories(path / file);
            } else {
                std::ofstream(path / file) << "[]";
            }
        }
        return path;
    }

    TemporaryDirectory directory;
    // The vocabulary is last, which vocabularyAndEveryModelAreNeeded relies on when it drops the
    // final entry.
    const std::vector<std::string> v3Files = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                              "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
};

TEST_F(ModelsExist, completeV3FolderIsFound) {
    EXPECT_TRUE(AsrModels::modelsExist(folder("parakeet-tdt-0.6b-v3", v3Files)));
}

TEST_F(ModelsExist, int4FolderIsNotAnInt8Set) {
    const fs::path path = folder("parakeet-tdt-0.6b-v3", {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc",
                                                          "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                                                          "parakeet_vocab.json"});
    // The default precision looks for Encoder.mlmodelc, so an int4-only folder fails until int4 is
    // asked for.
    EXPECT_FALSE(AsrModels::modelsExist(path));
    EXPECT_TRUE(AsrModels::modelsExist(path, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
}

TEST_F(ModelsExist, unmarkedFolderIsTestedAsTheV3FolderBesideIt) {
    folder("parakeet-tdt-0.6b-v3", v3Files);
    const fs::path custom = folder("custom", {});
    // The empty custom folder passes because the complete v3 folder beside it is checked instead.
    EXPECT_TRUE(AsrModels::modelsExist(custom));
}

TEST_F(ModelsExist, onlyTheFolderItselfNamesTheVersion) {
    // The user's data folder is named after another version; the set inside is v3's.
    const fs::path data = directory.path() / "parakeet-tdt-ctc-110m-data";
    for (const std::string& file : v3Files) {
        if (file.ends_with(".mlmodelc")) {
            fs::create_directories(data / "parakeet-tdt-0.6b-v3" / file);
        } else {
            std::ofstream(data / "parakeet-tdt-0.6b-v3" / file) << "[]";
        }
    }
    // The parent's 110m-like name does not decide, and a trailing separator still finds the v3
    // name.
    EXPECT_TRUE(AsrModels::modelsExist(data / "parakeet-tdt-0.6b-v3"));
    EXPECT_TRUE(AsrModels::modelsExist(data / "parakeet-tdt-0.6b-v3/"));
}

TEST_F(ModelsExist, firstMarkerDecidesAndCaseIsIgnored) {
    // A 110m set lives in a v3-named parent; its own name decides.
    const fs::path parent = folder("Parakeet-TDT-0.6B-v3", {});
    fs::create_directories(parent / "parakeet-tdt-ctc-110m" / "Preprocessor.mlmodelc");
    fs::create_directories(parent / "parakeet-tdt-ctc-110m" / "Decoder.mlmodelc");
    fs::create_directories(parent / "parakeet-tdt-ctc-110m" / "JointDecision.mlmodelc");
    std::ofstream(parent / "parakeet-tdt-ctc-110m" / "parakeet_vocab.json") << "[]";
    EXPECT_TRUE(AsrModels::modelsExist(parent / "parakeet-tdt-ctc-110m"));
    // Capitals in the v3 marker still select v3, whose files are tested in the v3 folder.
    folder("parakeet-tdt-0.6b-v3", v3Files);
    EXPECT_TRUE(AsrModels::modelsExist(directory.path() / "Parakeet-TDT-0.6B-v3"));
}

TEST_F(ModelsExist, vocabularyAndEveryModelAreNeeded) {
    std::vector<std::string> withoutVocabulary(v3Files.begin(), v3Files.end() - 1);
    // All models without the vocabulary fail.
    EXPECT_FALSE(AsrModels::modelsExist(folder("parakeet-tdt-0.6b-v3", withoutVocabulary)));
    TemporaryDirectory other;
    fs::create_directories(other.path() / "parakeet-tdt-0.6b-v3" / "Preprocessor.mlmodelc");
    std::ofstream(other.path() / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json") << "[]";
    // A vocabulary with only the preprocessor also fails.
    EXPECT_FALSE(AsrModels::modelsExist(other.path() / "parakeet-tdt-0.6b-v3"));
}

TEST_F(ModelsExist, versionsNeedTheirOwnFiles) {
    // The 110m set needs no encoder file.
    EXPECT_TRUE(AsrModels::modelsExist(folder("parakeet-tdt-ctc-110m", {"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                                                        "JointDecision.mlmodelc",
                                                                        "parakeet_vocab.json"})));
    const fs::path ja = folder("parakeet-ja", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                               "Jointerv2.mlmodelc", "parakeet_vocab.json"});
    // The ja folder needs vocab.json, so parakeet_vocab.json alone fails until the right file is
    // added.
    EXPECT_FALSE(AsrModels::modelsExist(ja));
    std::ofstream(ja / "vocab.json") << "[]";
    EXPECT_TRUE(AsrModels::modelsExist(ja));
}

}  // namespace
}  // namespace sonalith
