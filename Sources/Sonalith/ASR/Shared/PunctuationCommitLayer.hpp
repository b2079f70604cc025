#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonalith {

// Why text moved from ghost to committed.
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    Kind kind = Kind::manualCommit;
    std::string mark;  // the user-perceived character of `punctuation`; empty otherwise

    bool operator==(const CommitReason&) const = default;
};

// One state of the layer: committed text, the tentative ghost tail, what to show, and the reason
// of the commit this update made (none when it committed nothing).
struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayerError : public SonalithError {
public:
    enum class Kind { invalidDebounceTimeout };

    // "debounceTimeout must be a finite number of seconds from 0 to 18446744073 (got <value>)"
    static PunctuationCommitLayerError invalidDebounceTimeout(double seconds);

    Kind kind;
    double seconds;

private:
    PunctuationCommitLayerError(Kind kind, double seconds, std::string message);
};

// Stabilises a streaming recogniser's partial text for display: text up to the last punctuation
// mark of a partial is committed and never revised; the rest is ghost text that the next partial
// may still change. Ghost text is also committed on demand, at the end of an utterance and, with
// `commitOnTimeout`, after `debounceTimeout` seconds without a new partial.
//
// Recognisers hand over the whole transcript so far; when a partial begins with input that was
// already committed since the last reset, only the rest is processed, so a sentence is committed
// once however often it is repeated.
//
// Marks are compared as whole user-perceived characters (grapheme clusters).
//
// Thread-safe: one mutex serialises the operations and the timer's commit. The update callback
// runs after the change is stored, with no lock held, on the calling thread (or the timer's
// thread); it must be safe to call from any thread. The timer holds the layer's state weakly and
// a late timer (after any later operation) commits nothing; destroying the layer stops it.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Throws PunctuationCommitLayerError for a timeout that is negative, not finite, or whose
    // nanoseconds do not fit an unsigned 64-bit count.
    explicit PunctuationCommitLayer(double debounceTimeout = 1.5,
                                    std::set<std::string> punctuationMarks = defaultPunctuationMarks(),
                                    bool commitOnTimeout = true);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // ".", "!", "?" and their full-width and ideographic forms "。", "！", "？".
    static std::set<std::string> defaultPunctuationMarks();

    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::string committedText() const;
    std::string ghostText() const;

private:
    struct State;

    CommitLayerUpdate commitGhostOnRequest(CommitReason reason);
    void startDebounceTimer(uint64_t generation);

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    std::shared_ptr<State> state_;
};

}  // namespace sonalith
