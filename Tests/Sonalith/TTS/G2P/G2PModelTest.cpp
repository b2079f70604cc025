/*
 * Tests G2PModel, which turns a word into phoneme tokens by running an encoder and a decoder model
 * and mapping the predicted ids through the g2p_vocab.json vocabulary. The fixture points HOME at
 * a fresh temporary directory and unsets CI, so a default-constructed model reads from the cache
 * folder under that home. The tests cover decoding, a model given its own folder, the 64-token
 * cap, refusal of altered model outputs, files loaded on first use, the CI fallback, and
 * vocabulary parsing.
 */
#include "Sonalith/TTS/G2P/G2PModel.hpp"

#include "Support/G2PModelSet.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Tokens = std::optional<std::vector<std::string>>;

// A fresh home (so an empty synthesis cache) without "CI", and the folder the models go in.
class G2PModelTest : public ::testing::Test {
protected:
    // Where a default-constructed G2PModel looks for its files under the temporary home; the tests
    // write the English set here.
    fs::path folder() const { return home_.path() / ".cache" / "sonalith" / "Models" / "kokoro"; }

    // Declared before the two environment guards so its path exists when they are initialised.
    // Members are destroyed in reverse order, so the variables are restored before the directory
    // is removed.
    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    // Passing nullptr unsets CI for the test, so load failures throw instead of giving nothing;
    // the CI test sets the variable itself.
    testsupport::ScopedEnvironment ciVariable_{"CI", nullptr};
};

TEST_F(G2PModelTest, decodesTheWordThroughTheVocabulary) {
    testsupport::writeEnglishG2PSet(folder());
    G2PModel model;
    EXPECT_EQ(model.phonemize("hello"), Tokens({"h", "e", "l", "l", "o"}));
    // The output is the model's prediction rather than the letters echoed back: c comes out as k
    // and y as j.
    EXPECT_EQ(model.phonemize("cyan"), Tokens({"k", "j", "a", "n"}));
    // Upper case is not in the vocabulary: fed as unknown, which never reaches the output; the
    // pad id 0 never does either.
    EXPECT_EQ(model.phonemize("Hi"), Tokens({"i"}));
    // The underscore is not in the vocabulary either, so it is fed as unknown and dropped, which
    // leaves two tokens.
    EXPECT_EQ(model.phonemize("a_b"), Tokens({"a", "b"}));
    EXPECT_EQ(model.phonemize(""), std::nullopt) << "the first prediction is the end";
    // When every character is unknown, nothing is produced and the result is nullopt, the same as
    // for the empty word, rather than an empty vector.
    EXPECT_EQ(model.phonemize("HI"), std::nullopt);
}

TEST_F(G2PModelTest, aModelGivenItsFolderReadsOnlyThere) {
    testsupport::TemporaryDirectory own;
    testsupport::writeEnglishG2PSet(own.path() / "kokoro");
    G2PModel model(own.path() / "kokoro");
    EXPECT_EQ(model.phonemize("cab"), Tokens({"k", "a", "b"}));
    // The default folder is never created, which shows the explicit folder is the only place read.
    EXPECT_FALSE(fs::exists(folder())) << "the synthesis cache is not looked at";
}

TEST_F(G2PModelTest, stopsAfter64TokensWhenTheEndNeverComes) {
    testsupport::writeEnglishG2PSet(folder(), {.trailingId = 4});
    G2PModel model;
    const Tokens tokens = model.phonemize("ob");
    ASSERT_TRUE(tokens);
    // The 64 includes the two tokens that come from the input letters.
    ASSERT_EQ(tokens->size(), 64u);
    EXPECT_EQ((*tokens)[0], "o");
    EXPECT_EQ((*tokens)[1], "b");
    EXPECT_EQ(tokens->back(), "a");
}

// Each case pairs an alteration of one model output with the exact error message it must cause.
class G2PModelBrokenOutput : public G2PModelTest,
                             public ::testing::WithParamInterface<testsupport::BrokenOutputCase> {};

// Integer logits would still pick a token; an output that is not the model's is refused.
TEST_P(G2PModelBrokenOutput, failsTheWord) {
    {
        // The alteration is scoped to writing the set only, so the files on disk carry the broken
        // output while the model itself loads them normally afterwards.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeEnglishG2PSet(folder());
    }
    G2PModel model;
    // The message names the stage that failed: the decoder for int32 logits, and the encoder for
    // zero-length hidden states.
    EXPECT_THAT([&] { model.phonemize("hello"); }, ThrowsMessage<G2PModel::G2PModelError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(Table, G2PModelBrokenOutput,
                         ::testing::Values(testsupport::BrokenOutputCase{"integerLogits",
                                                                         {.name = "logits", .dtype = "int32"},
                                                                         "G2P decoder prediction failed."},
                                           testsupport::BrokenOutputCase{"emptyHiddenStates",
                                                                         {.name = "encoder_hidden_states", .length = 0},
                                                                         "G2P encoder prediction failed."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(G2PModelTest, missingFilesFailUntilTheyArrive) {
    // Constructed with nothing on disk. Construction does not fail, because files load on first
    // use, and a failure is not remembered: the same object works once the files exist.
    G2PModel model;
    const std::string vocab = (folder() / "g2p_vocab.json").string();
    EXPECT_THAT([&] { model.phonemize("hello"); },
                ThrowsMessage<G2PModel::G2PModelError>(StrEq("Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocab)));
    testsupport::writeEnglishG2PSet(folder());
    // Only the decoder is removed, so ensureModelsAvailable has to report it by name.
    fs::remove_all(folder() / "G2PDecoder.mlmodelc");
    const std::string decoder = (folder() / "G2PDecoder.mlmodelc").string();
    EXPECT_THAT([&] { model.ensureModelsAvailable(); },
                ThrowsMessage<G2PModel::G2PModelError>(
                    StrEq("Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " + decoder)));
    // Rewriting the set brings the decoder back, and the same instance now succeeds.
    testsupport::writeEnglishG2PSet(folder());
    EXPECT_EQ(model.phonemize("ok"), Tokens({"o", "k"}));
}

TEST_F(G2PModelTest, underCIALoadFailureGivesNothingForWordsOnly) {
    testsupport::ScopedEnvironment ci("CI", "true");
    G2PModel model;
    // Seeded with a non-null value so the test can see phonemize overwrite it with nullopt.
    Tokens tokens = Tokens({"x"});
    const auto lines = testing::logLinesDuring("G2PModel", [&] { tokens = model.phonemize("hello"); });
    EXPECT_EQ(tokens, std::nullopt);
    EXPECT_THAT(lines, ElementsAre("WARN G2P unavailable in CI, returning nil for word: hello"));
    // The CI fallback applies only to phonemize; ensureModelsAvailable still throws.
    EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);
}

struct VocabularyCase {
    const char* name;
    std::string json;
    std::string message;  // empty: "hello" decodes
};

class G2PVocabularyTest : public G2PModelTest, public ::testing::WithParamInterface<VocabularyCase> {};

TEST_P(G2PVocabularyTest, readsTheVocabularyFile) {
    testsupport::writeEnglishG2PSet(folder());
    testsupport::writeFile(folder() / "g2p_vocab.json", GetParam().json);
    G2PModel model;
    // An empty expected message means the vocabulary must load and decode "he".
    if (GetParam().message.empty()) {
        EXPECT_EQ(model.phonemize("he"), Tokens({"h", "e"}));
    } else {
        EXPECT_THAT([&] { model.phonemize("he"); }, ThrowsMessage<G2PModel::G2PModelError>(StrEq(GetParam().message)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, G2PVocabularyTest,
    ::testing::Values(
        VocabularyCase{"specialIdsDefaultWhenAbsentOrNotIntegers",
                       R"({"grapheme_to_id": {"h": 11, "e": 8}, "id_to_phoneme": {"11": "h", "8": "e"},
                           "eos_token_id": "9"})",
                       ""},
        VocabularyCase{"phonemesMustBeStrings", R"({"grapheme_to_id": {"h": 11}, "id_to_phoneme": {"11": 5}})",
                       "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        VocabularyCase{"graphemesMustBeIntegers", R"({"grapheme_to_id": {"h": "11"}, "id_to_phoneme": {}})",
                       "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        VocabularyCase{"topLevelMustBeAnObject", R"([1])", "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        VocabularyCase{"idsBeyond32BitsAreRefused",
                       R"({"grapheme_to_id": {"h": 4294967296}, "id_to_phoneme": {}})",
                       "Failed to load G2P g2p_vocab.json: token id out of 32-bit range: 4294967296"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
