/*
 * Maps each recognition language to its two-letter code and its script through one constant table
 * whose row index equals the enumerator's value. A compile-time check holds that order, so a
 * lookup by language indexes the table directly, while a lookup by code scans it. The list of
 * every language is built from the same table at compile time.
 */
#include "Sonalith/Shared/Language.hpp"

#include <array>

namespace sonalith {
namespace {

struct LanguageRow {
    Language language;
    std::string_view code;
    Script script;
};

// Rows must stay in the enum's declaration order, and the count of 28 here and in the arrays below
// must match the number of languages; adding a language means adding a row at its position and
// raising each count.
constexpr std::array<LanguageRow, 28> languageTable{{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

constexpr bool tableFollowsDeclarationOrder() {
    for (size_t index = 0; index < languageTable.size(); ++index) {
        if (static_cast<size_t>(languageTable[index].language) != index) return false;
    }
    return true;
}
static_assert(tableFollowsDeclarationOrder());

constexpr std::array<Language, 28> makeAllLanguages() {
    std::array<Language, 28> languages{};
    for (size_t index = 0; index < languageTable.size(); ++index) languages[index] = languageTable[index].language;
    return languages;
}

constexpr std::array<Language, 28> allLanguageCases = makeAllLanguages();

// Direct indexing is valid because the static_assert ties each row's position to its enumerator's
// value.
const LanguageRow& row(Language language) { return languageTable[static_cast<size_t>(language)]; }

}  // namespace

std::span<const Language> allLanguages() { return allLanguageCases; }

std::string_view rawValue(Language language) { return row(language).code; }

std::optional<Language> languageFromRawValue(std::string_view code) {
    // A linear scan over the 28 rows: the first row whose code matches wins, and any text not in
    // the table gives nothing.
    for (const LanguageRow& entry : languageTable) {
        if (entry.code == code) return entry.language;
    }
    return std::nullopt;
}

Script script(Language language) { return row(language).script; }

}  // namespace sonalith
