/*
 * Runs the voice activity model over 16 kHz mono audio, one 4,096-sample chunk per prediction, and
 * loads that model through the model hub. Public entry points check that samples are finite, take
 * the mutex and then call the private run methods, which assume the lock is held. runChunk fits
 * the chunk to 4,096 samples. processUnifiedModel writes the 64-sample context, the chunk and the
 * two recurrent states into the pooled arrays, runs one prediction and reads back the probability
 * and the next states. runAudioSamples passes each chunk's output state on as the next chunk's
 * input state.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/VAD/VadError.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The model input is the carried context followed by one chunk: 64 + 4,096 values.
constexpr int64_t kContextLength = VadState::contextLength;
constexpr int64_t kStateLength = VadState::stateLength;
constexpr int64_t kModelInputLength = kContextLength + VadManager::chunkSize;  // 4,160

// Elapsed seconds on the steady clock; used for each result's processing time and for the
// initialization log.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first `count` values of a model output as floats, whatever its element type and layout.
std::vector<float> leadingValues(const ml::MultiArray& array, int64_t count, const std::string& name) {
    // The size check comes before any read, so neither path below can read past the array.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed("Output \"" + name + "\" holds " + std::to_string(array.count()) +
                                              " values; " + std::to_string(count) + " needed");
    }
    std::vector<float> values(static_cast<size_t>(count));
    // Dense float32 is copied in one block; any other type or layout goes element by element
    // through the indexed read and is cast to float.
    if (array.dataType() == ml::MultiArrayDataType::Float32 && array.isDense()) {
        std::memcpy(values.data(), array.data<float>(), values.size() * sizeof(float));
        return values;
    }
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array[i]);
    return values;
}

std::string lowercased(std::string text) {
    // Each byte is passed to tolower as unsigned char, because a negative char value is undefined
    // for tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Converted bundles name their outputs after the graph node ("var_123_vad_output_1"), so an
// exact name wins, else the first output, in the model's declared order, whose name contains
// the candidate in any letter case.
std::optional<std::string> matchingOutputName(const ml::DictionaryFeatureProvider& outputs,
                                              const ml::ModelDescription& description,
                                              const std::vector<std::string>& matchingSubstrings) {
    // An exact key in the returned features wins before any substring search.
    for (const std::string& candidate : matchingSubstrings) {
        if (outputs.multiArray(candidate) != nullptr) return candidate;
    }
    // The search order is the declared outputs first, then any extra returned keys not already
    // listed, with no duplicates.
    std::vector<std::string> names;
    for (const auto& output : description.outputs) names.push_back(output.name);
    for (const auto& [name, value] : outputs.features()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Only the first name that contains a candidate is tried; if it is not a multi-array, the
    // search moves on to the next candidate, not the next name.
    for (const std::string& candidate : matchingSubstrings) {
        const std::string wanted = lowercased(candidate);
        auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return lowercased(name).find(wanted) != std::string::npos;
        });
        if (match == names.end()) continue;
        if (outputs.multiArray(*match) != nullptr) return *match;
    }
    return std::nullopt;
}

// The named output of the step holding at least `count` values, or the error the missing output is
// reported with.
const ml::MultiArray& requireOutput(const ml::DictionaryFeatureProvider& outputs,
                                    const ml::ModelDescription& description, const char* candidate, int64_t count,
                                    const AppLogger& logger, const char* logLine, const char* detail) {
    const std::optional<std::string> name = matchingOutputName(outputs, description, {candidate});
    if (!name) {
        logger.error(logLine);
        throw VadError::modelProcessingFailed(detail);
    }
    // checkedOutput checks the element type and the count; the lambda words the error after the
    // candidate, not the matched graph name.
    return checkedOutput(outputs, *name, outputTypes::floats, count, [&](const ModelOutputFault& fault) {
        const std::string output = "Output \"" + std::string(candidate) + "\"";
        if (fault.kind == ModelOutputFault::Kind::wrongType) {
            return VadError::modelProcessingFailed(output + " is " + fault.foundType + ", expected " +
                                                   fault.expectedTypes);
        }
        return VadError::modelProcessingFailed(output + " holds " + std::to_string(fault.count) + " values; " +
                                               std::to_string(count) + " needed");
    });
}

}  // namespace

// The result of one prediction: the speech probability and the next hidden and cell states, each
// with kStateLength values.
struct VadManager::ModelStep {
    float probability = 0.0f;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
};

// Every public constructor delegates here, so the converter and the optimizer exist even when a
// manager has no model.
VadManager::VadManager(const VadConfig& config, NoModel)
    : config_(config), audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {}

VadManager::VadManager(VadConfig config, ProgressHandler progressHandler) : VadManager(config, NoModel{}) {
    initializeFromDirectory(std::nullopt, std::move(progressHandler));
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, ProgressHandler progressHandler)
    : VadManager(config, NoModel{}) {
    initializeFromDirectory(modelDirectory, std::move(progressHandler));
}

// A null model gives a manager for which isAvailable() is false.
VadManager::VadManager(VadConfig config, std::shared_ptr<ml::Model> vadModel) : VadManager(config, NoModel{}) {
    vadModel_ = std::move(vadModel);
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(bool skipModelLoading, VadConfig config) : VadManager(config, NoModel{}) {
    if (!skipModelLoading) initializeFromDirectory(std::nullopt, {});
}

void VadManager::initializeFromDirectory(const std::optional<fs::path>& baseDirectory,
                                         ProgressHandler progressHandler) {
    // The timing covers the hub call, including any download.
    const auto started = Clock::now();
    loadUnifiedModel(baseDirectory, std::move(progressHandler));
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(started));
    logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

VadManager::~VadManager() = default;

bool VadManager::isAvailable() const { return vadModel_ != nullptr; }

fs::path VadManager::getDefaultBaseDirectory() {
    // The default base is the parent of the models directory; loadUnifiedModel appends "Models"
    // again.
    return MLModelConfigurationUtils::defaultModelsDirectory().parent_path();
}

void VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory, ProgressHandler progressHandler) {
    const fs::path modelsDirectory = (baseDirectory ? *baseDirectory : getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    ModelHub::ModelMap models = ModelHub::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits,
                                                     std::nullopt, std::move(progressHandler));
    // A missing entry and a null entry in the hub's map both count as a loading failure.
    auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    if (found == models.end() || found->second == nullptr) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // The finite check runs before the lock, so bad audio fails without waiting for another call
    // to finish.
    requireFiniteSamples(chunk, VadError::invalidAudio);
    std::lock_guard lock(mutex_);
    return runChunk(chunk, inputState ? *inputState : VadState::initial());
}

VadResult VadManager::runChunk(std::span<const float> chunk, const VadState& state) {
    // Checked under the lock, so a manager without a model fails here before any buffer is
    // touched.
    if (!vadModel_) throw VadError::notInitialized();
    const auto started = Clock::now();

    // The model always sees a whole chunk: a short one is held at its last sample (silence at
    // the end of a stream stays at the level it stopped at), a long one is cut.
    std::vector<float> fitted;
    // For example, 5,000 samples are cut to the first 4,096; 1,000 samples are followed by 3,096
    // copies of the last sample.
    std::span<const float> modelChunk = chunk.first(std::min<size_t>(chunk.size(), chunkSize));
    if (chunk.size() < static_cast<size_t>(chunkSize)) {
        fitted.assign(chunk.begin(), chunk.end());
        fitted.resize(static_cast<size_t>(chunkSize), chunk.empty() ? 0.0f : chunk.back());
        modelChunk = fitted;
    }

    ModelStep step = processUnifiedModel(modelChunk, state, *vadModel_);
    VadResult result;
    result.probability = step.probability;
    // A probability equal to the threshold counts as voice.
    result.isVoiceActive = step.probability >= config_.defaultThreshold;
    // The next context is the last 64 samples of the fitted 4,096 that were fed to the model, not
    // of the raw input.
    result.outputState = VadState{std::move(step.hiddenState), std::move(step.cellState),
                                  std::vector<float>(modelChunk.end() - kContextLength, modelChunk.end())};
    result.processingTime = secondsSince(started);
    return result;
}

VadManager::ModelStep VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state,
                                                      const ml::Model& model) {
    try {
        const auto f32 = ml::MultiArrayDataType::Float32;
        // The three pooled arrays are shared by all calls, so they are zeroed and refilled on each
        // step while the caller holds the lock.
        ml::MultiArray audio = memoryOptimizer_->getPooledBuffer("vad_audio_input", {1, kModelInputLength}, f32);
        ml::MultiArray hidden = memoryOptimizer_->getPooledBuffer("vad_hidden_state", {1, kStateLength}, f32);
        ml::MultiArray cell = memoryOptimizer_->getPooledBuffer("vad_cell_state", {1, kStateLength}, f32);
        // A context shorter than 64 values fills the first positions and leaves zeros up to the chunk.
        reset(audio, 0.0);
        const std::span<const float> context(state.context);
        // Only the first 64 context values are used; any extra values are ignored.
        ANEMemoryOptimizer::optimizedCopy(context.first(std::min<size_t>(context.size(), kContextLength)), audio, 0,
                                          false);
        // The chunk goes right after the context, at offset 64.
        ANEMemoryOptimizer::optimizedCopy(chunk.first(std::min<size_t>(chunk.size(), chunkSize)), audio,
                                          kContextLength, false);
        // Each state array is zeroed before its copy, so a short state leaves trailing zeros and a
        // long one is cut to kStateLength.
        for (auto [array, values] : {std::pair{&hidden, &state.hiddenState}, std::pair{&cell, &state.cellState}}) {
            reset(*array, 0.0);
            const std::span<const float> source(*values);
            ANEMemoryOptimizer::optimizedCopy(source.first(std::min<size_t>(source.size(), kStateLength)), *array, 0,
                                              false);
        }

        // The model is fed under these three fixed input names.
        const ml::DictionaryFeatureProvider inputs({{"audio_input", audio}, {"hidden_state", hidden},
                                                    {"cell_state", cell}});
        const ml::DictionaryFeatureProvider outputs = model.prediction(inputs);
        const ml::ModelDescription& description = model.modelDescription();
        const ml::MultiArray& probability =
            requireOutput(outputs, description, "vad_output", 1, logger_, "No vad output found", "No VAD output");
        const ml::MultiArray& nextHidden =
            requireOutput(outputs, description, "new_hidden_state", kStateLength, logger_,
                          "No new hidden state output found", "No new hidden state output");
        const ml::MultiArray& nextCell = requireOutput(outputs, description, "new_cell_state", kStateLength, logger_,
                                                       "No new cell state output found", "No new cell state output");
        // The probability is the first value of its output, whatever that output's shape.
        return ModelStep{leadingValues(probability, 1, "vad_output").front(),
                         leadingValues(nextHidden, kStateLength, "new_hidden_state"),
                         leadingValues(nextCell, kStateLength, "new_cell_state")};
    } catch (const std::exception& failure) {
        logger_.error(std::string("Model processing failed: ") + failure.what());
        throw VadError::modelProcessingFailed(failure.what());
    }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    requireFiniteSamples(samples, VadError::invalidAudio);
    std::lock_guard lock(mutex_);
    return runAudioSamples(samples);
}

std::vector<VadResult> VadManager::runAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Ceiling division: 10,000 samples give 3 results, for chunks of 4,096, 4,096 and 1,808
    // samples; runChunk holds the last chunk at its final sample.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (size_t start = 0; start < samples.size(); start += chunkSize) {
        const size_t length = std::min<size_t>(chunkSize, samples.size() - start);
        results.push_back(runChunk(samples.subspan(start, length), state));
        // Each chunk starts from the previous chunk's output state, so chunks must run in order.
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    // A file is checked for finite samples only after conversion, inside processAudioSamples.
    const std::vector<float> samples = audioConverter_->resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const audioio::PcmBuffer& buffer) {
    // A buffer is checked before conversion and, through processAudioSamples, again after it.
    requireFiniteSamples(buffer, VadError::invalidAudio);
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return processAudioSamples(samples);
}

}  // namespace sonalith
