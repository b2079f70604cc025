/*
 * Holds each StreamingModelVariant case's properties in one static table row: raw value, display
 * name, repository, engine family and the single engine setting for its family. Every per-variant
 * accessor indexes that table by the case's integer value, so the row order must follow the Case
 * enum. Family raw values come from their own array, indexed the same way. createManager chooses
 * the engine class from which setting the row carries, with the offline unified case singled out
 * by value.
 */
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith {

namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// In the table, each row sets at most the one optional that matches its family, and the offline
// unified row sets none of them.
struct VariantRow {
    std::string rawValue;
    std::string displayName;
    Repo repo;
    Family family;
    std::optional<StreamingChunkSize> eouChunkSize;
    std::optional<NemotronChunkSize> nemotronChunkSize;
    std::optional<UnifiedConfig> unifiedConfig;
};

// Builds a unified setting from the chunk and right frame counts. For example, unified(7, 1) gives
// chunk 7 and right 1.
UnifiedConfig unified(int64_t chunkFrames, int64_t rightFrames) {
    return UnifiedConfig{.chunkFrames = chunkFrames, .rightFrames = rightFrames};
}

// Built once, on first use, as a function-local static. Row i must describe the case whose value
// is i, because row() indexes by value.
const std::array<VariantRow, Variant::caseCount>& rows() {
    static const std::array<VariantRow, Variant::caseCount> table{{
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, Family::parakeetEou,
         StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, Family::parakeetEou,
         StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, Family::parakeetEou,
         StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, Family::nemotron, std::nullopt,
         NemotronChunkSize::ms2240, std::nullopt},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, Family::nemotron, std::nullopt,
         NemotronChunkSize::ms1120, std::nullopt},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, Family::nemotron, std::nullopt,
         NemotronChunkSize::ms560, std::nullopt},
        {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified, Family::parakeetUnified,
         std::nullopt, std::nullopt, unified(13, 13)},
        {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified, Family::parakeetUnified,
         std::nullopt, std::nullopt, unified(7, 7)},
        {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified, Family::parakeetUnified,
         std::nullopt, std::nullopt, unified(2, 2)},
        {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified, Family::parakeetUnified,
         std::nullopt, std::nullopt, unified(7, 1)},
        {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified,
         Family::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
    }};
    return table;
}

// Looks up a case's row by its enum value.
const VariantRow& row(Variant variant) { return rows()[static_cast<size_t>(variant.value())]; }

// Every end-of-utterance engine is given this debounce, whatever its chunk size.
constexpr int kEouDebounceMs = 1280;

}  // namespace

std::optional<Family> Family::fromRawValue(std::string_view rawValue) { return caseWithRawValue<Family>(rawValue); }

const std::array<Family, 3>& Family::allCases() {
    static const std::array<Family, 3> cases{parakeetEou, nemotron, parakeetUnified};
    return cases;
}

const std::string& Family::rawValue() const {
    // The order must match EngineFamily::Case, because rawValue() indexes this array by value.
    static const std::array<std::string, 3> names{"parakeet-eou", "nemotron", "parakeet-unified"};
    return names[static_cast<size_t>(value_)];
}

std::optional<Variant> Variant::fromRawValue(std::string_view rawValue) { return caseWithRawValue<Variant>(rawValue); }

const std::array<Variant, Variant::caseCount>& Variant::allCases() {
    // Lists the caseCount cases in declaration order, so allCases()[i].value() equals i.
    static const std::array<Variant, caseCount> cases{
        parakeetEou160ms,      parakeetEou320ms,      parakeetEou1280ms,    nemotron2240ms,
        nemotron1120ms,        nemotron560ms,         parakeetUnified2080ms, parakeetUnified1120ms,
        parakeetUnified320ms,  parakeetUnified640ms,  parakeetUnifiedOffline15s};
    return cases;
}

const std::string& Variant::rawValue() const { return row(*this).rawValue; }
const std::string& Variant::displayName() const { return row(*this).displayName; }
Repo Variant::repo() const { return row(*this).repo; }
Family Variant::engineFamily() const { return row(*this).family; }
std::optional<StreamingChunkSize> Variant::eouChunkSize() const { return row(*this).eouChunkSize; }
std::optional<NemotronChunkSize> Variant::nemotronChunkSize() const { return row(*this).nemotronChunkSize; }
std::optional<UnifiedConfig> Variant::unifiedConfig() const { return row(*this).unifiedConfig; }

// The checks run in order: an EOU chunk size, then a Nemotron chunk size, then the offline case,
// and otherwise a streaming unified engine. The offline case must be tested by value, because its
// row carries no setting to detect.
std::shared_ptr<StreamingAsrManager> Variant::createManager(std::optional<ml::ModelConfiguration> configuration) const {
    // An absent configuration becomes a default-constructed ModelConfiguration.
    ml::ModelConfiguration modelConfiguration = configuration.value_or(ml::ModelConfiguration{});
    if (auto chunkSize = eouChunkSize()) {
        return std::make_shared<StreamingEouAsrManager>(modelConfiguration, *chunkSize, kEouDebounceMs, false);
    }
    if (auto chunkSize = nemotronChunkSize()) {
        return std::make_shared<StreamingNemotronAsrManager>(modelConfiguration, *chunkSize);
    }
    if (value_ == parakeetUnifiedOffline15s) {
        // The offline variant gets the non-streaming UnifiedAsrManager with a default
        // UnifiedConfig.
        return std::make_shared<UnifiedAsrManager>(modelConfiguration, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    }
    // Every streaming unified row sets a config, so the default here is only a fallback.
    return std::make_shared<StreamingUnifiedAsrManager>(modelConfiguration, unifiedConfig().value_or(UnifiedConfig{}),
                                                        UnifiedEncoderPrecision::int8);
}

}  // namespace sonalith
