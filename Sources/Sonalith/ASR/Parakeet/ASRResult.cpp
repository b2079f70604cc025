/*
 * Implements the ASRResult helpers, groups token timings into words, and converts the three timing
 * and result types to and from nlohmann::json. The to_json/from_json pairs sit in the types'
 * namespace, where nlohmann finds them by argument-dependent lookup. That lets vectors and
 * optionals of these types convert directly. performanceMetrics is carried through its own string
 * JSON form in both directions.
 */
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace sonalith {
namespace {

// Always overwrites the field: it becomes empty when the key is missing or null, and otherwise
// takes get<T>(), which throws on a type mismatch.
template <typename T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& field) {
    auto found = json.find(key);
    field = (found == json.end() || found->is_null()) ? std::nullopt : std::optional<T>(found->get<T>());
}

}  // namespace

float ASRResult::rtfx() const {
    // For example, 60 s of audio processed in 2 s gives 30.
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Copies the whole result, then replaces only the text and the two term lists.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    // flush appends the current word but does not clear it; the caller replaces `current` right
    // after, and the last flush ends the loop.
    auto flush = [&] {
        if (current.word.empty()) {
            return;
        }
        std::string trimmed(TextRules::trimmedSpacesAndTabs(current.word));
        if (!trimmed.empty()) {
            words.push_back({std::move(trimmed), current.startTime, current.endTime});
        }
    };
    for (const TokenTiming& timing : tokenTimings) {
        if (timing.token.empty() || timing.token == "<blank>" || timing.token == "<pad>") {
            continue;
        }
        // The empty-word check also covers a lone marker token such as "▁", whose text is empty
        // once the marker is stripped. The next token then opens a new word even without a marker.
        // Example: "▁he", "llo", "▁world" gives "hello" (start of "▁he", end of "llo") and
        // "world".
        if (TextRules::startsWord(timing.token) || current.word.empty()) {
            flush();
            current = {std::string(TextRules::withoutWordStart(timing.token)), timing.startTime, timing.endTime};
        } else {
            // A continuation moves only the end time; the start stays at the token that opened the
            // word.
            current.word += timing.token;
            current.endTime = timing.endTime;
        }
    }
    flush();
    return words;
}

void to_json(nlohmann::json& json, const TokenTiming& value) {
    json = nlohmann::json{{"token", value.token},
                          {"tokenId", value.tokenId},
                          {"startTime", value.startTime},
                          {"endTime", value.endTime},
                          {"confidence", value.confidence}};
}

void from_json(const nlohmann::json& json, TokenTiming& value) {
    json.at("token").get_to(value.token);
    json.at("tokenId").get_to(value.tokenId);
    json.at("startTime").get_to(value.startTime);
    json.at("endTime").get_to(value.endTime);
    json.at("confidence").get_to(value.confidence);
}

void to_json(nlohmann::json& json, const WordTiming& value) {
    json = nlohmann::json{{"word", value.word}, {"startTime", value.startTime}, {"endTime", value.endTime}};
}

void from_json(const nlohmann::json& json, WordTiming& value) {
    json.at("word").get_to(value.word);
    json.at("startTime").get_to(value.startTime);
    json.at("endTime").get_to(value.endTime);
}

void to_json(nlohmann::json& json, const ASRResult& value) {
    json = nlohmann::json{{"text", value.text},
                          {"confidence", value.confidence},
                          {"duration", value.duration},
                          {"processingTime", value.processingTime}};
    if (value.tokenTimings) {
        json["tokenTimings"] = *value.tokenTimings;
    }
    if (value.performanceMetrics) {
        // The metrics serialize themselves to a string, which is parsed back here so they nest as
        // a JSON object rather than as a quoted string.
        json["performanceMetrics"] = nlohmann::json::parse(value.performanceMetrics->toJson());
    }
    if (value.ctcDetectedTerms) {
        json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    }
    if (value.ctcAppliedTerms) {
        json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
    }
}

void from_json(const nlohmann::json& json, ASRResult& value) {
    json.at("text").get_to(value.text);
    json.at("confidence").get_to(value.confidence);
    json.at("duration").get_to(value.duration);
    json.at("processingTime").get_to(value.processingTime);
    readOptional(json, "tokenTimings", value.tokenTimings);
    auto metrics = json.find("performanceMetrics");
    // The reverse of the write path: the sub-object is dumped to text for
    // ASRPerformanceMetrics::fromJson, and a null value counts as absent.
    value.performanceMetrics = (metrics == json.end() || metrics->is_null())
                                   ? std::nullopt
                                   : std::optional(ASRPerformanceMetrics::fromJson(metrics->dump()));
    readOptional(json, "ctcDetectedTerms", value.ctcDetectedTerms);
    readOptional(json, "ctcAppliedTerms", value.ctcAppliedTerms);
}

}  // namespace sonalith
