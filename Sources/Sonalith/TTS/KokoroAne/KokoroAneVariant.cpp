/*
 * Gives each language variant its raw name, catalogue repo and default voice from one table
 * indexed by the case's integer value. Parsing a raw name is delegated to caseWithRawValue, and
 * allCases returns one shared array in enum order.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonalith {
namespace {

struct VariantRow {
    std::string_view rawValue;
    Repo::Case repo;
    std::string_view defaultVoice;
};

// The table is indexed by Case (english 0, mandarin 1, japanese 2), so the rows must follow the
// enum order. For example, mandarin's repo() reads row 1 and gets Repo::kokoroAneZh.
constexpr std::array<VariantRow, KokoroAneVariant::caseCount> variantRows{{
    {"english", Repo::kokoroAne, KokoroAneConstants::defaultVoice},
    {"mandarin", Repo::kokoroAneZh, KokoroAneConstants::defaultVoiceMandarin},
    {"japanese", Repo::kokoroAneJa, KokoroAneConstants::defaultVoiceJapanese},
}};

}  // namespace

std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<KokoroAneVariant>(rawValue);
}

// Every call returns the same static array, in the same order as the enum.
const std::array<KokoroAneVariant, KokoroAneVariant::caseCount>& KokoroAneVariant::allCases() {
    static constexpr std::array<KokoroAneVariant, caseCount> cases{english, mandarin, japanese};
    return cases;
}

std::string_view KokoroAneVariant::rawValue() const { return variantRows[static_cast<size_t>(value_)].rawValue; }

Repo KokoroAneVariant::repo() const { return variantRows[static_cast<size_t>(value_)].repo; }

std::string_view KokoroAneVariant::defaultVoice() const { return variantRows[static_cast<size_t>(value_)].defaultVoice; }

}  // namespace sonalith
