#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/StandardStreamCapture.hpp"

namespace sonalith::testing {

// Records every logger message of one category, at every level, while it lives; at most one at
// a time. Lines read "LEVEL message" with the console's level words ("INFO Speaker database reset").
class LogRecorder {
public:
    explicit LogRecorder(std::string category) : category_(std::move(category)) {
        AppLogger::setObserver([this](AppLogger::Level level, std::string_view category, std::string_view message) {
            if (category != category_) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(AppLogger::consoleWord(level)) + " " + std::string(message));
        });
    }
    ~LogRecorder() { AppLogger::setObserver({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The recorded lines, emptied.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> taken;
        taken.swap(lines_);
        return taken;
    }

private:
    std::string category_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The lines of `category` that `action` logs, with standard output and error captured so that
// warnings and errors do not reach the test's own console.
template <typename Action>
std::vector<std::string> logLinesDuring(const std::string& category, Action action) {
    LogRecorder recorder(category);
    captureStandardStreams(action);
    return recorder.lines();
}

}  // namespace sonalith::testing
