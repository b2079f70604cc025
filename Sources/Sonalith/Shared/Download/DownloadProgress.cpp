/*
 * Builds the progress callbacks of a model download. liveBytesCallback turns one file's byte
 * counts into a fraction of the downloading phase, and forwardOnly filters reports so that neither
 * fraction nor phase ever goes back. Every caller shares one default DownloadConfig instance.
 */
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace sonalith {

const DownloadConfig& DownloadConfig::defaultConfig() {
    static const DownloadConfig config;
    return config;
}

// The handler and weight are copied into the callback, so later changes to this reporter do not
// reach it. The callback ignores its expected-bytes argument in favour of the totalBytes fixed
// here. Example: base 600, written 200, total 1000 and weight 0.8 give 0.8 × 0.8 = 0.64.
ByteCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                 int totalFiles) const {
    if (!handler) return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
            totalFiles](std::int64_t bytesWritten, std::int64_t) {
        const std::int64_t total = baseBytes + bytesWritten;
        if (totalBytes < 1) return;
        const double fraction =
            totalFiles < 1 ? 1.0 : std::min(static_cast<double>(total) / static_cast<double>(totalBytes), 1.0);
        handler(DownloadProgress{fraction * weight, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

ProgressHandler forwardOnly(ProgressHandler handler) {
    if (!handler) return {};
    // Shared by every copy of the returned handler, so all copies filter against the same
    // high-water mark.
    struct State {
        std::mutex mutex;
        double fraction = -1.0;
        int phaseRank = -1;
    };
    auto state = std::make_shared<State>();
    return [handler = std::move(handler), state](const DownloadProgress& progress) {
        const int rank = static_cast<int>(progress.phase.kind);
        {
            std::lock_guard lock(state->mutex);
            // Equal values pass, so a repeated report is forwarded again. Fraction is checked
            // first, so a later phase with a lower fraction is still dropped.
            if (progress.fractionCompleted < state->fraction || rank < state->phaseRank) return;
            state->fraction = progress.fractionCompleted;
            state->phaseRank = rank;
        }
        handler(progress);
    };
}

}  // namespace sonalith
