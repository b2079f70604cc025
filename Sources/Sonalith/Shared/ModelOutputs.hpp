#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// Reading a prediction's outputs. A model file comes from outside, so an output the code expects
// may be missing, hold another element type, or hold fewer values than the reader walks; reading
// such an output unchecked runs past its storage or turns integers into probabilities. Every
// family reads its model outputs through `checkedOutput` (`optionalCheckedOutput` for an output a
// model may leave out, `readableOutput` where a reader falls back to another output), which
// checks presence, element type and element count before handing the array out, and reports a
// fault through the caller's own error type:
//
//     const ml::MultiArray& preds = checkedOutput(outputs, "speaker_preds", {ml::MultiArrayDataType::Float32},
//         frames * speakers, [](const ModelOutputFault& fault) {
//             return SortformerError::inferenceFailed(fault.description());
//         });
//
// `makeError` receives the fault and returns the exception to throw (its kind lets a family keep
// a message of its own for a missing output). The returned array belongs to `outputs` and lives
// as long as it does. The count is checked against the array's shape; a reader that walks raw
// storage rather than the strides also needs the layout it assumes. Stateless; safe on any thread.

// A set of element types a reader accepts.
class ElementTypes {
public:
    constexpr ElementTypes(std::initializer_list<ml::MultiArrayDataType> types) {
        for (ml::MultiArrayDataType type : types) mask_ |= bit(type);
    }
    constexpr bool contains(ml::MultiArrayDataType type) const { return (mask_ & bit(type)) != 0; }
    std::string text() const;  // "Float32", "Float32 or Float16", in the order Float32, Float16, Double, Int32

private:
    static constexpr unsigned bit(ml::MultiArrayDataType type) {
        switch (type) {
            case ml::MultiArrayDataType::Float32: return 1u;
            case ml::MultiArrayDataType::Float16: return 2u;
            case ml::MultiArrayDataType::Double: return 4u;
            case ml::MultiArrayDataType::Int32: return 8u;
        }
        return 0u;
    }
    unsigned mask_ = 0;
};

namespace outputTypes {
inline constexpr ElementTypes float32{ml::MultiArrayDataType::Float32};
// Outputs read through the arrays' converting accessors, where half precision reads as well.
inline constexpr ElementTypes floats{ml::MultiArrayDataType::Float32, ml::MultiArrayDataType::Float16};
inline constexpr ElementTypes int32{ml::MultiArrayDataType::Int32};
inline constexpr ElementTypes any{ml::MultiArrayDataType::Float32, ml::MultiArrayDataType::Float16,
                                  ml::MultiArrayDataType::Double, ml::MultiArrayDataType::Int32};
}  // namespace outputTypes

// Why an output cannot be read.
struct ModelOutputFault {
    enum class Kind { missing, notMultiArray, wrongType, tooShort };

    Kind kind = Kind::missing;
    std::string name;
    std::string foundType;      // the value's feature or element type; empty when missing
    std::string expectedTypes;  // the accepted element types, as `ElementTypes::text`
    // For a wrong type or a short array: what the array holds and what its reader walks.
    int64_t count = 0;
    int64_t requiredCount = 0;
    std::vector<int64_t> shape;

    // One of:
    //   model output "NAME" is missing
    //   model output "NAME" is String, not a multi-array
    //   model output "NAME" is Float16, expected Float32
    //   model output "NAME" holds 128 values, expected at least 1536
    std::string description() const;

    bool isMissing() const { return kind == Kind::missing || kind == Kind::notMultiArray; }
};

// The fault of output `name` against what its reader needs, or nothing when it can be read.
std::optional<ModelOutputFault> modelOutputFault(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                                 ElementTypes types, int64_t minCount);

// Output `name`, checked: throws `makeError(fault)` when it is missing, not a multi-array, of an
// element type outside `types`, or holds fewer than `minCount` values.
template <class MakeError>
const ml::MultiArray& checkedOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                    ElementTypes types, int64_t minCount, MakeError&& makeError) {
    if (auto fault = modelOutputFault(outputs, name, types, minCount)) throw makeError(*fault);
    return *outputs.multiArray(name);
}

// The common case of a family with one text for a missing output: throws makeError(missingText)
// when the output is missing or not a multi-array, and makeError(missingText + ": " + the fault's
// description) when it is of another element type or too short.
template <class MakeError>
const ml::MultiArray& checkedOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                    ElementTypes types, int64_t minCount, const std::string& missingText,
                                    MakeError&& makeError) {
    return checkedOutput(outputs, name, types, minCount, [&](const ModelOutputFault& fault) {
        return makeError(fault.isMissing() ? missingText : missingText + ": " + fault.description());
    });
}

// For readers that fall back to another output: the output when it can be read as asked, else
// nullptr.
const ml::MultiArray* readableOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                     ElementTypes types, int64_t minCount);

// For an output a model may leave out: nullptr when there is no value of that name; a present one
// is checked as by `checkedOutput`.
template <class MakeError>
const ml::MultiArray* optionalCheckedOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                            ElementTypes types, int64_t minCount, MakeError&& makeError) {
    if (!outputs.features().contains(name)) return nullptr;
    return &checkedOutput(outputs, name, types, minCount, makeError);
}

}  // namespace sonalith
