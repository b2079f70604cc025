#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include "Platform/Host/HostFacts.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace sonalith::ml::kernels {

namespace {

constexpr int maxModelThreads = 256;

// A prediction calls parallelFor for op after op with a few microseconds between them. A thread
// that found nothing to do watches for new work this long before it sleeps, so back-to-back ops
// hand over without a system call, while an idle process sleeps soon after its last op.
constexpr auto spinTime = std::chrono::microseconds(200);

// Set while this thread runs parts: a parallelFor inside a part runs its own parts in order.
thread_local bool isRunningParts = false;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while `word` holds `expected`; returns at once when it does not.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `isDone()` or the spin time has passed; returns `isDone()`. Between short bursts
// of checks the thread offers its processor to any other thread waiting for it: on a busy
// machine that thread may be this process's own caller, whose next op the spinners wait for.
// On an idle machine the offer returns at once.
template <typename Done>
bool spinUntil(Done isDone) {
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (isDone()) return true;
            pause();
        }
        if (std::chrono::steady_clock::now() >= deadline) return isDone();
        sched_yield();
    }
}

struct PartsScope {
    PartsScope() : wasRunningParts(isRunningParts) { isRunningParts = true; }
    ~PartsScope() { isRunningParts = wasRunningParts; }
    PartsScope(const PartsScope&) = delete;
    PartsScope& operator=(const PartsScope&) = delete;
    const bool wasRunningParts;
};

// One parallelFor call, on its caller's stack.
struct Job {
    const std::function<void(int64_t)>* part = nullptr;
    int64_t parts = 0;
    std::atomic<int64_t> next{0};
    std::exception_ptr error;
    std::mutex errorMutex;

    bool hasPartsLeft() const { return next.load(std::memory_order_relaxed) < parts; }

    void runParts() {
        const PartsScope scope;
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

// Where a caller shows its job to the pool threads. The slot, not the job, counts the threads
// that look at the job, so a thread's last touch after letting go is pool memory that outlives
// every job.
struct alignas(64) Slot {
    // Added to `holders` while the caller sleeps until they let go.
    static constexpr uint32_t callerSleeps = uint32_t{1} << 31;

    std::atomic<bool> isTaken{false};  // by a caller, from showing its job until no thread holds it
    std::atomic<Job*> job{nullptr};
    std::atomic<uint32_t> holders{0};

    bool show(Job& shown) {
        if (isTaken.load(std::memory_order_relaxed) || isTaken.exchange(true, std::memory_order_acquire)) return false;
        job.store(&shown, std::memory_order_seq_cst);
        return true;
    }

    // The job in the slot, now held by this thread so its caller cannot return; null when the
    // slot is empty or its job has no parts left to take.
    Job* hold() {
        if (job.load(std::memory_order_relaxed) == nullptr) return nullptr;
        holders.fetch_add(1, std::memory_order_seq_cst);
        Job* held = job.load(std::memory_order_seq_cst);
        if (held != nullptr && held->hasPartsLeft()) return held;
        release();
        return nullptr;
    }

    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == (callerSleeps | 1)) futexWake(holders, 1);
    }

    // Empties the slot and waits until no pool thread holds its job any more.
    void clear() {
        job.store(nullptr, std::memory_order_seq_cst);
        if (spinUntil([&] { return holders.load(std::memory_order_seq_cst) == 0; })) {
            isTaken.store(false, std::memory_order_release);
            return;
        }
        for (uint32_t held = holders.load(std::memory_order_seq_cst); (held & ~callerSleeps) != 0;
             held = holders.load(std::memory_order_seq_cst)) {
            if ((held & callerSleeps) != 0 || holders.compare_exchange_weak(held, held | callerSleeps)) {
                futexWait(holders, held | callerSleeps);
            }
        }
        holders.fetch_and(~callerSleeps, std::memory_order_relaxed);
        isTaken.store(false, std::memory_order_release);
    }
};

// Threads that take parts of any shown job. Made once and never destroyed: its threads may still
// be asleep when the process exits.
class Pool {
public:
    explicit Pool(int threads) {
        for (int i = 1; i < threads; ++i) std::thread([this] { work(); }).detach();
    }

    // Runs the job's parts here and on pool threads; false, with nothing run, when every slot
    // holds another caller's job.
    bool run(Job& job) {
        Slot* slot = claim(job);
        if (slot == nullptr) return false;
        published_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            futexWake(published_, static_cast<int>(std::min<int64_t>(job.parts - 1, maxModelThreads)));
        }
        job.runParts();
        slot->clear();
        return true;
    }

private:
    // More concurrent callers than this run their parts alone.
    static constexpr int slotCount = 32;

    Slot* claim(Job& job) {
        for (Slot& slot : slots_) {
            if (slot.show(job)) return &slot;
        }
        return nullptr;
    }

    void work() {
        for (;;) {
            // Read before looking at the slots: a job shown after the look changes it.
            const uint32_t seen = published_.load(std::memory_order_seq_cst);
            bool didWork = false;
            for (Slot& slot : slots_) {
                if (Job* job = slot.hold()) {
                    job->runParts();
                    slot.release();
                    didWork = true;
                }
            }
            if (didWork || spinUntil([&] { return published_.load(std::memory_order_acquire) != seen; })) continue;
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            futexWait(published_, seen);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    Slot slots_[slotCount];
    alignas(64) std::atomic<uint32_t> published_{0};  // counts shown jobs; sleepers wait on it
    alignas(64) std::atomic<int> sleepers_{0};
};

int configuredThreads() {
    static const int threads = [] {
        const char* value = std::getenv(modelThreadsVariable);
        const std::optional<int> count = modelThreadsFromSetting(value, host::usableProcessorCount());
        if (!count) {
            throw ModelError(ModelError::Kind::executionFailed,
                             std::string(modelThreadsVariable) + " must be a whole number from 1 to " +
                                 std::to_string(maxModelThreads) + " (got \"" + value + "\")");
        }
        applyBlasThreadPolicy();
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
    Job job;
    job.part = &part;
    job.parts = parts;
    if (parts == 1 || threads == 1 || isRunningParts) {
        job.runParts();
    } else {
        static Pool* const pool = new Pool(threads);
        if (!pool->run(job)) job.runParts();
    }
    if (job.error) std::rethrow_exception(job.error);
}

void parallelForSpans(int64_t count, int64_t minSpan, const std::function<void(int64_t from, int64_t to)>& span) {
    if (count <= 0) return;
    const int64_t parts = std::clamp<int64_t>(count / std::max<int64_t>(minSpan, 1), 1, configuredThreads());
    // Long spans (of floats) start on whole cache lines; short ones (of rows) are split evenly,
    // where rounding up would leave threads without a part.
    const int64_t even = (count + parts - 1) / parts;
    constexpr int64_t alignment = 16;
    const int64_t step = even >= 16 * alignment ? (even + alignment - 1) / alignment * alignment : even;
    parallelFor((count + step - 1) / step, [&](int64_t part) { span(part * step, std::min(count, (part + 1) * step)); });
}

}  // namespace sonalith::ml::kernels
