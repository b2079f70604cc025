/*
 * Tests PunctuationCommitLayer, which splits streaming partial text into committed text and a
 * trailing ghost. A partial is committed up to its last sentence mark. The ghost is committed on
 * end of utterance, on manual request, or after a quiet period when the timer is armed. Each
 * update is also delivered through a callback. UpdateLog collects those callbacks under a mutex,
 * so updates from the timer's thread can be awaited and read.
 */
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// These are the only marks the layers in these tests commit on.
const std::set<std::string> kMarks{".", "!", "?"};

// Every update the layer delivers through its callback, with a wait for the next one.
class UpdateLog {
public:
    // The callback captures this, so the log must outlive any layer holding it; the destruction
    // test declares its log outside the layer's scope.
    PunctuationCommitLayer::UpdateCallback callback() {
        return [this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex_);
            updates_.push_back(update);
            arrived_.notify_all();
        };
    }
    // Gives up after ten seconds and returns false, so a missing timer commit fails the test
    // instead of hanging it.
    bool waitForCount(size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_.size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can index it while the timer thread may
    // still append.
    std::vector<CommitLayerUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<CommitLayerUpdate> updates_;
};

// One fresh partial with its expected committed, ghost and total texts and commit reason. In every
// row, total is committed followed by ghost.
struct PartialCase {
    const char* name;
    std::string text;
    std::string committed;
    std::string ghost;
    std::string total;
    std::optional<CommitReason> reason;
};

class PunctuationSplitTest : public ::testing::TestWithParam<PartialCase> {};

// A fresh layer with a 60 s timeout and a false third argument. The returned update must match the
// one and only callback.
TEST_P(PunctuationSplitTest, splitsAFreshPartialAtItsLastMark) {
    const auto& param = GetParam();
    PunctuationCommitLayer layer(60.0, kMarks, false);
    UpdateLog log;
    layer.setUpdateCallback(log.callback());

    auto update = layer.processPartialText(param.text);

    EXPECT_EQ(update.committedText, param.committed);
    EXPECT_EQ(update.ghostText, param.ghost);
    EXPECT_EQ(update.totalText, param.total);
    EXPECT_EQ(update.lastCommitReason, param.reason);
    ASSERT_EQ(log.updates().size(), 1u);
    EXPECT_EQ(log.updates()[0].totalText, param.total);
}

// "a.b" shows a space added after a mark that has none, so total becomes "a. b". An existing
// whitespace run or line break is kept as it is, and "Done!" commits with a trailing space and an
// empty ghost.
INSTANTIATE_TEST_SUITE_P(
    Partials, PunctuationSplitTest,
    ::testing::Values(
        PartialCase{"noMark", "Hello world", "", "Hello world", "Hello world", std::nullopt},
        PartialCase{"oneMark", "Hello world. How are", "Hello world. ", "How are", "Hello world. How are",
                    CommitReason::punctuation(".")},
        PartialCase{"lastMarkWins", "One. Two. thr", "One. Two. ", "thr", "One. Two. thr", CommitReason::punctuation(".")},
        PartialCase{"spaceAddedAfterMark", "a.b", "a. ", "b", "a. b", CommitReason::punctuation(".")},
        PartialCase{"whitespaceRunKept", "Hi.   there", "Hi.   ", "there", "Hi.   there", CommitReason::punctuation(".")},
        PartialCase{"lineBreakIsWhitespace", "Hi?\nthere", "Hi?\n", "there", "Hi?\nthere", CommitReason::punctuation("?")},
        PartialCase{"markAtEnd", "Done!", "Done! ", "", "Done! ", CommitReason::punctuation("!")},
        PartialCase{"empty", "", "", "", "", std::nullopt},
        // A dot carrying a combining accent is another user-perceived character, not the mark.
        PartialCase{"markInsideCluster", "a.\u0301 b", "", "a.\u0301 b", "a.\u0301 b", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// End of utterance appends the ghost directly, since the committed part already ends in white
// space. After a manual commit of "abc", the partial "def" reads "abcdef" in total but commits as
// "abc def". A further commit with no ghost changes nothing but still records manualCommit.
TEST(PunctuationCommitLayerTest, commitsGhostTextOnEndOfUtteranceAndOnRequest) {
    PunctuationCommitLayer layer(60.0, kMarks, false);
    layer.processPartialText("One. Two. thr");
    auto eou = layer.processEOU();
    EXPECT_EQ(eou.committedText, "One. Two. thr");  // no extra space after the committed white space
    EXPECT_EQ(eou.ghostText, "");
    EXPECT_EQ(eou.totalText, "One. Two. thr");
    EXPECT_EQ(eou.lastCommitReason, CommitReason::endOfUtterance());

    PunctuationCommitLayer manual(60.0, kMarks, false);
    manual.processPartialText("abc");
    EXPECT_EQ(manual.manualCommit().committedText, "abc");
    EXPECT_EQ(manual.processPartialText("def").totalText, "abcdef");
    auto second = manual.manualCommit();
    EXPECT_EQ(second.committedText, "abc def");
    auto empty = manual.manualCommit();
    EXPECT_EQ(empty.committedText, "abc def");
    EXPECT_EQ(empty.lastCommitReason, CommitReason::manualCommit());
}

// Partials repeat earlier text. The layer skips the committed prefix, so "Hi. " is not committed
// twice when "Hi. A b." arrives, and only the new mark commits "A b. ".
TEST(PunctuationCommitLayerTest, cumulativePartialsCommitEachSentenceOnce) {
    PunctuationCommitLayer layer(60.0, kMarks, false);
    EXPECT_EQ(layer.processPartialText("Hi. A").committedText, "Hi. ");
    auto second = layer.processPartialText("Hi. A b.");
    EXPECT_EQ(second.committedText, "Hi. A b. ");
    EXPECT_EQ(second.ghostText, "");
    auto third = layer.processPartialText("Hi. A b. C");
    EXPECT_EQ(third.committedText, "Hi. A b. ");
    EXPECT_EQ(third.totalText, "Hi. A b. C");
    // The ghost's own partial counts as committed once the ghost is.
    layer.processEOU();
    EXPECT_EQ(layer.processPartialText("Hi. A b. C d").totalText, "Hi. A b. C d");
    // A partial that does not repeat the committed input is new text.
    EXPECT_EQ(layer.processPartialText("Next one.").committedText, "Hi. A b. C Next one. ");
}

// reset delivers an update with all texts empty and no reason. After it, the same partial commits
// again from scratch.
TEST(PunctuationCommitLayerTest, resetDeliversEmptyTextsAndForgetsCommittedInput) {
    PunctuationCommitLayer layer(60.0, kMarks, false);
    UpdateLog log;
    layer.setUpdateCallback(log.callback());
    layer.processPartialText("Hi. there");
    layer.reset();
    auto updates = log.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].committedText, "");
    EXPECT_EQ(updates[1].ghostText, "");
    EXPECT_EQ(updates[1].totalText, "");
    EXPECT_EQ(updates[1].lastCommitReason, std::nullopt);
    EXPECT_EQ(layer.processPartialText("Hi. there").committedText, "Hi. ");
}

// With a 0.02 s timeout, the two partials produce updates 0 and 1, and the timer produces update 2
// with the whole text. The 100 ms sleep then checks that no further commit arrives.
TEST(PunctuationCommitLayerTest, quietPeriodCommitsTheGhostThroughTheCallback) {
    PunctuationCommitLayer layer(0.02, kMarks, true);
    UpdateLog log;
    layer.setUpdateCallback(log.callback());
    layer.processPartialText("Hello");
    layer.processPartialText("Hello world");  // re-arms: the first timer commits nothing
    ASSERT_TRUE(log.waitForCount(3));
    auto updates = log.updates();
    EXPECT_EQ(updates[2].committedText, "Hello world");
    EXPECT_EQ(updates[2].ghostText, "");
    EXPECT_EQ(updates[2].lastCommitReason, CommitReason::debounceTimeout());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.updates().size(), 3u);
    EXPECT_EQ(layer.committedText(), "Hello world");
}

// Two ways the timer stays silent. The first layer has a zero timeout and a false third argument,
// so its ghost stays uncommitted. The second arms a zero timeout but is reset right after the
// partial, and no update follows the reset's own.
TEST(PunctuationCommitLayerTest, timerCommitsNothingWhenSwitchedOffOrOvertaken) {
    PunctuationCommitLayer off(0.0, kMarks, false);
    off.processPartialText("Hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(off.ghostText(), "Hello");
    EXPECT_EQ(off.committedText(), "");

    PunctuationCommitLayer layer(0.0, kMarks, true);
    UpdateLog log;
    layer.setUpdateCallback(log.callback());
    layer.processPartialText("late");
    layer.reset();
    size_t afterReset = log.updates().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.updates().size(), afterReset);
    EXPECT_EQ(layer.committedText(), "");
}

// Leaving the block destroys the layer while a 30 s timer is pending, so only the partial's update
// is logged.
TEST(PunctuationCommitLayerTest, destroyingTheLayerStopsAPendingTimer) {
    UpdateLog log;
    {
        PunctuationCommitLayer layer(30.0, kMarks, true);
        layer.setUpdateCallback(log.callback());
        layer.processPartialText("pending");
    }
    EXPECT_EQ(log.updates().size(), 1u);
}

// 18446744073 is the whole number of seconds in 2^64 - 1 nanoseconds. Negative, NaN, infinite and
// 2e10 seconds are refused, the bound itself is accepted, and the message quotes the value given.
TEST(PunctuationCommitLayerTest, refusesTimeoutsOutsideTheNanosecondRange) {
    for (double seconds : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 2e10}) {
        EXPECT_THROW(PunctuationCommitLayer(seconds, kMarks, true), PunctuationCommitLayerError) << seconds;
    }
    EXPECT_THAT([] { PunctuationCommitLayer(-0.5, kMarks, true); },
                ThrowsMessage<PunctuationCommitLayerError>(
                    StrEq("debounceTimeout must be a finite number of seconds from 0 to 18446744073 (got -0.5)")));
    EXPECT_NO_THROW(PunctuationCommitLayer(18446744073.0, kMarks, false));
}

}  // namespace
}  // namespace sonalith
