#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace sonalith::tools {

// Progress of long work on standard error, only when standard error is a terminal: a line
// "<label> 42%" redrawn in place, at most a few times a second, closed by `finish`. Piped or
// redirected, it prints nothing, so logs and scripts see only results. Thread-safe, since the
// library reports downloads from its own threads.
class TerminalProgress {
public:
    explicit TerminalProgress(std::string label);
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;
    ~TerminalProgress();

    // `fraction` from 0 to 1; values outside are clamped.
    void update(double fraction);
    // Ends the line (at 100% when `isComplete`); later updates are ignored.
    void finish(bool isComplete = true);

    bool isShown() const { return isShown_; }

private:
    void draw(double fraction);

    std::string label_;
    bool isShown_;
    bool isFinished_ = false;
    int lastPercent_ = -1;
    std::chrono::steady_clock::time_point lastDraw_;
    std::mutex mutex_;
};

}  // namespace sonalith::tools
