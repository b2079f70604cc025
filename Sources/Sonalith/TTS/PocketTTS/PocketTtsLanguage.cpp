/*
 * Backs PocketTtsLanguage with one table row per case, holding its raw value and transformer layer
 * count; rawValue, transformerLayers and repoSubdirectory all read the row indexed by the enum
 * value.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith {
namespace {

struct LanguageRow {
    std::string_view rawValue;
    int64_t transformerLayers;
};

// Rows are indexed by the Case value, so they must stay in the enum's declaration order; the array
// size is tied to caseCount.
constexpr std::array<LanguageRow, PocketTtsLanguage::caseCount> languageRows{{
    {"english", 6},
    {"french_24l", 24},
    {"german", 6},
    {"german_24l", 24},
    {"italian", 6},
    {"italian_24l", 24},
    {"portuguese", 6},
    {"portuguese_24l", 24},
    {"spanish", 6},
    {"spanish_24l", 24},
}};

}  // namespace

std::optional<PocketTtsLanguage> PocketTtsLanguage::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<PocketTtsLanguage>(rawValue);
}

const std::array<PocketTtsLanguage, PocketTtsLanguage::caseCount>& PocketTtsLanguage::allCases() {
    static constexpr std::array<PocketTtsLanguage, caseCount> cases{
        english, french24L, german, german24L, italian, italian24L, portuguese, portuguese24L, spanish, spanish24L};
    return cases;
}

std::string_view PocketTtsLanguage::rawValue() const { return languageRows[static_cast<size_t>(value_)].rawValue; }

int64_t PocketTtsLanguage::transformerLayers() const {
    return languageRows[static_cast<size_t>(value_)].transformerLayers;
}

// For example, french24L gives "v2.1/french_24l".
std::string PocketTtsLanguage::repoSubdirectory() const { return "v2.1/" + std::string(rawValue()); }

}  // namespace sonalith
