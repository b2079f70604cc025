#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace sonalith {
namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

// Decodes the UTF-8 scalar at `pos`; returns its byte length (1 for a malformed byte).
size_t scalarAt(std::string_view text, size_t pos, char32_t& scalar) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + length > text.size()) {
        length = 1;
    }
    scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return length;
}

// Tab and the space separators (Unicode category Zs); line breaks are kept.
bool isHorizontalWhitespace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimHorizontalWhitespace(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;
    bool seenContent = false;
    for (size_t pos = 0; pos < text.size();) {
        char32_t scalar = 0;
        size_t length = scalarAt(text, pos, scalar);
        if (!isHorizontalWhitespace(scalar)) {
            if (!seenContent) {
                begin = pos;
                seenContent = true;
            }
            end = pos + length;
        }
        pos += length;
    }
    return seenContent ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool startsWordBoundary(std::string_view text) {
    return text.starts_with(kWordBoundary) || text.starts_with(' ');
}

std::string withoutLeadingBoundary(std::string_view text) {
    if (text.starts_with(kWordBoundary)) {
        return std::string(text.substr(kWordBoundary.size()));
    }
    if (text.starts_with(' ')) {
        return std::string(text.substr(1));
    }
    return std::string(text);
}

template <typename T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& field) {
    auto found = json.find(key);
    field = (found == json.end() || found->is_null()) ? std::nullopt : std::optional<T>(found->get<T>());
}

}  // namespace

float ASRResult::rtfx() const {
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    auto flush = [&] {
        if (current.word.empty()) {
            return;
        }
        std::string trimmed = trimHorizontalWhitespace(current.word);
        if (!trimmed.empty()) {
            words.push_back({std::move(trimmed), current.startTime, current.endTime});
        }
    };
    for (const TokenTiming& timing : tokenTimings) {
        if (timing.token.empty() || timing.token == "<blank>" || timing.token == "<pad>") {
            continue;
        }
        if (startsWordBoundary(timing.token) || current.word.empty()) {
            flush();
            current = {withoutLeadingBoundary(timing.token), timing.startTime, timing.endTime};
        } else {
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
    value.performanceMetrics = (metrics == json.end() || metrics->is_null())
                                   ? std::nullopt
                                   : std::optional(ASRPerformanceMetrics::fromJson(metrics->dump()));
    readOptional(json, "ctcDetectedTerms", value.ctcDetectedTerms);
    readOptional(json, "ctcAppliedTerms", value.ctcAppliedTerms);
}

}  // namespace sonalith
