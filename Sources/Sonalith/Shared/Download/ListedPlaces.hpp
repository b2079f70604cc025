#pragma once

#include "Sonalith/Shared/Download/RepositoryListing.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sonalith {

// A file the registry lists for a set, by its place inside the set folder and its listed size.
struct ListedFile {
    std::string relative;
    std::int64_t size;
};

// The places of a listing inside a folder it is fetched into: where its files go, where the
// transfers of those files leave their partial state, and the folders on the way. A repair knows
// by them what of its staging folder it put there itself.
struct ListedPlaces {
    std::vector<ListedFile> listed;             // as given
    std::map<std::string, std::int64_t> files;  // a listed file, or its staged place, with its listed size
    std::set<std::string> partials;             // "<file>.partial" and its validator, for either place
    std::set<std::string> stagingFolders;       // "<bundle>.staging" of each listed bundle
    std::set<std::string> folders;              // every folder on the way to any of the above

    explicit ListedPlaces(const RepositoryListing& listing);
    explicit ListedPlaces(std::vector<ListedFile> listedFiles);

private:
    void add(const std::string& relative, std::int64_t size);
};

}  // namespace sonalith
