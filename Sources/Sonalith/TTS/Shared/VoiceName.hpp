#pragma once

#include <string>
#include <string_view>

namespace sonalith {

// The name a voice file is stored and fetched under: the characters (user-perceived, extended
// grapheme clusters) of `voiceName` that are letters or numbers by the Unicode properties of
// their first scalar, or "_", in order. Dots, slashes, spaces and hyphens go, so a name can never
// leave its folder. Empty when nothing qualifies; callers report that their own way.
std::string cleanedVoiceName(std::string_view voiceName);

}  // namespace sonalith
