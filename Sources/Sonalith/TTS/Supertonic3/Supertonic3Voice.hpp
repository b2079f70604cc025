#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The ten preset voices of Supertonic-3, "F1" to "F5" and "M1" to "M5". Each has a style file
// "voice_styles/<raw value>.json" in the model folder, fetched on request.
class Supertonic3Voice {
public:
    enum Case : int { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

    constexpr Supertonic3Voice(Case value) : value_(value) {}  // NOLINT: a case is a voice

    static constexpr Supertonic3Voice defaultVoice() { return m1; }
    static const std::array<Supertonic3Voice, 10>& allCases();
    // Exact and case-sensitive: "F1" ... "M5".
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view rawValue);
    // Upper-cased first (full Unicode upper-casing), so "m1" gives `m1`.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // "voice_styles/" + raw value + ".json"
    std::string fileName() const;

    friend constexpr bool operator==(Supertonic3Voice a, Supertonic3Voice b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith
