#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// Integers read leniently from JSON settings files, for readers whose every key is optional and
// falls back when its value is unusable. An integer is a JSON number whose value is exactly an
// integer that fits in int64_t: 1024 and 1024.0 are, while "1024", 10.5, null and 2^63 are not.
// Range rules beyond that (positive sizes, 32-bit ids) belong to the reader.

std::optional<int64_t> jsonInteger(const nlohmann::json& value);
// The integer at `key` of an object; nothing when the key is missing or its value is not one.
std::optional<int64_t> jsonIntegerAt(const nlohmann::json& object, const char* key);
// The array at `key` when every element is an integer; nothing otherwise (one bad element
// discards the whole array, so a reader never keeps half of a shape).
std::optional<std::vector<int64_t>> jsonIntegerArrayAt(const nlohmann::json& object, const char* key);

}  // namespace sonalith
