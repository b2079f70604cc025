/*
 * Backs the Language type with a table indexed by case value, holding each language's code,
 * English name and vocabulary token id. Every accessor reads its row. Lookup by raw value is
 * delegated to caseWithRawValue.
 */
#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith::CohereAsrConfig {
namespace {

struct LanguageRow {
    std::string rawValue;
    std::string englishName;
    int tokenId;
};

const LanguageRow& row(Language::Case value) {
    // Rows must stay in the order of the Case enumeration, because row indexes by the case's
    // integer value. Reordering either one would silently pair a language with another's code and
    // token.
    static const std::array<LanguageRow, Language::caseCount> rows{{
        {"en", "English", 62},    {"fr", "French", 69},   {"de", "German", 76},      {"es", "Spanish", 169},
        {"it", "Italian", 97},    {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},   {"pl", "Polish", 148},
        {"el", "Greek", 77},      {"ar", "Arabic", 28},   {"ja", "Japanese", 98},    {"zh", "Chinese", 50},
        {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
    }};
    return rows[static_cast<std::size_t>(value)];
}

}  // namespace

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<Language>(rawValue);
}

const std::array<Language, Language::caseCount>& Language::allCases() {
    static const std::array<Language, caseCount> cases{
        english, french, german, spanish, italian, portuguese, dutch,
        polish, greek, arabic, japanese, chinese, vietnamese, korean,
    };
    return cases;
}

const std::string& Language::rawValue() const { return row(value_).rawValue; }
const std::string& Language::englishName() const { return row(value_).englishName; }
int Language::tokenId() const { return row(value_).tokenId; }

std::vector<int64_t> Language::promptSequence() const {
    using namespace SpecialTokens;
    // Example: french yields {13764, 7, 4, 16, 69, 69, 5, 9, 11, 13}. That is ten ids, matching
    // promptLength.
    return {wordBoundary, startOfContext, startToken, emoUndefined, tokenId(), tokenId(), pnc, noitn, notimestamp, nodiarize};
}

}  // namespace sonalith::CohereAsrConfig
