/*
 * Connects a frame producer to a reader through one shared channel, which holds a mutex-guarded
 * queue of frames, an ended flag, the error that ended it and a one-shot termination hook. Writers
 * push under the lock and wake the reader. The reader blocks in next() until a frame or the end
 * arrives, and it drains queued frames before it reports the end or rethrows the error. Every path
 * that ends the stream goes through end(), so the hook runs at most once, after the waiters are
 * woken. Releasing the stream ends the channel before it drops the producer.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace sonalith {

using PocketTtsSynthesizer::AudioFrame;

struct PocketTtsFrameChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AudioFrame> frames;
    bool ended = false;
    std::exception_ptr error;
    std::function<void()> onTermination;

    // Ends the stream once; runs the hook outside the lock.
    void end(std::exception_ptr failure, bool dropQueued) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            // The queue is cleared before the ended check, so a cancel that comes after a normal
            // finish still discards frames the reader never took.
            if (dropQueued) frames.clear();
            if (ended) return;
            ended = true;
            error = std::move(failure);
            // Moving the hook out leaves the member empty so it cannot run twice, and calling it
            // after unlocking lets it use writer or stream methods that take the same mutex.
            hook = std::move(onTermination);
        }
        ready.notify_all();
        if (hook) hook();
    }
};

bool PocketTtsFrameWriter::yield(AudioFrame frame) const {
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->ended) return false;
        channel_->frames.push_back(std::move(frame));
    }
    // A single notify is enough because only one thread reads at a time.
    channel_->ready.notify_one();
    return true;
}

void PocketTtsFrameWriter::finish() const { channel_->end(nullptr, false); }

void PocketTtsFrameWriter::finish(std::exception_ptr error) const { channel_->end(std::move(error), false); }

bool PocketTtsFrameWriter::isFinished() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->ended;
}

std::pair<PocketTtsFrameStream, PocketTtsFrameWriter> PocketTtsFrameStream::make() {
    auto channel = std::make_shared<PocketTtsFrameChannel>();
    return {PocketTtsFrameStream(channel), PocketTtsFrameWriter(channel)};
}

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameChannel> channel)
    : channel_(std::move(channel)) {}

PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept = default;

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
        // This stream's own channel is ended and its producer dropped before the other stream's
        // state is taken over.
        release();
        channel_ = std::move(other.channel_);
        producer_ = std::move(other.producer_);
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() { release(); }

void PocketTtsFrameStream::release() {
    // The channel is ended before the producer is dropped, so yield already returns false and the
    // producer can stop.
    if (channel_) channel_->end(nullptr, true);
    producer_.reset();  // stops and joins a thread the stream owns
    channel_.reset();
}

std::optional<AudioFrame> PocketTtsFrameStream::next() {
    if (!channel_) return std::nullopt;  // moved from: an ended stream
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return !channel_->frames.empty() || channel_->ended; });
    if (!channel_->frames.empty()) {
        AudioFrame frame = std::move(channel_->frames.front());
        channel_->frames.pop_front();
        return frame;
    }
    // The error is rethrown only after the queue is empty, so frames yielded before finish(error)
    // are still delivered.
    if (channel_->error) std::rethrow_exception(channel_->error);
    return std::nullopt;
}

void PocketTtsFrameStream::cancel() {
    if (channel_) channel_->end(nullptr, true);
}

void PocketTtsFrameStream::setTerminationHook(std::function<void()> hook) {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->ended) {
            channel_->onTermination = std::move(hook);
            return;
        }
    }
    // When the stream has already ended, the hook runs here at once, on the caller's thread and
    // outside the lock.
    if (hook) hook();
}

void PocketTtsFrameStream::holdProducer(std::shared_ptr<void> producer) { producer_ = std::move(producer); }

}  // namespace sonalith
