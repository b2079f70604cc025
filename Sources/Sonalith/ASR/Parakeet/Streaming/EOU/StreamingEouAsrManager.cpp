/*
 * Locates or downloads the bundles for the chosen latency, loads encoder, decoder, joint and
 * tokenizer, and keeps the stream state: pending 16 kHz audio, accumulated tokens, timestamps,
 * debounce state and encoder caches. Members that read or change that state lock the one mutex;
 * loadModelsLocked, resetStates and resetLocked expect it to be held already. No window can run
 * until loadModelsLocked has built the RNNT decoder and caches. reset and cleanup clear the state
 * that the window pipeline grows, and cleanup also drops the models.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFamilyFolder = "parakeet-eou-streaming";
constexpr std::string_view kFusedFile = "decoder_joint_decision_fused.mlmodelc";
// This is the upper bound for injectSilence. 3600 s × 16000 is 57,600,000 samples, so the
// conversion to size_t stays in range.
constexpr double kMaxSilenceSeconds = 3600.0;
constexpr int kSampleRate = 16000;

// The check runs before the setter locks or stores, so a negative value leaves the old debounce in
// place. The constructor throws before the object exists.
void requireDebounce(int milliseconds) {
    if (milliseconds < 0) {
        throw ASRError::processingFailed("eouDebounceMs must not be negative (got " + std::to_string(milliseconds) + ")");
    }
}

// The variable is read at every load, not cached. Only the exact string "1" enables the fused
// path; "true" or "01" do not.
bool fusedDecoderRequested() {
    const char* value = std::getenv("SONA_EOU_FUSED");
    return value != nullptr && std::string_view(value) == "1";
}

std::shared_ptr<const ml::Model> loadBundle(const fs::path& folder, std::string_view name,
                                            const ml::ModelConfiguration& configuration) {
    return ml::Model::load(folder / name, configuration);
}

// The debug dump is replaced whole or not at all; a failure is reported as this recogniser's
// file error.
void writeDebugFile(const fs::path& path, const std::string& text) {
    try {
        writeAtomically(path, text);
    } catch (const fs::filesystem_error&) {
        throw ASRError::fileAccessFailed(path.string(), "cannot write the file");
    }
}

}  // namespace

// Nothing is loaded here. caches_ and the decoders stay empty, so a window processed before
// loadModels throws notInitialized.
StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures) {
    requireDebounce(eouDebounceMs);
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

fs::path StreamingEouAsrManager::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / kFamilyFolder;
}

ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    requireDebounce(milliseconds);
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// This fills the same slot as setPartialCallback, so whichever of the two is called later wins.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

// Decodes the ids accumulated since the last reset or finish, and gives empty text while no
// tokenizer is loaded.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

void StreamingEouAsrManager::loadModels(const fs::path& modelFolder) {
    std::lock_guard lock(mutex_);
    loadModelsLocked(modelFolder);
}

// If a bundle or the tokenizer fails to load, rnntDecoder_ stays null, so windows throw
// notInitialized; any models replaced before the failure stay replaced.
void StreamingEouAsrManager::loadModelsLocked(const fs::path& modelFolder) {
    logger_.info("Loading CoreML models from " + modelFolder.string() + "...");
    // Until this load completes no window may run on a mix of old and new models.
    rnntDecoder_.reset();
    streamingEncoder_ = loadBundle(modelFolder, ModelNames::ParakeetEOU::encoderFile, configuration_);
    decoder_ = loadBundle(modelFolder, ModelNames::ParakeetEOU::decoderFile, configuration_);
    joint_ = loadBundle(modelFolder, ModelNames::ParakeetEOU::jointFile, configuration_);
    tokenizer_ = std::make_shared<const Tokenizer>(modelFolder / ModelNames::ParakeetEOU::vocab);

    // The fused model stays null when the variable is not "1" or when the bundle is absent, and
    // RnntDecoder receives it either way.
    std::shared_ptr<const ml::Model> fused;
    if (fusedDecoderRequested()) {
        if (fs::exists(modelFolder / kFusedFile)) {
            fused = loadBundle(modelFolder, kFusedFile, configuration_);
            logger_.info("SONA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("SONA_EOU_FUSED=1 set but " + std::string(kFusedFile) + " not found in " +
                            modelFolder.string() + "; using reference decoder+joint path");
        }
    }
    auto rnnt = std::make_unique<RnntDecoder>(decoder_, joint_, fused);
    // Caches are rebuilt before the decoder is installed, so a throw here still leaves no decoder
    // and no window runs on new models with old caches. Only the audio buffer is cleared below;
    // tokens, timestamps, counters and the confirmed flag carry over.
    resetStates();
    rnntDecoder_ = std::move(rnnt);
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& root,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        ProgressHandler progressHandler) {
    std::lock_guard lock(mutex_);
    // A given configuration is stored before the download and load, so it stays stored even if
    // they throw.
    if (configuration) configuration_ = *configuration;
    const fs::path base = root.value_or(defaultCacheDirectory());
    const Repo repo = chunkSize_.repo();
    const fs::path modelFolder = base / repo.folderName();
    bool complete = true;
    // The cache counts only when every required file exists. One missing file downloads the whole
    // repository into base.
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) complete = complete && fs::exists(modelFolder / name);
    if (complete) {
        logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        ModelHub::download(repo, base, std::nullopt, {}, std::move(progressHandler));
    }
    // Loading always happens from the repository's folder under base, whether or not the download
    // just ran.
    loadModelsLocked(modelFolder);
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingEouAsrManager::appendAudio(const audioio::PcmBuffer& buffer) {
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    // Conversion needs no engine state; only the append is serialised.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSilenceSeconds) {
        throw ASRError::processingFailed("injectSilence needs a finite duration from 0 to 3600 seconds (got " +
                                         std::to_string(seconds) + ")");
    }
    std::lock_guard lock(mutex_);
    // The duration is truncated: 0.5 s appends 8000 zeros, while 0.00001 s (0.16 samples) appends
    // none.
    audioBuffer_.resize(audioBuffer_.size() + static_cast<size_t>(seconds * kSampleRate), 0.0f);
}

// Builds zeroed caches: a 1 × 128 × preCacheSize pre-cache (16 or 9 frames), channel and time
// caches of fixed shapes, and an Int32 length of one element.
void StreamingEouAsrManager::resetStates() {
    EncoderCaches caches;
    caches.preCache = EncoderCacheManager::createZeroArray({1, 128, chunkSize_.preCacheSize()}, ml::MultiArrayDataType::Float32);
    auto initial = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    caches.channel = std::move(initial.channel);
    caches.time = std::move(initial.time);
    caches.channelLen = std::move(initial.len);
    // caches_ is assigned only after all four arrays exist, so a throw leaves the previous caches
    // in place.
    caches_ = std::move(caches);
}

void StreamingEouAsrManager::resetLocked() {
    // Swapping with an empty vector releases the capacity, which clear() would keep.
    std::vector<float>().swap(audioBuffer_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    std::vector<float>().swap(debugFeatureBuffer_);
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // A failed cache rebuild is only logged. The previous caches stay, and the decoder state is
    // still reset below.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Encoder state reset failed: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Afterwards caches_ and the models are empty, so windows throw notInitialized until loadModels
// runs again. Callbacks, configuration and debounce are kept.
void StreamingEouAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    caches_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& path) const {
    // The lock is held through the write so the buffer cannot grow mid-dump. A filesystem failure
    // arrives as fileAccessFailed, and no log line is written.
    std::lock_guard lock(mutex_);
    const nlohmann::json json{{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
    writeDebugFile(path, json.dump(2));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + path.string());
}

}  // namespace sonalith
