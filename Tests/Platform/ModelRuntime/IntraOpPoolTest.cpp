#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

// Several predicting threads share the pool: each call runs each of its parts exactly once and
// returns only when all have finished, however the callers interleave.
TEST(IntraOpPoolTest, everyPartRunsOnceUnderConcurrentCallers) {
    constexpr int callers = 4;
    constexpr int64_t parts = 257;
    std::vector<std::vector<std::atomic<int>>> runs(callers);
    for (auto& counts : runs) counts = std::vector<std::atomic<int>>(parts);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            for (int round = 0; round < 20; ++round) parallelFor(parts, [&](int64_t part) { ++runs[caller][part]; });
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int caller = 0; caller < callers; ++caller) {
        for (int64_t part = 0; part < parts; ++part) ASSERT_EQ(runs[caller][part].load(), 20) << caller << " " << part;
    }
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
    for (const int64_t count : {int64_t{0}, int64_t{1}, int64_t{15}, int64_t{16}, int64_t{17}, int64_t{1000}, int64_t{100003}}) {
        for (const int64_t minSpan : {int64_t{1}, int64_t{16}, int64_t{4096}}) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
            parallelForSpans(count, minSpan, [&](int64_t from, int64_t to) {
                ASSERT_LT(from, to);
                for (int64_t i = from; i < to; ++i) ++hits[static_cast<size_t>(i)];
            });
            for (int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << count << " " << minSpan << " " << i;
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
