/*
 * Builds the per-stage compute-unit sets for each preset and reports which units a given stage is
 * loaded with. default_ and aneTailGpu both return the member defaults unchanged. allAne,
 * cpuAndGpu and cpuOnly each apply one unit choice to all seven stages through uniform.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

namespace sonalith {

namespace {

KokoroAneComputeUnits uniform(ml::ComputeUnits units) {
    return {.albert = units, .postAlbert = units, .alignment = units, .prosody = units,
            .noise = units, .vocoder = units, .tail = units};
}

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::default_() { return {}; }

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return {}; }

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset.value()) {
    case TtsComputeUnitPreset::default_: return default_();
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // This line is reached only when preset.value() matches none of the listed cases, and it falls
    // back to the default set.
    return default_();
}

ml::ComputeUnits KokoroAneComputeUnits::units(KokoroAneStage stage) const {
    switch (stage.value()) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
    }
    // This line is reached only for a stage value outside the seven cases, and it answers with the
    // albert units.
    return albert;
}

}  // namespace sonalith
