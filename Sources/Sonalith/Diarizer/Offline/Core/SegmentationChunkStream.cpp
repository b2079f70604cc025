/*
 * A mutex-guarded deque with one condition variable. send, finish and terminate change state under
 * the lock and notify after releasing it, while next waits for a chunk, the end, termination or a
 * stop request.
 */
#include "Sonalith/Diarizer/Offline/Core/SegmentationChunkStream.hpp"

#include "Sonalith/Shared/CancellationError.hpp"

namespace sonalith {

bool SegmentationChunkStream::send(SegmentationChunk chunk) {
    {
        std::lock_guard lock(mutex_);
        // After finish, a late chunk is dropped yet true is returned; false only means terminated.
        if (terminated_ || finished_) return !terminated_;
        chunks_.push_back(std::move(chunk));
    }
    ready_.notify_one();
    return true;
}

void SegmentationChunkStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    ready_.notify_all();
}

void SegmentationChunkStream::terminate() {
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
        chunks_.clear();
    }
    ready_.notify_all();
}

bool SegmentationChunkStream::isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

std::optional<SegmentationChunk> SegmentationChunkStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !chunks_.empty() || finished_ || terminated_; });
    // Queued chunks come first, even when stop was requested.
    if (!chunks_.empty()) {
        SegmentationChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    // Stop counts only while the stream is unfinished; a finished stream reports its error or end,
    // and a terminated one without a stop request ends with none.
    if (stop.stop_requested() && !finished_) throw CancellationError();
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

}  // namespace sonalith
