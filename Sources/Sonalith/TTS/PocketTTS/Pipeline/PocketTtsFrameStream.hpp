#pragma once

#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace sonalith {

struct PocketTtsFrameChannel;

// The writing end of a frame stream, held by whatever generates the frames. Never waits:
// the buffer is unbounded, so generation never stalls on a slow reader. Copies share the
// stream; safe from any thread.
class PocketTtsFrameWriter {
public:
    explicit PocketTtsFrameWriter(std::shared_ptr<PocketTtsFrameChannel> channel) : channel_(std::move(channel)) {}

    // False (and the frame dropped) once the stream has ended.
    bool yield(PocketTtsSynthesizer::AudioFrame frame) const;
    // Ends the stream normally, or with `error`; the first end wins.
    void finish() const;
    void finish(std::exception_ptr error) const;
    bool isFinished() const;

private:
    std::shared_ptr<PocketTtsFrameChannel> channel_;
};

// The reading end of a stream of Pocket TTS frames, which ends normally or with an error.
//
// `next()` waits for the next frame; it gives none once the stream has ended normally and
// rethrows the error that ended it otherwise. When the reader leaves (calls `cancel()` or
// destroys the stream) the stream ends and its producer is told to stop: its termination hook
// runs, and the producer the stream holds (for example the thread generating the frames) is
// released, which stops and joins it. Move-only (a moved-from stream reads as ended); read it
// from one thread at a time.
class PocketTtsFrameStream {
public:
    // A new stream and its writer.
    static std::pair<PocketTtsFrameStream, PocketTtsFrameWriter> make();

    PocketTtsFrameStream(PocketTtsFrameStream&&) noexcept;
    PocketTtsFrameStream& operator=(PocketTtsFrameStream&&) noexcept;
    ~PocketTtsFrameStream();

    std::optional<PocketTtsSynthesizer::AudioFrame> next();
    // Ends the reading: queued frames are dropped and the producer is asked to stop.
    void cancel();

    // Runs once, on the thread that ends the stream, when either end closes it (at once when
    // it has ended already). It must not wait for the producer.
    void setTerminationHook(std::function<void()> hook);
    // Kept for as long as the stream (a thread, a session) and released after the stream ends.
    void holdProducer(std::shared_ptr<void> producer);

private:
    explicit PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameChannel> channel);
    void release();

    std::shared_ptr<PocketTtsFrameChannel> channel_;
    std::shared_ptr<void> producer_;
};

}  // namespace sonalith
