#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace sonalith {
namespace {

constexpr std::string_view limitErrorPrefix = "[json.exception.parse_error.101] parse error: ";

[[noreturn]] void refuse(const std::string& problem) {
    // Byte 0 leaves the position out of the message: the parser does not tell its callback
    // where it stands.
    throw nlohmann::json::parse_error::create(101, 0, problem, nullptr);
}

// The depth check runs as each array or object opens, so nothing past the limit is ever built.
template <typename Json>
Json parseWithin(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes) refuse("longer than " + std::to_string(limits.maxBytes) + " bytes");
    const typename Json::parser_callback_t limitDepth = [&limits](int depth, typename Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= limits.maxDepth) {
            refuse("nested deeper than " + std::to_string(limits.maxDepth) + " levels");
        }
        return true;
    };
    return Json::parse(text, limitDepth);
}

}  // namespace

nlohmann::json readJson(std::string_view text, const JsonLimits& limits) {
    return parseWithin<nlohmann::json>(text, limits);
}

nlohmann::ordered_json readOrderedJson(std::string_view text, const JsonLimits& limits) {
    return parseWithin<nlohmann::ordered_json>(text, limits);
}

std::optional<nlohmann::json> tryReadJson(std::string_view text, const JsonLimits& limits) {
    try {
        return readJson(text, limits);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> jsonLimitProblem(const std::exception& error) {
    const std::string_view message = error.what();
    if (!message.starts_with(limitErrorPrefix)) return std::nullopt;
    return std::string(message.substr(limitErrorPrefix.size()));
}

}  // namespace sonalith
