/*
 * Hands tests one on-disk unified model set per distinct options. The options flatten into a
 * string key. Under a mutex, a known key returns its folder, and a new key is written once into a
 * numbered subfolder of a temporary directory that lasts for the whole program.
 */
#include "UnifiedTestSets.hpp"

#include "Support/TestFiles.hpp"

#include <map>
#include <mutex>

namespace sonalith::streamingtest {

std::filesystem::path unifiedSet(const testsupport::UnifiedSetOptions& options) {
    static testsupport::TemporaryDirectory directory;
    static std::map<std::string, std::filesystem::path> written;
    static std::mutex mutex;
    std::string key = options.omitOutput + "|" + std::to_string(options.jointFailureProbability) + "|" +
                      std::to_string(options.writeOffline) + "|" + std::to_string(options.repeatOnEmit);
    // Contexts are appended in order, so the same contexts listed in another order make a
    // different key and a separate set.
    for (const auto& context : options.streamingContexts) key += "|" + context;
    std::lock_guard lock(mutex);
    auto found = written.find(key);
    if (found != written.end()) return found->second;
    // Entries are never erased, so the map size gives each new set a fresh folder name: "0", then
    // "1", and so on.
    const auto folder = directory.path() / std::to_string(written.size());
    testsupport::writeUnifiedSet(folder, options);
    return written.emplace(key, folder).first->second;
}

}  // namespace sonalith::streamingtest
