/*
 * Built once on first use and shared by reference; matching is exact and case-sensitive.
 */
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"

namespace sonalith {

const std::unordered_set<std::string>& EnglishInitialisms::letterNameOverrides() {
    static const std::unordered_set<std::string> overrides{"AI", "US"};
    return overrides;
}

}  // namespace sonalith
