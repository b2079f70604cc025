#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonalith/TTS/Shared/TtsComputeUnitPreset.hpp"

namespace sonalith {

// The compute units each of the seven Kokoro stages is loaded with. Every choice runs on the
// CPU here; the value reaches each stage's model configuration. Equal when all seven are.
struct KokoroAneComputeUnits {
    using Units = ml::ComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    // Noise and tail on CPU and GPU, the other five on CPU and Neural Engine.
    static KokoroAneComputeUnits default_();
    static KokoroAneComputeUnits aneTailGpu();  // the same seven values as default_()
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    // The preset of the same name.
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    Units units(KokoroAneStage stage) const;

    friend bool operator==(const KokoroAneComputeUnits&, const KokoroAneComputeUnits&) = default;
};

}  // namespace sonalith
