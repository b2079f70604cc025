#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/Repo.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

class StreamingAsrManager;

// The selectable streaming engines, by raw value, and the factory that makes one. Values
// compare equal exactly when they are the same case.
//
//   case                        rawValue                       family            setting
//   parakeetEou160ms            "parakeet-eou-160ms"           parakeetEou       eou ms160
//   parakeetEou320ms            "parakeet-eou-320ms"           parakeetEou       eou ms320
//   parakeetEou1280ms           "parakeet-eou-1280ms"          parakeetEou       eou ms1280
//   nemotron2240ms              "nemotron-2240ms"              nemotron          nemotron ms2240
//   nemotron1120ms              "nemotron-1120ms"              nemotron          nemotron ms1120
//   nemotron560ms               "nemotron-560ms"               nemotron          nemotron ms560
//   parakeetUnified2080ms       "parakeet-unified-2080ms"      parakeetUnified   chunk 13, right 13
//   parakeetUnified1120ms       "parakeet-unified-1120ms"      parakeetUnified   chunk 7, right 7
//   parakeetUnified320ms        "parakeet-unified-320ms"       parakeetUnified   chunk 2, right 2
//   parakeetUnified640ms        "parakeet-unified-640ms"       parakeetUnified   chunk 7, right 1
//   parakeetUnifiedOffline15s   "parakeet-unified-offline-15s" parakeetUnified   none
class StreamingModelVariant {
public:
    enum Case : int {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };
    static constexpr std::size_t caseCount = 11;

    class EngineFamily {
    public:
        enum Case : int { parakeetEou, nemotron, parakeetUnified };

        constexpr EngineFamily(Case value) : value_(value) {}  // NOLINT: a case is a family

        // Exactly "parakeet-eou", "nemotron" or "parakeet-unified"; none otherwise.
        static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
        static const std::array<EngineFamily, 3>& allCases();

        constexpr Case value() const { return value_; }
        const std::string& rawValue() const;

        friend constexpr bool operator==(EngineFamily a, EngineFamily b) { return a.value_ == b.value_; }

    private:
        Case value_;
    };

    constexpr StreamingModelVariant(Case value) : value_(value) {}  // NOLINT: a case is a variant

    // The case whose raw value is exactly `rawValue` (case-sensitive, no trimming); none otherwise.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
    // All cases in declaration order.
    static const std::array<StreamingModelVariant, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    const std::string& rawValue() const;
    // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (2240ms)", "Parakeet Unified 0.6B (2080ms)", ...
    const std::string& displayName() const;
    Repo repo() const;
    EngineFamily engineFamily() const;
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    // Present for the four streaming unified variants only.
    std::optional<UnifiedConfig> unifiedConfig() const;

    // A new engine of this variant, with no models loaded; nothing is loaded, downloaded or
    // logged. Without a configuration the runtime's own default configuration is used. The
    // end-of-utterance engines debounce ends of utterance over 1280 ms; the unified engines load
    // the int8 encoder (the offline one with the default 70_13_13 settings).
    std::shared_ptr<StreamingAsrManager> createManager(
        std::optional<ml::ModelConfiguration> configuration = std::nullopt) const;

    friend constexpr bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::StreamingModelVariant> {
    std::size_t operator()(sonalith::StreamingModelVariant variant) const noexcept {
        return std::hash<int>{}(variant.value());
    }
};

template <>
struct std::hash<sonalith::StreamingModelVariant::EngineFamily> {
    std::size_t operator()(sonalith::StreamingModelVariant::EngineFamily family) const noexcept {
        return std::hash<int>{}(family.value());
    }
};
