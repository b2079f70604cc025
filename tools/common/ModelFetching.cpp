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

// With --online the library loads as the service's prepare does: a set in place is loaded as it
// is, and only what is missing or damaged of it is fetched. A first try offline would leave a
// damaged set to the library's offline refusal, which never repairs.
void loadFetchingOnlyWhenOnline(const CommandLine& line, const ModelSetPlace& place,
                                const std::function<void(const ProgressHandler&)>& load) {
    const bool isOnline = line.has("--online");
    ModelHub::setOfflineMode(!isOnline);
    if (isOnline) {
        fetchWithProgress(place.what, place.lookedIn, [&](ProgressHandler progress) { load(progress); });
        return;
    }
    if (!loadOffline(place, load)) {
        throw std::runtime_error(missingSetAdvice(place.what, place.lookedIn, place.writeCommand, true));
    }
}

}  // namespace sonalith::tools
