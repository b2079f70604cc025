/*
 * Remembers, per thread, which warning texts were logged while an outermost Scope is open, so
 * warnOnce logs each text once there and every time outside any scope.
 */
#include "Sonalith/Shared/Download/LoadWarnings.hpp"

#include "Sonalith/Shared/Download/DownloadLogger.hpp"

#include <optional>
#include <set>

namespace sonalith {

namespace {

std::optional<std::set<std::string>>& saidInThisLoad() {
    static thread_local std::optional<std::set<std::string>> said;
    return said;
}

}  // namespace

// Only the scope that found no set creates it and later clears it; nested scopes leave it alone.
LoadWarnings::Scope::Scope() : isOutermost_(!saidInThisLoad()) {
    if (isOutermost_) saidInThisLoad().emplace();
}

LoadWarnings::Scope::~Scope() {
    if (isOutermost_) saidInThisLoad().reset();
}

void LoadWarnings::warnOnce(const std::string& message) {
    auto& said = saidInThisLoad();
    if (said && !said->insert(message).second) return;
    downloadLogger().warning(message);
}

}  // namespace sonalith
