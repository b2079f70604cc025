/*
 * Loads and holds one language pack's models, name keys, constants, voices and optional encoder
 * behind a single data mutex, with a separate join mutex for each slow operation. A load downloads
 * and reads models without holding the data mutex. It builds a complete Contents off to the side
 * and swaps it in at the end, so getters never block on a load and never see half of one. Getters
 * copy shared pointers or keys out under the lock and throw modelNotFound while the value is
 * absent.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <chrono>

namespace sonalith {

namespace fs = std::filesystem;
using ml::ComputeUnits;
namespace Names = ModelNames::PocketTTS;

using PocketTtsSynthesizer::required;


PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : language_(language), directory_(std::move(directory)), precision_(precision), placement_(placement) {}

PocketTtsModelStore::~PocketTtsModelStore() = default;

// Returns a copy taken under the data lock, consistent with a single completed load.
PocketTtsModelStore::Contents PocketTtsModelStore::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
    std::lock_guard join(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Each pipeline sets one of these: the cache pipeline sets the cond step model, the state
        // pipeline sets the state models.
        if (contents_.condStepModel || contents_.stateModels) return;
    }
    const fs::path languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_, {}, std::move(stop));
    {
        std::lock_guard lock(mutex_);
        // Recorded ahead of the model load so voiceData and isMimiEncoderAvailable work even if
        // loading fails below.
        contents_.languageRootDirectory = languageRoot;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(language_.rawValue()) + ", precision=" +
                 (precision_ == PocketTtsPrecision::fp16 ? "fp16" : "int8") + ")...");
    // aneState uses the single state bundle; ane and the other placements both go through
    // loadCachePipeline, which varies file names and compute units.
    Contents loaded = placement_ == PocketTtsModelPlacement::aneState ? loadStatePipeline(languageRoot)
                                                                       : loadCachePipeline(languageRoot);
    loaded.constantsBundle =
        std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageRoot));
    logger_.info("PocketTTS constants loaded");
    loaded.languageRootDirectory = languageRoot;
    std::lock_guard lock(mutex_);
    // Replaces all of contents_ at once; the encoder and voice cache live outside Contents and
    // survive.
    contents_ = std::move(loaded);
}

PocketTtsModelStore::Contents PocketTtsModelStore::loadCachePipeline(const fs::path& languageRoot) const {
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const std::string condFile(ane ? Names::condPrefillAneFile : Names::condPrefillFile);
    const std::string flowFile(ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_));
    // Each model becomes a shared_ptr to const, so streams can hold it beyond the store's lock.
    const auto load = [&](const std::string& file, ComputeUnits units) {
        auto model = ml::Model::load(languageRoot / file, ml::ModelConfiguration{.computeUnits = units});
        logger_.info("Loaded " + file + " (computeUnits=" + std::to_string(static_cast<int>(units)) + ")");
        return std::shared_ptr<const ml::Model>(std::move(model));
    };
    const auto start = std::chrono::steady_clock::now();
    Contents loaded;
    loaded.condStepModel = load(condFile, ComputeUnits::all);
    // On ane placement the flow LM step runs on CPU and Neural Engine only; the other models may
    // use all units, and the Mimi decoder is held to the CPU.
    loaded.flowlmStepModel = load(flowFile, ane ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all);
    loaded.flowDecoderModel = load(std::string(Names::flowDecoderFusedFile), ComputeUnits::all);
    loaded.mimiDecoderModel = load(std::string(Names::mimiDecoderFile), ComputeUnits::cpuOnly);
    // The cond step model also serves as prefill, so hasCondPrefill is true after any
    // cache-pipeline load and both use the same layer keys.
    loaded.condPrefillModel = loaded.condStepModel;
    const int64_t layers = language_.transformerLayers();
    using Kind = PocketTtsLayerKeys::ModelKind;
    // ANE keys come from the layer count alone; the others are discovered from each model's
    // description.
    if (ane) {
        loaded.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::cond);
        loaded.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        loaded.condLayerKeys = PocketTtsLayerKeys::discover(*loaded.condStepModel, Kind::cond, layers, "cond_prefill");
        loaded.flowlmLayerKeys =
            PocketTtsLayerKeys::discover(*loaded.flowlmStepModel, Kind::flowLM, layers, "flowlm_step");
    }
    loaded.condPrefillLayerKeys = loaded.condLayerKeys;
    loaded.mimiDecoderKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
    logger_.info("All PocketTTS models loaded in " + PocketTtsSynthesizer::secondsSince(start) + "s");
    return loaded;
}

PocketTtsModelStore::Contents PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot) const {
    const auto start = std::chrono::steady_clock::now();
    const fs::path stateBundle = languageRoot / Names::pocketStateFile;
    // Both functions come from one compiled bundle, each loaded as its own model by function name.
    const auto function = [&](std::string_view name) {
        return std::shared_ptr<const ml::Model>(ml::Model::load(
            stateBundle, ml::ModelConfiguration{.computeUnits = ComputeUnits::cpuAndNeuralEngine,
                                                .functionName = std::string(name)}));
    };
    Contents loaded;
    loaded.stateModels = PocketTtsStateModels{function(Names::StateFunction::prefill),
                                              function(Names::StateFunction::generate)};
    logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
    // The state pipeline still decodes audio with the separate Mimi decoder, on the CPU as in the
    // cache pipeline.
    loaded.mimiDecoderModel = ml::Model::load(languageRoot / Names::mimiDecoderFile,
                                              ml::ModelConfiguration{.computeUnits = ComputeUnits::cpuOnly});
    loaded.mimiDecoderKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
    logger_.info("PocketTTS state-pipeline models loaded in " + PocketTtsSynthesizer::secondsSince(start) + "s");
    return loaded;
}

// Returns a copy of the state-model pair; required throws modelNotFound when the optional is
// empty.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return *required(contents_.stateModels, "PocketTTS state models not loaded");
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return required(contents_.condStepModel, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return required(contents_.condPrefillModel, "PocketTTS cond_prefill model not loaded");
}

// Never throws, so callers can test for a prefill model before asking for it.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return contents_.condPrefillModel != nullptr;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return contents_.condPrefillLayerKeys;
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return required(contents_.flowlmStepModel, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return required(contents_.flowDecoderModel, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return required(contents_.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return required(contents_.constantsBundle, "PocketTTS constants not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return *required(contents_.condLayerKeys, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return *required(contents_.flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return *required(contents_.mimiDecoderKeys, "PocketTTS mimi_decoder keys not discovered");
}

// Known after any load that got past the downloader, even one that failed later.
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return *required(contents_.languageRootDirectory, "PocketTTS repository not loaded");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice, std::stop_token stop) {
    // Held across the download, so voice requests for any name run one at a time and a repeated
    // name finds the cache filled.
    std::lock_guard join(voiceMutex_);
    fs::path languageRoot;
    {
        std::lock_guard lock(mutex_);
        // The cache lookup and root read share one lock; the download below runs without it, so
        // getters are not blocked.
        if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
        languageRoot = *required(contents_.languageRootDirectory, "PocketTTS repository not loaded");
    }
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, languageRoot, std::move(stop));
    std::lock_guard lock(mutex_);
    // Keyed by the name as passed, so two spellings of one voice are fetched and cached
    // separately.
    voiceCache_[voice] = data;
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
    std::lock_guard join(encoderMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    // The encoder comes from the store's directory option, not the language root, and is loaded on
    // CPU and GPU.
    const fs::path bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, std::move(stop));
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const ml::Model> encoder =
        ml::Model::load(bundle, ml::ModelConfiguration{.computeUnits = ComputeUnits::cpuAndGPU});
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(encoder);
    }
    logger_.info("Mimi encoder loaded in " + PocketTtsSynthesizer::secondsSince(start) + "s");
}

std::shared_ptr<const ml::Model> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return required(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<fs::path> languageRoot;
    {
        std::lock_guard lock(mutex_);
        languageRoot = contents_.languageRootDirectory;
    }
    if (!languageRoot) return false;
    std::error_code error;
    // Checks the file two levels above the language root: for a root r/a/b it looks for r/<encoder
    // file>. This reports presence on disk, not whether the encoder is loaded.
    return fs::exists(languageRoot->parent_path().parent_path() / Names::mimiEncoderFile, error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    // Holding the shared pointer keeps the encoder alive through cloning; without
    // loadMimiEncoderIfNeeded first, mimiEncoder throws.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
    return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoder());
}

}  // namespace sonalith
