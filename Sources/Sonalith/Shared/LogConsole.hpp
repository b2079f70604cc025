#pragma once

#include <mutex>
#include <string_view>

#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// A console writer that serialises its lines: one `write` runs at a time. It writes the same line
// as the logger's own console path, including for the lower levels. The logger does not use it;
// it is for hosts that want their own ordered console output in the engine's line format.
class LogConsole {
public:
    LogConsole() = default;
    LogConsole(const LogConsole&) = delete;
    LogConsole& operator=(const LogConsole&) = delete;

    void write(AppLogger::Level level, std::string_view category, std::string_view message) noexcept;

private:
    std::mutex mutex_;
};

}  // namespace sonalith
