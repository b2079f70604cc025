/*
 * Draws "<label> NN%" on standard error, but only when standard error is a terminal, rewriting the
 * same line in place with a carriage return. The update and finish calls share one lock, the
 * finished flag and the last drawn percent. lastPercent_ stays -1 until the first draw, so finish
 * ends the line only if something was printed. The destructor calls finish(false), closing a line
 * left open without jumping it to 100%.
 */
#include "common/TerminalProgress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sonalith::tools {

TerminalProgress::TerminalProgress(std::string label)
    : label_(std::move(label)), isShown_(isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() { finish(false); }

void TerminalProgress::update(double fraction) {
    if (!isShown_) return;
    const std::lock_guard lock(mutex_);
    if (isFinished_) return;
    // NaN or infinity draws as 0%, and 1.7 is clamped to 100%.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const auto now = std::chrono::steady_clock::now();
    // Truncates rather than rounds, so 0.999 shows 99% and only a finished whole shows 100%.
    const int percent = static_cast<int>(clamped * 100.0);
    // Redrawing on every callback would flood a slow terminal during a fast download.
    if (percent == lastPercent_ || (lastPercent_ >= 0 && now - lastDraw_ < std::chrono::milliseconds(200))) return;
    lastDraw_ = now;
    draw(clamped);
}

void TerminalProgress::finish(bool isComplete) {
    if (!isShown_) return;
    const std::lock_guard lock(mutex_);
    if (isFinished_) return;
    isFinished_ = true;
    if (isComplete) draw(1.0);
    if (lastPercent_ >= 0) std::fputs("\n", stderr);
}

void TerminalProgress::draw(double fraction) {
    lastPercent_ = static_cast<int>(fraction * 100.0);
    std::fprintf(stderr, "\r%s %3d%%", label_.c_str(), lastPercent_);
    std::fflush(stderr);
}

}  // namespace sonalith::tools
