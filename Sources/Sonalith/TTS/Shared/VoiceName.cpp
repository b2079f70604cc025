/*
 * Filters a voice name down to the grapheme clusters that begin with a letter, a number or an
 * underscore.
 */
#include "Sonalith/TTS/Shared/VoiceName.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {

std::string cleanedVoiceName(std::string_view voiceName) {
    std::string cleaned;
    for (const std::string& character : graphemeClusters(voiceName)) {
        // Only the first scalar is judged, so combining marks stay attached to the cluster they
        // belong to.
        const auto c = firstScalar(character);
        if (c && (*c == U'_' || UnicodeProperty::isAlphabetic(*c) || UnicodeProperty::hasNumericType(*c))) cleaned += character;
    }
    return cleaned;
}

}  // namespace sonalith
