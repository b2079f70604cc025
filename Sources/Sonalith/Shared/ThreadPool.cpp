#include "Sonalith/Shared/ThreadPool.hpp"

#include <algorithm>

namespace sonalith {

ThreadPool::ThreadPool(int threadCount) {
    const int count = std::max(1, threadCount);
    try {
        threads_.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (...) {
        // The system may refuse a thread after others have started; those must see the stop
        // before `threads_` joins them, or the join would wait forever.
        stopWorkers();
        throw;
    }
}

ThreadPool::~ThreadPool() { stopWorkers(); }

void ThreadPool::stopWorkers() {
    {
        std::lock_guard lock(mutex_);
        isStopping_ = true;
    }
    jobReady_.notify_all();
    threads_.clear();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    jobReady_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [&] { return isStopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace sonalith
