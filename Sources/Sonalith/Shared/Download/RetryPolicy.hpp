#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace sonalith {

// Decides whether a failed registry transfer is tried again, and how long to wait first.
class RetryPolicy {
public:
    // Wraps an attempt's error with the server's retry hint (seconds, never negative).
    // Thrown by attempts in place of the rate-limit error; it never leaves `withRetry`.
    class RetryAfterHint : public SonalithError {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter);
        std::exception_ptr underlying;
        double retryAfter;
    };

    // Waits `seconds` unless the stop token fires first; then it throws CancellationError.
    using Sleeper = std::function<void(double seconds, std::stop_token stop)>;

    // The waiting between attempts goes through this process-wide sleeper (tests install one
    // that records the delays instead of sleeping). Set it before downloads start.
    static void setSleeper(Sleeper sleeper);
    static void resetSleeper();

    // Runs `operation(attempt)` (attempt counts from 1) until it succeeds, the error is not
    // retryable, or `maxAttempts` (at least 1) attempts have failed; the last error is thrown
    // unwrapped from any RetryAfterHint. Before attempt n + 1 it waits
    // max(minBackoff x 2^(n-1), min(hint, 30)) seconds and logs a warning through `logger`.
    // A stop request during the wait throws CancellationError.
    template <typename Operation>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          Operation&& operation, std::stop_token stop = {}) -> decltype(operation(1)) {
        for (int attempt = 1;; ++attempt) {
            try {
                return operation(attempt);
            } catch (...) {
                prepareNextAttempt(std::current_exception(), label, attempt, maxAttempts, minBackoff, logger, stop);
            }
        }
    }

    // The wait before the attempt after `attempt`, given the server's hint (0 without one).
    static double backoffDelay(int attempt, double minBackoff, double hintSeconds);

    // Transient transport failures, rate limits, rejected artifacts and HTTP 5xx answers.
    static bool isRetryable(const std::exception_ptr& error);
    // A cancellation of the caller, or an error whose chain of underlying errors holds one.
    static bool isCancellation(const std::exception_ptr& error);

private:
    // Rethrows the examined error when no further attempt follows; otherwise logs and waits.
    static void prepareNextAttempt(const std::exception_ptr& error, const std::string& label, int attempt,
                                   int maxAttempts, double minBackoff, const AppLogger& logger,
                                   const std::stop_token& stop);
};

}  // namespace sonalith
