/*
 * Drives one ProgressStream at a time under a mutex: ensureSession creates the stream and sends 0,
 * report forwards clamped fractions, and finishSession or failSession ends it and clears the
 * stored handles so that the next ensureSession starts afresh.
 */
#include "Sonalith/Shared/ProgressEmitter.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (streamStorage_) return *streamStorage_;
    return startSession();
}

ProgressStream ProgressEmitter::startSession() {
    if (streamStorage_) return *streamStorage_;
    ProgressStream stream;
    streamStorage_ = stream;
    // Both handles share one state, and the stored copy lets ensureSession hand out the same
    // stream again until the session ends.
    continuation_ = stream;
    isActive_ = true;
    stream.send(0.0);
    return stream;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    // std::clamp would pass NaN through; a NaN fraction means nothing to a reader, so it becomes 0.
    const double clamped = progress >= 0.0 ? std::min(progress, 1.0) : 0.0;
    continuation_->send(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->send(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // Unlike finishSession, this sends no final 1 and clears the handles even when no session is
    // active.
    if (continuation_) continuation_->fail(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

}  // namespace sonalith
