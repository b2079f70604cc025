#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

// Several predicting threads share the pool: each call runs each of its parts exactly once and
// returns only when all have finished, however the callers interleave, and also when there are
// more callers than the pool can show its threads at once (those run their parts alone).
class ConcurrentCallersTest : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentCallersTest, everyPartRunsOnce) {
    const int callers = GetParam();
    constexpr int64_t parts = 257;
    constexpr int rounds = 20;
    std::vector<std::vector<std::atomic<int>>> runs(static_cast<size_t>(callers));
    for (auto& counts : runs) counts = std::vector<std::atomic<int>>(parts);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            for (int round = 0; round < rounds; ++round) {
                parallelFor(parts, [&](int64_t part) { ++runs[static_cast<size_t>(caller)][static_cast<size_t>(part)]; });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int caller = 0; caller < callers; ++caller) {
        for (int64_t part = 0; part < parts; ++part) {
            ASSERT_EQ(runs[static_cast<size_t>(caller)][static_cast<size_t>(part)].load(), rounds) << caller << " " << part;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, ConcurrentCallersTest, ::testing::Values(2, 4, 48));

// A caller never waits for another caller's job: its own parts run on its own thread even while
// every pool thread is busy elsewhere. Here each part of the first call waits until a second
// call, made after the first one started, has finished; a pool that ran one job at a time
// would never let the second one finish.
TEST(IntraOpPoolTest, aCallerRunsItsOwnPartsWhileAnotherCallBlocksThePool) {
    std::promise<void> secondDone;
    std::shared_future<void> secondFinished = secondDone.get_future().share();
    std::atomic<bool> firstStarted{false};
    std::atomic<int> timedOut{0};
    std::thread first([&] {
        parallelFor(2 * intraOpThreads(), [&](int64_t) {
            firstStarted = true;
            if (secondFinished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ++timedOut;
        });
    });
    while (!firstStarted) std::this_thread::yield();
    std::atomic<int> secondParts{0};
    parallelFor(16, [&](int64_t) { ++secondParts; });
    secondDone.set_value();
    first.join();
    EXPECT_EQ(secondParts.load(), 16);
    EXPECT_EQ(timedOut.load(), 0);
}

// A part that calls parallelFor runs those inner parts itself, in order, however many such
// calls it makes, and the outer call still runs every outer part once. An inner part's error
// reaches the part that called it after the other inner parts ran.
TEST(IntraOpPoolTest, partsCallingParallelForRunTheInnerPartsThemselves) {
    constexpr int64_t outer = 32;
    constexpr int64_t inner = 8;
    std::vector<std::vector<int64_t>> order(outer);
    std::atomic<int> foreignThreads{0};
    std::atomic<int> innerErrors{0};
    parallelFor(outer, [&](int64_t part) {
        const std::thread::id self = std::this_thread::get_id();
        for (int call = 0; call < 2; ++call) {
            try {
                parallelFor(inner, [&](int64_t i) {
                    if (std::this_thread::get_id() != self) ++foreignThreads;
                    order[static_cast<size_t>(part)].push_back(i);
                    if (call == 0 && i == 2) throw std::runtime_error("inner part 2 failed");
                });
            } catch (const std::runtime_error&) {
                ++innerErrors;
            }
        }
    });
    EXPECT_EQ(foreignThreads.load(), 0);
    EXPECT_EQ(innerErrors.load(), outer);
    const std::vector<int64_t> once{0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<int64_t> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    for (const auto& parts : order) EXPECT_EQ(parts, twice);
}

// Pool threads watch for work only briefly after the last call, then sleep: an idle process
// uses (next to) no processor time. (OpenBLAS's own threads spin for a while after the process
// starts, hence the wait before measuring.)
TEST(IntraOpPoolTest, idlePoolThreadsSleep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::atomic<int64_t> sum{0};
    parallelFor(4 * intraOpThreads(), [&](int64_t part) { sum += part; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto processTime = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto before = processTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Spinning pool threads would use up to 300 ms each.
    EXPECT_LT(processTime() - before, std::chrono::milliseconds(60));
}

TEST(IntraOpPoolTest, firstErrorReachesTheCallerAfterEveryPartEnded) {
    std::atomic<int> finished{0};
    EXPECT_THROW(parallelFor(64,
                             [&](int64_t part) {
                                 if (part == 5) throw std::runtime_error("part 5 failed");
                                 ++finished;
                             }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 63);
    parallelFor(0, [](int64_t) { FAIL() << "no part to run"; });
}

// Spans cover [0, count) exactly once, whatever the count and the smallest span asked for.
TEST(IntraOpPoolTest, spansCoverEveryElementOnce) {
    for (const int64_t count : {int64_t{0}, int64_t{1}, int64_t{15}, int64_t{16}, int64_t{17}, int64_t{188}, int64_t{1000}, int64_t{100003}}) {
        for (const int64_t minSpan : {int64_t{1}, int64_t{16}, int64_t{23}, int64_t{4096}}) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
            std::atomic<int64_t> spans{0};
            parallelForSpans(count, minSpan, [&](int64_t from, int64_t to) {
                ASSERT_LT(from, to);
                ++spans;
                for (int64_t i = from; i < to; ++i) ++hits[static_cast<size_t>(i)];
            });
            for (int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << count << " " << minSpan << " " << i;
            // A few hundred rows still give every thread a span of its own.
            if (count == 188) {
                EXPECT_EQ(spans.load(), std::clamp<int64_t>(count / minSpan, 1, intraOpThreads())) << minSpan;
            }
        }
    }
}

struct ThreadsCase {
    const char* name;
    const char* value;
    int available;
    std::optional<int> threads;
};

class ModelThreadsSettingTest : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(ModelThreadsSettingTest, readsWholeCountsInRange) {
    EXPECT_EQ(modelThreadsFromSetting(GetParam().value, GetParam().available), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ModelThreadsSettingTest,
    ::testing::Values(ThreadsCase{"unsetMeansEveryCpu", nullptr, 8, 8}, ThreadsCase{"unsetOnHugeMachineIsCapped", nullptr, 1000, 256},
                      ThreadsCase{"one", "1", 8, 1}, ThreadsCase{"moreThanCpus", "16", 8, 16},
                      ThreadsCase{"zero", "0", 8, std::nullopt}, ThreadsCase{"tooMany", "257", 8, std::nullopt},
                      ThreadsCase{"empty", "", 8, std::nullopt}, ThreadsCase{"trailingText", "4x", 8, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::ml::kernels
