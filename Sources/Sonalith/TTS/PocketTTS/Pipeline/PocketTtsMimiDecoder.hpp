#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// The Mimi decoder's feature names: its audio output, and each of its 24 streaming-state
// inputs paired with the output that replaces it on the next frame.
struct PocketTtsMimiKeys {
    class DiscoveryError : public SonalithError {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(std::string name, std::vector<int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Kind kind;
        std::string name;
        std::vector<int64_t> shape;

    private:
        DiscoveryError(Kind kind, std::string name, std::vector<int64_t> shape, const std::string& message);
    };

    struct StatePair {
        std::string input;
        std::string output;
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping;                         // in the order of the state-name table
    std::map<std::string, std::vector<int64_t>> stateShapes;     // every array input but "latent"

    // The 24 state names in pairing order.
    static const std::vector<std::string>& stateNames();

    // Reads the model description only: the [1, 1, 1920] output is the audio; a state input
    // pairs with the output of its own name, else with the next output of its shape in the
    // order of trailing numbers (then names). Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const ml::Model& model);
};

namespace PocketTtsSynthesizer {

// The Mimi decoder's running state, one array per state input; owned by one stream.
struct MimiState {
    std::map<std::string, ml::MultiArray> tensors;
};

// Zeros of every state shape, overwritten by "constants_bin/mimi_init_state/<name>.bin" below
// the language root when that file holds exactly one float per element (otherwise the zeros
// stay). Throws the file system's error for a file that exists but cannot be read.
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);

// One frame: the latent in, 1920 samples out; the state advances to the step's outputs (the
// model's own arrays, no copy). Throws PocketTTSError::processingFailed for a state entry or
// an output that is missing.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys);

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
