#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonalith::ml::kernels {

namespace {

constexpr int maxModelThreads = 256;

// One parallelFor call. It lives on its caller's stack: the caller takes it out of the queue
// and waits until no pool thread holds it before returning.
struct Job {
    const std::function<void(int64_t)>* part = nullptr;
    int64_t parts = 0;
    std::atomic<int64_t> next{0};
    int holders = 0;  // pool threads working on it, guarded by the pool's mutex
    std::condition_variable released;
    std::exception_ptr error;
    std::mutex errorMutex;

    void runParts() {
        for (int64_t i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
            try {
                (*part)(i);
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
        }
    }
};

// Sleeping threads that take the oldest unfinished job. Made once and never destroyed: its
// threads may still be asleep when the process exits.
class Pool {
public:
    explicit Pool(int threads) {
        for (int i = 1; i < threads; ++i) std::thread([this] { work(); }).detach();
    }

    void run(Job& job) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        wake_.notify_all();
        job.runParts();
        std::unique_lock lock(mutex_);
        drop(job);
        job.released.wait(lock, [&] { return job.holders == 0; });
    }

private:
    void drop(Job& job) {
        const auto found = std::find(queue_.begin(), queue_.end(), &job);
        if (found != queue_.end()) queue_.erase(found);
    }

    void work() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = queue_.front();
                ++job->holders;
            }
            job->runParts();
            const std::lock_guard lock(mutex_);
            drop(*job);
            if (--job->holders == 0) job->released.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
};

int availableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int configuredThreads() {
    static const int threads = [] {
        const char* value = std::getenv(modelThreadsVariable);
        const std::optional<int> count = modelThreadsFromSetting(value, availableCpus());
        if (!count) {
            throw ModelError(ModelError::Kind::executionFailed,
                             std::string(modelThreadsVariable) + " must be a whole number from 1 to " +
                                 std::to_string(maxModelThreads) + " (got \"" + value + "\")");
        }
        return *count;
    }();
    return threads;
}

}  // namespace

std::optional<int> modelThreadsFromSetting(const char* value, int available) {
    if (value == nullptr) return std::clamp(available, 1, maxModelThreads);
    int count = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, count);
    if (error != std::errc() || stop != end || count < 1 || count > maxModelThreads) return std::nullopt;
    return count;
}

int intraOpThreads() { return configuredThreads(); }

void parallelFor(int64_t parts, const std::function<void(int64_t)>& part) {
    if (parts <= 0) return;
    const int threads = configuredThreads();
    if (parts == 1 || threads == 1) {
        for (int64_t i = 0; i < parts; ++i) part(i);
        return;
    }
    static Pool* const pool = new Pool(threads);
    Job job;
    job.part = &part;
    job.parts = parts;
    pool->run(job);
    if (job.error) std::rethrow_exception(job.error);
}

void parallelForSpans(int64_t count, int64_t minSpan, const std::function<void(int64_t from, int64_t to)>& span) {
    if (count <= 0) return;
    const int64_t parts = std::clamp<int64_t>(count / std::max<int64_t>(minSpan, 1), 1, configuredThreads());
    constexpr int64_t alignment = 16;  // whole cache lines of floats per span
    const int64_t step = ((count + parts - 1) / parts + alignment - 1) / alignment * alignment;
    parallelFor((count + step - 1) / step, [&](int64_t part) { span(part * step, std::min(count, (part + 1) * step)); });
}

}  // namespace sonalith::ml::kernels
