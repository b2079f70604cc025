#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The weight precision of a quantised vector estimator: "int8" (affine), "int6" and "int4"
// (palettised).
class Supertonic3Quantization {
public:
    enum Case : int { int8, int6, int4 };

    constexpr Supertonic3Quantization(Case value) : value_(value) {}  // NOLINT: a case is a quantization

    static const std::array<Supertonic3Quantization, 3>& allCases();
    // Exact and case-sensitive.
    static std::optional<Supertonic3Quantization> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;

    friend constexpr bool operator==(Supertonic3Quantization a, Supertonic3Quantization b) {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

// Which vector-estimator model files a Supertonic-3 manager fetches and loads:
//   dynamic(q)      "VectorEstimatorVariants/VectorEstimator_<q>.mlmodelc", any latent length
//   aneBucketed(q)  "VectorEstimatorVariants/VectorEstimator_L<128|256|512>_<q>.mlmodelc",
//                   fixed latent lengths, loaded one by one when first needed
//   fp16Dynamic     "VectorEstimator.mlmodelc", any latent length
// The default is aneBucketed(int4). Equal when case and quantization are equal.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) {
        return {Kind::dynamic, quantization};
    }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) {
        return {Kind::aneBucketed, quantization};
    }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    std::optional<Supertonic3Quantization> quantization() const { return quantization_; }
    // "dyn-<q>", "ane-<q>", or none for fp16Dynamic: the variant text the downloader takes.
    std::optional<std::string> downloadVariant() const;

    friend bool operator==(const Supertonic3VectorEstimator& a, const Supertonic3VectorEstimator& b) {
        return a.kind_ == b.kind_ && a.quantization_ == b.quantization_;
    }

private:
    Supertonic3VectorEstimator(Kind kind, std::optional<Supertonic3Quantization> quantization)
        : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    std::optional<Supertonic3Quantization> quantization_;
};

}  // namespace sonalith
