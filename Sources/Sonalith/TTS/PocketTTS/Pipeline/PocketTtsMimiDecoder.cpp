/*
 * Derives, from the Mimi decoder model's description alone, which output is a frame's audio and
 * which output feeds each streaming-state input on the next frame, then decodes one frame per
 * call. loadMimiInitialState builds one array per state input. Each runMimiDecoder call feeds the
 * paired arrays in, runs the model and replaces those arrays with the step's outputs, so one
 * stream's frames must pass through one MimiState in order.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <cstring>
#include <deque>

namespace sonalith {

namespace fs = std::filesystem;
using ml::MultiArray;

namespace {

using DiscoveryError = PocketTtsMimiKeys::DiscoveryError;
// Matched exactly against output shapes to find the audio; one frame is 1920 samples, the same
// count runMimiDecoder checks and reads.
const std::vector<int64_t> audioShape{1, 1, 1920};

bool isArray(const ml::FeatureDescription& feature) { return feature.type == ml::FeatureType::multiArray; }

}  // namespace

DiscoveryError::DiscoveryError(Kind kind, std::string name, std::vector<int64_t> shape, const std::string& message)
    : SonalithError(message), kind(kind), name(std::move(name)), shape(std::move(shape)) {}

DiscoveryError DiscoveryError::unmatchedStateInput(std::string name, std::vector<int64_t> shape) {
    const std::string message =
        "PocketTTS Mimi decoder: no output of shape " + ml::shapeText(shape) + " for state input '" + name + "'";
    return DiscoveryError(Kind::unmatchedStateInput, std::move(name), std::move(shape), message);
}

DiscoveryError DiscoveryError::missingAudioOutput() {
    return DiscoveryError(Kind::missingAudioOutput, "", {}, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

// Table order decides pairing: when two states share a shape, the earlier name here takes the
// first output in that shape's queue. Only names in this table are ever paired, whatever other
// inputs the model has.
const std::vector<std::string>& PocketTtsMimiKeys::stateNames() {
    static const std::vector<std::string> names{
        "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const ml::Model& model) {
    const ml::ModelDescription& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    // The first array output in description order with shape exactly [1, 1, 1920] wins; later
    // outputs of that shape are treated as state candidates.
    for (const auto& output : description.outputs) {
        if (isArray(output) && output.shape == audioShape) {
            keys.audioOutput = output.name;
            break;
        }
    }
    if (keys.audioOutput.empty()) throw DiscoveryError::missingAudioOutput();
    for (const auto& input : description.inputs) {
        // Candidates come from the inputs, not from the name table, so loadMimiInitialState also
        // builds arrays for inputs the table does not list.
        if (input.name != "latent" && isArray(input)) keys.stateShapes[input.name] = input.shape;
    }
    std::map<std::string, std::string> byName;
    std::map<std::vector<int64_t>, std::vector<std::string>> byShape;
    for (const auto& output : description.outputs) {
        if (output.name == keys.audioOutput) continue;
        // An output named like a state input pairs with it by name even when it is not an array;
        // every other array output waits in a queue for its shape.
        if (keys.stateShapes.contains(output.name)) {
            byName[output.name] = output.name;
        } else if (isArray(output)) {
            byShape[output.shape].push_back(output.name);
        }
    }
    std::map<std::vector<int64_t>, std::deque<std::string>> queues;
    for (auto& [shape, names] : byShape) {
        // Orders each shape's outputs by their trailing number, so queue order follows the
        // numbering rather than plain string order.
        PocketTtsLayerKeys::sortByKey(names, &PocketTtsLayerKeys::trailingNumber);
        queues[shape] = std::deque<std::string>(names.begin(), names.end());
    }
    for (const std::string& name : stateNames()) {
        const auto shape = keys.stateShapes.find(name);
        if (shape == keys.stateShapes.end()) continue;
        if (byName.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        auto queue = queues.find(shape->second);
        // Each output is popped once taken, so two states of one shape never share it; a shape
        // with no outputs left, or none at all, is an error.
        if (queue == queues.end() || queue->second.empty()) throw DiscoveryError::unmatchedStateInput(name, shape->second);
        keys.stateMapping.push_back({name, queue->second.front()});
        queue->second.pop_front();
    }
    return keys;
}

namespace PocketTtsSynthesizer {

// A state's file is optional: if it is absent, or if exists fails (with an error code it returns
// false instead of throwing), the array stays as constructed. The same holds for an empty shape or
// a file of the wrong size. For a shape [1, 4, 8] the count is 32, so the file must be exactly 128
// bytes.
MimiState loadMimiInitialState(const fs::path& languageRoot, const PocketTtsMimiKeys& mimiKeys) {
    const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        MultiArray array(shape, ml::MultiArrayDataType::Float32);
        const auto count = static_cast<size_t>(array.count());
        const fs::path file = folder / (name + ".bin");
        std::error_code error;
        if (count > 0 && fs::exists(file, error)) {
            const std::string bytes = readFileText(file);
            // A size mismatch is ignored rather than partly copied, so a truncated file never
            // yields a half-filled state.
            if (bytes.size() == count * sizeof(float)) std::memcpy(array.dataPointer(), bytes.data(), bytes.size());
        }
        state.tensors.emplace(name, std::move(array));
    }
    return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
    std::map<std::string, ml::FeatureValue> features;
    features.emplace("latent", PocketTtsArrays::float32Array({1, 32}, latent.first(std::min<size_t>(latent.size(), 32))));
    // Only paired inputs are fed; a state the map lacks throws here, before any prediction runs.
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        if (tensor == state.tensors.end()) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        features.emplace(pair.input, tensor->second);
    }
    const auto outputs = model.prediction(ml::DictionaryFeatureProvider(std::move(features)));
    const MultiArray& audio = checkedOutput(outputs, mimiKeys.audioOutput, outputTypes::floats, 1920,
                                            "Missing Mimi audio output", PocketTTSError::processingFailed);
    std::vector<float> samples = PocketTtsArrays::readFloats(audio, 1920);
    // Non-finite samples fail the step with processingFailed before any state entry is replaced.
    requireFiniteSamples(samples, [](const std::string& detail) {
        return PocketTTSError::processingFailed("Mimi audio output: " + detail);
    });
    for (const auto& pair : mimiKeys.stateMapping) {
        // A state comes back as it went in: same element type, as many values.
        const MultiArray& previous = state.tensors.at(pair.input);
        // Each entry becomes that step's output array, checked to keep the previous element type
        // and count, so the next frame can feed it back unchanged.
        state.tensors[pair.input] =
            checkedOutput(outputs, pair.output, {previous.dataType()}, previous.count(),
                          "Missing Mimi state output: " + pair.output + " (for " + pair.input + ")",
                          PocketTTSError::processingFailed);
    }
    return samples;
}

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
