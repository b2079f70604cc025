#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <map>
#include <optional>
#include <string>

namespace sonalith::ml {

// Which processors a model may run on. Every choice runs on the CPU here; the value is kept
// so that callers and logs see what was asked for. Raw values follow the platform's order.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

const char* toString(ComputeUnits units);  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"

// How to load a model. `functionName` picks one function of a multi-function bundle; without
// it the bundle's default function runs ("main" for single-function bundles).
struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    std::optional<std::string> functionName;

    // Throws ModelError(invalidInput) for an empty function name.
    void validate() const;
    // One line for the log, e.g. "computeUnits=all allowLowPrecisionAccumulationOnGPU=false functionName=main".
    std::string toString() const;
};

// Per-prediction options. An output backing is an array the caller owns that the prediction
// writes the named output into (converting the element type if it differs); the returned
// provider then holds that same array. A backing may alias an input of the same call: all
// outputs are computed before any backing is written.
struct PredictionOptions {
    std::map<std::string, MultiArray> outputBackings;
};

}  // namespace sonalith::ml
