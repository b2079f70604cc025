/*
 * Runs one synthesis session on its own thread. Texts arrive through a closeable channel; each is
 * trimmed, split into token-bounded chunks, and every chunk is synthesized frame by frame into the
 * session's frame writer. One loop serves two paths. The cache path clones a key-value snapshot
 * taken after the voice prefill and calls separate conditioning, step and flow models. The
 * stateful path lazily builds a state engine and a half-precision voice snapshot, then resets to
 * that snapshot before each chunk. A stop source, checked between chunks and between frames, ends
 * generation, and the loop ends the writer either normally or with the caught exception.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiFrames.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"

namespace sonalith {

using namespace PocketTtsSynthesizer;


// Both public constructors delegate here. `rng_` reads `common_.seed` after `common_` has been
// moved in, which works only because `common_` is declared before `rng_` in the class. The
// generator is seeded once per session, so later chunks continue one random sequence instead of
// repeating it.
PocketTtsSession::PocketTtsSession(Common common, std::pair<PocketTtsFrameStream, PocketTtsFrameWriter> stream)
    : common_(std::move(common)),
      rng_(common_.seed),
      frames_(std::move(stream.first)),
      writer_(std::move(stream.second)) {}

// Exactly one of `cache_` and `stateful_` ends up set, and `generateChunk` picks the path by
// whether `stateful_` holds a value.
PocketTtsSession::PocketTtsSession(CacheEngine engine, Common common)
    : PocketTtsSession(std::move(common), PocketTtsFrameStream::make()) {
    cache_ = std::move(engine);
}

PocketTtsSession::PocketTtsSession(StateEngine engine, Common common)
    : PocketTtsSession(std::move(common), PocketTtsFrameStream::make()) {
    stateful_ = std::move(engine);
}

// Cancelling before joining makes a receive that is waiting on the text channel return, so the
// join does not wait for text that will never come.
PocketTtsSession::~PocketTtsSession() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void PocketTtsSession::start() {
    // A second call does nothing while the thread is still joinable.
    if (thread_.joinable()) return;
    // The reader leaving ends the session as `cancel` does; the hook only sets flags.
    frames_.setTerminationHook([stop = stop_, texts = texts_]() mutable {
        stop.request_stop();
        texts.cancel();
    });
    // The thread starts only after the termination hook is installed, so a reader that leaves
    // early is always seen.
    thread_ = std::jthread([this] { generateLoop(); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.send(std::move(text)); }

void PocketTtsSession::finish() { texts_.finish(); }

void PocketTtsSession::cancel() {
    // Stop is requested first, so that a frame loop already running breaks at its next
    // `isCancelled` check instead of producing more audio.
    stop_.request_stop();
    texts_.cancel();
    writer_.finish();
}

void PocketTtsSession::generateLoop() {
    // This counts only non-empty texts. For example, the texts "a", "   " and "b" get utterance 0
    // and 1, because the blank one hits `continue` before the increment.
    int64_t utterance = 0;
    try {
        // The loop ends when `receive` yields no text: after `finish` drains the queue, after
        // `cancel`, or once stop is requested on the token.
        while (auto text = texts_.receive(stop_.get_token())) {
            if (isCancelled()) break;
            const std::string trimmed(TextRules::trimmedWhiteSpace(*text));
            if (trimmed.empty()) continue;
            const auto chunks = chunkTextWithMetadata(trimmed, *common_.constants->tokenizer, common_.maxTokensPerChunk,
                                                      common_.language);
            logger_.info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const auto count = static_cast<int64_t>(chunks.size());
            // Cancellation is checked before each chunk. Each chunk receives its index and the
            // chunk count, so frames can be placed within the utterance.
            for (int64_t i = 0; i < count && !isCancelled(); ++i) generateChunk(chunks[static_cast<size_t>(i)], i, count, utterance);
            ++utterance;
        }
        // This normal end is reached after `finish` or `cancel`. Any exception from chunking or
        // generation instead reaches the catch below, which hands it to the stream so the reader
        // sees the failure.
        writer_.finish();
    } catch (...) {
        writer_.finish(std::current_exception());
    }
}

void PocketTtsSession::generateChunk(const TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount, int64_t utterance) {
    if (stateful_) {
        generateChunkStateful(chunk, chunkIndex, chunkCount, utterance);
    } else {
        generateChunkCache(chunk, chunkIndex, chunkCount, utterance);
    }
}

// Each space becomes the word-start mark and one more mark is put in front. For example, "hi
// there" is decoded as mark+"hi"+mark+"there". Empty text yields no ids and a `tokenCount` of 0.
// The flat embedding that is returned holds the token embeddings in order, and `tokenCount` tells
// callers how many tokens it spans.
std::vector<float> PocketTtsSession::embeddedTokens(const std::string& normalized, int64_t& tokenCount) const {
    std::vector<int64_t> ids;
    if (!normalized.empty()) {
        std::string marked;
        for (const char c : normalized) marked += c == ' ' ? std::string(TextRules::wordStartMark) : std::string(1, c);
        ids = common_.constants->tokenizer->viterbiDecode(std::string(TextRules::wordStartMark) + marked);
    }
    tokenCount = static_cast<int64_t>(ids.size());
    return flatten(embedTokens(ids, *common_.constants));
}

void PocketTtsSession::generateChunkCache(const TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount,
                                          int64_t utterance) {
    const CacheEngine& engine = *cache_;
    // The models are checked on every chunk because `generateChunkCache` dereferences all three
    // models below.
    if (!engine.condModel || !engine.stepModel || !engine.flowModel) {
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    }
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, common_.language);
    logger_.info("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized.text + "'");
    int64_t tokenCount = 0;
    const std::vector<float> flat = embeddedTokens(normalized.text, tokenCount);
    // Working on a clone keeps `voiceKVSnapshot` untouched, so every chunk begins from the same
    // voice-conditioned cache.
    KVCacheState cache = cloneKVCacheState(engine.voiceKVSnapshot);
    const ConditioningModels models{engine.condModel.get(), &engine.condLayerKeys, engine.condPrefillModel.get(),
                                    engine.condPrefillLayerKeys ? &*engine.condPrefillLayerKeys : nullptr,
                                    engine.useCondPrefill};
    conditionTokens(flat, tokenCount, cache, models);
    // `maxFrames` bounds the loop when the EOS logit never crosses the threshold.
    const int64_t maxFrames = estimateMaxFrames(chunk.text);
    // Frames continue for `stopOffset` steps past the first EOS. For example, with EOS at step 10
    // and an offset of 5, steps 10 to 14 are still decoded and the loop breaks at step 15 without
    // decoding it.
    const int64_t stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // The first input depends on whether the step model's layer keys include value-cache keys:
    // with them it is the BOS latent, without them a NaN sequence.
    ml::MultiArray sequence = engine.flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(common_.constants->bosEmbedding)
                                                                : createNaNSequence();
    PocketTtsMimiFrames frames(common_.mimiState, *common_.mimiModel, common_.mimiKeys, writer_);
    std::optional<int64_t> eosStep;
    for (int64_t step = 0; step < maxFrames; ++step) {
        if (isCancelled()) break;
        const FlowStepResult result = runFlowLMStep(sequence, common_.bosEmb, cache, *engine.stepModel, engine.flowlmLayerKeys);
        // Only the first crossing of the threshold is recorded, so the stop point does not move
        // when later steps also exceed it.
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger_.info("Session chunk " + std::to_string(chunkIndex) + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + stopOffset) break;
        // The flow decoder draws from the session-wide `rng_` at the session temperature. The
        // resulting latent is both the next step's input and this frame's audio source.
        std::vector<float> latent = flowDecode(result.transformerOut, common_.temperature, *engine.flowModel, rng_);
        sequence = createSequenceFromLatent(latent);
        // The latent is moved only after `sequence` has been built from it.
        frames.decode(std::move(latent), AudioFrame{{}, step, chunkIndex, chunkCount, utterance});
    }
    // This runs after cancellation or an early break too, so the frames of the chunk are completed
    // before the next chunk starts.
    frames.finish();
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    // The engine is built on the first stateful chunk and reused for every later one, together
    // with its model state.
    if (!stateEngine_) {
        stateEngine_ = std::make_unique<PocketTtsStateEngine>(stateful_->stateModels, common_.language.transformerLayers());
    }
    return *stateEngine_;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    // The voice snapshot is computed once per session. It comes from the voice file's cache
    // snapshot if there is one, from an all-zero state if there is no prompt, or otherwise from
    // prefilling BOS followed by the audio prompt.
    if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
    const PocketTtsVoiceData& voice = stateful_->voiceData;
    if (voice.cacheSnapshot) {
        stateVoiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, common_.language.transformerLayers());
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        stateVoiceSnapshot_ = engine.captureSnapshot();
    } else {
        const auto& bos = common_.constants->bosBeforeVoice;
        if (!bos) {
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
                "(Sonalith #592 fix).");
        }
        // This is the number of floats the prompt needs. For example, a `promptLength` of 10 needs
        // 10 × `embeddingDim` values, and any extra values in `audioPrompt` are ignored.
        const auto promptValues = static_cast<size_t>(voice.promptLength * PocketTtsConstants::embeddingDim);
        if (voice.audioPrompt.size() < promptValues) {
            throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voice.audioPrompt.size()) +
                                                   " values, expected at least " + std::to_string(promptValues));
        }
        std::vector<float> flat(bos->begin(), bos->end());
        flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        engine.resetToZero();
        // The token count `promptLength + 1` treats the BOS vector as one more token in front of
        // the prompt.
        engine.prefill(flat, voice.promptLength + 1);
        stateVoiceSnapshot_ = engine.captureSnapshot();
    }
    logger_.info("Session state voice snapshot ready at position " +
                 std::to_string(static_cast<int64_t>(stateVoiceSnapshot_->position)));
    return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount,
                                             int64_t utterance) {
    PocketTtsStateEngine& engine = stateEngine();
    // Building the snapshot can reset and prefill the engine. That is why the snapshot is taken
    // before `reset` restores it below.
    const PocketTtsStateEngine::Fp16Snapshot& snapshot = stateVoiceFp16Snapshot(engine);
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, common_.language);
    logger_.info("Session chunk " + std::to_string(chunkIndex) + " (state): '" + normalized.text + "'");
    int64_t tokenCount = 0;
    const std::vector<float> flat = embeddedTokens(normalized.text, tokenCount);
    // Restoring the voice state before every chunk stops one chunk's text from conditioning the
    // next chunk.
    engine.reset(snapshot);
    engine.prefill(flat, tokenCount);
    logger_.info("State KV prefilled to position " + std::to_string(static_cast<int64_t>(engine.position())));
    const int64_t maxFrames = estimateMaxFrames(chunk.text);
    const int64_t stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // The first input is at most the first 32 values of the BOS embedding.
    std::vector<float> sequence(common_.constants->bosEmbedding.begin(),
                                common_.constants->bosEmbedding.begin() +
                                    std::min<std::ptrdiff_t>(32, static_cast<std::ptrdiff_t>(common_.constants->bosEmbedding.size())));
    PocketTtsMimiFrames frames(common_.mimiState, *common_.mimiModel, common_.mimiKeys, writer_);
    std::optional<int64_t> eosStep;
    for (int64_t step = 0; step < maxFrames; ++step) {
        if (isCancelled()) break;
        // Noise is drawn from the session-wide generator for each frame, so the random sequence
        // continues across chunks.
        const std::array<float, 32> noise = flowNoise(rng_, common_.temperature);
        const PocketTtsStateEngine::Frame frame = engine.generateFrame(sequence, noise);
        if (frame.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger_.info("Session chunk " + std::to_string(chunkIndex) + " (state) EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + stopOffset) break;
        sequence.assign(frame.latent.begin(), frame.latent.end());
        // `sequence` is passed rather than moved because it is also the next step's input.
        frames.decode(sequence, AudioFrame{{}, step, chunkIndex, chunkCount, utterance});
    }
    frames.finish();
}

}  // namespace sonalith
