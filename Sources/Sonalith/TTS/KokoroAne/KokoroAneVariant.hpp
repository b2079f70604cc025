#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonalith/Repo.hpp"

namespace sonalith {

// The language build of the Kokoro models in use. `repo` is the catalogue entry its stage
// models, vocabulary and voice packs come from; the voice packs of every variant but `english`
// lie in a "voices/" sub-folder (`useVoicesSubdir`); `defaultVoice` is used when a manager is
// made without one. Values compare equal exactly when they are the same case.
class KokoroAneVariant {
public:
    enum Case : int { english, mandarin, japanese };
    static constexpr size_t caseCount = 3;

    constexpr KokoroAneVariant(Case value) : value_(value) {}  // NOLINT: a case is a variant

    // Exact, case-sensitive: "english", "mandarin", "japanese"; none otherwise.
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);
    static const std::array<KokoroAneVariant, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    Repo repo() const;
    std::string_view defaultVoice() const;
    bool useVoicesSubdir() const { return value_ != english; }

    friend constexpr bool operator==(KokoroAneVariant a, KokoroAneVariant b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::KokoroAneVariant> {
    std::size_t operator()(sonalith::KokoroAneVariant variant) const noexcept { return std::hash<int>{}(variant.value()); }
};
