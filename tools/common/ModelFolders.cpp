/*
 * Reports what a models folder holds and wraps a fetch so that a failure leaves no empty folders
 * behind. The listing functions read a single folder level with error codes, so an unreadable
 * folder gives a short or empty list instead of an exception. `fetchWithProgress` finds the
 * outermost missing folder before the fetch starts, so that after a failure it removes only
 * folders the fetch could have made, and only where they hold nothing.
 */
#include "common/ModelFolders.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "common/TerminalProgress.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <stdexcept>

namespace sonalith::tools {

namespace fs = std::filesystem;

namespace {

bool isPresent(const fs::path& path) {
    std::error_code error;
    // `symlink_status` does not follow links, so a dangling link counts as present and is never
    // taken for a folder the fetch made.
    return fs::exists(fs::symlink_status(path, error));
}

// The outermost folder on the way to `folder` that is not there yet (`folder` itself when only
// it is missing); none when `folder` is there.
std::optional<fs::path> firstMissingFolder(const fs::path& folder) {
    std::optional<fs::path> missing;
    // Walks upward while each step is absent: for "a/b/c" where only "a" exists, `missing` ends as
    // "a/b".
    for (fs::path step = folder; !step.empty() && !isPresent(step); step = step.parent_path()) {
        missing = step;
        // The root is its own parent, so without this stop a missing root would loop forever.
        if (step == step.parent_path()) break;
    }
    return missing;
}

// Removes `folder` and the folders below it that hold nothing else, deepest first; a file, a
// link or a folder with one keeps its parents. Returns whether `folder` went.
bool removeEmptyFolders(const fs::path& folder) {
    std::error_code error;
    // Links are not followed, so nothing inside a linked folder is ever removed.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        entries.push_back(entry->path());
    }
    if (error) return false;
    bool isEmptied = true;
    // The recursive call comes first so it runs for every entry, even after one entry has kept its
    // folder.
    for (const fs::path& entry : entries) isEmptied = removeEmptyFolders(entry) && isEmptied;
    return isEmptied && fs::remove(folder, error) && !error;
}

}  // namespace

std::vector<std::string> missingNames(const fs::path& folder, const std::set<std::string>& names) {
    std::vector<std::string> missing;
    std::error_code ignored;
    for (const std::string& name : names) {
        // An error while checking counts as missing.
        if (!fs::exists(folder / name, ignored)) missing.push_back(name);
    }
    return missing;
}

std::vector<std::string> stemsIn(const fs::path& folder, std::string_view extension) {
    std::vector<std::string> stems;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code ignored;
        // The size test keeps a file named exactly `extension` (".bin") from giving an empty stem.
        if (name.size() > extension.size() && name.ends_with(extension) && entry->is_regular_file(ignored)) {
            stems.push_back(name.substr(0, name.size() - extension.size()));
        }
    }
    // Directory order is unspecified, so the list is sorted for a stable result.
    std::sort(stems.begin(), stems.end());
    return stems;
}

std::vector<std::string> bundlesIn(const fs::path& folder) {
    std::vector<std::string> bundles;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        if (entry->path().extension() == ".mlmodelc" && entry->is_directory(ignored)) {
            bundles.push_back(entry->path().filename().string());
        }
    }
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

std::string listText(const std::vector<std::string>& words, const std::string& none) {
    if (words.empty()) return none;
    return StringUtils::joined(words, ", ");
}

void fetchWithProgress(const std::string& what, const fs::path& folder,
                       const std::function<void(ProgressHandler)>& fetch) {
    // Found before the fetch, because afterwards the folders it created are present.
    const std::optional<fs::path> made = firstMissingFolder(folder);
    TerminalProgress progress("fetching " + what);
    // A set already on disk reports nothing, and is not shown as fetched.
    std::atomic<bool> isReported = false;
    try {
        fetch([&progress, &isReported](const DownloadProgress& report) {
            isReported = true;
            progress.update(report.fractionCompleted);
        });
    } catch (const std::bad_alloc&) {
        if (made) removeEmptyFolders(*made);
        throw;
    } catch (const std::exception& error) {
        progress.finish(false);
        if (made) removeEmptyFolders(*made);
        throw std::runtime_error("could not fetch " + what + " into " + folder.string() + ": " + error.what());
    }
    // A fetch that never reported progress is shown as not fetched.
    progress.finish(isReported);
}

}  // namespace sonalith::tools
