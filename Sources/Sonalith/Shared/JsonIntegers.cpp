/*
 * Converts JSON numbers to int64_t when their value is exactly an integer in range, and reads such
 * values from object keys, either one at a time or as whole arrays; any other value yields
 * nothing.
 */
#include "Sonalith/Shared/JsonIntegers.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace sonalith {
namespace {

// 2^63: the first double that no longer converts to int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

}  // namespace

std::optional<int64_t> jsonInteger(const nlohmann::json& value) {
    // The parser stores non-negative integers as unsigned, so this branch comes first, and values
    // above INT64_MAX, such as 2^63, give nothing.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Accepts only finite whole values in [-2^63, 2^63): 1024.0 gives 1024, while 1e19 and
        // 10.5 give nothing; -2^63 itself converts exactly.
        if (std::isfinite(number) && std::trunc(number) == number && number < kInt64Limit && number >= -kInt64Limit) {
            return static_cast<int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<int64_t> jsonIntegerAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : jsonInteger(*found);
}

std::optional<std::vector<int64_t>> jsonIntegerArrayAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    // An empty array yields an empty vector, not nothing.
    std::vector<int64_t> values;
    values.reserve(found->size());
    for (const auto& element : *found) {
        const auto value = jsonInteger(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

}  // namespace sonalith
