#include "common/ModelFetching.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "common/TerminalProgress.hpp"
#include "common/ToolOptions.hpp"

#include <atomic>
#include <stdexcept>

namespace sonalith::tools {

namespace {

// The library's two ways of saying that a set is missing and may not be fetched.
bool isRefusedOffline(const DownloadError& error) {
    return error.kind == DownloadError::Kind::networkDisabled || error.kind == DownloadError::Kind::modelMissing;
}

}  // namespace

void loadFetchingOnlyWhenOnline(const CommandLine& line, const ModelSetPlace& place,
                                const std::function<void(const ProgressHandler&)>& load) {
    const bool isOnline = line.has("--online");
    ModelHub::setOfflineMode(!isOnline);
    if (!isOnline) {
        const auto refusal = [&] {
            return std::runtime_error(missingSetAdvice(place.what, place.lookedIn, place.writeCommand, true));
        };
        if (place.isComplete && !place.isComplete()) throw refusal();
        try {
            load({});
        } catch (const DownloadError& error) {
            if (!isRefusedOffline(error)) throw;
            throw refusal();
        }
        return;
    }
    TerminalProgress progress("fetching " + place.what);
    // A set already in place reports nothing; its bar would only claim a download that never ran.
    std::atomic<bool> hasReported = false;
    load([&](const DownloadProgress& report) {
        hasReported = true;
        progress.update(report.fractionCompleted);
    });
    progress.finish(hasReported);
}

}  // namespace sonalith::tools
