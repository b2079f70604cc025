#pragma once

// What a tool asks of a models folder before it hands the folder to the library: whether a set
// is there, which voices it holds, and a fetch that shows its progress and leaves no empty
// folder behind when it fails.

#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::tools {

// The names among `names` that nothing stands at inside `folder`, in order: the test the
// library's downloaders apply before they decide a set is there.
std::vector<std::string> missingNames(const std::filesystem::path& folder, const std::set<std::string>& names);

// The names, without `extension`, of the files in `folder` that end in it, sorted; none when
// the folder cannot be read ("voices" holding "af_heart.bin" gives "af_heart" for ".bin").
std::vector<std::string> stemsIn(const std::filesystem::path& folder, std::string_view extension);

// The names of the compiled bundles ("X.mlmodelc" folders) directly inside `folder`, sorted; none
// when the folder cannot be read.
std::vector<std::string> bundlesIn(const std::filesystem::path& folder);

// "a, b, c", or `none` when `words` is empty.
std::string listText(const std::vector<std::string>& words, const std::string& none);

// Runs `fetch`, handing it a progress handler that draws "fetching <what>" on a terminal. When
// the fetch fails, the folders it made on the way to `folder` (those missing before it) are
// removed wherever they are left empty, and the failure is reported as "could not fetch <what>
// into <folder>: <reason>"; running out of memory passes on as it is.
void fetchWithProgress(const std::string& what, const std::filesystem::path& folder,
                       const std::function<void(ProgressHandler)>& fetch);

}  // namespace sonalith::tools
