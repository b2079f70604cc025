#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"

#include <nlohmann/json_fwd.hpp>

namespace sonalith {

// One recognised token with its time span in seconds. `token` is the token's text; one that
// starts a word begins with a space or with the word-boundary marker "▁".
struct TokenTiming {
    std::string token;
    int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// One transcript word with its time span in seconds.
struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

// What a recognition returns. Plain value, freely copied between threads.
struct ASRResult {
    std::string text;
    float confidence = 0;        // the offline recogniser reports 0.1 to 1.0
    double duration = 0;         // audio seconds
    double processingTime = 0;   // wall-clock seconds from request to result
    std::optional<std::vector<TokenTiming>> tokenTimings{};
    // Stage timings; the Parakeet recogniser leaves them absent.
    std::optional<ASRPerformanceMetrics> performanceMetrics{};
    std::optional<std::vector<std::string>> ctcDetectedTerms{};
    std::optional<std::vector<std::string>> ctcAppliedTerms{};

    // Audio seconds per processing second, in single precision; a zero processing time gives
    // the IEEE result (infinity or not-a-number).
    float rtfx() const;

    // A copy with the given text and custom-vocabulary terms, every other field unchanged.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// Groups token timings into words: a token starting with "▁" or a space (or the first token)
// opens a word, any other token continues the current one; "<blank>", "<pad>" and empty tokens
// are skipped. Word texts are trimmed of spaces and tabs; empty words are dropped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// JSON objects keyed by the field names. The optional fields of `ASRResult` are written only
// when present and read as absent when missing; a missing or mistyped required key throws
// nlohmann::json's error (a malformed "performanceMetrics" object throws ASRPerformanceMetricsError).
void to_json(nlohmann::json& json, const TokenTiming& value);
void from_json(const nlohmann::json& json, TokenTiming& value);
void to_json(nlohmann::json& json, const WordTiming& value);
void from_json(const nlohmann::json& json, WordTiming& value);
void to_json(nlohmann::json& json, const ASRResult& value);
void from_json(const nlohmann::json& json, ASRResult& value);

}  // namespace sonalith
