#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith {
namespace {

constexpr std::string_view limitErrorPrefix = "[json.exception.parse_error.101] parse error: ";

[[noreturn]] void refuse(const std::string& problem) {
    // Byte 0 leaves the position out of the message: the parser does not tell its callback
    // where it stands.
    throw nlohmann::json::parse_error::create(101, 0, problem, nullptr);
}

void refuseLongerThan(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes) refuse("longer than " + std::to_string(limits.maxBytes) + " bytes");
}

// The depth check runs as each array or object opens, so nothing past the limit is ever built.
nlohmann::json parseWithin(std::string_view text, const JsonLimits& limits) {
    using Json = nlohmann::json;
    refuseLongerThan(text, limits);
    const Json::parser_callback_t limitDepth = [&limits](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= limits.maxDepth) {
            refuse("nested deeper than " + std::to_string(limits.maxDepth) + " levels");
        }
        return true;
    };
    return Json::parse(text, limitDepth);
}

// Builds an ordered document as the library's own parser does (a repeated key keeps its first
// place and takes its last value), but finds each key of an object in a hash table: the
// library's ordered object looks a key up by walking all the members before it, so an object of
// 300,000 members took minutes to build.
class OrderedDocumentBuilder {
public:
    using Json = nlohmann::ordered_json;

    OrderedDocumentBuilder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
    bool string(Json::string_t& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        Open& object = open_.back();
        auto& members = object.value->get_ref<Json::object_t&>();
        const auto [found, isNew] = object.keyIndex.try_emplace(key, members.size());
        if (isNew) members.emplace_back(std::move(key), nullptr);
        member_ = &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        return true;
    }

    // The parser's own error (bad syntax, a number out of range), thrown as its own type.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, size_t> keyIndex;  // objects only
    };

    template <typename Value>
    Json* add(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    template <typename Value>
    bool place(Value&& value) {
        add(std::forward<Value>(value));
        return true;
    }

    bool open(Json::value_t type) {
        if (open_.size() >= static_cast<size_t>(limits_.maxDepth)) {
            refuse("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
        }
        open_.push_back(Open{add(type), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    const JsonLimits& limits_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
};

}  // namespace

nlohmann::json readJson(std::string_view text, const JsonLimits& limits) {
    return parseWithin(text, limits);
}

nlohmann::ordered_json readOrderedJson(std::string_view text, const JsonLimits& limits) {
    refuseLongerThan(text, limits);
    nlohmann::ordered_json document;
    OrderedDocumentBuilder builder(document, limits);
    nlohmann::ordered_json::sax_parse(text, &builder);
    return document;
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
