#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

struct SanitizedVocabularyTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
};

// The clean-up every vocabulary term text passes on loading. Warnings, in this order, at most
// one each: "contains control characters" (then control characters and all white space except
// the plain space are removed), "contains diacritics - consider adding ASCII alias",
// "contains numbers", "contains unusual characters" (anything but letters, marks, spaces,
// tabs, "-" and "'"). Without control characters the text is kept exactly as it is.
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text);

}  // namespace sonalith
