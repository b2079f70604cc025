/*
 * Reads and writes diarizer records as JSON with every value's kind checked. `parseObject` turns
 * text into a parsed object or a `malformed` error. `FieldReader` borrows that object and converts
 * each requested key to the wanted kind, throwing an error that names the record and the key's
 * full path. `FieldWriter` builds an insertion-ordered object and refuses any non-finite number.
 * Nested arrays of objects get prefixed readers and writers, so a path reads like
 * "segments[2].start". A reader only keeps a pointer to its object, so the parsed object must
 * outlive every reader made from it, including those from `objects`.
 */
#include "Sonalith/Diarizer/Core/RecordJson.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith::recordjson {
namespace {

// 2^63 is exact as a double and bounds the whole numbers that can be converted to `std::int64_t`.
constexpr double int64Bound = 9223372036854775808.0;  // 2^63

// Below the largest float plus half its spacing a double rounds to a finite float; written
// shortest, the largest float itself reads back a little above its exact value.
bool fitsFloat(double value) { return std::fabs(value) < 0x1.ffffffp+127; }

}  // namespace

ParsedJson parseObject(std::string_view text, const std::string& record) {
    ParsedJson object;
    try {
        // Only `parse_error` is converted below; any other exception from `readJson` propagates
        // unchanged.
        object = readJson(text);
    } catch (const ParsedJson::parse_error& error) {
        throw DiarizationCodingError::malformed(record, error.what());
    }
    // Well-formed JSON that is an array, a string or a number is rejected here too, so readers
    // always start from an object.
    if (!object.is_object()) throw DiarizationCodingError::malformed(record, "not a JSON object");
    return object;
}

FieldReader::FieldReader(const ParsedJson& object, std::string record, std::string prefix)
    : object_(&object), record_(std::move(record)), prefix_(std::move(prefix)) {}

std::string FieldReader::path(std::string_view key) const { return prefix_ + std::string(key); }

const ParsedJson& FieldReader::field(const char* key) const {
    const auto found = object_->find(key);
    // The error names the full path, prefix included, so a key missing in a nested element reports
    // that element's index.
    if (found == object_->end()) throw DiarizationCodingError::missingKey(record_, path(key));
    return *found;
}

double FieldReader::number(const char* key) const {
    const ParsedJson& value = field(key);
    if (!value.is_number()) throw DiarizationCodingError::wrongKind(record_, path(key), "a number");
    // Accepts both integer and floating JSON numbers; an integer above 2^53 loses precision when
    // converted to double.
    return value.get<double>();
}

float FieldReader::floatNumber(const char* key) const {
    // Range-checks after reading as a double, so 1e39 is rejected while 3.4e38 is accepted and
    // rounded to the nearest float.
    const double value = number(key);
    if (!fitsFloat(value)) {
        throw DiarizationCodingError::wrongKind(record_, path(key), "a number within 32-bit float range");
    }
    return static_cast<float>(value);
}

std::int64_t FieldReader::integer(const char* key) const {
    const ParsedJson& value = field(key);
    // The JSON library stores non-negative integers as unsigned, so values from 2^63 upward fail
    // this test and, being unsigned, also skip the next test and reach the throw.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    // Negative integers arrive as signed and always fit.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    // A whole number written with a fraction part ("3.0") is still that integer; 1.5 is not.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Requires a whole value in [-2^63, 2^63) before the cast, because converting an
        // out-of-range double to an integer is undefined; -2^63 is exact and allowed, 9.3e18 is
        // rejected.
        if (number == std::trunc(number) && number >= -int64Bound && number < int64Bound) {
            return static_cast<std::int64_t>(number);
        }
    }
    throw DiarizationCodingError::wrongKind(record_, path(key), "a 64-bit integer");
}

std::string FieldReader::text(const char* key) const {
    const ParsedJson& value = field(key);
    if (!value.is_string()) throw DiarizationCodingError::wrongKind(record_, path(key), "a string");
    return value.get<std::string>();
}

bool FieldReader::boolean(const char* key) const {
    const ParsedJson& value = field(key);
    if (!value.is_boolean()) throw DiarizationCodingError::wrongKind(record_, path(key), "a boolean");
    return value.get<bool>();
}

std::vector<float> FieldReader::floats(const char* key) const {
    const ParsedJson& value = field(key);
    std::vector<float> values;
    if (value.is_array()) {
        values.reserve(value.size());
        for (const ParsedJson& element : value) {
            // Stops at the first element that is not a number or does not fit a float, leaving the
            // vector short.
            if (!element.is_number() || !fitsFloat(element.get<double>())) break;
            values.push_back(static_cast<float>(element.get<double>()));
        }
    }
    // A short vector and a non-array report the same single error; an empty array gives an empty
    // vector.
    if (!value.is_array() || values.size() != value.size()) {
        throw DiarizationCodingError::wrongKind(record_, path(key), "an array of 32-bit float numbers");
    }
    return values;
}

std::vector<double> FieldReader::numbers(const char* key) const {
    const ParsedJson& value = field(key);
    std::vector<double> values;
    if (value.is_array()) {
        values.reserve(value.size());
        for (const ParsedJson& element : value) {
            // As with `floats`, but every numeric element is accepted as a double without a range
            // check.
            if (!element.is_number()) break;
            values.push_back(element.get<double>());
        }
    }
    if (!value.is_array() || values.size() != value.size()) {
        throw DiarizationCodingError::wrongKind(record_, path(key), "an array of numbers");
    }
    return values;
}

Timestamp FieldReader::timestamp(const char* key) const {
    // Reads the value as integer nanoseconds; the cast to the clock's duration truncates toward
    // zero when that clock's tick is coarser.
    const std::int64_t nanoseconds = integer(key);
    return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::nanoseconds(nanoseconds)));
}

UUID FieldReader::uuid(const char* key) const {
    const ParsedJson& value = field(key);
    // A non-string skips parsing, so a wrong kind and unparseable text both lead to one error.
    const auto parsed = value.is_string() ? UUID::parse(value.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) throw DiarizationCodingError::wrongKind(record_, path(key), "a UUID text");
    return *parsed;
}

std::vector<FieldReader> FieldReader::objects(const char* key) const {
    const ParsedJson& value = field(key);
    if (!value.is_array()) throw DiarizationCodingError::wrongKind(record_, path(key), "an array of objects");
    std::vector<FieldReader> readers;
    readers.reserve(value.size());
    for (size_t index = 0; index < value.size(); ++index) {
        // Builds paths such as "segments[2]", and each element reader prefixes its keys with that
        // path and a dot.
        const std::string elementPath = path(key) + "[" + std::to_string(index) + "]";
        if (!value[index].is_object()) throw DiarizationCodingError::wrongKind(record_, elementPath, "an object");
        readers.emplace_back(value[index], record_, elementPath + ".");
    }
    return readers;
}

FieldWriter::FieldWriter(std::string record, std::string prefix)
    : record_(std::move(record)), prefix_(std::move(prefix)) {}

std::string FieldWriter::path(std::string_view key) const { return prefix_ + std::string(key); }

double FieldWriter::checkedFinite(double value, std::string_view key) const {
    // Rejects infinities and not-a-number, naming the key's full path.
    if (!std::isfinite(value)) throw DiarizationCodingError::notFinite(record_, path(key));
    return value;
}

// Assigning an existing key replaces its value and keeps the key where it was first inserted.
void FieldWriter::number(const char* key, double value) { object_[key] = checkedFinite(value, key); }

void FieldWriter::floatNumber(const char* key, float value) {
    // The float goes through `shortestWidened` before the finiteness check, so a non-finite input
    // still throws here.
    object_[key] = checkedFinite(shortestWidened(value), key);
}

// No check needed: every 64-bit integer has a JSON form.
void FieldWriter::integer(const char* key, std::int64_t value) { object_[key] = value; }

void FieldWriter::text(const char* key, const std::string& value) { object_[key] = value; }

void FieldWriter::boolean(const char* key, bool value) { object_[key] = value; }

void FieldWriter::floats(const char* key, std::span<const float> values) {
    OrderedJson array = OrderedJson::array();
    // The array is built on the side and assigned only when complete, so a throw, e.g. at
    // "embedding256[5]", leaves this writer's object untouched.
    for (size_t index = 0; index < values.size(); ++index) {
        const double widened = shortestWidened(values[index]);
        if (!std::isfinite(widened)) {
            throw DiarizationCodingError::notFinite(record_, path(key) + "[" + std::to_string(index) + "]");
        }
        array.push_back(widened);
    }
    object_[key] = std::move(array);
}

void FieldWriter::numbers(const char* key, std::span<const double> values) {
    OrderedJson array = OrderedJson::array();
    // Same pattern for doubles, with no widening step.
    for (size_t index = 0; index < values.size(); ++index) {
        if (!std::isfinite(values[index])) {
            throw DiarizationCodingError::notFinite(record_, path(key) + "[" + std::to_string(index) + "]");
        }
        array.push_back(values[index]);
    }
    object_[key] = std::move(array);
}

void FieldWriter::timestamp(const char* key, Timestamp value) {
    // Stored as integer nanoseconds since the epoch, the form `FieldReader::timestamp` reads back.
    object_[key] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count());
}

void FieldWriter::uuid(const char* key, const UUID& value) { object_[key] = value.uuidString(); }

FieldWriter FieldWriter::element(const char* key, size_t index) const {
    // Returns a fresh empty writer with the same record name and a prefix like "key[index]."; this
    // writer is left unchanged.
    return FieldWriter(record_, path(key) + "[" + std::to_string(index) + "].");
}

void FieldWriter::objects(const char* key, std::vector<FieldWriter> elements) {
    OrderedJson array = OrderedJson::array();
    // Elements are appended in vector order; the index given to `element` only shapes error paths
    // and does not set the position.
    for (FieldWriter& element : elements) array.push_back(std::move(element.object_));
    object_[key] = std::move(array);
}

}  // namespace sonalith::recordjson
