/*
 * Tests MultilingualG2PLanguage, which maps raw codes and Kokoro voice names to languages and
 * their prompt prefixes. Also tests MultilingualG2PModel, which phonemizes a word in a given
 * language from models in the cache folder and reads the predicted bytes back as UTF-8 characters.
 * The fixture gives a fresh HOME and no CI, as in the single-language tests.
 */
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"

#include "Support/G2PModelSet.hpp"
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
using Language = MultilingualG2PLanguage;
using Tokens = std::optional<std::vector<std::string>>;

TEST(MultilingualG2PLanguageTest, codesPrefixesAndVoices) {
    // There are nine languages in all.
    EXPECT_EQ(Language::allCases().size(), 9u);
    EXPECT_EQ(Language(Language::spanish).prefix(), "<spa>: ");
    EXPECT_EQ(Language::fromRawValue("por-bz"), Language::brazilianPortuguese);
    // Raw values are matched exactly, so "PT" in upper case matches nothing.
    EXPECT_EQ(Language::fromRawValue("PT"), std::nullopt);
    // The voice's first letter picks the language: a for American English, z for Mandarin, p for
    // Brazilian Portuguese, b for British English. "bm" needs no underscore.
    EXPECT_EQ(Language::fromKokoroVoice("af_heart"), Language::americanEnglish);
    EXPECT_EQ(Language::fromKokoroVoice("zf_001"), Language::mandarinChinese);
    EXPECT_EQ(Language::fromKokoroVoice("pm_x"), Language::brazilianPortuguese);
    EXPECT_EQ(Language::fromKokoroVoice("bm"), Language::britishEnglish);
    // A single letter, the empty name, an unknown first letter and an upper-case letter all give
    // nullopt.
    for (const char* none : {"a", "", "xx_voice", "AF_heart"}) EXPECT_EQ(Language::fromKokoroVoice(none), std::nullopt) << none;
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / ".cache" / "sonalith" / "Models" / "kokoro"; }

    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnvironment ciVariable_{"CI", nullptr};
};

TEST_F(MultilingualG2PModelTest, readsTheDecodedBytesBackAsCharacters) {
    testsupport::writeMultilingualG2PSet(folder());
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("hola", Language::spanish), Tokens({"h", "o", "l", "a"}));
    // Space and tab give no token, and the two-byte ə comes back as one token.
    EXPECT_EQ(model.phonemize("h \u0259\tl", Language::americanEnglish), Tokens({"h", "\u0259", "l"}));
    EXPECT_EQ(model.phonemize("\u4f60\u597d", Language::mandarinChinese), Tokens({"\u4f60", "\u597d"}));
    EXPECT_EQ(model.phonemize("", Language::french), std::nullopt) << "the first prediction is the end";
    // The trailing lone lead byte leaves the decoded bytes ending inside a sequence, so the whole
    // word gives nullopt.
    EXPECT_EQ(model.phonemize("h\xC3", Language::french), std::nullopt) << "ends inside a UTF-8 sequence";
    // A whitespace-only word yields an empty vector, unlike the empty word, whose first prediction
    // is the end.
    EXPECT_EQ(model.phonemize("   ", Language::french), Tokens(std::vector<std::string>{}));
}

TEST_F(MultilingualG2PModelTest, stopsAfter128Ids) {
    // The extra argument makes the set keep predicting after the word, so the end never comes and
    // the cap decides the length.
    testsupport::writeMultilingualG2PSet(folder(), 'a' + 3);
    MultilingualG2PModel model;
    const Tokens tokens = model.phonemize("hi", Language::italian);
    ASSERT_TRUE(tokens);
    // The cap here is 128 ids, twice the single-language model's 64.
    EXPECT_EQ(tokens->size(), 128u);
    EXPECT_EQ(tokens->front(), "h");
    EXPECT_EQ(tokens->back(), "a");
}

TEST_F(MultilingualG2PModelTest, missingModelsFailOrGiveNothingUnderCI) {
    MultilingualG2PModel model;
    const std::string encoder = (folder() / "MultilingualG2PEncoder.mlmodelc").string();
    // The encoder is the file reported as missing.
    EXPECT_THAT([&] { model.phonemize("hola", Language::spanish); },
                ThrowsMessage<MultilingualG2PError>(StrEq(
                    "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " + encoder)));
    // An empty CI value still counts as running under CI here.
    testsupport::ScopedEnvironment ci("CI", "");
    Tokens tokens = Tokens({"x"});
    const auto lines = testing::logLinesDuring("MultilingualG2PModel",
                                               [&] { tokens = model.phonemize("hola", Language::spanish); });
    EXPECT_EQ(tokens, std::nullopt);
    EXPECT_THAT(lines, ElementsAre("WARN Multilingual G2P unavailable in CI, returning nil for word: hola"));
    // As in G2PModel, the fallback covers words only; ensureModelsAvailable keeps throwing.
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
}

}  // namespace
}  // namespace sonalith
