#include "Sonalith/Shared/Download/ListedPlaces.hpp"

#include "Sonalith/Shared/Download/BundleStaging.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"

#include <climits>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sonalith {

namespace {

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
            add(staging + file.relative.substr(bundle->size()), file.size);
        }
    }
}

bool ListedPlaces::isTransferTemporary(const std::string& relative) const {
    static constexpr std::size_t suffixBytes = 7;  // "." and six letters or digits
    const std::size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.size() < 2 + suffixBytes || name.front() != '.' || name[name.size() - suffixBytes] != '.') return false;
    const std::string suffix = name.substr(name.size() - suffixBytes + 1);
    if (!std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) return false;
    const std::string kept = name.substr(1, name.size() - 1 - suffixBytes);
    // A name cut to fit loses up to three bytes more than the limit asks, at a character's edge.
    const bool isCut = name.size() + 3 >= NAME_MAX;
    const auto stands = [&](const std::string& place) {
        if (!place.starts_with(folder) || place.find('/', folder.size()) != std::string::npos) return false;
        const std::string_view placeName = std::string_view(place).substr(folder.size());
        return placeName == kept || (isCut && placeName.starts_with(kept));
    };
    return std::any_of(files.begin(), files.end(), [&](const auto& file) { return stands(file.first); }) ||
           std::any_of(partials.begin(), partials.end(), stands);
}

void ListedPlaces::add(const std::string& relative, std::int64_t size) {
    files.emplace(relative, size);
    const std::string partial = FileDownloader::partialFileFor(relative).string();
    partials.insert(partial);
    partials.insert(FileDownloader::validatorFileFor(partial).string());
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        folders.insert(relative.substr(0, slash));
    }
}

}  // namespace sonalith
