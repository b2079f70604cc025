/*
 * Keeps one table row per case, indexed by the enum value. Each row holds the raw value, the
 * command-line spellings and the uniform compute units. Every accessor reads its preset's row, so
 * the rows must list the cases in enum order. fromCliValue lower-cases its input, then scans the
 * rows in allCases order and returns the first one whose spellings contain it.
 */
#include "Sonalith/TTS/Shared/TtsComputeUnitPreset.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"

#include <algorithm>
#include <vector>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

struct PresetRow {
    std::string_view rawValue;
    // cliValue() returns front(), so every row needs at least one spelling.
    std::vector<std::string_view> cliValues;  // the canonical one first
    std::optional<ml::ComputeUnits> uniformUnits;
};

const std::array<PresetRow, TtsComputeUnitPreset::caseCount>& rows() {
    using ml::ComputeUnits;
    // Row order must follow the Case enumerators exactly; swapping two rows would give those
    // presets each other's names and units.
    static const std::array<PresetRow, TtsComputeUnitPreset::caseCount> table{{
        {"default", {"default"}, std::nullopt},
        {"allAne", {"all-ane", "ane", "neural-engine"}, ComputeUnits::cpuAndNeuralEngine},
        {"cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}, ComputeUnits::cpuAndGPU},
        {"cpuOnly", {"cpu-only", "cpu", "cpuonly"}, ComputeUnits::cpuOnly},
        {"aneTailGpu", {"ane-tail-gpu", "anetailgpu", "m5"}, std::nullopt},
    }};
    return table;
}

// Indexes by the enum value, which is valid only for values from 0 to caseCount - 1.
const PresetRow& row(TtsComputeUnitPreset preset) { return rows()[static_cast<size_t>(preset.value())]; }

}  // namespace

const std::array<TtsComputeUnitPreset, TtsComputeUnitPreset::caseCount>& TtsComputeUnitPreset::allCases() {
    // Same order as the table, so fromCliValue checks the rows top to bottom.
    static constexpr std::array<TtsComputeUnitPreset, caseCount> cases{default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    return cases;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<TtsComputeUnitPreset>(rawValue);
}

// Example: "GPU" lowers to "gpu", which is in the cpuAndGpu row. The stored spellings must be
// lower-case to ever match, and " gpu" with a space finds nothing.
std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view value) {
    const std::string lowered = lowercased(value);
    for (TtsComputeUnitPreset preset : allCases()) {
        const std::vector<std::string_view>& values = row(preset).cliValues;
        if (std::find(values.begin(), values.end(), lowered) != values.end()) return preset;
    }
    return std::nullopt;
}

std::string_view TtsComputeUnitPreset::rawValue() const { return row(*this).rawValue; }

std::string_view TtsComputeUnitPreset::cliValue() const { return row(*this).cliValues.front(); }

// None for default_ and aneTailGpu, whose units are chosen per model.
std::optional<ml::ComputeUnits> TtsComputeUnitPreset::uniformUnits() const { return row(*this).uniformUnits; }

}  // namespace sonalith
