#include "Sonalith/Shared/StringUtils.hpp"

#include <string>

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith::StringUtils {
namespace {

// Canonically equivalent characters have equal decompositions, so comparing those compares by
// equivalence while decomposing each character only once.
std::vector<std::string> decomposedCharacters(std::string_view text) {
    std::vector<std::string> characters = graphemeClusters(text);
    for (std::string& character : characters) character = canonicalDecomposition(character);
    return characters;
}

}  // namespace

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(decomposedCharacters(a), decomposedCharacters(b));
}

}  // namespace sonalith::StringUtils
