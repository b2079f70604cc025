/*
 * Tests the generic Parakeet model loader through a small v3 family. It checks which encoder file
 * a family picks and how it names it, the orders in which model names are fetched and loaded, and
 * how a given folder resolves to the repository's set folder. It also covers what modelsExist
 * requires, how the vocabulary file is parsed or reported when it is missing or malformed, and a
 * full offline load and a forced download. Most cases start from TinyModels::family() and override
 * fields through the family helper, so the encoder, joint and vocabulary names differ from the
 * TinyV3Family constants. Bundle tests write files into a temporary directory, under the v3
 * repository's folder name.
 */
#include "Sonalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// The tiny v3 set's files, seen as a family of the generic loader.
struct TinyV3Family {
    // Expected back as models.blankId after the full load below.
    static constexpr int64_t blankTokenId = 8192;
    static constexpr Repo modelRepo = Repo::parakeetV3;
    static constexpr std::string_view familyName = "Tiny";
    static constexpr std::string_view logCategory = "TinyParakeet";
    static constexpr std::string_view preprocessorModelName = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderModelName = "Encoder.mlmodelc";
    static constexpr std::string_view decoderModelName = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "parakeet_vocab.json";
    // The only optional name given a value here; the family helper replaces it with Joint.mlmodelc
    // or with nullopt.
    static constexpr std::optional<std::string_view> jointModelName = "JointDecisionv3.mlmodelc";
    static constexpr bool supportsInt8Encoder = false;
    static constexpr std::optional<std::string_view> floatEncoderModelName = std::nullopt;
};
using TinyModels = ParakeetLanguageModels<TinyV3Family>;

// Starts from TinyModels::family() and overrides the encoder name, the int8 support, the float
// encoder, the joint and the vocabulary. EncoderInt8.mlmodelc becomes the default encoder and
// tokens.json the vocabulary. The preprocessor and decoder names stay as TinyV3Family gives them.
ParakeetModelFamily family(bool supportsInt8, std::optional<std::string> floatEncoder,
                           std::optional<std::string> joint = "Joint.mlmodelc") {
    ParakeetModelFamily result = TinyModels::family();
    result.encoderModelName = "EncoderInt8.mlmodelc";
    result.supportsInt8Encoder = supportsInt8;
    result.floatEncoderModelName = std::move(floatEncoder);
    result.jointModelName = std::move(joint);
    result.vocabularyFileName = "tokens.json";
    return result;
}

// One row of the encoder table: the family's int8 support and float encoder name, the caller's
// useInt8 wish, and the expected file and kind label.
struct EncoderCase {
    const char* name;
    bool supportsInt8;
    std::optional<std::string> floatEncoder;
    bool useInt8;
    std::string chosen;
    std::string kind;
};

class EncoderChoiceTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderChoiceTest, picksTheEncoderFileAndNamesWhatWasLoaded) {
    const EncoderCase& c = GetParam();
    const ParakeetModelFamily f = family(c.supportsInt8, c.floatEncoder);
    // The chosen file is fed back into encoderKind, so the label is derived from the file that was
    // picked, not from the wish.
    EXPECT_EQ(f.chosenEncoder(c.useInt8), c.chosen);
    EXPECT_EQ(f.encoderKind(f.chosenEncoder(c.useInt8)), c.kind);
}

// In the last case the family lacks int8 support, so the wish is ignored and encoderModelName is
// used with the kind "default", even though a float name is set.
INSTANTIATE_TEST_SUITE_P(
    Families, EncoderChoiceTest,
    ::testing::Values(EncoderCase{"int8Wanted", true, "EncoderFp32.mlmodelc", true, "EncoderInt8.mlmodelc", "int8"},
                      EncoderCase{"floatWanted", true, "EncoderFp32.mlmodelc", false, "EncoderFp32.mlmodelc", "fp32"},
                      // No float file: the int8 file stands in, and the log says so.
                      EncoderCase{"floatWantedButNoneNamed", true, std::nullopt, false, "EncoderInt8.mlmodelc", "int8"},
                      EncoderCase{"noChoiceIgnoresTheWish", false, "EncoderFp32.mlmodelc", false,
                                  "EncoderInt8.mlmodelc", "default"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the arguments (false, true) both encoders are listed, float before int8; with (true, false)
// only the int8 one is listed. The preprocessor and decoder always lead.
TEST(ParakeetModelNamesTest, fetchAndLoadOrders) {
    const ParakeetModelFamily f = family(true, "EncoderFp32.mlmodelc");
    EXPECT_THAT(f.downloadModelNames(false, true),
                ElementsAre("Preprocessor.mlmodelc", "Decoder.mlmodelc", "EncoderFp32.mlmodelc", "EncoderInt8.mlmodelc",
                            "Joint.mlmodelc"));
    EXPECT_THAT(f.downloadModelNames(true, false),
                ElementsAre("Preprocessor.mlmodelc", "Decoder.mlmodelc", "EncoderInt8.mlmodelc", "Joint.mlmodelc"));
    // A family without int8 support fetches only encoderModelName, even with a float name set, and
    // a nullopt joint is left out of the list.
    EXPECT_THAT(family(false, "EncoderFp32.mlmodelc", std::nullopt).downloadModelNames(false, true),
                ElementsAre("Preprocessor.mlmodelc", "Decoder.mlmodelc", "EncoderInt8.mlmodelc"));
    // The load order differs from the download order: the chosen encoder, here the float file
    // because int8 is not wanted, comes between the preprocessor and the decoder.
    EXPECT_THAT(f.loadModelNames(false),
                ElementsAre("Preprocessor.mlmodelc", "EncoderFp32.mlmodelc", "Decoder.mlmodelc", "Joint.mlmodelc"));
}

struct SetFolderCase {
    const char* name;
    Repo repo;
    std::string folder;
    std::string expected;
};

class ParakeetSetFolderTest : public ::testing::TestWithParam<SetFolderCase> {};

// setFolder yields the repository's folder, either at the given path or beside it as a sibling.
// The trailing-separator case shows the result carries no trailing separator.
TEST_P(ParakeetSetFolderTest, isTheRepositoryFolderBesideOrAtTheGivenFolder) {
    ParakeetModelFamily f = TinyModels::family();
    f.modelRepo = GetParam().repo;
    EXPECT_EQ(f.setFolder(GetParam().folder), fs::path(GetParam().expected));
}

// The eou repository's folder name has two components. Given the full nested path, that path is
// recognised as the set itself. Given a sibling such as /m/elsewhere, the nested name is placed
// under the shared parent /m.
INSTANTIATE_TEST_SUITE_P(
    Folders, ParakeetSetFolderTest,
    ::testing::Values(
        SetFolderCase{"theSetItself", Repo::parakeetV3, "/m/parakeet-tdt-0.6b-v3", "/m/parakeet-tdt-0.6b-v3"},
        SetFolderCase{"trailingSeparator", Repo::parakeetV3, "/m/parakeet-tdt-0.6b-v3/", "/m/parakeet-tdt-0.6b-v3"},
        SetFolderCase{"aSibling", Repo::parakeetV3, "/m/elsewhere", "/m/parakeet-tdt-0.6b-v3"},
        SetFolderCase{"nestedRepositoryFolder", Repo::parakeetEou160, "/m/parakeet-eou-streaming/160ms",
                      "/m/parakeet-eou-streaming/160ms"},
        SetFolderCase{"nestedRepositoryFromASibling", Repo::parakeetEou160, "/m/elsewhere",
                      "/m/parakeet-eou-streaming/160ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Creates any missing parents, then writes one byte so the path exists as a regular file. Plain
// files are enough for the existence checks in modelsExist.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

class ParakeetBundleFolderTest : public ::testing::Test {
protected:
    // The v3 set folder inside this test's temporary directory; tests pass either it or a sibling
    // of it to the loader.
    fs::path set() const { return folder.path() / Repo(Repo::parakeetV3).folderName(); }
    void write(const std::vector<std::string>& names) const {
        for (const std::string& name : names) {
            touch(set() / name);
        }
    }
    testsupport::TemporaryDirectory folder;
};

TEST_F(ParakeetBundleFolderTest, modelsExistNeedsOneOfTwoEncodersAndTheJoint) {
    const ParakeetModelFamily twoEncoders = family(true, "EncoderFp32.mlmodelc");
    write({"Preprocessor.mlmodelc", "Decoder.mlmodelc", "EncoderFp32.mlmodelc", "tokens.json"});
    EXPECT_FALSE(ParakeetBundleLoader::modelsExist(twoEncoders, set()));  // joint missing
    write({"Joint.mlmodelc"});
    EXPECT_TRUE(ParakeetBundleLoader::modelsExist(twoEncoders, set()));
    EXPECT_FALSE(ParakeetBundleLoader::modelsExist(family(true, std::nullopt), set()));  // needs the int8 file
    // Any folder beside the set means the set.
    EXPECT_TRUE(ParakeetBundleLoader::modelsExist(twoEncoders, folder.path() / "elsewhere"));
}

struct VocabularyCase {
    const char* name;
    std::string text;
    std::vector<std::pair<int64_t, std::string>> expected;
};

class ParakeetVocabularyTest : public ParakeetBundleFolderTest,
                               public ::testing::WithParamInterface<VocabularyCase> {};

TEST_P(ParakeetVocabularyTest, readsArraysAndObjectsOfTexts) {
    fs::create_directories(set());
    std::ofstream(set() / "tokens.json") << GetParam().text;
    // The family matters here only for its vocabularyFileName, tokens.json.
    const auto vocabulary = ParakeetBundleLoader::loadVocabulary(family(false, std::nullopt), set());
    using Ordered = std::map<int64_t, std::string>;
    // Both sides are turned into std::map, so the order of the returned container does not matter
    // and the pairs compare sorted by id.
    EXPECT_EQ(Ordered(vocabulary.begin(), vocabulary.end()), Ordered(GetParam().expected.begin(), GetParam().expected.end()));
}

// The signedIds row shows which object keys count as ids: a leading + or - is accepted, while a
// leading space or trailing letters cause the entry to be skipped.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParakeetVocabularyTest,
    ::testing::Values(VocabularyCase{"array", R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}},
                      VocabularyCase{"objectSkipsNamesThatAreNotIds", R"({"0": "a", "x": "b"})", {{0, "a"}}},
                      VocabularyCase{"signedIds", R"({"7": "a", "+8": "b", "-1": "c", " 9": "d", "9a": "e"})",
                                     {{7, "a"}, {8, "b"}, {-1, "c"}}},
                      VocabularyCase{"empty", "[]", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An array whose elements are not strings is refused as a whole rather than skipped. The message
// says vocab.json whatever the family's file is called.
TEST_F(ParakeetBundleFolderTest, vocabularyOfAnotherShapeFailsToParse) {
    fs::create_directories(set());
    std::ofstream(set() / "tokens.json") << "[1, 2, 3]";
    EXPECT_THAT([&] { ParakeetBundleLoader::loadVocabulary(family(false, std::nullopt), set()); },
                ThrowsMessage<AsrModelsError>(StrEq(
                    "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format")));
}

// Nothing is written, so the error names the family's vocabulary file and the full path that was
// looked at.
TEST_F(ParakeetBundleFolderTest, aMissingVocabularyIsReportedByItsOwnName) {
    const fs::path expected = set() / "tokens.json";
    EXPECT_THAT([&] { ParakeetBundleLoader::loadVocabulary(family(false, std::nullopt), set()); },
                ThrowsMessage<AsrModelsError>(StrEq("ASR model 'tokens.json' not found at: " + expected.string())));
}

// Keeps the model hub offline for one test, so nothing can reach the network.
class OfflineHub {
public:
    // Saves the current offline flag before forcing it on; the destructor puts back the saved
    // value, not false.
    OfflineHub() : previous_(ModelHub::offlineMode()) { ModelHub::setOfflineMode(true); }
    ~OfflineHub() { ModelHub::setOfflineMode(previous_); }

private:
    bool previous_;
};

// writeParakeetSet fills the v3 folder. Loading and existence checks are then given a sibling
// folder and must resolve to that set. download, given only the path and run while offline,
// returns the existing set folder.
TEST_F(ParakeetBundleFolderTest, loadsModelsAndVocabularyFromTheSameFolder) {
    const OfflineHub offline;
    testsupport::writeParakeetSet(set(), testsupport::ParakeetSetVersion::v3);
    EXPECT_TRUE(TinyModels::modelsExist(folder.path() / "elsewhere"));

    const TinyModels models = TinyModels::load(folder.path() / "elsewhere", true, std::nullopt);
    // Every model handle must be set, including the joint, which TinyV3Family names.
    EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
    EXPECT_EQ(models.blankId, 8192);
    EXPECT_EQ(models.vocabulary.size(), 8193u);
    // Id 100 is the "▁hel" piece that the generated sets' clips use.
    EXPECT_EQ(models.vocabulary.at(100), "\u2581hel");
    EXPECT_EQ(models.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(TinyModels::download(folder.path() / "elsewhere"), set());
}

// The call is expected to throw with the hub offline. By then the set's encoder file is gone,
// while the caller's file in the sibling folder remains, so only the resolved repository folder
// was removed.
TEST_F(ParakeetBundleFolderTest, forceRemovesOnlyTheRepositoryFolder) {
    const OfflineHub offline;
    testsupport::writeParakeetSet(set(), testsupport::ParakeetSetVersion::v3);
    const fs::path callersData = folder.path() / "notes" / "keep.txt";
    touch(callersData);
    EXPECT_ANY_THROW(TinyModels::download(folder.path() / "notes", true, false, true));
    EXPECT_TRUE(fs::exists(callersData));
    EXPECT_FALSE(fs::exists(set() / "Encoder.mlmodelc"));
}

}  // namespace
}  // namespace sonalith
