/*
 * Formats an engine log line and writes it to standard error under the object's mutex.
 */
#include "Sonalith/Shared/LogConsole.hpp"

#include <chrono>
#include <string>

#include "Platform/SystemLog/ConsoleWriter.hpp"

namespace sonalith {

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) noexcept {
    try {
        // Formatting runs before locking, so only the write is serialised; any exception is
        // swallowed to keep write noexcept.
        const std::string line = AppLogger::consoleLine(level, category, message, std::chrono::system_clock::now());
        std::lock_guard lock(mutex_);
        systemlog::writeLineToStandardError(line);
    } catch (...) {
    }
}

}  // namespace sonalith
