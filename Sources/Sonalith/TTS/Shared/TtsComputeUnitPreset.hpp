#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sonalith::ml {
enum class ComputeUnits : int;
}

namespace sonalith {

// Which processors a synthesiser's models may use, as applications and command lines name it.
// `default_` and `aneTailGpu` choose per model (Kokoro runs its noise and tail stages on the GPU
// units and the rest on the Neural Engine units); the others give every model one choice. On
// this platform every choice runs on the CPU; the value is passed to the model configuration.
class TtsComputeUnitPreset {
public:
    enum Case : int { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };
    static constexpr size_t caseCount = 5;

    constexpr TtsComputeUnitPreset(Case value) : value_(value) {}  // NOLINT: a case is a preset

    // The case whose raw value ("default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu") is
    // exactly `rawValue`; none otherwise.
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue);

    // The case one of whose command-line values equals `value` after full Unicode lower-casing,
    // with nothing trimmed: "gpu", "CPU-ONLY", "m5", "neural-engine" ...; none otherwise.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view value);

    static const std::array<TtsComputeUnitPreset, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The canonical command-line value: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
    std::string_view cliValue() const;
    // The one choice for every model, or none for the mixed presets `default_` and `aneTailGpu`.
    std::optional<ml::ComputeUnits> uniformUnits() const;

    friend constexpr bool operator==(TtsComputeUnitPreset a, TtsComputeUnitPreset b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith
