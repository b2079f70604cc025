// The work of StreamingNemotronAsrManager on one chunk: mel features behind the carried frames,
// the cached encoder, greedy RNN-T decoding of its frames, and the commit of the results.
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <algorithm>
#include <array>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Caps the non-blank tokens taken from one encoder frame, so a joint that never chooses the blank
// still lets decoding move on to the next frame after 10 tokens.
constexpr int kMaxSymbolsPerFrame = 10;
// Each encoder frame covers 0.08 s. This is both a token's start offset per frame and its
// duration: absolute frame 25 starts at 2.0 s and ends at 2.08 s.
constexpr double kSecondsPerFrame = 0.08;

// Reads element [0, b, t] of a three-dimensional array as a double, with the batch index fixed at
// 0; b is the mel band and t the frame.
double at(const MultiArray& array, int64_t b, int64_t t) {
    const std::array<int64_t, 3> index{0, b, t};
    return array.value(index);
}

// The first step [1, H, 1] of a prediction-network output [1, H, U].
MultiArray firstDecoderStep(const MultiArray& decoderOut) { return frameStep(decoderOut, 0); }

// Returns the index of the largest logit. The strict comparison keeps the earlier index on ties,
// so [0.1, 0.7, 0.7] gives 1. An empty array gives 0.
int64_t argmax(const MultiArray& logits) {
    int64_t best = 0;
    double bestValue = logits.count() > 0 ? logits[0] : 0.0;
    for (int64_t i = 1; i < logits.count(); ++i) {
        const double value = logits[i];
        if (value > bestValue) {
            best = i;
            bestValue = value;
        }
    }
    return best;
}

}  // namespace

// One chunk's outputs, not yet part of the stream.
struct StreamingNemotronAsrManager::ChunkResult {
    // Each of the three cache pieces is optional. commitChunk replaces only the pieces the encoder
    // actually returned.
    EncoderCacheManager::ExtractedCaches caches;
    MultiArray melCache;
    // Starts as a copy of decoderState_ and is threaded through every frame, so it ends as the
    // state after the chunk's last frame.
    DecoderState state;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> timings;
    // The number of encoder frames the chunk produced. commitChunk adds it to absoluteFrameBase_
    // so the next chunk's token times continue from here.
    int64_t frames = 0;
};

// Samples are erased only after processChunk returns. If a chunk throws, it stays at the front of
// the buffer and is retried next time. Fewer than one chunk of samples is left waiting.
void StreamingNemotronAsrManager::runWholeChunks(StreamingCallbackQueue& pending) {
    const auto chunk = static_cast<size_t>(config_.chunkSamples());
    while (audioBuffer_.size() >= chunk) {
        processChunk(std::span<const float>(audioBuffer_.data(), chunk), pending);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
}

// Example: with 1000-sample chunks and 2400 samples buffered, two whole chunks run. The last 400
// samples are then padded with 600 zeros to make a final chunk.
void StreamingNemotronAsrManager::finishLocked(StreamingCallbackQueue& pending) {
    requireModels();
    if (!tokenizer_) throw ASRError::notInitialized();
    runWholeChunks(pending);
    if (audioBuffer_.empty()) return;
    // The buffer keeps its real samples until the padded tail succeeds, so a retry pads again.
    std::vector<float> tail = audioBuffer_;
    tail.resize(static_cast<size_t>(config_.chunkSamples()), 0.0f);
    processChunk(tail, pending);
    // Swapping with an empty vector frees the buffer's capacity as well as its contents.
    std::vector<float>().swap(audioBuffer_);
}

// runChunkModels only reads stream state, and commitChunk alone writes it. An exception from the
// models therefore leaves caches, decoder state and accumulated tokens exactly as they were.
void StreamingNemotronAsrManager::processChunk(std::span<const float> samples, StreamingCallbackQueue& pending) {
    requireModels();
    if (!cacheChannel_.isValid() || !decoderState_) throw ASRError::notInitialized();
    commitChunk(runChunkModels(samples), pending);
}

// mel_length is always totalMelFrames, because prependMelCache always builds a full [1, B, M]
// input whatever the chunk's length.
StreamingNemotronAsrManager::ChunkResult StreamingNemotronAsrManager::runChunkModels(std::span<const float> samples) const {
    const MultiArray chunkMel = melExtractor_->melSpectrogram(samples);
    MultiArray length({1}, MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(config_.totalMelFrames);
    const auto output = encoder_->prediction(ml::DictionaryFeatureProvider({{"mel", prependMelCache(chunkMel)},
                                                                           {"mel_length", length},
                                                                           {"cache_channel", cacheChannel_},
                                                                           {"cache_time", cacheTime_},
                                                                           {"cache_len", cacheLen_}}));
    // An encoder output that is missing, not floating point or empty is raised as processingFailed
    // with this message.
    const MultiArray* encoded = &checkedOutput(output, "encoded", outputTypes::floats, 1,
                                               "Encoder failed to produce output", ASRError::processingFailed);

    ChunkResult result;
    result.caches = EncoderCacheManager::extractCachesFromOutput(output, "cache_channel_out", "cache_time_out", "cache_len_out");
    result.melCache = extractMelCache(chunkMel);
    result.state = *decoderState_;
    // An encoded output that is not three-dimensional yields zero frames. The chunk then decodes
    // nothing and does not advance absoluteFrameBase_.
    result.frames = encoded->shape().size() == 3 ? encoded->shape()[2] : 0;
    for (int64_t t = 0; t < result.frames; ++t) decodeFrame(*encoded, t, result.state, result);
    return result;
}

// Runs up to kMaxSymbolsPerFrame joint steps on one frame. A blank ends the frame and leaves the
// state as it was; each other token is recorded and becomes the state for the next step.
void StreamingNemotronAsrManager::decodeFrame(const MultiArray& encoded, int64_t t, DecoderState& state,
                                              ChunkResult& result) const {
    const MultiArray encoderStep = frameStep(encoded, t);
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
        Step step = runDecoderStep(state, encoderStep);
        if (step.token == config_.blankIdx) return;
        // Ids are stored as int and as the int32 last token, so a larger index is rejected rather
        // than truncated.
        if (step.token > INT32_MAX) throw ASRError::processingFailed("Joint chose token " + std::to_string(step.token));
        // absoluteFrameBase_ counts the frames of committed chunks. Example: a base of 28 and t of
        // 3 give a start of 31 × 0.08 = 2.48 s and an end of 2.56 s.
        const double start = double(absoluteFrameBase_ + t) * kSecondsPerFrame;
        const int id = static_cast<int>(step.token);
        result.tokenIds.push_back(id);
        // The text is the tokenizer's raw token, or empty when there is no tokenizer or no token
        // for the id. Confidence is always 1.0.
        result.timings.push_back({tokenizer_ ? tokenizer_->rawToken(id).value_or("") : "", id, start,
                                  start + kSecondsPerFrame, 1.0f});
        state = DecoderState{std::move(step.h), std::move(step.c), static_cast<int32_t>(step.token)};
    }
}

// Feeds the last token, with a length of 1, and the state's h and c to the prediction network. It
// returns the joint's argmax with the new h and c, which the caller adopts only for a non-blank
// token.
StreamingNemotronAsrManager::Step StreamingNemotronAsrManager::runDecoderStep(const DecoderState& state,
                                                                              const MultiArray& encoderStep) const {
    MultiArray token({1, 1}, MultiArrayDataType::Int32);
    token.data<int32_t>()[0] = state.lastToken;
    MultiArray tokenLength({1}, MultiArrayDataType::Int32);
    tokenLength.data<int32_t>()[0] = 1;
    // The fused decoder_joint model is used whenever it is loaded. decoder_ and joint_ are used
    // only without it.
    if (decoderJoint_) {
        const auto out = decoderJoint_->prediction(ml::DictionaryFeatureProvider(
            {{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}, {"encoder", encoderStep}}));
        const std::string failure = "Fused decoder_joint failed";
        const MultiArray& logits =
            checkedOutput(out, "logits", outputTypes::floats, 1, failure, ASRError::processingFailed);
        const MultiArray& h = checkedOutput(out, "h_out", outputTypes::floats, 1, failure, ASRError::processingFailed);
        const MultiArray& c = checkedOutput(out, "c_out", outputTypes::floats, 1, failure, ASRError::processingFailed);
        return {argmax(logits), h, c};
    }
    const auto out = decoder_->prediction(
        ml::DictionaryFeatureProvider({{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}}));
    const std::string failure = "Decoder failed";
    const MultiArray* decoderOut =
        &checkedOutput(out, "decoder_out", outputTypes::floats, 1, failure, ASRError::processingFailed);
    const MultiArray* h = &checkedOutput(out, "h_out", outputTypes::floats, 1, failure, ASRError::processingFailed);
    const MultiArray* c = &checkedOutput(out, "c_out", outputTypes::floats, 1, failure, ASRError::processingFailed);
    const auto joint = joint_->prediction(
        ml::DictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", firstDecoderStep(*decoderOut)}}));
    const MultiArray& logits =
        checkedOutput(joint, "logits", outputTypes::floats, 1, "Joint failed", ASRError::processingFailed);
    return {argmax(logits), *h, *c};
}

// Cache pieces absent from the encoder output keep their previous values. The partial callback is
// queued, not called, and only when this chunk added tokens. It receives the decoded text of every
// token so far, not just this chunk's.
void StreamingNemotronAsrManager::commitChunk(ChunkResult&& result, StreamingCallbackQueue& pending) {
    if (result.caches.channel) cacheChannel_ = std::move(*result.caches.channel);
    if (result.caches.time) cacheTime_ = std::move(*result.caches.time);
    if (result.caches.len) cacheLen_ = std::move(*result.caches.len);
    melCache_ = std::move(result.melCache);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), result.timings.begin(), result.timings.end());
    absoluteFrameBase_ += result.frames;
    decoderState_ = std::move(result.state);
    if (!result.tokenIds.empty() && partialCallback_ && tokenizer_) {
        pending.add(partialCallback_, tokenizer_->decode(accumulatedTokenIds_));
    }
    ++processedChunks_;
}

// [1, B, M]: the carried frames first, then the chunk's frames up to M − P of them.
MultiArray StreamingNemotronAsrManager::prependMelCache(const MultiArray& chunkMel) const {
    const int64_t bands = config_.melFeatures;
    const int64_t total = config_.totalMelFrames;
    const int64_t carried = config_.preEncodeCache;
    MultiArray input({1, bands, total}, MultiArrayDataType::Float32);
    float* out = input.data<float>();
    const int64_t chunkBands = std::min(bands, chunkMel.shape()[1]);
    if (melCache_) {
        const int64_t frames = std::min(melCache_->shape()[2], total);
        for (int64_t b = 0; b < std::min(bands, melCache_->shape()[1]); ++b) {
            for (int64_t j = 0; j < frames; ++j) out[b * total + j] = static_cast<float>(at(*melCache_, b, j));
        }
    }
    const int64_t frames = std::min(total - carried, chunkMel.shape()[2]);
    for (int64_t b = 0; b < chunkBands; ++b) {
        for (int64_t j = 0; j < frames; ++j) out[b * total + carried + j] = static_cast<float>(at(chunkMel, b, j));
    }
    return input;
}

// The last min(Tm, P) frames of the chunk's mel.
MultiArray StreamingNemotronAsrManager::extractMelCache(const MultiArray& chunkMel) const {
    const int64_t bands = chunkMel.shape()[1];
    const int64_t chunkFrames = chunkMel.shape()[2];
    const int64_t n = std::min(chunkFrames, config_.preEncodeCache);
    MultiArray cache({1, bands, n}, MultiArrayDataType::Float32);
    for (int64_t b = 0; b < bands; ++b) {
        for (int64_t j = 0; j < n; ++j) cache.data<float>()[b * n + j] = static_cast<float>(at(chunkMel, b, chunkFrames - n + j));
    }
    return cache;
}

}  // namespace sonalith
