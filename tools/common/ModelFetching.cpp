#include "common/ModelFetching.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "common/ModelFolders.hpp"
#include "common/ToolOptions.hpp"

#include <stdexcept>

namespace sonalith::tools {

namespace {

// The library's two ways of saying that a set is missing and may not be fetched.
bool isRefusedOffline(const DownloadError& error) {
    return error.kind == DownloadError::Kind::networkDisabled || error.kind == DownloadError::Kind::modelMissing;
}

// Loads the set without reaching the registry; false when it is missing.
bool loadOffline(const ModelSetPlace& place, const std::function<void(const ProgressHandler&)>& load) {
    ModelHub::setOfflineMode(true);
    if (place.isComplete && !place.isComplete()) return false;
    try {
        load({});
        return true;
    } catch (const DownloadError& error) {
        if (!isRefusedOffline(error)) throw;
        return false;
    }
}

}  // namespace

void loadFetchingOnlyWhenOnline(const CommandLine& line, const ModelSetPlace& place,
                                const std::function<void(const ProgressHandler&)>& load) {
    if (loadOffline(place, load)) return;
    if (!line.has("--online")) {
        throw std::runtime_error(missingSetAdvice(place.what, place.lookedIn, place.writeCommand, true));
    }
    ModelHub::setOfflineMode(false);
    fetchWithProgress(place.what, place.lookedIn, [&](ProgressHandler progress) { load(progress); });
}

}  // namespace sonalith::tools
