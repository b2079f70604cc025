#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/CloseableChannel.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sonalith {

namespace ml {
class Model;
}

// Incremental synthesis with one voice: texts go in one after another (`enqueue`), frames come
// out of one stream (`frames`) while they are produced. Every chunk starts from the same
// voice-conditioned state, so the voice is prefilled once per session; the Mimi state and the
// random generator run on from chunk to chunk and text to text, so the audio continues without
// a break. Frames carry `utteranceIndex`: the number of non-empty texts taken up before.
//
// Two engines behind one loop: the cache engine (explicit key-value arrays) and the stateful
// engine (`aneState`: the caches live in the state of the multifunction model). The loop runs on
// the session's own thread, each frame's Mimi decoding on one more (overlapping the next step).
// `enqueue`, `finish` and `cancel` only touch queues and flags, so they never wait on a model
// call. The first failure ends `frames` with its error and nothing more is spoken. Destroying
// the session cancels it and waits for the thread.
class PocketTtsSession {
public:
    struct CacheEngine {
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;  // after the voice prefill; never written again
        std::shared_ptr<const ml::Model> condModel;
        std::shared_ptr<const ml::Model> condPrefillModel;
        bool useCondPrefill = false;
        std::shared_ptr<const ml::Model> stepModel;
        std::shared_ptr<const ml::Model> flowModel;
        PocketTtsLayerKeys condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
    };
    struct StateEngine {
        PocketTtsStateModels stateModels;
        PocketTtsVoiceData voiceData;  // prefilled on the first chunk
    };
    struct Common {
        PocketTtsSynthesizer::MimiState mimiState;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::shared_ptr<const ml::Model> mimiModel;
        PocketTtsMimiKeys mimiKeys;
        ml::MultiArray bosEmb;
        float temperature = 0.0f;
        uint64_t seed = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        int64_t maxTokensPerChunk = 50;
    };

    PocketTtsSession(CacheEngine engine, Common common);
    PocketTtsSession(StateEngine engine, Common common);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Starts the generation thread; once, before the session is handed out.
    void start();

    // Queues the text as it is; after `finish` or `cancel` it is dropped without notice.
    void enqueue(std::string text);
    // No more texts: what is queued is spoken, then `frames` ends normally.
    void finish();
    // Returns at once, without waiting for the generation thread: queued texts are dropped, the
    // stream is ended normally and generation is asked to stop at its next check. A model call
    // under way runs to its end, but what it makes is dropped. Frames queued before the call can
    // still be read; `frames` ends after them. Ending `frames` from the reader's side does the same.
    void cancel();

    // The reading end of the frames. `takeFrames` moves it out (for a reader that keeps the
    // session alive itself); `frames` must not be used afterwards.
    PocketTtsFrameStream& frames() { return frames_; }
    PocketTtsFrameStream takeFrames() { return std::move(frames_); }

private:
    PocketTtsSession(Common common, std::pair<PocketTtsFrameStream, PocketTtsFrameWriter> stream);

    void generateLoop();
    void generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount,
                       int64_t utterance);
    void generateChunkCache(const PocketTtsSynthesizer::TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount,
                            int64_t utterance);
    void generateChunkStateful(const PocketTtsSynthesizer::TextChunk& chunk, int64_t chunkIndex, int64_t chunkCount,
                               int64_t utterance);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    std::vector<float> embeddedTokens(const std::string& normalized, int64_t& tokenCount) const;
    bool isCancelled() const { return stop_.stop_requested(); }

    const AppLogger logger_{"PocketTtsSession"};
    std::optional<CacheEngine> cache_;
    std::optional<StateEngine> stateful_;
    Common common_;
    SeededRNG rng_;

    CloseableChannel<std::string> texts_;
    PocketTtsFrameStream frames_;
    PocketTtsFrameWriter writer_;
    std::stop_source stop_;
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
    std::jthread thread_;  // last: joined before anything it uses goes away
};

}  // namespace sonalith
