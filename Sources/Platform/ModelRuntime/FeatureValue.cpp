/*
 * Reads typed scalars out of a feature value's variant. When the held type differs from the wanted
 * one, it throws ModelError(invalidInput) naming both types. `type` maps the variant's index to a
 * FeatureType, which those messages and callers read.
 */
#include "Platform/ModelRuntime/FeatureValue.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {
namespace {

[[noreturn]] void wrongType(FeatureType actual, FeatureType wanted) {
    throw ModelError(ModelError::Kind::invalidInput, std::string("feature value is ") + toString(actual) +
                                                         ", not " + toString(wanted));
}

}  // namespace

const char* toString(FeatureType type) {
    switch (type) {
    case FeatureType::multiArray: return "MultiArray";
    case FeatureType::int64: return "Int64";
    case FeatureType::double_: return "Double";
    case FeatureType::string: return "String";
    case FeatureType::state: return "State";
    }
    return "unknown";
}

FeatureType FeatureValue::type() const {
    // The cases follow the order of Holder's alternatives: MultiArray, int64_t, double, string.
    // Reordering that variant would misreport every type. State is never returned, since no
    // alternative holds it.
    switch (value_.index()) {
    case 0: return FeatureType::multiArray;
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    default: return FeatureType::string;
    }
}

int64_t FeatureValue::int64Value() const {
    if (const auto* value = std::get_if<int64_t>(&value_)) {
        return *value;
    }
    // wrongType is noreturn, so no return statement is needed after it.
    wrongType(type(), FeatureType::int64);
}

double FeatureValue::doubleValue() const {
    if (const auto* value = std::get_if<double>(&value_)) {
        return *value;
    }
    wrongType(type(), FeatureType::double_);
}

const std::string& FeatureValue::stringValue() const {
    if (const auto* value = std::get_if<std::string>(&value_)) {
        return *value;
    }
    wrongType(type(), FeatureType::string);
}

}  // namespace sonalith::ml
