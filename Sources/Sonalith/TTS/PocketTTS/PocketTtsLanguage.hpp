#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// A Pocket TTS language pack: its transformer layer count (of every conditioning and flow model
// of the pack, and of its voice snapshots) and its folder "v2.1/<raw value>" in the repository
// and below the local Pocket TTS folder. French exists only as the 24-layer pack.
class PocketTtsLanguage {
public:
    enum Case : int {
        english,
        french24L,
        german,
        german24L,
        italian,
        italian24L,
        portuguese,
        portuguese24L,
        spanish,
        spanish24L,
    };
    static constexpr size_t caseCount = 10;

    constexpr PocketTtsLanguage(Case value) : value_(value) {}  // NOLINT: a case is a language

    // Exact, case-sensitive raw values ("english", "french_24l" ...); none otherwise.
    static std::optional<PocketTtsLanguage> fromRawValue(std::string_view rawValue);
    static const std::array<PocketTtsLanguage, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    int64_t transformerLayers() const;
    std::string repoSubdirectory() const;

    friend constexpr bool operator==(PocketTtsLanguage a, PocketTtsLanguage b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::PocketTtsLanguage> {
    std::size_t operator()(sonalith::PocketTtsLanguage language) const noexcept {
        return std::hash<int>{}(language.value());
    }
};
