/*
 * Checks a prediction's named output in a fixed order: presence first, then being a multi-array,
 * then element type and value count. The first failure becomes a fault with a readable
 * description. readableOutput reuses the same check and returns the array only when it passes.
 */
#include "Sonalith/Shared/ModelOutputs.hpp"

namespace sonalith {

std::string ElementTypes::text() const {
    std::string text;
    // The fixed order keeps the text the same whatever order the set was built in; an empty set
    // gives an empty string.
    for (ml::MultiArrayDataType type : {ml::MultiArrayDataType::Float32, ml::MultiArrayDataType::Float16,
                                        ml::MultiArrayDataType::Double, ml::MultiArrayDataType::Int32}) {
        if (!contains(type)) continue;
        text += (text.empty() ? "" : " or ") + std::string(ml::toString(type));
    }
    return text;
}

std::string ModelOutputFault::description() const {
    const std::string output = "model output \"" + name + "\"";
    switch (kind) {
        case Kind::missing: return output + " is missing";
        case Kind::notMultiArray: return output + " is " + foundType + ", not a multi-array";
        case Kind::wrongType: return output + " is " + foundType + ", expected " + expectedTypes;
        case Kind::tooShort:
            return output + " holds " + std::to_string(count) + " values, expected at least " +
                   std::to_string(requiredCount);
    }
    // Reached only for a kind value outside the enumerators.
    return output;
}

std::optional<ModelOutputFault> modelOutputFault(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                                 ElementTypes types, int64_t minCount) {
    const auto found = outputs.features().find(name);
    if (found == outputs.features().end()) {
        return ModelOutputFault{.kind = ModelOutputFault::Kind::missing, .name = name};
    }
    const ml::MultiArray* array = found->second.multiArrayValue();
    if (array == nullptr) {
        return ModelOutputFault{.kind = ModelOutputFault::Kind::notMultiArray,
                                .name = name,
                                .foundType = ml::toString(found->second.type())};
    }
    // An array without storage has nothing to read, whatever its shape claims.
    const int64_t count = array->isValid() ? array->count() : 0;
    // A wrong type is reported before a short count: a Float16 array of 128 values checked for
    // Float32 and 1536 gives wrongType. A minCount of zero or less accepts an array without
    // storage as long as its type fits.
    const bool typeFits = types.contains(array->dataType());
    if (typeFits && count >= minCount) return std::nullopt;
    return ModelOutputFault{.kind = typeFits ? ModelOutputFault::Kind::tooShort : ModelOutputFault::Kind::wrongType,
                            .name = name,
                            .foundType = ml::toString(array->dataType()),
                            .expectedTypes = types.text(),
                            .count = count,
                            .requiredCount = minCount,
                            .shape = array->shape()};
}

const ml::MultiArray* readableOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                     ElementTypes types, int64_t minCount) {
    // The fault is discarded; callers that need the reason use modelOutputFault.
    return modelOutputFault(outputs, name, types, minCount) ? nullptr : outputs.multiArray(name);
}

}  // namespace sonalith
