/*
 * Writes the profiling line to standard error with raw `write` calls, retrying until every byte is
 * out.
 */
#include "Sonalith/Diarizer/Offline/Utils/ProfilingLine.hpp"

#include "Sonalith/Shared/AppLogger.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sonalith {

void emitProfileLog(const std::string& line, const AppLogger& logger) {
    const std::string text = "[Profiling] " + line + "\n";
    size_t written = 0;
    // Partial writes continue from where they stopped and EINTR retries. A zero result or any
    // other error logs a warning and gives up.
    while (written < text.size()) {
        const ssize_t result = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
            return;
        }
        written += static_cast<size_t>(result);
    }
}

}  // namespace sonalith
