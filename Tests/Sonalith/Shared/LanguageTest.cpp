/*
 * Checks the language list. allLanguages gives 28 cases in declaration order. rawValue gives each
 * case a two-letter lowercase code, and script assigns each case a writing system by its position.
 * languageFromRawValue inverts rawValue exactly and yields nothing for any other text.
 */
#include "Sonalith/Shared/Language.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sonalith {
namespace {

TEST(LanguageTest, allCasesInDeclarationOrderWithCodesAndScripts) {
    const auto languages = allLanguages();
    ASSERT_EQ(languages.size(), 28u);
    std::string codes;
    for (Language language : languages) codes += std::string(rawValue(language)) + " ";
    EXPECT_EQ(codes, "en es fr de it pt ro nl da sv fi hu et lv lt mt pl cs sk sl hr bs ru uk be bg sr el ");
    for (size_t index = 0; index < languages.size(); ++index) {
        // The first 22 codes (en through bs) are Latin. Indexes 22 to 26 (ru, uk, be, bg, sr) are
        // Cyrillic, and el at index 27 is Greek.
        const Script expected = index < 22 ? Script::latin : (index < 27 ? Script::cyrillic : Script::greek);
        EXPECT_EQ(script(languages[index]), expected) << rawValue(languages[index]);
    }
}

TEST(LanguageTest, rawValueRoundTripsAndOtherTextYieldsNothing) {
    for (Language language : allLanguages()) EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
    EXPECT_EQ(languageFromRawValue("uk"), Language::ukrainian);
    // Matching is exact. Upper case, a trailing space, empty text and codes outside the list all
    // give no value.
    EXPECT_EQ(languageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(languageFromRawValue("ja"), std::nullopt);
    EXPECT_EQ(languageFromRawValue(""), std::nullopt);
    EXPECT_EQ(languageFromRawValue("en "), std::nullopt);
}

}  // namespace
}  // namespace sonalith
