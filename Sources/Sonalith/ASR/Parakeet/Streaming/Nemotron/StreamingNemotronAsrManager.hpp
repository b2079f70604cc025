#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

class StreamingCallbackQueue;
class Tokenizer;

// The English Nemotron 0.6B cache-aware streaming recogniser: audio is cut into chunks of
// `chunkMelFrames` × 160 samples (from the set's "metadata.json"); each chunk's mel frames,
// behind the last 9 frames of the chunk before, run through the cached encoder, and its encoder
// frames (80 ms each) through greedy RNN-T decoding with the prediction network (or the fused
// "decoder_joint.mlmodelc" when the set has one). Token times count encoder frames since the
// last reset; confidence is 1.
//
// Models live in the models directory under the repository's folder ("nemotron-streaming/2240ms",
// ...). A load checks the metadata against the models' declared inputs and probes the encoder
// once: an encoder that returns only zeros fails the load. A failed load leaves no models, so
// the recogniser is not initialised until a load succeeds.
//
// A chunk is all or nothing: a failed chunk leaves caches, carried mel frames, decoder state
// and tokens as they were and stays first in the pending audio.
//
// Thread-safe: one mutex serialises the operations; the partial callback runs after the chunk
// is stored, with the mutex released.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    // Without a chunk size the 2240 ms set is loaded.
    explicit StreamingNemotronAsrManager(std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    // "Nemotron 0.6B (" + the loaded metadata's chunk length + "ms)".
    std::string displayName() const override;
    NemotronStreamingConfig config() const;

    // Loads one set folder: "metadata.json" when present, the encoder (whose inputs the metadata
    // must fit), decoder and joint, the fused model when present (an earlier one is dropped
    // otherwise) and "tokenizer.json"; then checks the metadata against the decode models and
    // probes the encoder. Throws the runtime's, the tokenizer's and `ASRError`s.
    void loadModels(const std::filesystem::path& folder);
    // Root (default: the models directory) joined with the repository's folder: loaded when every
    // file the load reads is there, else downloaded through the model hub first.
    void loadModels(const std::optional<std::filesystem::path>& root,
                    const std::optional<ml::ModelConfiguration>& configuration, ProgressHandler progressHandler = {});
    void loadModels() override;

    void setPartialCallback(PartialTranscriptCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    void appendAudio(const audioio::PcmBuffer& buffer) override;
    // Appends, then processes every whole chunk; returns "".
    std::string process(const audioio::PcmBuffer& buffer);
    void processBufferedAudio() override;
    // Processes every whole chunk, then the rest zero-padded to one chunk, and hands over the
    // text since the last finish or reset. The stream (caches, decoder, frame count) goes on.
    std::string finish() override;
    FinishResult finishWithTokenTimings();

    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;

    void reset() override;
    void cleanup() override;

private:
    struct ChunkResult;
    struct DecoderState {
        ml::MultiArray h;
        ml::MultiArray c;
        int32_t lastToken = 1024;
    };
    struct Step {
        int64_t token;
        ml::MultiArray h;
        ml::MultiArray c;
    };

    void requireModels() const;
    void loadModelsLocked(const std::filesystem::path& folder);
    void loadFolderLocked(const std::filesystem::path& folder);
    void dropModelsLocked();
    bool encoderProducesNonZeroOutput() const;
    void resetStates();
    void resetLocked();
    void runWholeChunks(StreamingCallbackQueue& pending);
    void finishLocked(StreamingCallbackQueue& pending);
    void processChunk(std::span<const float> samples, StreamingCallbackQueue& pending);
    ChunkResult runChunkModels(std::span<const float> samples) const;
    void decodeFrame(const ml::MultiArray& encoded, int64_t t, DecoderState& state, ChunkResult& result) const;
    Step runDecoderStep(const DecoderState& state, const ml::MultiArray& encoderStep) const;
    void commitChunk(ChunkResult&& result, StreamingCallbackQueue& pending);
    ml::MultiArray prependMelCache(const ml::MultiArray& chunkMel) const;
    ml::MultiArray extractMelCache(const ml::MultiArray& chunkMel) const;

    mutable std::mutex mutex_;
    AppLogger logger_{"NemotronStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<const ml::Model> encoder_;
    std::shared_ptr<const ml::Model> decoder_;
    std::shared_ptr<const ml::Model> joint_;
    std::shared_ptr<const ml::Model> decoderJoint_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    ml::MultiArray cacheChannel_;
    ml::MultiArray cacheTime_;
    ml::MultiArray cacheLen_;
    std::optional<ml::MultiArray> melCache_;
    std::optional<DecoderState> decoderState_;
    PartialTranscriptCallback partialCallback_;
    std::optional<NemotronChunkSize> requestedChunkSize_;
    int processedChunks_ = 0;
    ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonalith
