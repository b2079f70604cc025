#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

namespace sonalith {

class AudioConverter;
class AudioMelSpectrogram;

// The LS-EEND feature front end of one stream: audio in pieces of any length and rate becomes
// log10-mel frames (computed a whole audio chunk at a time, normalised by a running mean over the
// stream), cut into overlapping model chunks that fill the stream's `LSEENDInput` with a validity
// mask and a warm-up count. At the end of a stream the missing right context is padded with
// silence. Snapshots freeze queues, statistics and the recurrent state; a rollback returns to them.
//
// Thread-safe: one lock makes every operation atomic. `emitNextChunk()` hands out the shared input:
// run its prediction before emitting the next chunk.
class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();

    std::int64_t readyChunks() const;
    // Turns the whole audio chunks waiting in the audio queue into mel frames; the ready chunks after.
    std::int64_t processPendingAudio();
    // Without a rate the samples are taken to be at the model rate; each call resamples on its own.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // The number of samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& path);
    void drainRightContextWithSilence(bool flush);
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot() const;
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    const LSEENDInput& input() const { return *input_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    const std::vector<float>& decoderMaskPattern() const { return decoderMask_; }
    const StreamingChunkQueue& audioQueue() const { return audioQueue_; }
    const StreamingChunkQueue& melQueue() const { return melQueue_; }

private:
    void processAudioQueueLocked();

    LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::unique_ptr<AudioConverter> converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_ = 0;
};

}  // namespace sonalith
