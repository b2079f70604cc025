#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonalith {

// Cuts a phoneme string into pieces an acoustic model accepts, preferring to cut after white
// space or a boundary punctuation mark so that no phoneme word is split.
//
// Lengths count user-perceived characters (a letter with its combining marks is one and is
// never split). Every piece is non-empty, trimmed of white space and line breaks at both ends,
// and at most `maxLength` characters long; a run without any cut point is cut hard every
// `maxLength` characters. Stateless; safe from any thread.
namespace PhonemeChunker {

// "," "." ";" ":" "!" "?" U+2026 and U+2014, as canonical keys (see `canonicalKey`).
const std::unordered_set<std::string>& defaultBoundaryPunctuation();

// The pieces of `text` in order. `maxLength` must be at least 1 (callers pass fixed positive
// limits; anything smaller is treated as 1). White space is always a cut point; the marks of
// `boundaryPunctuation` (single characters, matched under canonical equivalence) replace the
// default marks entirely.
std::vector<std::string> chunk(std::string_view text, long maxLength,
                               const std::unordered_set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

}  // namespace PhonemeChunker
}  // namespace sonalith
