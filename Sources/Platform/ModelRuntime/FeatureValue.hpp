#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace sonalith::ml {

enum class FeatureType { multiArray, int64, double_, string, state };

const char* toString(FeatureType type);  // "MultiArray", "Int64", "Double", "String", "State"

// One named input or output of a model: a multi-array, or an Int64, Double or String scalar.
// A multi-array value shares its array's storage (see MultiArray): it is a handle, not a copy.
class FeatureValue {
public:
    FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit by design
    static FeatureValue int64(int64_t value) { return FeatureValue(Holder(value)); }
    static FeatureValue double_(double value) { return FeatureValue(Holder(value)); }
    static FeatureValue string(std::string value) { return FeatureValue(Holder(std::move(value))); }

    FeatureType type() const;

    // nullptr when the value is not a multi-array.
    const MultiArray* multiArrayValue() const { return std::get_if<MultiArray>(&value_); }
    MultiArray* multiArrayValue() { return std::get_if<MultiArray>(&value_); }
    // These throw ModelError(invalidInput) when the value holds another type.
    int64_t int64Value() const;
    double doubleValue() const;
    const std::string& stringValue() const;

private:
    using Holder = std::variant<MultiArray, int64_t, double, std::string>;
    explicit FeatureValue(Holder value) : value_(std::move(value)) {}
    Holder value_;
};

}  // namespace sonalith::ml
