/*
 * Checks ThreadPool and TaskGroup. The pool finishes every posted job before its destructor
 * returns and raises a thread count below one to one. A TaskGroup hands back child results through
 * next() in completion order and rethrows a child's exception there. Leaving its scope or stopping
 * its parent cancels the children. Gate lets a test hold a child until it chooses.
 */
#include "Sonalith/Shared/ThreadPool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A latch the test opens by hand, so children finish in an order the test chooses.
class Gate {
public:
    // std::promise::set_value throws std::future_error on a second call, so open may be called
    // only once.
    void open() { promise_.set_value(); }
    void wait() const { future_.wait(); }

private:
    std::promise<void> promise_;
    // This initialiser uses promise_, which works only because promise_ is declared first and so
    // is built first.
    std::shared_future<void> future_{promise_.get_future().share()};
};

// The inner scope ends before the check, so the count of 100 holds only if destroying the pool
// drains its queue.
TEST(ThreadPoolTest, runsEveryPostedJobBeforeItGoesAway) {
    std::atomic<int> count{0};
    {
        ThreadPool pool(3);
        EXPECT_EQ(pool.threadCount(), 3);
        for (int i = 0; i < 100; ++i) {
            pool.post([&] { count.fetch_add(1); });
        }
    }
    EXPECT_EQ(count.load(), 100);
}

TEST(ThreadPoolTest, aCountBelowOneStillGivesOneThread) {
    ThreadPool pool(0);
    EXPECT_EQ(pool.threadCount(), 1);
}

// With two threads, child 1 can finish while child 0 waits at the gate, so the first next() must
// return 1. Once both are collected, next() gives nullopt.
TEST(TaskGroupTest, deliversResultsInCompletionOrder) {
    ThreadPool pool(2);
    Gate first;
    TaskGroup<int> group(pool);
    group.add([&](std::stop_token) {
        first.wait();
        return 0;
    });
    group.add([](std::stop_token) { return 1; });
    std::vector<int> order{*group.next()};
    first.open();
    order.push_back(*group.next());
    EXPECT_THAT(order, ElementsAre(1, 0));
    EXPECT_EQ(group.next(), std::nullopt);
}

// The exception is thrown from next(), not from add, and the failed child no longer counts as
// pending.
TEST(TaskGroupTest, rethrowsAChildsErrorWhenItIsCollected) {
    ThreadPool pool(1);
    TaskGroup<int> group(pool);
    group.add([](std::stop_token) -> int { throw std::runtime_error("chunk 3 failed"); });
    EXPECT_THAT([&] { group.next(); }, ThrowsMessage<std::runtime_error>(StrEq("chunk 3 failed")));
    EXPECT_EQ(group.pendingCount(), 0);
}

// The single thread is taken by the first child, so the second waits in the queue. Spinning on
// started makes sure the first child is running before the scope ends. Leaving the scope must then
// request stop to release the spin, and the queued child must never run.
TEST(TaskGroupTest, leavingTheScopeStopsTheRestAndWaitsForEveryChild) {
    ThreadPool pool(1);
    std::atomic<bool> runningChildSawStop{false};
    std::atomic<int> queuedChildRuns{0};
    std::atomic<bool> started{false};
    {
        TaskGroup<int> group(pool);
        group.add([&](std::stop_token stop) {
            started = true;
            while (!stop.stop_requested()) {
                std::this_thread::yield();
            }
            runningChildSawStop = true;
            return 0;
        });
        group.add([&](std::stop_token) { return ++queuedChildRuns; });
        while (!started) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(runningChildSawStop.load());
    EXPECT_EQ(queuedChildRuns.load(), 0);
}

// hold keeps the first child on the only thread until after the parent stop. That child still
// delivers 0, while the queued one comes back as CancellationError.
TEST(TaskGroupTest, aParentStopReachesTheChildrenAsCancellation) {
    ThreadPool pool(1);
    std::stop_source parent;
    Gate hold;
    std::atomic<bool> started{false};
    TaskGroup<int> group(pool, parent.get_token());
    group.add([&](std::stop_token) {
        started = true;
        hold.wait();
        return 0;
    });
    group.add([](std::stop_token) { return 1; });
    while (!started) {
        std::this_thread::yield();
    }
    parent.request_stop();
    EXPECT_TRUE(group.stopToken().stop_requested());
    hold.open();
    EXPECT_EQ(group.next(), 0);
    EXPECT_THAT([&] { group.next(); }, ThrowsMessage<CancellationError>(StrEq("The operation was cancelled.")));
}

}  // namespace
}  // namespace sonalith
