// The per-window work of StreamingEouAsrManager: the window loop, one window's models, the
// commit of its results and the end-of-utterance debounce.
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>

namespace sonalith {

namespace {
// This is the rate of the resampled stream, used to turn sample counts into milliseconds.
constexpr int64_t kSampleRate = 16000;
}

// One window's outputs, not yet part of the stream.
struct StreamingEouAsrManager::WindowResult {
    // Each cache may be absent; commitWindow keeps the current cache for any that is missing.
    EncoderCacheManager::ExtractedCaches caches;
    std::optional<ml::MultiArray> preCache;
    RnntDecoder::DecodeResult decoded;
    // Features are filled only when debug features are on; otherwise the vector stays empty and
    // commit appends nothing.
    std::vector<float> features;
};

std::string StreamingEouAsrManager::process(const audioio::PcmBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
    StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) { runWindowLoop(pending); });
}

std::string StreamingEouAsrManager::finish() {
    return StreamingCallbackQueue::runThenDeliver(mutex_, [this](StreamingCallbackQueue& pending) {
        runWindowLoop(pending);
        // After the loop fewer than chunkSamples remain. Any leftover samples are still undecoded
        // and need padded windows.
        if (!audioBuffer_.empty()) runTailWindows(pending);
        if (!tokenizer_) return std::string();
        std::string text = tokenizer_->decode(accumulatedTokenIds_);
        // Accumulated tokens are cleared only after every window succeeded, so a finish that threw
        // leaves the transcript for a retry. eouDetected_ and processedChunks_ are not touched
        // here.
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        return text;
    });
}

// The count is clamped, so dropping more than the buffer holds empties it instead of passing its
// end.
void StreamingEouAsrManager::dropFront(size_t samples) {
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(samples, audioBuffer_.size())));
}

void StreamingEouAsrManager::runWindowLoop(StreamingCallbackQueue& pending) {
    const auto chunk = static_cast<size_t>(chunkSize_.chunkSamples());
    // Windows overlap by chunkSamples − shiftSamples. For ms320 a 10080-sample window drops 5120
    // and keeps 4960 for the next; for ms1280 the advance equals the window, so nothing overlaps.
    while (audioBuffer_.size() >= chunk) {
        processChunkAndDecode(std::span<const float>(audioBuffer_.data(), chunk), pending);
        // The drop happens only after the window committed, so a throwing window stays first in
        // the buffer.
        dropFront(static_cast<size_t>(chunkSize_.shiftSamples()));
    }
}

// The audio left after the full windows has not been decoded yet (a window decodes only its
// first `shiftSamples`), so padded windows run until the advance has passed every real sample.
// A failed tail window gives its padding back, so a retried `finish` pads and runs the same
// windows again.
void StreamingEouAsrManager::runTailWindows(StreamingCallbackQueue& pending) {
    const auto chunk = static_cast<size_t>(chunkSize_.chunkSamples());
    const auto shift = static_cast<size_t>(chunkSize_.shiftSamples());
    // Only real samples are counted here, never padding.
    size_t undecoded = audioBuffer_.size();
    while (undecoded > 0) {
        // Trace for ms160 with 2000 samples left: pad to 2560, run, and drop 1280, leaving 720
        // real samples plus zeros with undecoded at 720. The second padded window then brings
        // undecoded to 0.
        if (audioBuffer_.size() < chunk) audioBuffer_.resize(chunk, 0.0f);
        try {
            processChunkAndDecode(std::span<const float>(audioBuffer_.data(), chunk), pending);
        } catch (...) {
            // After each drop the undecoded real samples sit at the front, so shrinking to their
            // count removes exactly the padding.
            audioBuffer_.resize(undecoded);
            throw;
        }
        dropFront(shift);
        undecoded = undecoded > shift ? undecoded - shift : 0;
    }
    // Releases the leftover padding and its capacity.
    std::vector<float>().swap(audioBuffer_);
}

void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> window, StreamingCallbackQueue& pending) {
    // tokenizer_ is not required: without it windows still decode and accumulate ids, but raw
    // strings and callbacks are skipped.
    if (!streamingEncoder_ || !caches_ || !rnntDecoder_) throw ASRError::notInitialized();
    commitWindow(runWindowModels(window), pending);
}

StreamingEouAsrManager::WindowResult StreamingEouAsrManager::runWindowModels(std::span<const float> window) {
    // Pre-emphasis restarts in every window: the windows overlap, so no sample precedes one.
    AudioMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(window, 0.0f);
    ml::MultiArray audioSignal({1, 128, mel.numFrames}, ml::MultiArrayDataType::Float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal.data<float>());
    ml::MultiArray audioLength({1}, ml::MultiArrayDataType::Int32);
    audioLength.data<int32_t>()[0] = static_cast<int32_t>(mel.melLength);

    // The current caches are passed in but caches_ is never modified in this method, so a throw
    // anywhere here leaves the stream untouched.
    const ml::DictionaryFeatureProvider inputs({{"audio_signal", audioSignal},
                                                {"audio_length", audioLength},
                                                {"pre_cache", caches_->preCache},
                                                {"cache_last_channel", caches_->channel},
                                                {"cache_last_time", caches_->time},
                                                {"cache_last_channel_len", caches_->channelLen}});
    const ml::DictionaryFeatureProvider output = streamingEncoder_->prediction(inputs);
    // Turns a bad output into processingFailed, with a separate message for a missing output and a
    // malformed one.
    const auto misread = [](const ModelOutputFault& fault) {
        if (fault.isMissing()) {
            return ASRError::processingFailed("Missing encoder output");
        }
        return ASRError::processingFailed("Encoder " + fault.description());
    };
    const ml::MultiArray* encoded = &checkedOutput(output, "encoded_output", outputTypes::floats, 1, misread);

    WindowResult result;
    result.caches = EncoderCacheManager::extractCachesFromOutput(output, "new_cache_last_channel", "new_cache_last_time",
                                                                 "new_cache_last_channel_len");
    // When the model gives no new_pre_cache, the previous pre-cache keeps being fed to later
    // windows.
    if (const ml::MultiArray* preCache =
            optionalCheckedOutput(output, "new_pre_cache", outputTypes::floats, 0, misread)) {
        result.preCache = *preCache;
    }
    // The decoder keeps its state unless the whole window decodes, so this is the last step
    // that can fail.
    result.decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());
    if (debugFeatures_) result.features = std::move(mel.mel);
    return result;
}

void StreamingEouAsrManager::commitWindow(WindowResult&& result, StreamingCallbackQueue& pending) {
    // A cache the model did not return keeps its previous value.
    if (result.preCache) caches_->preCache = std::move(*result.preCache);
    if (result.caches.channel) caches_->channel = std::move(*result.caches.channel);
    if (result.caches.time) caches_->time = std::move(*result.caches.time);
    if (result.caches.len) caches_->channelLen = std::move(*result.caches.len);
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), result.features.begin(), result.features.end());

    const auto& decoded = result.decoded;
    const bool hasTokens = !decoded.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_) {
        for (const int id : decoded.tokenIds) {
            // An id the vocabulary lacks is recorded as "<id:N>", so raw strings stay one-to-one
            // with token ids while a tokenizer is loaded.
            accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
        }
    }
    // Token frames are relative to the window; the frames of earlier windows are added here. For
    // ms160 the third window (processedChunks_ 2) starts at frame 4, so a token at frame 1 lands
    // at (4 + 1) × 40 = 200 ms.
    const int64_t firstFrame = int64_t(processedChunks_) * chunkSize_.validOutputLen();
    for (const int frame : decoded.tokenFrames) {
        accumulatedTokenTimestampsMs_.push_back((firstFrame + frame) * chunkSize_.millisecondsPerDecodedFrame());
    }
    // The partial callback receives the whole transcript so far, and only when this window added
    // tokens.
    if (partialCallback_ && tokenizer_ && hasTokens) pending.add(partialCallback_, tokenizer_->decode(accumulatedTokenIds_));
    totalSamplesProcessed_ += chunkSize_.shiftSamples();
    updateDebounce(decoded.eouDetected, hasTokens, pending);
    // The counter is incremented last, so the timestamps and debounce logs above used this
    // window's zero-based index.
    ++processedChunks_;
}

// Only consecutive windows that end in the end-of-utterance token without speech count toward
// the debounce; the end of utterance is confirmed once until `reset`.
void StreamingEouAsrManager::updateDebounce(bool eouDetected, bool hasTokens, StreamingCallbackQueue& pending) {
    // A window with tokens, or one without the end-of-utterance token, restarts the debounce.
    if (!eouDetected || hasTokens) {
        eouFirstDetectedAt_.reset();
        return;
    }
    if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    // For ms160 with the 1280 ms default, the first silent window sets the start and each later
    // one adds 1280 samples (80 ms). Confirmation therefore comes at the 17th consecutive window
    // (16 × 80 = 1280). With ms1280 it comes at the second window, and with a debounce of 0 at the
    // first.
    const int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kSampleRate;
    // eouDetected_ is cleared only by reset, not by finish, so later silences queue no second
    // callback.
    if (elapsedMs < eouDebounceMs_ || eouDetected_) return;
    eouDetected_ = true;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsedMs) +
                 "ms silence");
    // The timestamp is the end of the audio advanced since the last reset; for example, 64000
    // samples give 4000 ms.
    accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / kSampleRate);
    if (eouCallback_ && tokenizer_) pending.add(eouCallback_, tokenizer_->decode(accumulatedTokenIds_));
}

}  // namespace sonalith
