/*
 * Implements the stream as a shared State: a mutex-guarded queue of values plus an end flag and an
 * optional error. The emitter's send, finish and fail fill it and wake waiters. next blocks on the
 * condition variable and tryNext checks without waiting; both drain the queued values before
 * reporting the end or rethrowing the error.
 */
#include "Sonalith/Shared/ProgressStream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace sonalith {

struct ProgressStream::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<double> values;
    bool ended = false;
    std::exception_ptr error;

    // With the lock held: the next value, the error, or nothing at the end.
    std::optional<double> takeReady() {
        if (!values.empty()) {
            const double value = values.front();
            values.pop_front();
            return value;
        }
        // The error surfaces only once the queue is empty, and a normal end yields nothing.
        // Because tryNext ends here too, it also rethrows once a failed stream is drained.
        if (ended && error) std::rethrow_exception(error);
        return std::nullopt;
    }
};

ProgressStream::ProgressStream() : state_(std::make_shared<State>()) {}

std::optional<double> ProgressStream::next() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->values.empty() || state_->ended; });
    return state_->takeReady();
}

std::optional<double> ProgressStream::tryNext() const {
    std::lock_guard lock(state_->mutex);
    if (state_->values.empty() && !state_->ended) return std::nullopt;
    return state_->takeReady();
}

bool ProgressStream::isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended && state_->values.empty();
}

void ProgressStream::send(double value) const {
    {
        std::lock_guard lock(state_->mutex);
        // Values sent after the end are dropped, so a late report cannot follow the final 1 or the
        // error.
        if (state_->ended) return;
        state_->values.push_back(value);
    }
    state_->changed.notify_all();
}

void ProgressStream::finish() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    state_->changed.notify_all();
}

void ProgressStream::fail(std::exception_ptr error) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->ended = true;
        state_->error = std::move(error);
    }
    state_->changed.notify_all();
}

}  // namespace sonalith
