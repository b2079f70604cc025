/*
 * Drives the Parakeet Unified streaming recogniser: it loads or downloads the models, buffers
 * converted audio and runs windows through the encoder, RNN-T decoder and mel extractor. Public
 * operations lock `mutex_` and call the helpers that expect it held. Processing goes through
 * StreamingCallbackQueue so that partial-transcript callbacks run after the lock is released.
 * `resetLocked` clears all per-stream state together: samples, windower, token ids, transcript
 * cache and pending timings. `cleanup` also drops the models, after which processing throws
 * `notInitialized` until a reload.
 */
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {

namespace fs = std::filesystem;

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      windower_{.config = config},
      mlConfiguration_(configuration.value_or(UnifiedLoadedModels::defaultConfiguration())) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

ml::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

std::string StreamingUnifiedAsrManager::encoderFile() const {
    // The file name depends on the precision and the context suffix, so the completeness check and
    // the download both ask for exactly this encoder.
    return ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& base,
                                            const std::optional<ml::ModelConfiguration>& configuration,
                                            ProgressHandler progressHandler) {
    std::lock_guard lock(mutex_);
    // The configuration is stored before any download or load, so it stays even if a step below
    // throws.
    if (configuration) mlConfiguration_ = *configuration;
    const fs::path baseFolder = UnifiedLoadedModels::baseFolder(base);
    const fs::path folder = UnifiedLoadedModels::modelFolder(base);
    // Only a folder missing files triggers a download; the fp16 variant is requested only for fp16
    // precision, and otherwise no variant is named.
    if (UnifiedLoadedModels::isComplete(folder, encoderFile())) {
        logger_.info("Using cached Parakeet Unified models at " + folder.string());
    } else {
        logger_.info("Downloading Parakeet Unified models to " + baseFolder.string() + "...");
        const std::optional<std::string> variant =
            encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
        ModelHub::download(Repo::parakeetUnified, baseFolder, variant, {encoderFile()}, std::move(progressHandler));
    }
    // The load reads the model folder derived from `base`, not `baseFolder` itself.
    loadLocked(folder);
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadLocked(folder);
}

void StreamingUnifiedAsrManager::loadLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
    // Everything is built into locals and moved into members only after every construction
    // succeeds, so a throwing load leaves the earlier models, decoder and extractor in place.
    UnifiedLoadedModels models = UnifiedLoadedModels::load(
        folder, encoderFile(), UnifiedLoadedModels::encoderConfiguration(encoderPrecision_, mlConfiguration_));
    auto decoder = std::make_unique<UnifiedRnntDecoder>(models.decoder, models.jointDecision, config_);
    auto mel = std::make_unique<UnifiedMelExtractor>(config_.melFeatures, 160, config_.windowSamples());
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
    unifiedMel_ = std::move(mel);
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::requireLoaded() const {
    // Every part that `loadLocked` sets must be present; after `cleanup` all are empty, so
    // processing throws until a reload.
    if (!models_.tokenizer || !unifiedMel_ || !models_.encoder || !models_.decoder || !models_.jointDecision) {
        throw ASRError::notInitialized();
    }
}

void StreamingUnifiedAsrManager::appendAudio(const audioio::PcmBuffer& buffer) {
    // The finiteness check and the resampling run before the lock is taken, so a slow conversion
    // does not block other calls and a rejected buffer appends nothing.
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    const std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    // An error from `requireLoaded` or `runWindows` is rethrown by `runThenDeliver` only after any
    // callbacks already queued have run.
    StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        requireLoaded();
        runWindows(false, pending);
    });
}

std::string StreamingUnifiedAsrManager::finish() {
    return StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        requireLoaded();
        runWindows(true, pending);
        // The cache is trimmed only in the returned copy and stays untrimmed for later appends.
        return std::string(TextRules::trimmedSpacesAndTabs(transcriptCache_));
    });
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return std::string(TextRules::trimmedSpacesAndTabs(transcriptCache_));
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    // `exchange` hands over the list and leaves an empty one, so each timing is returned once.
    return std::exchange(pendingTokenTimings_, {});
}

// Word timings are built from the consumed token timings, so calling this also empties the token
// timings.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

std::vector<int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

int StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

void StreamingUnifiedAsrManager::resetLocked() {
    // Swapping releases the audio storage, and resetting `samplesGlobalStart_` to 0 restarts the
    // sample numbering.
    std::vector<float>().swap(samples_);
    samplesGlobalStart_ = 0;
    // A fresh windower built from `config_` restarts the window plan at the start of the stream.
    windower_ = UnifiedStreamingWindower{.config = config_};
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    processedChunks_ = 0;
    // The decoder is absent before the first load and after `cleanup`.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void StreamingUnifiedAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    resetLocked();
    // `resetLocked` runs first, while the decoder still exists, so the decoder is reset before it
    // is released.
    models_ = {};
    rnntDecoder_.reset();
    unifiedMel_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

}  // namespace sonalith
