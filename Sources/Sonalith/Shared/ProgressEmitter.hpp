#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "Sonalith/Shared/ProgressStream.hpp"

namespace sonalith {

// Publishes the progress of one long-running job as a stream of fractions. A session starts with 0,
// carries the reported values clamped into 0 to 1, and ends with 1 and a normal end
// (`finishSession`) or with an error (`failSession`). After a session ends, the next
// `ensureSession` opens a new stream; a reader still holding the old one sees it ended.
//
// Thread-safe: operations run one at a time, so reports from concurrent workers arrive in the order
// they take the lock. None of them fails or waits for the reader.
class ProgressEmitter {
public:
    ProgressEmitter() = default;
    virtual ~ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The current session's stream, opening a session (which sends 0) when there is none.
    virtual ProgressStream ensureSession();

    // Sends the value clamped into 0 to 1; dropped outside a session (it does not open one).
    virtual void report(double progress);

    // Sends 1 and ends the stream normally; does nothing when no session is open.
    virtual void finishSession();

    // Ends the stream with `error` when there is one, then forgets the session.
    virtual void failSession(std::exception_ptr error);

private:
    ProgressStream startSession();  // with the lock held

    std::mutex mutex_;
    std::optional<ProgressStream> continuation_;   // producer side of the open session
    std::optional<ProgressStream> streamStorage_;  // the stream handed out for it
    bool isActive_ = false;
};

}  // namespace sonalith
