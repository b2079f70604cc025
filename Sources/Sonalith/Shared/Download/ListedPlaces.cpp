/*
 * Builds lookup sets of every place a listing occupies inside its target folder. These are each
 * listed file and, when it lies in a bundle, its staged copy, the partial and validator files of
 * both, and all folders leading to them.
 */
#include "Sonalith/Shared/Download/ListedPlaces.hpp"

#include "Sonalith/Shared/Download/BundleStaging.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"

namespace sonalith {

namespace {

// Pairs relativePaths[i] with files[i].size, reading relativePaths at every index of files.
std::vector<ListedFile> listedFilesOf(const RepositoryListing& listing) {
    std::vector<ListedFile> listed;
    for (std::size_t i = 0; i < listing.files.size(); ++i) listed.push_back({listing.relativePaths[i], listing.files[i].size});
    return listed;
}

}  // namespace

ListedPlaces::ListedPlaces(const RepositoryListing& listing) : ListedPlaces(listedFilesOf(listing)) {}

ListedPlaces::ListedPlaces(std::vector<ListedFile> listedFiles) : listed(std::move(listedFiles)) {
    for (const ListedFile& file : listed) {
        add(file.relative, file.size);
        if (const auto bundle = BundleStaging::bundleFolderOf(file.relative)) {
            const std::string staging = *bundle + BundleStaging::stagingSuffix;
            stagingFolders.insert(staging);
            // The staged place is the bundle folder with stagingSuffix appended, followed by the
            // rest of the file's path after the bundle folder.
            add(staging + file.relative.substr(bundle->size()), file.size);
        }
    }
}

void ListedPlaces::add(const std::string& relative, std::int64_t size) {
    // emplace keeps the first size when the same path is added twice.
    files.emplace(relative, size);
    const std::string partial = FileDownloader::partialFileFor(relative).string();
    partials.insert(partial);
    partials.insert(FileDownloader::validatorFileFor(partial).string());
    // Each '/' ends one ancestor: "a/b/c.bin" adds "a" and "a/b".
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        folders.insert(relative.substr(0, slash));
    }
}

}  // namespace sonalith
