#include "Platform/SystemLog/ConsoleWriter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace sonalith::systemlog {
namespace {

std::atomic<bool> reportsOnStandardOutput{true};

// Returns 0 when every byte was written, else the errno of the failed write.
int writeAll(int descriptor, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

bool writeLineToStandardError(std::string_view line) noexcept {
    const int failure = writeAll(STDERR_FILENO, line);
    if (failure == 0) return true;
    if (!reportsOnStandardOutput.load(std::memory_order_relaxed)) return false;
    try {
        const std::string report =
            "Failed to write to stderr: " + std::error_code(failure, std::generic_category()).message() + "\n";
        // Nothing further can be done when standard output fails as well.
        (void)writeAll(STDOUT_FILENO, report);
    } catch (...) {
    }
    return false;
}

void setStandardOutputFallback(bool enabled) noexcept {
    reportsOnStandardOutput.store(enabled, std::memory_order_relaxed);
}

}  // namespace sonalith::systemlog
