#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace sonalith {

// The writing systems a recognition language hint can select.
enum class Script { latin, cyrillic, greek };

// The languages a caller may name as a recognition hint. The raw value of each is its ISO 639-1 code.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// Every language in declaration order.
std::span<const Language> allLanguages();

// The two-letter code, for example "en".
std::string_view rawValue(Language language);

// The language with this exact (case-sensitive) code; nothing for any other text.
std::optional<Language> languageFromRawValue(std::string_view code);

Script script(Language language);

}  // namespace sonalith
