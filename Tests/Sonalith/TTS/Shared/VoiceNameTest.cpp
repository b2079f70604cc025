/*
 * Checks that cleanedVoiceName keeps only letters, numbers and underscores, and decides per
 * grapheme cluster rather than per code point. A combining mark therefore shares the fate of the
 * character it attaches to, and dots, slashes and spaces disappear, so "../af_heart" becomes
 * "af_heart".
 */
#include "Sonalith/TTS/Shared/VoiceName.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonalith {
namespace {

struct VoiceNameCase {
    const char* name;
    std::string voice;
    std::string cleaned;
};

class CleanedVoiceNameTest : public ::testing::TestWithParam<VoiceNameCase> {};

TEST_P(CleanedVoiceNameTest, keepsLettersNumbersAndUnderscoresByCharacter) {
    EXPECT_EQ(cleanedVoiceName(GetParam().voice), GetParam().cleaned);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CleanedVoiceNameTest,
    ::testing::Values(VoiceNameCase{"plain", "af_heart", "af_heart"},
                      VoiceNameCase{"pathPartsDropped", "../af_heart", "af_heart"},
                      VoiceNameCase{"spacesAndDotsDropped", "Zo\u00eb_2 x.y", "Zo\u00eb_2xy"},
                      VoiceNameCase{"otherDigits", "v\u0663\u216b", "v\u0663\u216b"},
                      // A letter keeps its combining accent and an Indic syllable its vowel sign
                      // and virama: they belong to the character, which a letter starts.
                      VoiceNameCase{"combiningAccentKept", "Zoe\u0308", "Zoe\u0308"},
                      VoiceNameCase{"indicSyllablesWhole", "\u0928\u092e\u0938\u094d\u0924\u0947",
                                    "\u0928\u092e\u0938\u094d\u0924\u0947"},
                      VoiceNameCase{"accentOnAHyphenDropped", "a-\u0301b", "ab"},
                      VoiceNameCase{"nothingLeft", "../!!", ""}, VoiceNameCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
