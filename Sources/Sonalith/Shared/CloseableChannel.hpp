#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace sonalith {

// An unbounded first-in first-out channel between threads that either end can close: the
// producer `finish`es it (the consumer still receives what was sent before), the consumer
// `cancel`s it (what was queued is dropped). Sending never waits; a value sent after the channel
// closed is dropped and `send` says so.
//
// A handle: copies refer to the same channel. Every operation may be called from any thread.
// The termination hook runs once, on the thread that closes the channel, with no lock of the
// channel held.
template <typename T>
class CloseableChannel {
public:
    CloseableChannel() : state_(std::make_shared<State>()) {}

    bool send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
            state_->values.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    void finish() const { close(false); }
    void cancel() const { close(true); }

    // Waits for the next value; none once the channel is closed and drained, or when `stopToken`
    // asks to stop.
    std::optional<T> receive(std::stop_token stopToken = {}) const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stopToken, [&] { return !state_->values.empty() || state_->closed; });
        return popLocked();
    }

    // Never waits: none when no value is queued.
    std::optional<T> tryReceive() const {
        std::lock_guard lock(state_->mutex);
        return popLocked();
    }

    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Replaces the hook that runs when the channel closes; runs it at once when it already has.
    void onTermination(std::function<void()> hook) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) {
                state_->onTermination = std::move(hook);
                return;
            }
        }
        if (hook) hook();
    }

    bool operator==(const CloseableChannel& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<T> values;
        bool closed = false;
        std::function<void()> onTermination;
    };

    std::optional<T> popLocked() const {
        if (state_->values.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->values.front()));
        state_->values.pop_front();
        return value;
    }

    void close(bool dropQueued) const {
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            if (dropQueued) state_->values.clear();
            if (state_->closed) return;
            state_->closed = true;
            hook = std::move(state_->onTermination);
        }
        state_->ready.notify_all();
        if (hook) hook();
    }

    std::shared_ptr<State> state_;
};

}  // namespace sonalith
