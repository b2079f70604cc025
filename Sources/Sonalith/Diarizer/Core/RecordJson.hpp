#pragma once

// Internal to the diarizer's record coders: reading and writing the fields of one keyed JSON
// object with the kind of every value checked, so that a record is either read whole or not at all.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Shared/UUID.hpp"

namespace sonalith::recordjson {

// A record as read: its keys are only looked up, so their order is not kept.
using ParsedJson = nlohmann::json;
// A record as written: keys stay in the order they are given, which is the stored files' order.
using OrderedJson = nlohmann::ordered_json;
using Timestamp = std::chrono::system_clock::time_point;

// The object that `text` holds, read within the shared JSON limits; throws
// `DiarizationCodingError::malformed` for anything else, a document nested too deep included.
ParsedJson parseObject(std::string_view text, const std::string& record);

// Reads the keys of one object. Every error names the record and the key's path within it; keys
// not asked for are ignored. Timestamps are integer nanoseconds since 1970-01-01 UTC.
class FieldReader {
public:
    FieldReader(const ParsedJson& object, std::string record, std::string prefix = {});

    double number(const char* key) const;
    float floatNumber(const char* key) const;
    std::int64_t integer(const char* key) const;
    std::string text(const char* key) const;
    bool boolean(const char* key) const;
    std::vector<float> floats(const char* key) const;
    std::vector<double> numbers(const char* key) const;
    Timestamp timestamp(const char* key) const;
    UUID uuid(const char* key) const;
    // One reader per element of an array of objects.
    std::vector<FieldReader> objects(const char* key) const;

private:
    const ParsedJson& field(const char* key) const;
    std::string path(std::string_view key) const;

    const ParsedJson* object_;
    std::string record_;
    std::string prefix_;
};

// Writes the keys of one object in the order they are given. A number that is not finite throws
// `DiarizationCodingError::notFinite`: JSON has no form for it, and writing null would only fail
// the read later.
class FieldWriter {
public:
    explicit FieldWriter(std::string record, std::string prefix = {});

    void number(const char* key, double value);
    void floatNumber(const char* key, float value);
    void integer(const char* key, std::int64_t value);
    void text(const char* key, const std::string& value);
    void boolean(const char* key, bool value);
    void floats(const char* key, std::span<const float> values);
    void numbers(const char* key, std::span<const double> values);
    void timestamp(const char* key, Timestamp value);
    void uuid(const char* key, const UUID& value);
    // A writer for element `index` of the array under `key`; the filled elements go to `objects`.
    FieldWriter element(const char* key, size_t index) const;
    void objects(const char* key, std::vector<FieldWriter> elements);

    const OrderedJson& object() const { return object_; }
    std::string dump() const { return object_.dump(); }

private:
    std::string path(std::string_view key) const;
    double checkedFinite(double value, std::string_view key) const;

    OrderedJson object_ = OrderedJson::object();
    std::string record_;
    std::string prefix_;
};

}  // namespace sonalith::recordjson
