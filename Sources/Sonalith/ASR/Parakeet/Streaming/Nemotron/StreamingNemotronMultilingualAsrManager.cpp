/*
 * Wraps a streaming recogniser whose state lives in `Impl`; each public method takes `mutex_` and
 * forwards to it. `appendAudio` only converts and buffers. `process` also runs `processSamples`,
 * which cuts whole chunks and hands each to `processChunk`. `finish` drains the buffer, pads the
 * tail, decodes the accumulated token ids into text and clears them. `process` and `finish` run
 * through `StreamingCallbackQueue::runThenDeliver`, so callbacks raised while decoding are queued
 * in `pending` and delivered by the queue. `setLanguage` and `setForcedPrefix` pick the encoder
 * prompt id and can seed the decoder with a language-tag token straight away.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {
namespace {

using ml::MultiArray;

// Guards every narrowing of a 64-bit id to int32. For example, 2147483648 (2^31) fails and
// -2147483648 passes.
bool fits32Bits(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

}  // namespace

// Used by the constructor when no configuration is given.
ml::ModelConfiguration defaultMultilingualConfiguration() {
    return {.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine, .allowLowPrecisionAccumulationOnGPU = true};
}

// The decoder's previous token starts at the blank id, the same value `resetStates` restores. The
// prompt starts at the config default. Models come only from `loadModels` or `loadFromShared`.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(std::optional<ml::ModelConfiguration> configuration)
    : impl_(std::make_unique<Impl>()) {
    impl_->mlConfiguration = configuration.value_or(defaultMultilingualConfiguration());
    impl_->lastToken = static_cast<int32_t>(impl_->config.blankIdx);
    impl_->currentPromptId = static_cast<int32_t>(impl_->config.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// --- Language and callback ---------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    impl_->partialCallback = std::move(callback);
}

// A missing language asks the config for its prompt id, and the log shows it as "auto".
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const int64_t prompt = s.config.promptId(language);
    // Loading refuses prompt tables outside 32 bits; the built-in table is inside.
    s.currentPromptId = static_cast<int32_t>(prompt);
    s.currentLanguageCode = language;
    s.logger.info("Prompt id set to " + std::to_string(prompt) + " for language " + language.value_or("auto"));
    // Seeding runs the decoder at once on the current `hState`/`cState`, so in mid-stream it
    // changes the state the next chunk continues from.
    if (s.useForcedPrefix) s.seedForcedPrefixLogged();
}

// Disabling only clears the flag. A seed applied earlier stays in the decoder state until the next
// reset.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    impl_->useForcedPrefix = enabled;
    impl_->logger.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (enabled) impl_->seedForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return impl_->useForcedPrefix;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
    // The check runs before locking, so an out-of-range value, e.g. 3000000000, throws and leaves
    // the current id untouched.
    if (!fits32Bits(promptId)) {
        throw ASRError::processingFailed("prompt id " + std::to_string(promptId) + " is outside the 32-bit range");
    }
    std::lock_guard lock(mutex_);
    impl_->currentPromptId = static_cast<int32_t>(promptId);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return impl_->currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return impl_->firstDetectedLanguage;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return impl_->appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
    std::lock_guard lock(mutex_);
    impl_->appendTerminalPunctuation = append;
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return impl_->config;
}

ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return impl_->mlConfiguration;
}

StreamingNemotronMultilingualAsrManager::Counters StreamingNemotronMultilingualAsrManager::counters() const {
    std::lock_guard lock(mutex_);
    return impl_->counters;
}

int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard lock(mutex_);
    return impl_->jointNoEncProjBatchedK;
}

// --- Loading entry points ----------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::loadModels(const std::filesystem::path& folder) {
    // Loading holds the mutex, so no chunk can be decoded against half-loaded models.
    std::lock_guard lock(mutex_);
    impl_->loadModels(folder);
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard lock(mutex_);
    impl_->loadFromShared(shared);
}

// --- Streaming -----------------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::appendAudio(const audioio::PcmBuffer& buffer) {
    // Validation and resampling run before the lock is taken; only the append into the shared
    // buffer is serialised.
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    const std::vector<float> samples = impl_->audioConverter.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const audioio::PcmBuffer& buffer) {
    // The span overload checks the resampled samples again.
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    const std::vector<float> samples = impl_->audioConverter.resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    requireFiniteSamples(samples, ASRError::nonFiniteAudio);
    // The decoded text reaches callers only through the partial callback, so the return value is
    // always empty.
    StreamingCallbackQueue::runThenDeliver(mutex_, [&](StreamingCallbackQueue& pending) { impl_->processSamples(samples, pending); });
    return "";
}

// Drops the timings and keeps only the text.
std::string StreamingNemotronMultilingualAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    // The timings are copied inside the same locked run that produced the text, so they describe
    // exactly that text.
    return StreamingCallbackQueue::runThenDeliver(mutex_, [&](StreamingCallbackQueue& pending) {
        std::string text = impl_->finish(pending);
        return FinishResult{std::move(text), impl_->lastFinishTokenTimings};
    });
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    // With no tokenizer loaded this returns an empty string instead of throwing.
    if (!s.tokenizer) return "";
    // Each call decodes every token id accumulated since the last finish or reset, not just the
    // newest chunk.
    const auto decoded = s.tokenizer->decode(s.accumulatedTokenIds);
    // Reading the partial transcript can also fix the detected language, if none was recorded yet.
    if (!s.firstDetectedLanguage) s.firstDetectedLanguage = decoded.detectedLanguage;
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return impl_->accumulatedTokenTimings;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    // These are the figures snapshotted by the last `finish`, not the live stream.
    return {impl_->lastFinishTokenCount, impl_->lastFinishDetectedLanguage, impl_->lastFinishProcessedChunks};
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    impl_->resetStream();
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    impl_->resetStates();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    // The stream is reset while the encoder still exists, so `resetStates` can still make its
    // state. The models are dropped afterwards.
    s.resetStream();
    s.melExtractor.reset();
    s.prefetchMelExtractor.reset();
    s.encoder.reset();
    s.decoder.reset();
    s.joint.reset();
    s.tokenizer.reset();
    s.cacheChannel.reset();
    s.cacheTime.reset();
    s.cacheLen.reset();
    s.melCache.reset();
    s.hState.reset();
    s.cState.reset();
    // With `modelsReady` false, `requireStreamingModels` throws notInitialized until the next
    // load.
    s.modelsReady = false;
    s.logger.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                            const std::optional<std::string>& language) {
    // Whitespace-only input returns the original text unchanged. Any other input loses its
    // surrounding whitespace.
    const std::string_view trimmed = TextRules::trimmedWhiteSpace(text);
    if (trimmed.empty()) return text;
    const TextRules::Scalar first = TextRules::scalarAt(trimmed, 0);
    // The first scalar may be several bytes long, so its length from `scalarAt` is used for the
    // split rather than one byte.
    std::string result = uppercased(trimmed.substr(0, first.length)) + std::string(trimmed.substr(first.length));
    for (const std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"}) {
        if (result.ends_with(mark)) return result;
    }
    // Language codes starting with "zh" or "ja" (e.g. "ja-JP") get the ideographic full stop.
    // Everything else, including no language, gets ".". For example, "  hello " becomes "Hello.",
    // and "Hi!" keeps its mark and becomes "Hi!".
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

// --- Impl: streaming operations ----------------------------------------------------------------

bool StreamingNemotronMultilingualAsrManager::Impl::hasDecodePath() const {
    // Lists the same four layouts that `chooseDecodePath` picks between; the bare decoder counts
    // only together with a joint.
    return decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint);
}

void StreamingNemotronMultilingualAsrManager::Impl::requireStreamingModels(bool needTokenizer) const {
    // `finish` passes true because it decodes text; `processSamples` passes false.
    if (!modelsReady || !melExtractor || !encoder || !hasDecodePath() || (needTokenizer && !tokenizer)) {
        throw ASRError::notInitialized();
    }
}

void StreamingNemotronMultilingualAsrManager::Impl::processSamples(std::span<const float> samples, StreamingCallbackQueue& pending) {
    requireStreamingModels(false);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
    const auto chunk = static_cast<size_t>(config.chunkSamples());
    // With a chunk of N samples and 2.5N buffered, the first chunk gets the second as look-ahead.
    // The second chunk gets none, because only 1.5N remains. The last 0.5N waits for more audio.
    while (audioBuffer.size() - audioBufferOffset >= chunk) {
        const std::span<const float> current(audioBuffer.data() + audioBufferOffset, chunk);
        std::optional<std::span<const float>> next;
        if (audioBuffer.size() - audioBufferOffset >= 2 * chunk) next = std::span<const float>(current.data() + chunk, chunk);
        processChunk(current, next, pending);
        // The offset moves only after `processChunk` returns, so a chunk that throws is still the
        // first one next time.
        audioBufferOffset += chunk;
        // Consumed chunks are dropped in one move every 17 chunks, not one by one.
        if (audioBufferOffset > 16 * chunk) {
            audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset));
            // Offsets count from the start of the compacted buffer, so they restart at zero after
            // the erase.
            audioBufferOffset = 0;
        }
    }
}

std::string StreamingNemotronMultilingualAsrManager::Impl::finish(StreamingCallbackQueue& pending) {
    requireStreamingModels(true);
    // Every whole chunk first: a tail padded to one chunk must not swallow buffered chunks.
    processSamples({}, pending);
    const size_t chunk = static_cast<size_t>(config.chunkSamples());
    const size_t remaining = audioBuffer.size() - audioBufferOffset;
    if (remaining > 0) {
        // The tail is zero-filled to exactly one chunk and decoded with no look-ahead. For
        // example, 0.3N left over gets 0.7N of zeros.
        audioBuffer.resize(audioBufferOffset + chunk, 0.0f);
        processChunk(std::span<const float>(audioBuffer.data() + audioBufferOffset, chunk), std::nullopt, pending);
        // Swapping with an empty vector releases the buffer's capacity as well as its contents.
        std::vector<float>().swap(audioBuffer);
        audioBufferOffset = 0;
    }
    const auto decoded = tokenizer->decode(accumulatedTokenIds);
    if (!firstDetectedLanguage) firstDetectedLanguage = decoded.detectedLanguage;
    // The snapshot for `lastDecodeStats` counts language tags among the tokens. `processedChunks`
    // is a running total, because `finish` never zeroes it.
    lastFinishTokenCount = static_cast<int64_t>(accumulatedTokenIds.size());
    lastFinishDetectedLanguage = firstDetectedLanguage;
    lastFinishProcessedChunks = processedChunks;
    lastFinishTokenTimings = accumulatedTokenTimings;
    // Only the token ids and timings are cleared. Caches, decoder state and the frame base carry
    // on, so the next audio continues the same stream.
    accumulatedTokenIds.clear();
    accumulatedTokenTimings.clear();
    if (appendTerminalPunctuation) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage);
    return decoded.text;
}

void StreamingNemotronMultilingualAsrManager::Impl::resetStream() {
    std::vector<float>().swap(audioBuffer);
    accumulatedTokenIds.clear();
    processedChunks = 0;
    accumulatedTokenTimings.clear();
    absoluteFrameBase = 0;
    lastFinishTokenTimings.clear();
    audioBufferOffset = 0;
    firstDetectedLanguage.reset();
    // A failure to rebuild the states is logged, not thrown, so a reset always finishes clearing
    // the buffers and counters.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger.error(std::string("Failed to reset states: ") + error.what());
    }
    if (useForcedPrefix) seedForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::Impl::resetStates() {
    // New channel and time caches use the config shapes, and the length cache has shape [1] and is
    // set to 1 just below.
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    cacheChannel = std::move(caches.channel);
    cacheTime = std::move(caches.time);
    cacheLen = std::move(caches.len);
    // An encoder state is made only when the encoder's model description declares states.
    if (encoder && !encoder->modelDescription().states.empty()) encoderState = encoder->makeState();
    if (cacheLen) cacheLen->data<int32_t>()[0] = 1;
    melCache.reset();
    prefetchedEncoded.reset();
    prefetchedEncoderProj.reset();
    // The decoder's LSTM state is zero-filled as [layers, 1, hidden]. For example, 2 layers of
    // hidden size 640 give [2, 1, 640].
    const std::vector<int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    hState = EncoderCacheManager::createZeroArray(stateShape, ml::MultiArrayDataType::Float32);
    cState = EncoderCacheManager::createZeroArray(stateShape, ml::MultiArrayDataType::Float32);
    lastToken = static_cast<int32_t>(config.blankIdx);
}

// Callers such as `setLanguage`, `setForcedPrefix` and `resetStream` must not fail because of
// seeding, so errors here are only logged.
void StreamingNemotronMultilingualAsrManager::Impl::seedForcedPrefixLogged() {
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        logger.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

void StreamingNemotronMultilingualAsrManager::Impl::applyForcedPrefixIfNeeded() {
    // Seeding quietly does nothing without a chosen language, a tokenizer, a separate decoder
    // model or both state arrays. This covers auto language, not-yet-loaded models and variants
    // that ship only fused decoders.
    if (!useForcedPrefix || !currentLanguageCode || !tokenizer || !decoder || !hState || !cState) return;
    const auto tag = tokenizer->langTagTokenId(*currentLanguageCode);
    // A tag id outside 32 bits is treated the same as a missing tag.
    if (!tag || !fits32Bits(*tag)) {
        logger.info("Forced prefix: no lang-tag token for " + *currentLanguageCode + "; skipping seed");
        return;
    }
    MultiArray token({1, 1}, ml::MultiArrayDataType::Int32);
    token.data<int32_t>()[0] = static_cast<int32_t>(*tag);
    MultiArray length({1}, ml::MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = 1;
    const auto out = decoder->prediction(
        ml::DictionaryFeatureProvider({{"token", token}, {"token_length", length}, {"h_in", *hState}, {"c_in", *cState}}));
    const auto misread = [](const ModelOutputFault& fault) {
        return ASRError::processingFailed("Forced prefix: " + fault.description());
    };
    // An output that is present but of the wrong type throws through `misread`;
    // `seedForcedPrefixLogged` catches that throw.
    const MultiArray* h = optionalCheckedOutput(out, "h_out", outputTypes::floats, 1, misread);
    const MultiArray* c = optionalCheckedOutput(out, "c_out", outputTypes::floats, 1, misread);
    // If either output is missing, the state stays exactly as it was, so a partial seed is never
    // applied.
    if (h == nullptr || c == nullptr) {
        logger.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState = *h;
    cState = *c;
    lastToken = static_cast<int32_t>(*tag);
    // The forced language becomes the detected language only if none was recorded earlier in the
    // stream.
    if (!firstDetectedLanguage) firstDetectedLanguage = currentLanguageCode;
    logger.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + *currentLanguageCode);
}

}  // namespace sonalith
