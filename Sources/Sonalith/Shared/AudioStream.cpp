/*
 * Implements the chunking buffer: a fixed-capacity float vector whose first writeIndex_ entries
 * hold samples starting at stream time bufferStartTime_, guarded by one shared mutex. Each write
 * converts buffer forms to mono floats, lines the samples up with their time stamp by padding
 * zeros or moving writeIndex_ back, appends them, and then calls deliverChunks, which pulls ready
 * chunks through takeChunk and hands them to the bound callback outside the lock. Overflow and
 * chunk taking both go through forgetOldestLocked, which shifts the buffer front and advances
 * bufferStartTime_ so every held sample keeps its stream time. A negative writeIndex_ means that
 * many of the next incoming samples fall before the buffer and are dropped.
 */
#include "Sonalith/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "Sonalith/Shared/AudioConverter.hpp"

namespace sonalith {

namespace {

// Nearest integer, halves away from zero; values that are not finite count as 0.
long long roundToSamples(double value) {
    return std::isfinite(value) ? std::llround(value) : 0;
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

AudioStreamError AudioStreamError::bufferTooSmall(long long capacity, long long chunkSize) {
    return AudioStreamError(Kind::bufferTooSmall, "Audio stream buffer too small: " + std::to_string(capacity) +
                                                      " samples hold less than one chunk of " +
                                                      std::to_string(chunkSize) + " samples");
}

AudioStreamError AudioStreamError::invalidChunkSkip(long long skipSize, long long chunkSize) {
    return AudioStreamError(Kind::invalidChunkSkip, "Invalid chunk skip: " + std::to_string(skipSize) +
                                                        " samples (must be 1 to the chunk size " +
                                                        std::to_string(chunkSize) + ")");
}

AudioStreamError AudioStreamError::invalidChunkDuration(long long chunkSize) {
    return AudioStreamError(Kind::invalidChunkDuration,
                            "Invalid chunk duration: " + std::to_string(chunkSize) + " samples (must be at least 1)");
}

AudioStream::AudioStream(const AudioStreamConfig& config)
    : sampleRate_(config.sampleRate),
      chunkDuration_(config.chunkDuration),
      chunkSkip_(config.chunkSkip.value_or(config.chunkDuration)),
      chunkSize_(roundToSamples(chunkDuration_ * sampleRate_)),
      skipSize_(roundToSamples(chunkSkip_ * sampleRate_)),
      chunkingStrategy_(config.chunkingStrategy) {
    if (chunkSize_ < 1) {
        throw AudioStreamError::invalidChunkDuration(chunkSize_);
    }
    if (skipSize_ < 1 || skipSize_ > chunkSize_) {
        throw AudioStreamError::invalidChunkSkip(skipSize_, chunkSize_);
    }
    // Example at 16 kHz with a 1 s chunk and a 0.5 s skip: chunkSize is 16,000, skipSize is 8,000,
    // and the default capacity of 1.5 s gives 24,000 samples.
    const long long capacity =
        roundToSamples(config.bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration_) * sampleRate_);
    if (capacity < chunkSize_) {
        throw AudioStreamError::bufferTooSmall(capacity, chunkSize_);
    }
    buffer_.assign(static_cast<size_t>(capacity), 0.0F);
    // Only buffers are converted; a stream at a rate no audio has still cuts plain samples.
    if (audioio::AudioFormat::standard(sampleRate_).isValid()) {
        converter_ = std::make_unique<AudioConverter>(sampleRate_, false);
    }

    switch (config.startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer already holds zeros, so starting writeIndex_ at the overlap (8,000 in the
            // example) means the first 8,000 written samples complete a 16,000-sample chunk whose
            // first half is silence; the start time moves back by the overlap so that silence lies
            // before streamStartTime.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = config.streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            // The threshold starts at one skip, and takeChunk raises it by skipSize after each
            // chunk until it reaches chunkSize.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = config.streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = config.streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() = default;

const AudioConverter& AudioStream::converter() const {
    // Reached only for a rate AudioFormat refuses, so the buffer overloads of write throw here
    // before taking the lock.
    if (!converter_) throw AudioConverterError::invalidFormat(*audioio::AudioFormat::standard(sampleRate_).problem());
    return *converter_;
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(const audioio::PcmBuffer& buffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter().resampleBuffer(buffer);
    write(samples, atTime);
}

void AudioStream::write(const audioio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter().resampleSampleBuffer(sampleBuffer);
    write(samples, atTime);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    const auto count = static_cast<long long>(samples.size());
    if (count == 0) {
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (atTime) {
            // Example at 16 kHz: the buffer starts at 2.0 s (sample 32,000), writeIndex_ is 4,000
            // and 1,600 samples arrive, so the expected end is 37,600. A stamp of 2.4 s (38,400)
            // adds 800 zeros first; a stamp of 2.3 s (36,800) moves writeIndex_ back by 800.
            const long long expectedEnd = roundToSamples(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
            const long long reportedEnd = roundToSamples(*atTime * sampleRate_);
            const long long gap = reportedEnd - expectedEnd;
            if (gap > 0) {
                appendZerosLocked(gap, count);
            } else if (gap < 0) {
                writeIndex_ += gap;
                // Moving back past the buffer front keeps the write at index 0 and moves the start
                // time earlier by the overshoot instead.
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        appendLocked(samples);
    }
    // Runs after the lock is released, because deliverChunks locks again and the callback may
    // itself write to the stream.
    deliverChunks();
}

// Where an overflowing write leaves writeIndex_: useMostRecent keeps only what the next chunk
// needs, while fixed skip fills the whole buffer.
long long AudioStream::shiftTargetLocked() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                           : static_cast<long long>(buffer_.size());
}

void AudioStream::appendLocked(std::span<const float> samples) {
    const auto count = static_cast<long long>(samples.size());
    const long long cap = static_cast<long long>(buffer_.size());
    const long long target = shiftTargetLocked();
    long long end = writeIndex_ + count;
    // Example with capacity 24,000, target 24,000 and writeIndex_ 20,000: writing 8,000 samples
    // forgets 4,000, and the write lands at 16,000–24,000. Writing 30,000 samples forgets 26,000,
    // which leaves writeIndex_ at −6,000.
    if (end > cap) {
        forgetOldestLocked(end - target);
        end = target;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return;
    }
    if (writeIndex_ >= 0) {
        std::copy(samples.begin(), samples.end(), buffer_.begin() + writeIndex_);
        writeIndex_ += count;
        return;
    }
    // With a negative writeIndex_ the first −writeIndex_ samples fall before the buffer, so only
    // the newest kept ones are copied to the front (24,000 of 30,000 in the example above).
    const long long kept = count + writeIndex_;
    std::copy(samples.end() - kept, samples.end(), buffer_.begin());
    writeIndex_ = kept;
}

void AudioStream::appendZerosLocked(long long count, long long reservedForSamples) {
    // Both limits are lowered by the count of samples still to come. When zeros and samples
    // overflow together, the zeros then end exactly where the following appendLocked fills up to
    // the usual target.
    const long long cap = static_cast<long long>(buffer_.size()) - reservedForSamples;
    const long long target = shiftTargetLocked() - reservedForSamples;
    long long end = writeIndex_ + count;
    if (end > cap) {
        forgetOldestLocked(end - target);
        end = target;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return;
    }
    // When writeIndex_ is negative, that many leading zeros are dropped and the rest start at
    // index 0.
    const long long kept = writeIndex_ >= 0 ? count : count + writeIndex_;
    const long long from = std::max(0LL, writeIndex_);
    std::fill_n(buffer_.begin() + from, kept, 0.0F);
    writeIndex_ = from + kept;
}

void AudioStream::forgetOldestLocked(long long count) {
    // When count reaches writeIndex_, nothing held survives, so no copy is made, and writeIndex_
    // may go negative to mark incoming samples to drop.
    if (count < writeIndex_) {
        std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
    }
    writeIndex_ -= count;
    // The front advances by count samples, so the time of every remaining sample is unchanged.
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(mutex_);
    if (writeIndex_ < temporaryChunkSize_) {
        return std::nullopt;
    }
    Chunk chunk;
    // Ramp-up chunks are smaller than chunkSize and forget nothing, so the same front samples
    // start the next, longer chunk.
    const bool isFullSize = temporaryChunkSize_ == chunkSize_;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        const long long start = writeIndex_ - temporaryChunkSize_;
        chunk.chunk.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
        chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
        if (isFullSize) {
            // Keeps only the overlap. With 16,000/8,000 and writeIndex_ 20,000, 12,000 samples are
            // forgotten and the newest 8,000 begin the next chunk.
            forgetOldestLocked(writeIndex_ - (chunkSize_ - skipSize_));
        }
    } else {
        chunk.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        chunk.chunkStartTime = bufferStartTime_;
        if (isFullSize) {
            // Chunks start skipSize apart. With 16,000/8,000, the next chunk begins at what was
            // index 8,000.
            forgetOldestLocked(skipSize_);
        }
    }
    if (!isFullSize) {
        // With skip 8,000 and chunk 16,000, the first chunk has 8,000 samples and every later one
        // has 16,000.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

// Draws from the same takeChunk as a bound callback, so chunks read here are never delivered to
// the callback.
std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    return takeChunk();
}

void AudioStream::deliverChunks() {
    while (true) {
        Callback callback;
        {
            // The callback is read again on each pass, so an unbind or rebind between chunks takes
            // effect; it is copied so it can run with the lock released.
            std::shared_lock lock(mutex_);
            callback = callback_;
        }
        if (!callback) {
            return;
        }
        std::optional<Chunk> chunk = takeChunk();
        if (!chunk) {
            return;
        }
        // An exception here leaves write, and the chunk has already been taken from the buffer.
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
    }
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(mutex_);
    callback_ = std::move(callback);
}

void AudioStream::bindDetached(Callback callback) {
    // Shared so that every thread's copy of the wrapper calls one callable, which is not copied
    // per chunk.
    auto shared = std::make_shared<const Callback>(std::move(callback));
    bind([shared](std::vector<float> chunk, double chunkStartTime) {
        std::thread([shared, chunk = std::move(chunk), chunkStartTime]() mutable {
            // An exception escaping a std::thread function calls std::terminate, so it is caught
            // here.
            try {
                (*shared)(std::move(chunk), chunkStartTime);
            } catch (...) {
                // A detached consumer has no writer to report to.
            }
        }).detach();
    });
}

void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_ = nullptr;
}

}  // namespace sonalith
