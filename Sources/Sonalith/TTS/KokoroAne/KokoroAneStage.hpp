#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace sonalith {

// The seven models of the Kokoro acoustic chain, in the order the chain runs and the store
// loads them. The raw value is the stage name error texts use; `bundleName` the compiled model.
class KokoroAneStage {
public:
    enum Case : int { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    static constexpr size_t caseCount = 7;

    constexpr KokoroAneStage(Case value) : value_(value) {}  // NOLINT: a case is a stage

    // Exact, case-sensitive raw values ("albert", "postAlbert" ...); none otherwise.
    static std::optional<KokoroAneStage> fromRawValue(std::string_view rawValue);
    static const std::array<KokoroAneStage, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    std::string_view bundleName() const;  // "KokoroAlbert.mlmodelc" ...

    friend constexpr bool operator==(KokoroAneStage a, KokoroAneStage b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::KokoroAneStage> {
    std::size_t operator()(sonalith::KokoroAneStage stage) const noexcept { return std::hash<int>{}(stage.value()); }
};
