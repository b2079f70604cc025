/*
 * Decides whether a failed download attempt is tried again, and waits before the retry.
 * prepareNextAttempt first unwraps a RetryAfterHint. It rethrows the real error when the attempts
 * are spent or the error is not retryable. Otherwise it logs the failure and sleeps for an
 * exponential backoff, raised to the server's hint capped at 30 seconds. The sleeper is
 * process-wide and can be swapped through setSleeper; it is copied out under a mutex and called
 * after the lock is released. isCancellation finds cancellation either as a CancellationError or
 * anywhere in an error's chain of underlying records.
 */
#include "Sonalith/Shared/Download/RetryPolicy.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Net/NetError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

namespace sonalith {

namespace {

// Nothing ever notifies this condition variable, and the predicate is always false. The wait
// therefore ends only at the timeout or when a stop is requested, since the stop_token overload
// wakes on a stop. throwIfRequested then checks the stop. A negative duration is clamped to zero.
void sleepInterruptibly(double seconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto duration = std::chrono::duration<double>(std::max(seconds, 0.0));
    wake.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration),
                  [] { return false; });
    CancellationError::throwIfRequested(stop);
}

// Function-local statics are built on first use, so the default sleeper exists before any caller
// reads it.
std::mutex& sleeperMutex() {
    static std::mutex mutex;
    return mutex;
}

RetryPolicy::Sleeper& sleeperSlot() {
    static RetryPolicy::Sleeper sleeper = sleepInterruptibly;
    return sleeper;
}

// The error as a record with its chain of underlying errors; none for errors of no known kind.
std::shared_ptr<SystemError> asSystemError(const std::exception_ptr& error) {
    // Known error kinds become a SystemError record. A DownloadError keeps its kind as the code
    // and its underlying error as the next link of the chain.
    try {
        std::rethrow_exception(error);
    } catch (const SystemError& e) {
        return std::make_shared<SystemError>(e);
    } catch (const net::NetError& e) {
        return SystemError::transferFailure(e);
    } catch (const DownloadError& e) {
        return std::make_shared<SystemError>(std::string(errordomain::download), static_cast<int>(e.kind), e.what(),
                                             e.underlying);
    } catch (...) {
        return nullptr;
    }
}

bool isCancellationRecord(const SystemError& error) {
    return (error.domain == errordomain::url && error.code == urlCancelledCode) ||
           (error.domain == errordomain::cocoa && error.code == userCancelledCode);
}

}  // namespace

// A negative hint is stored as zero.
RetryPolicy::RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : SonalithError("retry after " + std::to_string(retryAfter) + " seconds"),
      underlying(std::move(underlying)),
      retryAfter(std::max(retryAfter, 0.0)) {}

void RetryPolicy::setSleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex());
    sleeperSlot() = std::move(sleeper);
}

void RetryPolicy::resetSleeper() { setSleeper(sleepInterruptibly); }

// With minBackoff 1 at attempt 3, the base is 4 seconds. A hint of 10 gives 10 seconds, a hint of
// 90 is capped to 30 seconds, and the delay is never shorter than the base.
double RetryPolicy::backoffDelay(int attempt, double minBackoff, double hintSeconds) {
    const double base = minBackoff * std::pow(2.0, attempt - 1);
    return std::max(base, std::min(hintSeconds, 30.0));
}

void RetryPolicy::prepareNextAttempt(const std::exception_ptr& error, const std::string& label, int attempt,
                                     int maxAttempts, double minBackoff, const AppLogger& logger,
                                     const std::stop_token& stop) {
    std::exception_ptr examined = error;
    // An error that is not wrapped leaves the hint at zero, so the delay is just the base.
    double hint = 0.0;
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterHint& wrapped) {
        examined = wrapped.underlying;
        hint = wrapped.retryAfter;
    } catch (...) {
    }
    // The unwrapped error is rethrown, so the caller gets the real failure rather than the
    // RetryAfterHint wrapper.
    if (attempt >= maxAttempts || !isRetryable(examined)) std::rethrow_exception(examined);

    const double base = minBackoff * std::pow(2.0, attempt - 1);
    const double cappedHint = std::min(hint, 30.0);
    const double delay = std::max(base, cappedHint);
    std::string description;
    try {
        std::rethrow_exception(examined);
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "unknown error";
    }
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    // The Retry-After note appears only when the capped hint exceeded the base and so chose the
    // delay.
    logger.warning("Download attempt " + std::to_string(attempt) + " for " + printableText(label) +
                   " failed: " + printableText(description) +
                   ". Retrying in " + delayText + "s" + (base < cappedHint ? " (server Retry-After)" : "") + ".");
    // The sleeper is copied under the lock and called outside it, so a long sleep never blocks
    // setSleeper.
    Sleeper sleeper;
    {
        std::lock_guard lock(sleeperMutex());
        sleeper = sleeperSlot();
    }
    sleeper(delay, stop);
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const net::NetError& e) {
        using Kind = net::NetError::Kind;
        switch (e.kind) {
        case Kind::timedOut:
        case Kind::cannotFindHost:
        case Kind::cannotConnectToHost:
        case Kind::networkConnectionLost:
        case Kind::resourceUnavailable:
        case Kind::secureConnectionFailed: return true;
        default: return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind) {
        // Rate limits and invalid artifacts are retried. A general download failure is retried
        // only when its underlying HTTP code is between 500 and 599.
        case DownloadError::Kind::rateLimited:
        case DownloadError::Kind::invalidArtifact: return true;
        case DownloadError::Kind::downloadFailed:
            return e.underlying && e.underlying->domain == errordomain::http && e.underlying->code >= 500 &&
                   e.underlying->code <= 599;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    // Walks the chain of underlying records. The seen set catches a cycle and returns false
    // instead of looping forever.
    std::shared_ptr<SystemError> current = asSystemError(error);
    std::set<const SystemError*> seen;
    while (current) {
        if (isCancellationRecord(*current)) return true;
        seen.insert(current.get());
        current = current->underlying;
        if (current && seen.contains(current.get())) return false;
    }
    return false;
}

}  // namespace sonalith
