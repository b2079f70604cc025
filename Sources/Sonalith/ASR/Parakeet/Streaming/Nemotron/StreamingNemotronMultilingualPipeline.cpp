// The per-chunk pipeline: level gate, encoder output (prefetched, or mel + carried frames +
// cached encoder), the next chunk's encoder work in parallel, decoding, and the commit.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Arrays = NemotronMultilingualArrays;

// Reads the steady clock in nanoseconds. Only the difference between two readings is used, and
// each difference is added to a stage timing in the counters.
uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Computes the root-mean-square level of the chunk. An empty span counts as quiet, the squares are
// summed in double, and a chunk is quiet only when its RMS is strictly below the threshold.
// Example: {0.1, -0.1} has an RMS of 0.1, so it is quiet for a threshold of 0.2 but not for 0.1.
bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0.0;
    for (const float sample : samples) sum += double(sample) * double(sample);
    return std::sqrt(sum / double(samples.size())) < threshold;
}

// Builds a one-element Int32 array, which is the form the encoder takes for mel_length and
// prompt_id.
MultiArray int32Scalar(int32_t value) {
    MultiArray array({1}, MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

// A stateful encoder advances its caches inside the State; a chunk that fails afterwards puts
// them back so that its retry does not advance the encoder twice.
class EncoderStateSnapshot {
public:
    // Clones every named buffer of the State when the snapshot is built. A null state saves
    // nothing, so restore() then loops over an empty list and never uses the pointer.
    explicit EncoderStateSnapshot(ml::State* state) : state_(state) {
        if (!state_) return;
        for (const auto& name : state_->names()) state_->withMultiArray(name, [&](MultiArray& buffer) { saved_.emplace_back(name, buffer.clone()); });
    }
    // Copies each saved clone back into the buffer of the same name. This undoes whatever
    // predictions wrote into the State after the snapshot was taken.
    void restore() {
        for (auto& entry : saved_) {
            state_->withMultiArray(entry.first, [&](MultiArray& buffer) { buffer.copyFrom(entry.second); });
        }
    }

private:
    ml::State* state_;
    std::vector<std::pair<std::string, MultiArray>> saved_;
};

// Everything the next chunk's encoder work needs, fixed when it starts: it touches no field.
struct PrefetchInputs {
    // Holds a copy of the next chunk's samples, so the background task keeps no reference into the
    // caller's buffer.
    std::vector<float> samples;
    bool hasNext = false;
    bool stateful = false;
    OptionalArray cacheChannel, cacheTime, cacheLen, melCache;
    // Holds a copy of the prefetch extractor, which is separate from the chunk's own melExtractor,
    // so the background thread never uses the extractor the current chunk is using.
    std::optional<NemotronMelExtractor> extractor;
    int32_t promptId = 0;
    int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    float threshold = 0.0f;
    ModelPtr encoder;
};

// Returns nullopt whenever the next chunk cannot or should not be encoded ahead. That is the case
// when SONALITH_DISABLE_TRIPLE_STAGE is set, when there is no next chunk, when the encoder is
// stateful (its caches live in the State, not in these inputs), when a cache or the extractor is
// missing, or when the level gate would call the chunk quiet.
std::optional<MultilingualPrefetchResult> runPrefetch(const PrefetchInputs& in) {
    if (std::getenv("SONALITH_DISABLE_TRIPLE_STAGE") != nullptr || !in.hasNext || in.stateful) return std::nullopt;
    if (!in.cacheChannel || !in.cacheTime || !in.cacheLen || !in.extractor) return std::nullopt;
    // A chunk that may be skipped as quiet is not encoded ahead. If the hangover then keeps it
    // after all, that chunk simply runs its own encoder.
    if (in.threshold > 0.0f && isQuiet(in.samples, in.threshold)) return std::nullopt;
    const MultiArray mel = in.extractor->melSpectrogram(in.samples);
    // Places the preEncodeCache frames carried from the current chunk in front of the new mel.
    // mel_length passes totalMelFrames for that combined input.
    const MultiArray melIn = Arrays::prependMelCachePure(in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
    const auto out = in.encoder->prediction(ml::DictionaryFeatureProvider({{"mel", melIn},
                                                                          {"mel_length", int32Scalar(int32_t(in.totalMelFrames))},
                                                                          {"prompt_id", int32Scalar(in.promptId)},
                                                                          {"cache_channel", *in.cacheChannel},
                                                                          {"cache_time", *in.cacheTime},
                                                                          {"cache_len", *in.cacheLen}}));
    // An output the prefetch cannot use leaves the chunk to its own encoder run, which reports it.
    const MultiArray* encoded = readableOutput(out, "encoded", outputTypes::floats, 0);
    const MultiArray* channel = readableOutput(out, "cache_channel_out", outputTypes::floats, 0);
    const MultiArray* time = readableOutput(out, "cache_time_out", outputTypes::floats, 0);
    const MultiArray* len = readableOutput(out, "cache_len_out", outputTypes::int32, 0);
    // All four outputs must be readable, or the whole result is dropped.
    if (!encoded || !channel || !time || !len) return std::nullopt;
    OptionalArray encoderProj;
    // encoder_proj is optional. When it is declared but unreadable, the result is dropped rather
    // than returned without it, so decoding gets the same inputs a direct run would give.
    if (out.features().contains("encoder_proj")) {
        const MultiArray* proj = readableOutput(out, "encoder_proj", outputTypes::floats, 0);
        if (proj == nullptr) return std::nullopt;
        encoderProj = *proj;
    }
    // Takes the new mel carry from the next chunk's own mel, not from melIn, in the same way as
    // encodeChunk.
    return MultilingualPrefetchResult{*encoded, encoderProj, *channel, *time, *len,
                                      Arrays::extractMelCachePure(mel, in.melFeatures, in.preEncodeCache)};
}

using EncoderStage = MultilingualEncoderStage;
using Impl = StreamingNemotronMultilingualAsrManager::Impl;
using PrefetchFuture = std::future<std::optional<MultilingualPrefetchResult>>;

// The chunk's own encoder run: mel behind the carried frames, the cached encoder (stateful or
// not), the new carry. Fields are read, never written.
EncoderStage encodeChunk(const Impl& s, std::span<const float> samples, StreamingNemotronMultilingualAsrManager::Counters& staged) {
    // The stage starts from the current caches, so any cache output the model omits keeps its
    // previous value.
    EncoderStage stage{.cacheChannel = s.cacheChannel, .cacheTime = s.cacheTime, .cacheLen = s.cacheLen, .melCache = s.melCache};
    const uint64_t t0 = nowNanos();
    const MultiArray mel = s.melExtractor->melSpectrogram(samples);
    staged.prepNanos += nowNanos() - t0;
    const uint64_t t1 = nowNanos();
    const auto& config = s.config;
    ml::DictionaryFeatureProvider inputs(
        {{"mel", Arrays::prependMelCachePure(s.melCache, mel, config.totalMelFrames, config.melFeatures, config.preEncodeCache)},
         {"mel_length", int32Scalar(int32_t(config.totalMelFrames))},
         {"prompt_id", int32Scalar(s.currentPromptId)},
         {"cache_len", *s.cacheLen}});
    // With a State, the channel and time caches live inside it and are not passed. Only cache_len
    // travels as a feature.
    ml::DictionaryFeatureProvider out;
    if (s.encoderState) {
        out = s.encoder->prediction(inputs, *s.encoderState, s.encoderPredictionOptions.value_or(ml::PredictionOptions{}));
    } else {
        inputs.set("cache_channel", *s.cacheChannel);
        inputs.set("cache_time", *s.cacheTime);
        out = predictWith(*s.encoder, inputs, s.encoderPredictionOptions);
    }
    const char* encoderFailure = "Encoder failed to produce output";
    // requireOutput throws here. processChunk catches the error, puts the State snapshot back and
    // rethrows.
    stage.encoded = requireOutput(out, "encoded", outputTypes::floats, 0, encoderFailure);
    const auto caches = EncoderCacheManager::extractCachesFromOutput(out, "cache_channel_out", "cache_time_out", "cache_len_out");
    // For a stateful encoder, the channel and time outputs are ignored even when present, because
    // the State already holds them. cache_len is taken whenever it is present.
    if (caches.channel && !s.encoderState) stage.cacheChannel = caches.channel;
    if (caches.time && !s.encoderState) stage.cacheTime = caches.time;
    if (caches.len) stage.cacheLen = caches.len;
    if (out.features().contains("encoder_proj")) {
        stage.encoderProj = requireOutput(out, "encoder_proj", outputTypes::floats, 0, encoderFailure);
    }
    staged.encNanos += nowNanos() - t1;
    // The carry for the next chunk comes from this chunk's raw mel, not from the input that had
    // the old carry prepended.
    stage.melCache = Arrays::extractMelCachePure(mel, config.melFeatures, config.preEncodeCache);
    return stage;
}

// The next chunk's encoder work on another thread; the future waits for it when it goes.
PrefetchFuture startPrefetch(const Impl& s, const EncoderStage& stage, std::optional<std::span<const float>> next, float threshold) {
    // Uses the caches from `stage` rather than the fields, because the fields are not committed
    // until the chunk succeeds. The prefetch therefore sees the caches exactly as they will be
    // after this chunk.
    PrefetchInputs inputs{.hasNext = next.has_value(),
                          .stateful = s.encoderState != nullptr,
                          .cacheChannel = stage.cacheChannel,
                          .cacheTime = stage.cacheTime,
                          .cacheLen = stage.cacheLen,
                          .melCache = stage.melCache,
                          .extractor = s.prefetchMelExtractor,
                          .promptId = s.currentPromptId,
                          .totalMelFrames = s.config.totalMelFrames,
                          .melFeatures = s.config.melFeatures,
                          .preEncodeCache = s.config.preEncodeCache,
                          .threshold = threshold,
                          .encoder = s.encoder};
    if (next) inputs.samples.assign(next->begin(), next->end());
    // std::launch::async starts the work on its own thread at once, and the lambda owns the moved
    // inputs.
    return std::async(std::launch::async, [inputs = std::move(inputs)] { return runPrefetch(inputs); });
}

// get() rethrows whatever runPrefetch threw. Only exceptions derived from std::exception become
// nullopt here; any other exception reaches processChunk's catch-all.
std::optional<MultilingualPrefetchResult> awaitPrefetch(PrefetchFuture& prefetch, const AppLogger& logger) {
    try {
        return prefetch.get();
    } catch (const std::exception& error) {
        // The chunk itself is decoded; the next call simply encodes its chunk on its own.
        logger.warning(std::string("Prefetch of the next chunk failed (") + error.what() + "); the next chunk is encoded in turn");
        return std::nullopt;
    }
}

// Checks that `encoded` is a float array of rank at least 3 and takes the frame count from axis 2.
// Example: shape [1, D, 12] gives 12 frames, all decoded into `decoded`.
int64_t decodedFrames(Impl& s, MultilingualChunkStage& decoded, const EncoderStage& stage) {
    requireFloatArray(stage.encoded, "encoded");
    if (stage.encoded.shape().size() < 3) {
        throw ASRError::processingFailed("Encoder output \"encoded\" must have rank 3 (got rank " +
                                         std::to_string(stage.encoded.shape().size()) + ")");
    }
    const int64_t frames = stage.encoded.shape()[2];
    s.decodeChunk(decoded, stage.encoded, stage.encoderProj, frames);
    return frames;
}

}  // namespace

// Applies a quiet gate with a hangover; a threshold of 0 or below turns it off. A loud chunk
// resets the run of quiet chunks, and a quiet chunk is skipped only once the run reaches
// vadHangoverChunks. On a skip, the counters and the run are committed at once, and the frame base
// advances by samples / 1280 with integer division. Example: 2560 samples advance it by 2.
bool StreamingNemotronMultilingualAsrManager::Impl::skipsQuietChunk(std::span<const float> samples, float threshold, Counters& staged,
                                                                   int64_t& lowChunks) {
    if (threshold <= 0.0f) return false;
    if (!isQuiet(samples, threshold)) {
        lowChunks = 0;
        return false;
    }
    lowChunks += 1;
    if (lowChunks < Arrays::vadHangoverChunks()) return false;
    staged.vadSkipCount += 1;
    counters = staged;
    vadConsecutiveLowChunks = lowChunks;
    absoluteFrameBase += static_cast<int64_t>(samples.size()) / 1280;
    return true;
}

void StreamingNemotronMultilingualAsrManager::Impl::processChunk(std::span<const float> samples,
                                                                 std::optional<std::span<const float>> nextChunkSamples,
                                                                 StreamingCallbackQueue& pending) {
    if (!melExtractor || !encoder || !cacheChannel || !cacheTime || !cacheLen || !hState || !cState || !tokenizer) {
        throw ASRError::notInitialized();
    }
    // Works on copies of the counters and the quiet run. They are written back only on a skip or a
    // full success, so a failed chunk leaves both untouched.
    Counters staged = counters;
    staged.chunkCount += 1;
    int64_t lowChunks = vadConsecutiveLowChunks;
    const float threshold = Arrays::vadRmsThreshold();
    if (skipsQuietChunk(samples, threshold, staged, lowChunks)) return;

    // Nothing below touches the stream until the chunk has wholly succeeded, so a failed chunk
    // fed again is decoded once, from the same caches, state and frame base.
    const bool fromPrefetch = prefetchedEncoded.has_value();
    // Takes a snapshot only when the encoder runs in this call. A prefetched chunk's encoder has
    // already run, and a stateful encoder is never prefetched.
    EncoderStateSnapshot snapshot(fromPrefetch ? nullptr : encoderState.get());
    // Decoding starts from copies of the language, h, c and last token, so a failure leaves the
    // fields as they were.
    MultilingualChunkStage decoded{.firstDetectedLanguage = firstDetectedLanguage, .h = *hState, .c = *cState, .token = lastToken};
    std::optional<MultilingualPrefetchResult> next;
    EncoderStage stage;
    int64_t frames = 0;
    try {
        if (fromPrefetch) {
            // The committed caches already came out of the prefetch run, so the stage carries them
            // unchanged.
            stage = {*prefetchedEncoded, prefetchedEncoderProj, cacheChannel, cacheTime, cacheLen, melCache};
        } else {
            stage = encodeChunk(*this, samples, staged);
        }
        // Starts the next chunk's encoder before decoding, so that it runs alongside this chunk's
        // decode.
        PrefetchFuture prefetch = startPrefetch(*this, stage, nextChunkSamples, threshold);
        const uint64_t t2 = nowNanos();
        frames = decodedFrames(*this, decoded, stage);
        staged.decNanos += nowNanos() - t2;
        next = awaitPrefetch(prefetch, logger);
    } catch (...) {
        snapshot.restore();
        throw;
    }
    staged.specWindowsTotal += decoded.specWindowsTotal;
    staged.specWindowsAllBlank += decoded.specWindowsAllBlank;
    staged.specWindowsHitNonBlank += decoded.specWindowsHitNonBlank;
    counters = staged;
    vadConsecutiveLowChunks = lowChunks;
    // Commits last; this moves out of stage, decoded and next.
    commitChunk(std::move(stage), std::move(decoded), std::move(next), frames, pending);
}

void StreamingNemotronMultilingualAsrManager::Impl::commitChunk(MultilingualEncoderStage&& stage, MultilingualChunkStage&& decoded,
                                                                std::optional<MultilingualPrefetchResult>&& next, int64_t frames,
                                                                StreamingCallbackQueue& pending) {
    // Clears the old prefetch first, so a result that has already been used is never reused when
    // `next` is empty.
    prefetchedEncoded.reset();
    prefetchedEncoderProj.reset();
    // With `next`, its caches and mel carry are one chunk further along and must be kept together
    // with its `encoded`. Without `next`, this chunk's own outputs are used.
    cacheChannel = next ? std::move(next->cacheChannel) : std::move(stage.cacheChannel);
    cacheTime = next ? std::move(next->cacheTime) : std::move(stage.cacheTime);
    cacheLen = next ? std::move(next->cacheLen) : std::move(stage.cacheLen);
    melCache = next ? std::move(next->newMelCache) : std::move(stage.melCache);
    if (next) {
        prefetchedEncoded = std::move(next->encoded);
        prefetchedEncoderProj = std::move(next->encoderProj);
    }
    lastToken = decoded.token;
    hState = std::move(decoded.h);
    cState = std::move(decoded.c);
    // Token ids and timings accumulate across chunks. The partial callback gets the text of all
    // tokens so far, and only when this chunk added any.
    accumulatedTokenIds.insert(accumulatedTokenIds.end(), decoded.newTokens.begin(), decoded.newTokens.end());
    accumulatedTokenTimings.insert(accumulatedTokenTimings.end(), decoded.newTimings.begin(), decoded.newTimings.end());
    firstDetectedLanguage = std::move(decoded.firstDetectedLanguage);
    // Advances the frame base by this chunk's encoder frames.
    absoluteFrameBase += frames;
    processedChunks += 1;
    if (!decoded.newTokens.empty() && partialCallback) pending.add(partialCallback, tokenizer->decode(accumulatedTokenIds).text);
}

}  // namespace sonalith
