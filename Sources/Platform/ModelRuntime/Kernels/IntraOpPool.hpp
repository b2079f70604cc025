#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// The threads that split one op's work (matrix products) into parts. Private to the kernel
// library.
namespace sonalith::ml::kernels {

// One pool for the whole process, shared by every prediction: a prediction running alone gets
// all of its threads, and concurrent predictions share them instead of each starting its own,
// so the machine is never oversubscribed. Its size is the number of CPUs the process may run
// on, or the environment variable SONALITH_MODEL_THREADS (1 to 256), read once when the first
// op asks for the pool; 1 runs every part on the calling thread.
inline constexpr const char* modelThreadsVariable = "SONALITH_MODEL_THREADS";

// The thread count a value of SONALITH_MODEL_THREADS asks for (`available` when unset); nullopt
// for a value that is not a whole number from 1 to 256.
std::optional<int> modelThreadsFromSetting(const char* value, int available);

// Threads of the pool, the calling thread included. Throws ModelError(executionFailed) when
// SONALITH_MODEL_THREADS is malformed.
int intraOpThreads();

// Runs `part(i)` for every i in [0, parts), on the calling thread and on idle pool threads, and
// returns when all have finished. Parts must be independent; the first exception a part throws
// is rethrown here once every part has ended. Concurrent callers each run their own parts and
// never wait for another caller's. A parallelFor inside a part runs its parts on that part's
// thread, in order.
void parallelFor(int64_t parts, const std::function<void(int64_t)>& part);

// Splits [0, count) into contiguous spans of at least `minSpan` elements, at most one per pool
// thread, and runs `span(from, to)` for each through parallelFor: for elementwise loops whose
// elements are independent, so the result does not depend on the split.
void parallelForSpans(int64_t count, int64_t minSpan, const std::function<void(int64_t from, int64_t to)>& span);

}  // namespace sonalith::ml::kernels
