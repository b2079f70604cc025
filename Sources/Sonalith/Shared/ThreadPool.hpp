#pragma once

#include "Sonalith/Shared/CancellationError.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace sonalith {

// A small fixed set of threads that run posted jobs first-in first-out.
//
// The destructor lets every job already posted run to its end, then joins the threads. Jobs
// must not throw: `TaskGroup` wraps them so that errors travel back to the caller. Thread-safe.
class ThreadPool {
public:
    // At least one thread; `threadCount` below 1 counts as 1.
    explicit ThreadPool(int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return static_cast<int>(threads_.size()); }
    void post(std::function<void()> job);

private:
    void work();
    // Lets the queued jobs finish and joins every thread.
    void stopWorkers();

    std::mutex mutex_;
    std::condition_variable jobReady_;
    std::deque<std::function<void()>> jobs_;
    bool isStopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the queue they read goes away
};

// A group of child tasks run on a ThreadPool, whose results the caller collects one at a time
// in the order the children finish.
//
// Children receive the group's stop token; a stop requested on the parent token given at
// construction reaches them too. A child that has not started when a stop is requested does not
// run and finishes with CancellationError. A child's exception is rethrown by the `next()` that
// collects it. The destructor requests a stop and waits until every child has ended, so leaving
// a scope by an error cancels the rest and never leaves a child running.
//
// Not thread-safe: one caller adds and collects.
template <typename Result>
class TaskGroup {
public:
    using Task = std::function<Result(std::stop_token)>;

    explicit TaskGroup(ThreadPool& pool, std::stop_token parent = {})
        : pool_(pool), shared_(std::make_shared<Shared>()),
          parentLink_(std::move(parent), StopRequest{stopSource_}) {}

    ~TaskGroup() {
        stopSource_.request_stop();
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->runningCount == 0; });
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void add(Task task) {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->runningCount;
        }
        ++pendingCount_;
        pool_.post([shared = shared_, stop = stopSource_.get_token(), task = std::move(task)]() mutable {
            Outcome outcome = run(task, stop);
            std::lock_guard lock(shared->mutex);
            shared->finished.push_back(std::move(outcome));
            --shared->runningCount;
            shared->changed.notify_all();
        });
    }

    // The next finished child's result, waiting for one when none has finished yet; none when
    // every child added so far has been collected. Rethrows the child's error.
    std::optional<Result> next() {
        if (pendingCount_ == 0) {
            return std::nullopt;
        }
        Outcome outcome;
        {
            std::unique_lock lock(shared_->mutex);
            shared_->changed.wait(lock, [&] { return !shared_->finished.empty(); });
            outcome = std::move(shared_->finished.front());
            shared_->finished.pop_front();
        }
        --pendingCount_;
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
            std::rethrow_exception(*error);
        }
        return std::move(std::get<Result>(outcome));
    }

    // Children added and not yet collected.
    int pendingCount() const { return pendingCount_; }

    void cancelAll() { stopSource_.request_stop(); }
    std::stop_token stopToken() const { return stopSource_.get_token(); }

private:
    using Outcome = std::variant<std::monostate, Result, std::exception_ptr>;

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Outcome> finished;
        int runningCount = 0;
    };

    struct StopRequest {
        mutable std::stop_source source;
        void operator()() const noexcept { source.request_stop(); }
    };

    static Outcome run(Task& task, const std::stop_token& stop) {
        try {
            CancellationError::throwIfRequested(stop);
            return Outcome(std::in_place_index<1>, task(stop));
        } catch (...) {
            return Outcome(std::in_place_index<2>, std::current_exception());
        }
    }

    ThreadPool& pool_;
    std::shared_ptr<Shared> shared_;
    std::stop_source stopSource_;
    std::stop_callback<StopRequest> parentLink_;
    int pendingCount_ = 0;
};

}  // namespace sonalith
