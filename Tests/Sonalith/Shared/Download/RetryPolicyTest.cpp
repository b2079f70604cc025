/*
 * Tests RetryPolicy: backoffDelay's doubling and capped server hint, isRetryable's sorting of
 * network, download, cancellation and other errors, isCancellation's walk down chained SystemError
 * causes, and withRetry's attempt loop. WithRetryTest installs a sleeper that records each
 * requested delay and throws CancellationError once stop is requested, so no test really waits,
 * and TearDown restores the default sleeper. Warnings are captured from standard error to check
 * their wording. The last test keeps the default sleeper to show that a stopped token ends a long
 * wait at once.
 */
#include "Sonalith/Shared/Download/RetryPolicy.hpp"

#include "Platform/Net/NetError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::HasSubstr;

struct DelayCase {
    int attempt;
    double minBackoff;
    double hint;
    double expected;
};

class BackoffDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(BackoffDelayTest, doublesAndHonoursCappedHint) {
    EXPECT_DOUBLE_EQ(RetryPolicy::backoffDelay(GetParam().attempt, GetParam().minBackoff, GetParam().hint),
                     GetParam().expected);
}

// The rows follow delay = minBackoff × 2^(attempt−1), so attempt 3 at 1.0 gives 4.0. A larger hint
// replaces the delay but is capped at 30, so hint 10 gives 10 and hint 120 gives 30. A smaller
// hint is ignored: attempt 1 with hint 0.5 gives 1.0, and attempt 3 with minBackoff 0.25 gives
// 1.0, not 0.5.
INSTANTIATE_TEST_SUITE_P(Delays, BackoffDelayTest,
                         ::testing::Values(DelayCase{1, 1.0, 0, 1.0}, DelayCase{2, 1.0, 0, 2.0}, DelayCase{3, 1.0, 0, 4.0},
                                           DelayCase{1, 1.0, 10, 10.0}, DelayCase{1, 1.0, 120, 30.0},
                                           DelayCase{1, 1.0, 0.5, 1.0}, DelayCase{3, 0.25, 0.5, 1.0}));

// Wraps errors of any type in an exception_ptr, so one table can hold them all.
template <typename E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

struct RetryableCase {
    const char* name;
    std::exception_ptr error;
    bool retryable;
};

class RetryableTest : public ::testing::TestWithParam<RetryableCase> {};

TEST_P(RetryableTest, classifies) { EXPECT_EQ(RetryPolicy::isRetryable(GetParam().error), GetParam().retryable); }

using net::NetError;

// Transient network kinds retry, while an untrusted certificate and a cancelled request do not. An
// HTTP 502 retries and a 404 does not. An invalidArtifact ("empty file") retries. A plain
// runtime_error is never retried.
INSTANTIATE_TEST_SUITE_P(
    Errors, RetryableTest,
    ::testing::Values(
        RetryableCase{"timedOut", ptr(NetError::make(NetError::Kind::timedOut, "u", "")), true},
        RetryableCase{"cannotFindHost", ptr(NetError::make(NetError::Kind::cannotFindHost, "u", "")), true},
        RetryableCase{"cannotConnect", ptr(NetError::make(NetError::Kind::cannotConnectToHost, "u", "")), true},
        RetryableCase{"connectionLost", ptr(NetError::make(NetError::Kind::networkConnectionLost, "u", "")), true},
        RetryableCase{"resourceUnavailable", ptr(NetError::make(NetError::Kind::resourceUnavailable, "u", "")), true},
        RetryableCase{"secureConnection", ptr(NetError::make(NetError::Kind::secureConnectionFailed, "u", "")), true},
        RetryableCase{"untrusted", ptr(NetError::make(NetError::Kind::serverCertificateUntrusted, "u", "")), false},
        RetryableCase{"cancelled", ptr(NetError::make(NetError::Kind::cancelled, "u", "")), false},
        RetryableCase{"rateLimited", ptr(DownloadError::rateLimited(429, "m")), true},
        RetryableCase{"invalidArtifact", ptr(DownloadError::invalidArtifact("p", "empty file")), true},
        RetryableCase{"http502", ptr(DownloadError::downloadFailed("p", SystemError::httpStatus(502))), true},
        RetryableCase{"http404", ptr(DownloadError::downloadFailed("p", SystemError::httpStatus(404))), false},
        RetryableCase{"html", ptr(DownloadError::htmlErrorResponse("p", "")), false},
        RetryableCase{"networkDisabled", ptr(DownloadError::networkDisabled("x")), false},
        RetryableCase{"invalidResponse", ptr(DownloadError::invalidResponse()), false},
        RetryableCase{"taskCancelled", ptr(CancellationError()), false},
        RetryableCase{"other", ptr(std::runtime_error("disk full")), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancellation is recognised when thrown directly, as a NetError of kind cancelled, as a
// SystemError with the given domain and code, and when found two links down a SystemError chain
// wrapped in DownloadError.
TEST(CancellationTest, recognisesCancellationsDirectAndChained) {
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(NetError::make(NetError::Kind::cancelled, "u", ""))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(NetError::make(NetError::Kind::timedOut, "u", ""))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(SystemError("CocoaError", 3072, "cancelled"))));

    auto bottom = std::make_shared<SystemError>("URLError", -999, "cancelled");
    auto middle = std::make_shared<SystemError>("Wrapper", 2, "middle", bottom);
    auto top = std::make_shared<SystemError>("Wrapper", 1, "top", middle);
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DownloadError::downloadFailed("p", top))));
}

// A chain of underlying errors that loops back on itself must end the walk with false rather than
// cycle forever. The SystemError copy of `first` keeps the loop reachable through its underlying
// pointer.
TEST(CancellationTest, chainThatLoopsWithoutCancellationEnds) {
    auto first = std::make_shared<SystemError>("Wrapper", 1, "first");
    auto second = std::make_shared<SystemError>("Wrapper", 2, "second", first);
    first->underlying = second;  // a loop
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(SystemError(*first))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DownloadError::downloadFailed("p", first))));
    first->underlying.reset();  // let the loop be freed
}

class WithRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands in for the real wait: it records the requested seconds and then throws if stop is
        // requested, just as a wait cut short would.
        RetryPolicy::setSleeper([this](double seconds, std::stop_token stop) {
            delays.push_back(seconds);
            CancellationError::throwIfRequested(stop);
        });
    }
    void TearDown() override { RetryPolicy::resetSleeper(); }

    std::vector<double> delays;
    // This logger's name is the one that appears as "[Sonalith.DownloadUtils]" in the warnings
    // checked below.
    AppLogger logger{"DownloadUtils"};
};

// With one attempt allowed, even a retryable error is thrown straight away, with no warning and no
// wait.
TEST_F(WithRetryTest, singleAttemptThrowsWithoutLogging) {
    int calls = 0;
    const auto captured = testing::captureStandardStreams([&] {
        EXPECT_THROW(RetryPolicy::withRetry("a.bin", 1, 1.0, logger,
                                            [&](int) -> int {
                                                ++calls;
                                                throw DownloadError::rateLimited(503, "m");
                                            }),
                     DownloadError);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(captured.standardError, "");
    EXPECT_TRUE(delays.empty());
}

// The callback gets attempt numbers 1 to 4. Waits fall only between attempts, so there are three
// delays: 1, 2 and 4. The final error's message gains the "Hugging Face rate limit encountered: "
// prefix, and each warning names the attempt, the file, the message and the delay to one decimal
// place.
TEST_F(WithRetryTest, fourRateLimitsWaitOneTwoFourThenThrow) {
    std::vector<int> attempts;
    const auto captured = testing::captureStandardStreams([&] {
        EXPECT_THAT(
            [&] {
                RetryPolicy::withRetry("a.bin", 4, 1.0, logger, [&](int attempt) -> int {
                    attempts.push_back(attempt);
                    throw DownloadError::rateLimited(503, "Rate limited while downloading a.bin (HTTP 503)");
                });
            },
            ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                "Hugging Face rate limit encountered: Rate limited while downloading a.bin (HTTP 503)")));
    });
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(delays, (std::vector<double>{1.0, 2.0, 4.0}));
    EXPECT_THAT(captured.standardError,
                HasSubstr("[WARN] [Sonalith.DownloadUtils] Download attempt 1 for a.bin failed: Hugging Face rate limit "
                          "encountered: Rate limited while downloading a.bin (HTTP 503). Retrying in 1.0s.\n"));
    EXPECT_THAT(captured.standardError, HasSubstr("Download attempt 3 for a.bin failed"));
}

// RetryAfterHint wraps the real error with a 10 s hint. The wait uses 10 instead of the 1 s
// backoff, the warning notes the server's Retry-After, and the second call's 7 is returned.
TEST_F(WithRetryTest, serverHintIsHonouredAndUnwrapped) {
    int calls = 0;
    const auto captured = testing::captureStandardStreams([&] {
        const int result = RetryPolicy::withRetry("a.bin", 4, 1.0, logger, [&](int) -> int {
            if (++calls == 1) {
                throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 10);
            }
            return 7;
        });
        EXPECT_EQ(result, 7);
    });
    EXPECT_EQ(delays, (std::vector<double>{10.0}));
    EXPECT_THAT(captured.standardError, HasSubstr("Retrying in 10.0s (server Retry-After).\n"));
}

// On the last attempt, the wrapped DownloadError is thrown, not the RetryAfterHint that carried
// it.
TEST_F(WithRetryTest, lastHintErrorLeavesUnwrapped) {
    EXPECT_THROW(RetryPolicy::withRetry("a.bin", 1, 1.0, logger,
                                        [&](int) -> int {
                                            throw RetryPolicy::RetryAfterHint(
                                                std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 5);
                                        }),
                 DownloadError);
}

// A 404 is not retryable, so the error is rethrown after a single call.
TEST_F(WithRetryTest, notRetryableErrorIsThrownAtOnce) {
    int calls = 0;
    EXPECT_THROW(RetryPolicy::withRetry("a.bin", 4, 1.0, logger,
                                        [&](int) -> int {
                                            ++calls;
                                            throw DownloadError::downloadFailed("a.bin", SystemError::httpStatus(404));
                                        }),
                 DownloadError);
    EXPECT_EQ(calls, 1);
}

// The callback requests stop before it throws. The recording sleeper then throws CancellationError
// in place of the rate-limit error, so there is no second call.
TEST_F(WithRetryTest, stopDuringTheWaitEndsWithCancellation) {
    std::stop_source stop;
    int calls = 0;
    testing::captureStandardStreams([&] {
        EXPECT_THROW(RetryPolicy::withRetry(
                         "a.bin", 4, 1.0, logger,
                         [&](int) -> int {
                             ++calls;
                             stop.request_stop();
                             throw DownloadError::rateLimited(503, "m");
                         },
                         stop.get_token()),
                     CancellationError);
    });
    EXPECT_EQ(calls, 1);
}

// No sleeper is installed here, so the default one runs. With the token already stopped, the 3600
// s wait must return at once with CancellationError rather than block for an hour.
TEST(DefaultSleeperTest, returnsAtOnceWhenStopped) {
    std::stop_source stop;
    stop.request_stop();
    AppLogger logger("DownloadUtils");
    testing::captureStandardStreams([&] {
        EXPECT_THROW(RetryPolicy::withRetry(
                         "a.bin", 2, 3600.0, logger, [&](int) -> int { throw DownloadError::rateLimited(503, "m"); },
                         stop.get_token()),
                     CancellationError);
    });
}

}  // namespace
}  // namespace sonalith
