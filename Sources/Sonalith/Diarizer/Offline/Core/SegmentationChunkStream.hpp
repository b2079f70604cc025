#pragma once

#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonalith {

// The unbounded single-producer single-consumer channel between segmentation and embedding
// extraction. The producer sends windows and finishes the stream normally or with an error; the
// consumer takes windows in order and, once it stops reading (done or failed), terminates the
// stream so the producer learns that nobody listens any more.
//
// Every operation may be called from any thread. Once finished or terminated it stays so.
class SegmentationChunkStream {
public:
    // Queues the chunk; never waits. False when the consumer is gone (the chunk is dropped).
    bool send(SegmentationChunk chunk);

    // Ends the stream: the consumer still receives what was sent, then the end (or `error`).
    // Only the first finish counts.
    void finish(std::exception_ptr error = nullptr);

    // The consumer is gone: queued chunks are dropped and later sends refused.
    void terminate();
    bool isTerminated() const;

    // Waits for the next chunk; none at the normal end. Throws the error the stream was finished
    // with once the queued chunks are taken, and CancellationError when `stop` is requested.
    std::optional<SegmentationChunk> next(std::stop_token stop = {});

private:
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<SegmentationChunk> chunks_;
    bool finished_ = false;
    bool terminated_ = false;
    std::exception_ptr error_;
};

}  // namespace sonalith
