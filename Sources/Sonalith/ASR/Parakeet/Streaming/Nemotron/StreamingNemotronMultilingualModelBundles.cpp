// Around the variant's models: finding (or compiling) a bundle, compute units from the
// environment, preallocated output backings, and the warm-up after a load.
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

#include <cstdlib>
#include <random>
#include <set>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;

// These outputs feed the next step's state (h/c and the encoder caches). makePredictionOptions
// never preallocates them, so each prediction returns them as fresh arrays.
const std::set<std::string>& loopbackOutputNames() {
    static const std::set<std::string> names{"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Two random_device draws are joined into the name to make collisions with other compiles
// unlikely; the name is not checked for existence.
fs::path uniqueTemporaryFolder() {
    std::random_device random;
    return fs::temp_directory_path() / (kCompileFolderPrefix + std::to_string(random()) + std::to_string(random()));
}

// Moves a compiled bundle to `place`; across file systems by a copy beside `place` that is swapped
// in whole, so a half-copied bundle is never found there and a bundle already there stays until
// the new one is complete.
void moveBundle(const fs::path& from, const fs::path& place) {
    // The bundle is renamed into place first. Only a cross-device error falls back to the copy
    // path; any other filesystem error propagates to the caller.
    try {
        replaceFolderWith(place, from);
        return;
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::cross_device_link) throw;
    }
    replaceFolder(place, [&](const fs::path& staging) { fs::copy(from, staging, fs::copy_options::recursive); });
    fs::remove_all(from);
}

// Only the first element is written, so this suits the one-value shapes {1} and {1, 1} used here.
MultiArray int32Array(std::vector<int64_t> shape, int32_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

void ignoringErrors(const std::function<void()>& prediction) {
    try {
        prediction();
    } catch (const std::exception&) {
        // A warm-up prediction only prepares the model; its failure changes nothing.
    }
}

}  // namespace

// When compiling succeeds but the bundle cannot be kept beside the package, the temp path is
// returned instead. loadBundle then deletes that temp folder once the model is loaded.
fs::path StreamingNemotronMultilingualAsrManager::Impl::locateModelBundle(const fs::path& dir, const std::string& compiled,
                                                                        const std::string& uncompiled) const {
    if (fs::exists(dir / compiled)) return dir / compiled;
    const fs::path package = dir / uncompiled;
    if (!fs::exists(package)) {
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + dir.string());
    }
    const fs::path place = dir / (fs::path(compiled).stem().string() + ".mlmodelc");
    if (fs::exists(place)) return place;
    logger.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    // The package is compiled into a fresh folder under the temp directory. After a successful
    // move, that folder is removed as a whole.
    const fs::path temporary = ml::compileModel(package, uniqueTemporaryFolder());
    try {
        moveBundle(temporary, place);
        fs::remove_all(temporary.parent_path());
        return place;
    } catch (const std::exception& error) {
        logger.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() + "); using temp path.");
        return temporary;
    }
}

// An unset variable returns base untouched. Values are compared uppercased, so "cpu_and_ne"
// matches. An unknown value warns and keeps base. A recognised value returns a new default
// configuration with only computeUnits set, so other settings in base are not carried over.
ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const std::string& variableName,
                                                                                  const ml::ModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    const char* raw = std::getenv(variableName.c_str());
    if (raw == nullptr) return base;
    const std::string value = uppercased(raw);
    std::optional<ml::ComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = ml::ComputeUnits::cpuOnly;
    if (value == "CPU_AND_GPU") units = ml::ComputeUnits::cpuAndGPU;
    if (value == "ALL") units = ml::ComputeUnits::all;
    if (value == "CPU_AND_NE") units = ml::ComputeUnits::cpuAndNeuralEngine;
    if (!units) {
        logger.warning("Unknown value for " + variableName + ": " + value + "; ignoring");
        return base;
    }
    ml::ModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(variableName + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return configuration;
}

// Backings are made only for multi-array outputs with a fixed constraint and a non-empty,
// all-positive shape. An allocation that throws just skips that output. With no backings at all
// the result is empty, and predictWith then predicts without options.
std::optional<ml::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(const ml::Model* model) {
    if (model == nullptr) return std::nullopt;
    ml::PredictionOptions options;
    for (const auto& output : model->modelDescription().outputs) {
        if (loopbackOutputNames().contains(output.name) || output.type != ml::FeatureType::multiArray) continue;
        if (output.shapeConstraint.kind != ml::ShapeConstraint::Kind::fixed || output.shape.empty()) continue;
        bool fixed = true;
        for (const int64_t size : output.shape) fixed = fixed && size > 0;
        if (!fixed) continue;
        try {
            options.outputBackings.emplace(output.name, MultiArray(output.shape, output.dataType));
        } catch (const std::exception&) {
            continue;
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// The decode warm-up follows the load's priority order: argmax first, then decoder_joint, then the
// bare pair. Each prediction's failure is swallowed.
void StreamingNemotronMultilingualAsrManager::Impl::warmupModels() const {
    if (!encoder || !cacheChannel || !cacheTime || !cacheLen || !hState || !cState) return;
    MultiArray mel({1, config.melFeatures, config.totalMelFrames}, MultiArrayDataType::Float32);
    ignoringErrors([&] {
        encoder->prediction(ml::DictionaryFeatureProvider({{"mel", mel},
                                                           {"mel_length", int32Array({1}, static_cast<int32_t>(config.totalMelFrames))},
                                                           {"prompt_id", int32Array({1}, currentPromptId)},
                                                           {"cache_channel", *cacheChannel},
                                                           {"cache_time", *cacheTime},
                                                           {"cache_len", *cacheLen}}));
    });
    // The warm-up token is blank with length 1, the same start state the stream uses after
    // loading.
    const MultiArray token = int32Array({1, 1}, static_cast<int32_t>(config.blankIdx));
    const MultiArray length = int32Array({1}, 1);
    const MultiArray frame({1, config.encoderDim, 1}, MultiArrayDataType::Float32);
    const MultiArray zeroDecoder({1, 640, 1}, MultiArrayDataType::Float32);
    const ml::DictionaryFeatureProvider fused({{"token", token}, {"token_length", length}, {"h_in", *hState}, {"c_in", *cState}, {"encoder", frame}});
    if (decoderJointArgmax) {
        ignoringErrors([&] { decoderJointArgmax->prediction(fused); });
    } else if (decoderJoint) {
        ignoringErrors([&] { decoderJoint->prediction(fused); });
    } else if (decoder && joint) {
        ignoringErrors([&] {
            decoder->prediction(ml::DictionaryFeatureProvider({{"token", token}, {"token_length", length}, {"h_in", *hState}, {"c_in", *cState}}));
        });
        ignoringErrors([&] { joint->prediction(ml::DictionaryFeatureProvider({{"encoder", frame}, {"decoder", zeroDecoder}})); });
    }
    // The window uses jointNoEncProjBatchedK, so its shape matches the width the batched joint
    // declared, or the default 8.
    if (jointNoEncProjBatched) {
        const MultiArray window({1, jointNoEncProjBatchedK, 640}, MultiArrayDataType::Float32);
        ignoringErrors([&] {
            predictWith(*jointNoEncProjBatched, ml::DictionaryFeatureProvider({{"encoder_proj", window}, {"decoder", zeroDecoder}}),
                        jointNoEncProjBatchedPredictionOptions);
        });
    }
    logger.info("Model warm-up complete");
}

// Stored options carry preallocated output backings. Without them, the model allocates its outputs
// itself.
ml::DictionaryFeatureProvider predictWith(const ml::Model& model, const ml::FeatureProvider& inputs, const OptionalOptions& options) {
    return options ? model.prediction(inputs, *options) : model.prediction(inputs);
}

}  // namespace sonalith
