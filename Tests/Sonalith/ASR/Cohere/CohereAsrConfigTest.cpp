/*
 * Tests the language table and the error type. fromRawValue accepts only exact codes, and allCases
 * lists fourteen distinct languages from english to korean that round-trip through rawValue. Every
 * prompt is ten ids with the language's token at positions 4 and 5. Each error factory gives
 * what() as a fixed prefix, a colon and the detail, and keeps kind and detail as fields.
 */
#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

namespace sonalith {
namespace {

using CohereAsrConfig::Language;

TEST(CohereLanguageTest, readsOnlyExactCodes) {
    EXPECT_EQ(Language::fromRawValue("zh"), Language(Language::chinese));
    // Upper case, unknown codes, empty text, a region suffix and a leading space are all rejected,
    // so callers must pass the bare lowercase code with no trimming.
    for (const char* text : {"ZH", "xx", "", "en-US", " en"}) {
        EXPECT_FALSE(Language::fromRawValue(text).has_value()) << text;
    }
}

TEST(CohereLanguageTest, listsFourteenCasesThatRoundTrip) {
    const auto& cases = Language::allCases();
    EXPECT_EQ(cases.front(), Language(Language::english));
    EXPECT_EQ(cases.back(), Language(Language::korean));
    // A size of fourteen after deduplication means no case is listed twice.
    std::unordered_set<Language> distinct(cases.begin(), cases.end());
    EXPECT_EQ(distinct.size(), 14u);
    for (Language language : cases) EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
    EXPECT_EQ(Language(Language::greek).englishName(), "Greek");
    EXPECT_EQ(Language(Language::spanish).tokenId(), 169);
}

TEST(CohereLanguageTest, promptCarriesTheLanguageTwice) {
    // Pins the full english prompt, so any change to its fixed ids shows up here.
    EXPECT_EQ(Language(Language::english).promptSequence(),
              (std::vector<int64_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    for (Language language : Language::allCases()) {
        const auto prompt = language.promptSequence();
        // ASSERT stops this language's checks before positions 4 and 5 are read from a shorter
        // prompt.
        ASSERT_EQ(prompt.size(), 10u);
        EXPECT_EQ(prompt[4], language.tokenId());
        EXPECT_EQ(prompt[5], language.tokenId());
    }
}

TEST(CohereAsrErrorTest, messagesArePrefixAndDetail) {
    EXPECT_STREQ(CohereAsrError::invalidInput("Audio too short to extract mel features").what(),
                 "Invalid input: Audio too short to extract mel features");
    EXPECT_STREQ(CohereAsrError::modelNotFound("x").what(), "Model not found: x");
    EXPECT_STREQ(CohereAsrError::encodingFailed("x").what(), "Encoding failed: x");
    EXPECT_STREQ(CohereAsrError::decodingFailed("x").what(), "Decoding failed: x");
    const auto error = CohereAsrError::generationFailed("x");
    EXPECT_STREQ(error.what(), "Generation failed: x");
    EXPECT_EQ(error.kind, CohereAsrError::Kind::generationFailed);
    EXPECT_EQ(error.detail, "x");
}

}  // namespace
}  // namespace sonalith
