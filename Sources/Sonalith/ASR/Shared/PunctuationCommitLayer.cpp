/*
 * Splits a streaming recogniser's cumulative partials into committed text and a ghost tail, kept
 * in a shared State under one mutex. processPartialText drops input already committed, commits
 * through the last punctuation mark and keeps the rest as ghost. Without a mark it arms a timer
 * thread that commits the ghost later. Each operation first invalidates the timer by bumping a
 * generation and taking its thread out, then builds the update under the lock; only after
 * unlocking does it join the old thread and run the callback. The timer holds the state weakly, so
 * it cannot keep the state alive and cannot act after a later operation.
 */
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"

#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace sonalith {

namespace {

using Clock = std::chrono::system_clock;

// 2^64 nanoseconds, the first count an unsigned 64-bit integer cannot hold.
constexpr double kNanosecondLimit = 18446744073709551616.0;

// The cluster is judged by its first scalar, so white space carrying combining marks still counts.
bool isWhiteSpaceCluster(const std::string& cluster) {
    auto scalar = firstScalar(cluster);
    return scalar && TextRules::isWhiteSpace(*scalar);
}

// Empty text has no last scalar and yields false.
bool endsInWhiteSpace(const std::string& text) {
    auto scalar = scalarBefore(text, text.size());
    return scalar && TextRules::isWhiteSpace(*scalar);
}

std::string totalOf(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

// Joins a retired timer thread once no lock is held; a timer that replaces itself from inside
// its own callback cannot join itself and is let go instead.
void retire(std::jthread thread) {
    // Joining must happen with the mutex released, because the timer thread takes the mutex before
    // it can finish.
    if (!thread.joinable()) return;
    // Joining the calling thread itself would throw std::system_error, so that thread is detached
    // instead.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

}  // namespace

PunctuationCommitLayerError PunctuationCommitLayerError::invalidDebounceTimeout(double seconds) {
    return {Kind::invalidDebounceTimeout, seconds,
            "debounceTimeout must be a finite number of seconds from 0 to 18446744073 (got " + decimalText(seconds) +
                ")"};
}

PunctuationCommitLayerError::PunctuationCommitLayerError(Kind kind, double seconds, std::string message)
    : SonalithError(std::move(message)), kind(kind), seconds(seconds) {}

struct PunctuationCommitLayer::State {
    std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    // The recogniser's own text that is committed since the last reset, so that cumulative
    // partials are not committed twice; `ghostInput` is the partial the ghost text came from.
    std::string committedInput;
    std::string ghostInput;
    uint64_t debounceGeneration = 0;
    std::jthread debounceTask;
    UpdateCallback updateCallback;

    // Cancels the timer and makes any timer already past its sleep harmless. The caller joins
    // the returned thread once it has let go of the mutex.
    std::jthread invalidateDebounce() {
        // The new generation makes a timer that already woke and waits for the mutex see itself as
        // stale. request_stop only wakes a timer that is still sleeping.
        ++debounceGeneration;
        if (debounceTask.joinable()) debounceTask.request_stop();
        // Leaves debounceTask empty.
        return std::move(debounceTask);
    }

    void commitGhost() {
        if (ghostText.empty()) return;
        // Example: committed "Hi" and ghost "there" become "Hi there". Committed text that already
        // ends in white space gets no extra space.
        if (!committedText.empty() && !endsInWhiteSpace(committedText)) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
        // The whole partial the ghost came from counts as committed, so the next cumulative
        // partial skips all of it.
        committedInput = ghostInput;
    }

    CommitLayerUpdate update(std::optional<CommitReason> reason) const {
        return {committedText, ghostText, totalOf(committedText, ghostText), std::move(reason), Clock::now()};
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      state_(std::make_shared<State>()) {
    // Zero is accepted. NaN and infinities fail isfinite. The nanoseconds must stay below 2^64, so
    // the largest accepted timeout is just under 18446744073.7 seconds.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout * 1e9 >= kNanosecondLimit) {
        throw PunctuationCommitLayerError::invalidDebounceTimeout(debounceTimeout);
    }
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    std::jthread timer;
    {
        std::lock_guard lock(state_->mutex);
        // Invalidating under the lock means a woken timer commits nothing. It is then joined with
        // the lock released.
        timer = state_->invalidateDebounce();
    }
    retire(std::move(timer));
}

std::set<std::string> PunctuationCommitLayer::defaultPunctuationMarks() {
    return {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"};
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    std::jthread retired;
    CommitLayerUpdate result;
    UpdateCallback callback;
    {
        std::lock_guard lock(state_->mutex);
        State& state = *state_;
        retired = state.invalidateDebounce();

        // Input already committed is skipped together with the white space after it.
        size_t skipped = 0;
        // The prefix match is by bytes. If the recogniser revised earlier text, nothing is skipped
        // and the whole partial is processed again. Example: committedInput "Hello." and text
        // "Hello. How" skip 6 bytes.
        if (!state.committedInput.empty() && text.starts_with(state.committedInput)) {
            skipped = state.committedInput.size();
        }
        auto clusters = graphemeClusters(std::string_view(text).substr(skipped));
        size_t first = 0;
        if (skipped > 0) {
            std::string space;
            while (first < clusters.size() && isWhiteSpaceCluster(clusters[first])) space += clusters[first++];
            skipped += space.size();
            // After a committed ghost the space before the next word is stable text too.
            if (!space.empty() && !endsInWhiteSpace(state.committedText)) {
                state.committedText += space;
                state.committedInput = text.substr(0, skipped);
            }
        }

        std::optional<size_t> markIndex;
        // The search runs backwards and stops at `first`, so only the last mark of the new part
        // counts: "A. B! c" commits "A. B! " with mark "!".
        for (size_t index = clusters.size(); index > first; --index) {
            if (punctuationMarks_.count(clusters[index - 1])) {
                markIndex = index - 1;
                break;
            }
        }

        if (markIndex) {
            std::string piece;
            for (size_t index = first; index <= *markIndex; ++index) piece += clusters[index];
            std::string separator;
            size_t ghostStart = *markIndex + 1;
            while (ghostStart < clusters.size() && isWhiteSpaceCluster(clusters[ghostStart])) {
                separator += clusters[ghostStart++];
            }
            // When no white space follows the mark, a single space is appended. committedInput
            // still counts only the real separator bytes: "Hi.there" gives committed "Hi. ", ghost
            // "there" and input "Hi.".
            state.committedText += piece + (separator.empty() ? std::string(" ") : separator);
            state.ghostText.clear();
            for (size_t index = ghostStart; index < clusters.size(); ++index) state.ghostText += clusters[index];
            // The clusters join back into the original bytes, so these sizes are byte offsets into
            // `text`.
            state.committedInput = text.substr(0, skipped + piece.size() + separator.size());
            // The whole partial is recorded so that a later commitGhost marks everything seen as
            // committed.
            state.ghostInput = text;
            result = state.update(CommitReason::punctuation(clusters[*markIndex]));
        } else {
            state.ghostText.clear();
            for (size_t index = first; index < clusters.size(); ++index) state.ghostText += clusters[index];
            state.ghostInput = text;
            // The timer carries the generation just bumped by invalidateDebounce, so any later
            // operation makes it stale. A punctuation commit arms no timer, even when ghost text
            // remains.
            if (commitOnTimeout_) startDebounceTimer(state.debounceGeneration);
            result = state.update(std::nullopt);
        }
        // The callback is copied under the lock and called after unlocking, so a concurrent
        // setUpdateCallback cannot change it mid-call.
        callback = state.updateCallback;
    }
    retire(std::move(retired));
    if (callback) callback(result);
    return result;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitGhostOnRequest(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitGhostOnRequest(CommitReason::manualCommit()); }

// Serves processEOU and manualCommit. The reason is reported even when the ghost was empty and
// nothing moved.
CommitLayerUpdate PunctuationCommitLayer::commitGhostOnRequest(CommitReason reason) {
    std::jthread retired;
    CommitLayerUpdate result;
    UpdateCallback callback;
    {
        std::lock_guard lock(state_->mutex);
        retired = state_->invalidateDebounce();
        state_->commitGhost();
        result = state_->update(std::move(reason));
        callback = state_->updateCallback;
    }
    retire(std::move(retired));
    if (callback) callback(result);
    return result;
}

void PunctuationCommitLayer::reset() {
    std::jthread retired;
    CommitLayerUpdate result;
    UpdateCallback callback;
    {
        std::lock_guard lock(state_->mutex);
        retired = state_->invalidateDebounce();
        state_->committedText.clear();
        state_->ghostText.clear();
        // Clearing committedInput restarts duplicate skipping. The update carries no reason.
        state_->committedInput.clear();
        state_->ghostInput.clear();
        result = state_->update(std::nullopt);
        callback = state_->updateCallback;
    }
    retire(std::move(retired));
    if (callback) callback(result);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->updateCallback = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(state_->mutex);
    return state_->committedText;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(state_->mutex);
    return state_->ghostText;
}

// Called with the state's mutex held, right after an invalidation.
void PunctuationCommitLayer::startDebounceTimer(uint64_t generation) {
    // Clamping to 1e18 ns keeps the conversion within int64, although the constructor accepts
    // larger timeouts. Example: 1.5 s becomes 1.5e9 ns.
    auto sleep = std::chrono::nanoseconds(static_cast<int64_t>(std::min(debounceTimeout_ * 1e9, 1e18)));
    std::weak_ptr<State> weakState = state_;
    state_->debounceTask = std::jthread([weakState, sleep, generation](std::stop_token stopToken) {
        {
            std::mutex sleepMutex;
            std::condition_variable_any wake;
            std::unique_lock lock(sleepMutex);
            // The local mutex and condition variable serve only an interruptible sleep. The
            // predicate is always false, so the wait ends only on timeout or on request_stop.
            wake.wait_for(lock, stopToken, sleep, [] { return false; });
        }
        if (stopToken.stop_requested()) return;
        auto state = weakState.lock();
        // The layer is gone, so there is nothing to commit.
        if (!state) return;
        CommitLayerUpdate result;
        UpdateCallback callback;
        {
            std::lock_guard lock(state->mutex);
            // A changed generation means a later operation ran. Either way no callback fires.
            if (generation != state->debounceGeneration || state->ghostText.empty()) return;
            state->commitGhost();
            result = state->update(CommitReason::debounceTimeout());
            callback = state->updateCallback;
        }
        // The callback runs on the timer thread. An operation it calls on the layer retires this
        // very thread, which is then detached.
        if (callback) callback(result);
    });
}

}  // namespace sonalith
