/*
 * Supplies the tunable context-biasing defaults. Each switch looks up its environment variable
 * when called, parses it with the shared number or boolean reader, and falls back to a fixed
 * default when the variable is unset or unparsable. `rescorerConfig` picks the similarity
 * threshold by vocabulary size.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Sonalith/Shared/NumberText.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {
namespace {

std::optional<std::string_view> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<int64_t> envInt(const char* name) {
    const std::optional<std::string_view> value = environmentValue(name);
    // An unset variable and one that fails to parse both end in the caller's default.
    return value ? int64FromText(*value) : std::nullopt;
}

std::optional<float> envFloat(const char* name) {
    const std::optional<std::string_view> value = environmentValue(name);
    return value ? floatFromText(*value) : std::nullopt;
}

std::optional<bool> envBool(const char* name) {
    const std::optional<std::string_view> value = environmentValue(name);
    if (!value) return std::nullopt;
    std::string lower(*value);
    for (char& c : lower) {
        // Only ASCII letters are folded, so "TRUE" and "On" read as true, while " true" with a
        // leading space matches nothing and keeps the default.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

}  // namespace

int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() { return envInt("SONA_CBW_TAPER_PIVOT").value_or(1); }

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("SONA_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("SONA_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("SONA_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() { return envBool("SONA_SPOTTER_RESCUE").value_or(true); }

VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t forVocabSize) {
    // The tier thresholds are strict: 100 terms get 0.55 and 101 get 0.60; 10 terms get 0.50 and
    // 11 get 0.55; zero or negative sizes fall into the lowest tier.
    if (forVocabSize > extraLargeVocabThreshold) return {.minSimilarity = 0.60f, .cbw = 4.5f};
    if (forVocabSize > largeVocabThreshold) return {.minSimilarity = 0.55f, .cbw = 4.5f};
    return {.minSimilarity = 0.50f, .cbw = 4.5f};
}

}  // namespace sonalith
