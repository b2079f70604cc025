#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/AudioIO/SampleBuffer.hpp"
#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

class AudioConverter;

// Which samples form a chunk.
enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks start every skipSize samples from the buffer's front
    useMostRecent,  // a chunk is the newest samples
};

// What the stream delivers before a full chunk of audio has arrived.
enum class AudioStreamStartupStrategy {
    startSilent,       // the first chunk comes after skipSize samples, padded in front with silence
    rampUpChunkSize,   // chunks of skipSize, 2 × skipSize, … samples until the chunk size is reached
    waitForFullChunk,  // nothing until a full chunk has arrived
};

// Where live audio comes from.
enum class AudioSource { microphone, system };

class AudioStreamError : public SonalithError {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    // "Audio stream buffer too small: <capacity> samples hold less than one chunk of <chunkSize> samples"
    static AudioStreamError bufferTooSmall(long long capacity, long long chunkSize);
    // "Invalid chunk skip: <skipSize> samples (must be 1 to the chunk size <chunkSize>)"
    static AudioStreamError invalidChunkSkip(long long skipSize, long long chunkSize);
    // "Invalid chunk duration: <chunkSize> samples (must be at least 1)"
    static AudioStreamError invalidChunkDuration(long long chunkSize);

    Kind kind;

private:
    AudioStreamError(Kind kind, const std::string& message);
};

struct AudioStreamConfig {
    double chunkDuration = 1.0;            // seconds per chunk
    std::optional<double> chunkSkip;       // seconds between chunk starts; the chunk duration when absent
    double streamStartTime = 0.0;          // stream time, in seconds, of the first sample
    AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip;
    AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent;
    double sampleRate = 16000.0;
    std::optional<double> bufferCapacitySeconds;  // chunkSkip + chunkDuration when absent
};

// Cuts live audio into fixed-length, possibly overlapping chunks.
//
// Producers write audio in any form, optionally stamped with the stream time just after its
// last sample; the stream converts it to mono Float32 at its rate, keeps it in a buffer of
// fixed capacity, fills gaps in time with silence (a stamp short of the expected end makes the
// new samples overwrite the newest held ones), and hands out each chunk with its start time,
// on request or to a bound callback. A full buffer drops its oldest samples.
//
// Thread-safe: producers and consumers may be on any threads. Callbacks run on the writing
// thread with no lock held, so they may write to or read from the stream themselves.
class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0.0;
    };
    // May throw; the error ends the write that delivered the chunk.
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    // Throws `AudioStreamError` for sizes that give no usable chunk.
    explicit AudioStream(const AudioStreamConfig& config);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    long long chunkSize() const { return chunkSize_; }
    long long skipSize() const { return skipSize_; }
    long long overlapSize() const { return chunkSize_ - skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    bool hasNewChunk() const;

    // Mono samples at the stream's rate. An empty write changes nothing, even when stamped.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Converted first; conversion errors (`AudioConverterError`) end the write before anything is
    // stored, among them `invalidFormat` when the stream's rate is outside `AudioFormat`'s range.
    void write(const audioio::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const audioio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();

    // Hands the next chunk to `body(chunk, startTime)` and returns its result; nothing when no
    // chunk is ready. Errors of the body pass on.
    template <typename Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
        std::optional<Chunk> next = readChunkIfAvailable();
        if (!next) {
            return std::nullopt;
        }
        return body(std::move(next->chunk), next->chunkStartTime);
    }

    // Every chunk that becomes ready after a write goes to `callback`, replacing any earlier one.
    void bind(Callback callback);
    // As `bind`, but each chunk is handed to the callback on a new detached thread; chunks may
    // arrive in any order and errors of the callback are dropped.
    void bindDetached(Callback callback);
    void unbind();

private:
    void appendLocked(std::span<const float> samples);
    void appendZerosLocked(long long count, long long reservedForSamples);
    void forgetOldestLocked(long long count);
    std::optional<Chunk> takeChunk();
    void deliverChunks();
    long long shiftTargetLocked() const;
    const AudioConverter& converter() const;

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    long long chunkSize_;
    long long skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    long long writeIndex_ = 0;
    Callback callback_;
    long long temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
    std::unique_ptr<AudioConverter> converter_;  // none for a rate outside AudioFormat's range
    mutable std::shared_mutex mutex_;
};

}  // namespace sonalith
