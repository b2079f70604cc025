/*
 * Offline transcription with the unified Parakeet models, cut into overlapping windows. Loading
 * fills models_, the RNNT decoder, the mel extractor and an int-keyed vocabulary under mutex_.
 * transcribeLocked splits the samples by layout_, decodes each window from a reset decoder, and
 * merges the token records with ChunkProcessor. It then sorts them by timestamp, collapses
 * duplicate words at the seams and detokenises. The streaming interface collects resampled audio
 * in bufferedSamples_, and finish runs the same path. Public methods take mutex_; the Locked
 * helpers expect it to be held already.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The span of audio the mel extractor is built for: 15 × 16,000 = 240,000 samples at the default
// rate.
constexpr int64_t kWindowSeconds = 15;

// Converts emissions into the merger's token records, narrowing token and frame to int and setting
// the fourth field to 0.
std::vector<ChunkProcessor::TokenRecord> records(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
    std::vector<ChunkProcessor::TokenRecord> list;
    list.reserve(emissions.size());
    for (const auto& emission : emissions) {
        list.push_back({static_cast<int>(emission.token), static_cast<int>(emission.frame), emission.prob, 0});
    }
    return list;
}

}  // namespace

// layout_ shares the recogniser's config. Without a configuration, the default from
// UnifiedLoadedModels is used.
UnifiedAsrManager::UnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration.value_or(UnifiedLoadedModels::defaultConfiguration())) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

ml::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

std::string UnifiedAsrManager::encoderFile() const { return ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_); }

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

// A given configuration replaces the stored one before anything loads. An incomplete folder is
// first filled from the hub with the "offline-fp16" or "offline" variant, depending on the encoder
// precision.
void UnifiedAsrManager::loadModels(const std::optional<fs::path>& base,
                                   const std::optional<ml::ModelConfiguration>& configuration,
                                   ProgressHandler progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) mlConfiguration_ = *configuration;
    const fs::path baseFolder = UnifiedLoadedModels::baseFolder(base);
    const fs::path folder = UnifiedLoadedModels::modelFolder(base);
    if (UnifiedLoadedModels::isComplete(folder, encoderFile())) {
        logger_.info("Using cached Parakeet Unified offline models at " + folder.string());
    } else {
        logger_.info("Downloading Parakeet Unified offline models to " + baseFolder.string() + "...");
        const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
        ModelHub::download(Repo::parakeetUnified, baseFolder, variant, {}, std::move(progressHandler));
    }
    loadLocked(folder);
}

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadLocked(folder);
}

// Everything is built in locals and moved into the members only after every step has succeeded, so
// a throwing load keeps the previously loaded models.
void UnifiedAsrManager::loadLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
    UnifiedLoadedModels models = UnifiedLoadedModels::load(
        folder, encoderFile(), UnifiedLoadedModels::encoderConfiguration(encoderPrecision_, mlConfiguration_));
    auto decoder = std::make_unique<UnifiedRnntDecoder>(models.decoder, models.jointDecision, config_);
    auto mel = std::make_unique<UnifiedMelExtractor>(config_.melFeatures, 160, config_.sampleRate * kWindowSeconds);
    std::unordered_map<int, std::string> vocabulary;
    // vocabulary_ is keyed by int, so ids outside the int range are left out.
    for (const auto& [id, piece] : models.tokenizer->vocabulary()) {
        if (id >= INT32_MIN && id <= INT32_MAX) vocabulary.emplace(static_cast<int>(id), piece);
    }
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
    unifiedMel_ = std::move(mel);
    vocabulary_ = std::move(vocabulary);
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

// Non-finite audio is rejected before the lock is taken.
std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    requireFiniteSamples(samples, ASRError::nonFiniteAudio);
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples);
}

// The buffer is converted by audioConverter_ and handed to the span overload, which takes the lock
// itself.
std::string UnifiedAsrManager::transcribe(const audioio::PcmBuffer& buffer) {
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples));
}

// Window i covers [start, min(total, start + window)). For 300,000 samples the starts are 0 and
// 207,360, giving [0, 239,360) and [207,360, 300,000). The first window's tokens are taken as they
// are, and each later window is merged into the accumulated list. Empty audio yields no windows
// and decodes an empty id list.
std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto total = static_cast<int64_t>(samples.size());
    // Only the merge operations are used, and they read no audio.
    const ChunkProcessor merger(std::make_shared<ArrayAudioSampleSource>(std::vector<float>()), total, 2.0, 1280, 0);
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary_);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary_);
    const int64_t window = layout_.windowSamples();

    std::vector<ChunkProcessor::TokenRecord> accumulated;
    for (const int64_t start : layout_.chunkStarts(total)) {
        auto tokens = records(decodeWindow(samples, start, std::min(total, start + window)));
        accumulated = accumulated.empty() ? std::move(tokens) : merger.mergeChunks(accumulated, tokens, spliceSafe, caseVariants);
    }
    // stable_sort keeps the merge order among tokens with equal timestamps.
    std::stable_sort(accumulated.begin(), accumulated.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    accumulated = merger.collapseSeamWordDuplicates(accumulated, vocabulary_);
    std::vector<int> ids;
    ids.reserve(accumulated.size());
    for (const auto& token : accumulated) ids.push_back(token.token);
    return models_.tokenizer->decode(ids);
}

// Copies [start, end) into a zero-padded buffer of the mel extractor's length; end − start must
// fit in that buffer. The decoder is reset so each window decodes from a blank state. The frame
// offset start / frameSamples, for example 207,360 / 1280 = 162, makes the emitted frames count
// from the start of the recording.
std::vector<UnifiedRnntDecoder::Emission> UnifiedAsrManager::decodeWindow(std::span<const float> samples, int64_t start,
                                                                          int64_t end) {
    if (!unifiedMel_ || !models_.encoder || !rnntDecoder_) throw ASRError::notInitialized();
    std::vector<float> window(static_cast<size_t>(unifiedMel_->windowSamples()), 0.0F);
    std::copy(samples.begin() + start, samples.begin() + end, window.begin());
    const auto [encoded, validFrames] = models_.encode(*unifiedMel_, window, end - start);
    rnntDecoder_->reset();
    return rnntDecoder_->decode(encoded, 0, validFrames, start / config_.frameSamples);
}

// Resampling runs outside the lock, and only the append holds it.
void UnifiedAsrManager::appendAudio(const audioio::PcmBuffer& buffer) {
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

// Runs under mutex_ through runThenDeliver, which delivers the queued callback. Because the buffer
// is cleared only after transcribeLocked returns, a throw keeps the collected audio for the next
// finish.
std::string UnifiedAsrManager::finish() {
    return StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        std::string text = transcribeLocked(bufferedSamples_);
        // Swapping with an empty vector also releases the buffer's capacity, which clear would
        // keep.
        std::vector<float>().swap(bufferedSamples_);
        lastTranscript_ = text;
        pending.add(partialCallback_, text);
        return text;
    });
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Clears the collected audio and the last transcript and resets the decoder state; the loaded
// models stay.
void UnifiedAsrManager::resetLocked() {
    std::vector<float>().swap(bufferedSamples_);
    lastTranscript_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Also drops the models, so transcription throws notInitialized until the next load.
void UnifiedAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    resetLocked();
    models_ = {};
    rnntDecoder_.reset();
    unifiedMel_.reset();
    vocabulary_.clear();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

}  // namespace sonalith
