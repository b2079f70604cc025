/*
 * Drives the English streaming recogniser's life cycle. A load picks or downloads a set folder,
 * reads the metadata, loads the encoder, decode models and tokenizer, checks that they fit and
 * probes the encoder. Incoming audio is checked, resampled and buffered. Chunk processing and
 * finishing run through `StreamingCallbackQueue`, which is handed `mutex_`, so partial callbacks
 * are delivered outside the work. `resetStates` must follow every load because the cache and
 * decoder-state shapes come from the loaded metadata.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <cmath>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronStreaming;

// Message of the `encoderInstantiationFailed` error thrown when the load-time probe sees only
// zeros.
constexpr const char* kProbeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate (see "
    "CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in issue #739; "
    "re-download or update the encoder model.";

// Used when the constructor gets no configuration; a configuration passed to `loadModels` later
// replaces it.
ml::ModelConfiguration defaultNemotronConfiguration() {
    return {.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine, .allowLowPrecisionAccumulationOnGPU = true};
}

// Every file the load reads; a folder missing any of them is fetched again.
const std::vector<std::string_view>& filesTheLoadReads() {
    // "metadata.json" and the fused decoder_joint model are not listed: the load treats both as
    // optional, so their absence does not force a download.
    static const std::vector<std::string_view> files{names::encoderInt8File, names::decoderFile, names::jointFile,
                                                     names::tokenizer};
    return files;
}

}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(defaultNemotronConfiguration())) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& root,
                                             const std::optional<ml::ModelConfiguration>& configuration,
                                             ProgressHandler progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) mlConfiguration_ = *configuration;
    // Without a requested chunk size the 2240 ms repository is used.
    const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
    const fs::path base = root.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path folder = base / repo.folderName();
    bool complete = true;
    // `complete` stays true only when every listed file exists; one missing file sends the whole
    // repository to the model hub.
    for (const auto name : filesTheLoadReads()) complete = complete && fs::exists(folder / name);
    if (complete) {
        logger_.info("Using cached Nemotron models at " + folder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        ModelHub::download(repo, base, std::nullopt, {}, std::move(progressHandler));
    }
    // The download and the load both run with `mutex_` held, so every other operation waits for
    // them.
    loadModelsLocked(folder);
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadModelsLocked(folder);
}

// A failed load leaves no models behind: models that the metadata does not fit, or half of one
// set and half of another, must not stream.
void StreamingNemotronAsrManager::loadModelsLocked(const fs::path& folder) {
    try {
        loadFolderLocked(folder);
    } catch (...) {
        dropModelsLocked();
        throw;
    }
}

void StreamingNemotronAsrManager::loadFolderLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Without a metadata file, `config_` keeps what it held: the defaults or the previous load's
    // values.
    if (fs::exists(folder / names::metadata)) {
        config_ = NemotronStreamingConfig::fromFile(folder / names::metadata);
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }
    encoder_ = ml::Model::load(folder / names::encoderInt8File, mlConfiguration_);
    requireMetadataFitsEncoder(NemotronMetadataSizes::of(config_), *encoder_, false);
    requireMetadataIdFits32Bits("blank_idx", config_.blankIdx);
    requireMetadataSettingsInRange(config_);
    // 160 samples per mel frame, that is 10 ms at 16 kHz; the extractor is rebuilt on every load
    // so its mel count follows the metadata.
    melExtractor_.emplace(config_.melFeatures, 160);
    decoder_ = ml::Model::load(folder / names::decoderFile, mlConfiguration_);
    joint_ = ml::Model::load(folder / names::jointFile, mlConfiguration_);
    // A fused model of an earlier set must not decode for this one.
    decoderJoint_.reset();
    if (fs::exists(folder / names::decoderJointFile)) {
        decoderJoint_ = ml::Model::load(folder / names::decoderJointFile, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    // The fused entry is passed even when the set has no fused model and the pointer is null.
    requireMetadataFitsDecodeModels(NemotronMetadataSizes::of(config_), {{"decoder", decoder_.get()},
                                                                        {"joint", joint_.get()},
                                                                        {"decoder_joint", decoderJoint_.get()}});
    tokenizer_ = std::make_shared<const Tokenizer>(folder / names::tokenizer);
    // The probe needs caches in this metadata's shapes: without valid caches
    // `encoderProducesNonZeroOutput` throws `notInitialized`.
    resetStates();
    if (!encoderProducesNonZeroOutput()) throw ASRError::encoderInstantiationFailed(kProbeFailure);
    // Leaves fresh caches and decoder state for the first chunk.
    resetStates();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() const {
    if (!encoder_ || !cacheChannel_.isValid()) throw ASRError::notInitialized();
    ml::MultiArray mel({1, config_.melFeatures, config_.totalMelFrames}, ml::MultiArrayDataType::Float32);
    float* values = mel.data<float>();
    // A repeating ramp from 0.10 to 0.26 with period 17, so no input value is zero; index 18, for
    // example, gives 18 % 17 = 1 and 0.11.
    for (int64_t i = 0; i < mel.count(); ++i) values[i] = float(i % 17) * 0.01f + 0.1f;
    ml::MultiArray length({1}, ml::MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(config_.totalMelFrames);
    // Runs with the current caches; the outputs are only inspected, never stored, so the stream
    // state is untouched.
    const auto output = encoder_->prediction(ml::DictionaryFeatureProvider(
        {{"mel", mel}, {"mel_length", length}, {"cache_channel", cacheChannel_}, {"cache_time", cacheTime_}, {"cache_len", cacheLen_}}));
    const ml::MultiArray* encoded =
        &checkedOutput(output, "encoded", outputTypes::floats, 1, "Encoder probe produced no `encoded` output",
                       ASRError::processingFailed);
    for (int64_t i = 0; i < encoded->count(); ++i) {
        const double value = (*encoded)[i];
        // Any non-zero value, NaN included, passes; only an output made entirely of exact zeros
        // fails the probe.
        if (value != 0.0 || std::isnan(value)) return true;
    }
    return false;
}

void StreamingNemotronAsrManager::resetStates() {
    // Cache shapes come from the metadata; cache_len is a one-element Int32 array that starts at
    // 1, not zero.
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    caches.len.data<int32_t>()[0] = 1;
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    melCache_.reset();
    // Zeroed h and c arrays of shape [decoderLayers, 1, decoderHidden], 2 × 1 × 640 by default;
    // the last token starts as `blankIdx`, so the first prediction step is fed blank.
    const std::vector<int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    decoderState_ = DecoderState{EncoderCacheManager::createZeroArray(stateShape, ml::MultiArrayDataType::Float32),
                                 EncoderCacheManager::createZeroArray(stateShape, ml::MultiArrayDataType::Float32),
                                 static_cast<int32_t>(config_.blankIdx)};
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingNemotronAsrManager::appendAudio(const audioio::PcmBuffer& buffer) {
    // Non-finite samples throw before any resampling or locking, so a bad buffer adds nothing to
    // the pending audio.
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    // Resampling runs outside the mutex; only the append to `audioBuffer_` holds it.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const audioio::PcmBuffer& buffer) {
    {
        std::lock_guard lock(mutex_);
        // Checked before appending, so a recogniser without models throws and keeps none of the
        // audio.
        requireModels();
    }
    appendAudio(buffer);
    processBufferedAudio();
    // Text reaches callers through the partial callback and `getPartialTranscript`, never through
    // this return value.
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    // Callbacks queued by the chunks are delivered by `runThenDeliver` after this work returns.
    StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        requireModels();
        runWholeChunks(pending);
    });
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    return StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        finishLocked(pending);
        // Decoded before clearing; `lastFinishTokenTimings_` keeps a copy of the timings that are
        // handed over.
        FinishResult result{tokenizer_->decode(accumulatedTokenIds_), accumulatedTokenTimings_};
        lastFinishTokenTimings_ = accumulatedTokenTimings_;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        return result;
    });
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Before any load, or after cleanup, this gives "" rather than throwing.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

void StreamingNemotronAsrManager::resetLocked() {
    // Swapping with an empty vector releases the buffer's capacity as well, which `clear` would
    // keep.
    std::vector<float>().swap(audioBuffer_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    // A failed state reset is logged, not thrown, so `reset` and `cleanup` always finish clearing.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void StreamingNemotronAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    resetLocked();
    // After cleanup a new load is needed before audio can be processed; `requireModels` throws
    // until then.
    dropModelsLocked();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::dropModelsLocked() {
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    // Default arrays are not valid, which is how the probe detects caches that were never built.
    cacheChannel_ = {};
    cacheTime_ = {};
    cacheLen_ = {};
    melCache_.reset();
    decoderState_.reset();
}

void StreamingNemotronAsrManager::requireModels() const {
    // The tokenizer and the fused model are not checked: the fused model is optional.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

}  // namespace sonalith
