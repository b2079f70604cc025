/*
 * Pins the Pocket TTS language table, exact raw-value parsing of languages and placements, and the
 * fixed constants. Each row is checked against allCases in order: raw value, 6 or 24 transformer
 * layers, the v2.1 subdirectory, and a parse back to the same language.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <gtest/gtest.h>

#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"

namespace sonalith {
namespace {

TEST(PocketTtsLanguageTest, packsInOrderWithLayersAndFolders) {
    // english has only a 6-layer pack and french only a 24-layer one; the other four languages
    // come in both.
    const std::vector<std::pair<const char*, int64_t>> rows{
        {"english", 6},    {"french_24l", 24},  {"german", 6},  {"german_24l", 24}, {"italian", 6},
        {"italian_24l", 24}, {"portuguese", 6}, {"portuguese_24l", 24}, {"spanish", 6}, {"spanish_24l", 24},
    };
    ASSERT_EQ(PocketTtsLanguage::allCases().size(), rows.size());
    for (size_t index = 0; index < rows.size(); ++index) {
        const PocketTtsLanguage language = PocketTtsLanguage::allCases()[index];
        SCOPED_TRACE(rows[index].first);
        EXPECT_EQ(language.rawValue(), rows[index].first);
        EXPECT_EQ(language.transformerLayers(), rows[index].second);
        EXPECT_EQ(language.repoSubdirectory(), std::string("v2.1/") + rows[index].first);
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(rows[index].first), language);
    }
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::portuguese24L).repoSubdirectory(), "v2.1/portuguese_24l");
}

TEST(PocketTtsLanguageTest, rawValuesMatchExactly) {
    // Parsing is exact and case-sensitive: wrong case, a missing suffix, empty text and a missing
    // underscore all give nullopt.
    for (const char* text : {"french", "French_24l", "English", "", "spanish24L", "german_24L"}) {
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(text), std::nullopt) << text;
    }
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("french_24l"), PocketTtsLanguage::french24L);
    // Placement raw values use a hyphen, so the underscore spelling is rejected.
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane_state"), std::nullopt);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
}

TEST(PocketTtsConstantsTest, frameAndPromptSizes) {
    using namespace PocketTtsConstants;
    // Doubling keeps the integer division exact: 2 × rate / samplesPerFrame = 25 means 12.5 frames
    // a second.
    EXPECT_EQ(2 * audioSampleRate / samplesPerFrame, 25);  // 12.5 frames per second
    // The voice prompt covers exactly ten seconds of audio.
    EXPECT_EQ(voicePromptLength * samplesPerFrame, 10 * audioSampleRate);
    EXPECT_EQ(embeddingDim, transformerDim);
    EXPECT_EQ(kvCacheMaxLen, 512);
    EXPECT_EQ(defaultVoice, "alba");
    EXPECT_EQ(defaultModelsSubdirectory, "Models");
    EXPECT_FLOAT_EQ(temperature, 0.7f);
    EXPECT_FLOAT_EQ(eosThreshold, -4.0f);
}

}  // namespace
}  // namespace sonalith
