/*
 * Gives each quantization its raw text and forms the variant text the downloader takes from an
 * estimator option's kind and quantization.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith {

const std::array<Supertonic3Quantization, 3>& Supertonic3Quantization::allCases() {
    static const std::array<Supertonic3Quantization, 3> cases = {int8, int6, int4};
    return cases;
}

std::optional<Supertonic3Quantization> Supertonic3Quantization::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<Supertonic3Quantization>(rawValue);
}

std::string_view Supertonic3Quantization::rawValue() const {
    // The table is indexed by the enum value, so its order must follow int8, int6, int4.
    static constexpr std::array<std::string_view, 3> raw = {"int8", "int6", "int4"};
    return raw[static_cast<size_t>(value_)];
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
    // The dynamic and aneBucketed factories always set a quantization, so the dereference has a
    // value; aneBucketed(int4) gives "ane-int4".
    case Kind::dynamic: return "dyn-" + std::string(quantization_->rawValue());
    case Kind::aneBucketed: return "ane-" + std::string(quantization_->rawValue());
    case Kind::fp16Dynamic: return std::nullopt;
    }
    // Reached only for a Kind value outside the three enumerators.
    return std::nullopt;
}

}  // namespace sonalith
