// The per-chunk pipeline: level gate, encoder output (prefetched, or mel + carried frames +
// cached encoder), the next chunk's encoder work in parallel, decoding, and the commit.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Arrays = NemotronMultilingualArrays;

uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0.0;
    for (const float sample : samples) sum += double(sample) * double(sample);
    return std::sqrt(sum / double(samples.size())) < threshold;
}

MultiArray int32Scalar(int32_t value) {
    MultiArray array({1}, MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

// A stateful encoder advances its caches inside the State; a chunk that fails afterwards puts
// them back so that its retry does not advance the encoder twice.
class EncoderStateSnapshot {
public:
    explicit EncoderStateSnapshot(ml::State* state) : state_(state) {
        if (!state_) return;
        for (const auto& name : state_->names()) state_->withMultiArray(name, [&](MultiArray& buffer) { saved_.emplace_back(name, buffer.clone()); });
    }
    void restore() {
        for (auto& [name, copy] : saved_) state_->withMultiArray(name, [&](MultiArray& buffer) { buffer.copyFrom(copy); });
    }

private:
    ml::State* state_;
    std::vector<std::pair<std::string, MultiArray>> saved_;
};

// Everything the next chunk's encoder work needs, fixed when it starts: it touches no field.
struct PrefetchInputs {
    std::vector<float> samples;
    bool hasNext = false;
    bool stateful = false;
    OptionalArray cacheChannel, cacheTime, cacheLen, melCache;
    std::optional<NemotronMelExtractor> extractor;
    int32_t promptId = 0;
    int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    float threshold = 0.0f;
    ModelPtr encoder;
};

std::optional<MultilingualPrefetchResult> runPrefetch(const PrefetchInputs& in) {
    if (std::getenv("SONALITH_DISABLE_TRIPLE_STAGE") != nullptr || !in.hasNext || in.stateful) return std::nullopt;
    if (!in.cacheChannel || !in.cacheTime || !in.cacheLen || !in.extractor) return std::nullopt;
    if (in.threshold > 0.0f && isQuiet(in.samples, in.threshold)) return std::nullopt;
    const MultiArray mel = in.extractor->melSpectrogram(in.samples);
    const MultiArray melIn = Arrays::prependMelCachePure(in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
    const auto out = in.encoder->prediction(ml::DictionaryFeatureProvider({{"mel", melIn},
                                                                          {"mel_length", int32Scalar(int32_t(in.totalMelFrames))},
                                                                          {"prompt_id", int32Scalar(in.promptId)},
                                                                          {"cache_channel", *in.cacheChannel},
                                                                          {"cache_time", *in.cacheTime},
                                                                          {"cache_len", *in.cacheLen}}));
    const MultiArray* encoded = out.multiArray("encoded");
    const MultiArray* channel = out.multiArray("cache_channel_out");
    const MultiArray* time = out.multiArray("cache_time_out");
    const MultiArray* len = out.multiArray("cache_len_out");
    if (!encoded || !channel || !time || !len) return std::nullopt;
    OptionalArray encoderProj;
    if (const MultiArray* proj = out.multiArray("encoder_proj")) encoderProj = *proj;
    return MultilingualPrefetchResult{*encoded, encoderProj, *channel, *time, *len,
                                      Arrays::extractMelCachePure(mel, in.melFeatures, in.preEncodeCache)};
}

// The chunk's encoder output and the caches after it, not yet part of the stream.
struct EncoderStage {
    MultiArray encoded;
    OptionalArray encoderProj;
    OptionalArray cacheChannel, cacheTime, cacheLen, melCache;
    bool fromPrefetch = false;
};

}  // namespace

void StreamingNemotronMultilingualAsrManager::Impl::processChunk(std::span<const float> samples,
                                                                 std::optional<std::span<const float>> nextChunkSamples,
                                                                 StreamingCallbackQueue& pending) {
    if (!melExtractor || !encoder || !cacheChannel || !cacheTime || !cacheLen || !hState || !cState || !tokenizer) {
        throw ASRError::notInitialized();
    }
    Counters staged = counters;
    staged.chunkCount += 1;
    int64_t lowChunks = vadConsecutiveLowChunks;
    const float threshold = Arrays::vadRmsThreshold();
    if (threshold > 0.0f) {
        if (isQuiet(samples, threshold)) {
            lowChunks += 1;
            if (lowChunks >= Arrays::vadHangoverChunks()) {
                staged.vadSkipCount += 1;
                counters = staged;
                vadConsecutiveLowChunks = lowChunks;
                absoluteFrameBase += static_cast<int64_t>(samples.size()) / 1280;
                return;
            }
        } else {
            lowChunks = 0;
        }
    }

    EncoderStage stage{.cacheChannel = cacheChannel, .cacheTime = cacheTime, .cacheLen = cacheLen, .melCache = melCache};
    EncoderStateSnapshot snapshot(prefetchedEncoded ? nullptr : encoderState.get());
    const uint64_t t0 = nowNanos();
    if (prefetchedEncoded) {
        stage.encoded = *prefetchedEncoded;
        stage.encoderProj = prefetchedEncoderProj;
        stage.fromPrefetch = true;
        staged.prepNanos += nowNanos() - t0;
    } else {
        const MultiArray mel = melExtractor->melSpectrogram(samples);
        staged.prepNanos += nowNanos() - t0;
        const uint64_t t1 = nowNanos();
        ml::DictionaryFeatureProvider inputs({{"mel", Arrays::prependMelCachePure(melCache, mel, config.totalMelFrames, config.melFeatures,
                                                                                  config.preEncodeCache)},
                                              {"mel_length", int32Scalar(int32_t(config.totalMelFrames))},
                                              {"prompt_id", int32Scalar(currentPromptId)},
                                              {"cache_len", *cacheLen}});
        ml::DictionaryFeatureProvider out;
        try {
            if (encoderState) {
                out = encoder->prediction(inputs, *encoderState, encoderPredictionOptions.value_or(ml::PredictionOptions{}));
            } else {
                inputs.set("cache_channel", *cacheChannel);
                inputs.set("cache_time", *cacheTime);
                out = predictWith(*encoder, inputs, encoderPredictionOptions);
            }
            const MultiArray* encoded = out.multiArray("encoded");
            if (encoded == nullptr) throw ASRError::processingFailed("Encoder failed to produce output");
            stage.encoded = *encoded;
        } catch (...) {
            snapshot.restore();
            throw;
        }
        const auto caches = EncoderCacheManager::extractCachesFromOutput(out, "cache_channel_out", "cache_time_out", "cache_len_out");
        if (caches.channel && !encoderState) stage.cacheChannel = caches.channel;
        if (caches.time && !encoderState) stage.cacheTime = caches.time;
        if (caches.len) stage.cacheLen = caches.len;
        if (const MultiArray* proj = out.multiArray("encoder_proj")) stage.encoderProj = *proj;
        staged.encNanos += nowNanos() - t1;
        stage.melCache = Arrays::extractMelCachePure(mel, config.melFeatures, config.preEncodeCache);
    }

    PrefetchInputs prefetchInputs{.hasNext = nextChunkSamples.has_value(),
                                  .stateful = encoderState != nullptr,
                                  .cacheChannel = stage.cacheChannel,
                                  .cacheTime = stage.cacheTime,
                                  .cacheLen = stage.cacheLen,
                                  .melCache = stage.melCache,
                                  .extractor = prefetchMelExtractor,
                                  .promptId = currentPromptId,
                                  .totalMelFrames = config.totalMelFrames,
                                  .melFeatures = config.melFeatures,
                                  .preEncodeCache = config.preEncodeCache,
                                  .threshold = threshold,
                                  .encoder = encoder};
    if (nextChunkSamples) prefetchInputs.samples.assign(nextChunkSamples->begin(), nextChunkSamples->end());
    // The future of std::async waits for the task when it goes, on every way out of this scope.
    std::future<std::optional<MultilingualPrefetchResult>> prefetch =
        std::async(std::launch::async, [inputs = std::move(prefetchInputs)] { return runPrefetch(inputs); });

    MultilingualChunkStage decoded{.firstDetectedLanguage = firstDetectedLanguage, .h = *hState, .c = *cState, .token = lastToken};
    const uint64_t t2 = nowNanos();
    int64_t frames = 0;
    try {
        requireFloatArray(stage.encoded, "encoded");
        if (stage.encoded.shape().size() < 3) {
            throw ASRError::processingFailed("Encoder output \"encoded\" must have rank 3 (got rank " +
                                             std::to_string(stage.encoded.shape().size()) + ")");
        }
        frames = stage.encoded.shape()[2];
        decodeChunk(decoded, stage.encoded, stage.encoderProj, frames);
    } catch (...) {
        snapshot.restore();
        throw;
    }
    staged.decNanos += nowNanos() - t2;

    std::optional<MultilingualPrefetchResult> next;
    try {
        next = prefetch.get();
    } catch (const std::exception& error) {
        // The chunk itself is decoded; the next call simply encodes its chunk on its own.
        logger.warning(std::string("Prefetch of the next chunk failed (") + error.what() + "); the next chunk is encoded in turn");
    }

    staged.specWindowsTotal += decoded.specWindowsTotal;
    staged.specWindowsAllBlank += decoded.specWindowsAllBlank;
    staged.specWindowsHitNonBlank += decoded.specWindowsHitNonBlank;
    counters = staged;
    vadConsecutiveLowChunks = lowChunks;
    prefetchedEncoded.reset();
    prefetchedEncoderProj.reset();
    cacheChannel = std::move(stage.cacheChannel);
    cacheTime = std::move(stage.cacheTime);
    cacheLen = std::move(stage.cacheLen);
    melCache = std::move(stage.melCache);
    lastToken = decoded.token;
    hState = decoded.h;
    cState = decoded.c;
    accumulatedTokenIds.insert(accumulatedTokenIds.end(), decoded.newTokens.begin(), decoded.newTokens.end());
    accumulatedTokenTimings.insert(accumulatedTokenTimings.end(), decoded.newTimings.begin(), decoded.newTimings.end());
    firstDetectedLanguage = decoded.firstDetectedLanguage;
    if (next) {
        prefetchedEncoded = std::move(next->encoded);
        prefetchedEncoderProj = std::move(next->encoderProj);
        cacheChannel = std::move(next->cacheChannel);
        cacheTime = std::move(next->cacheTime);
        cacheLen = std::move(next->cacheLen);
        melCache = std::move(next->newMelCache);
    }
    absoluteFrameBase += frames;
    processedChunks += 1;
    if (!decoded.newTokens.empty() && partialCallback) pending.add(partialCallback, tokenizer->decode(accumulatedTokenIds).text);
}

}  // namespace sonalith
