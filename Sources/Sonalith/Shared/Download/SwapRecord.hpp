#pragma once

#include "Platform/Base/EntryIdentity.hpp"
#include "Sonalith/Shared/Download/ListedPlaces.hpp"

#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// A folder's mode and times, as a set folder had them before its replacement.
struct FolderLook {
    mode_t mode = 0;
    timespec accessed{};
    timespec modified{};
};

// An entry of the user's that the replacement linked into the new set: which entry it was, and
// when its content last changed, so that one made later with a reused inode number is told apart
// where the file system keeps no birth time.
struct CarriedEntry {
    EntryIdentity identity;
    timespec modified{};

    // The entry `path` names (a link itself) when it is this very one, unchanged since.
    bool isAt(const std::filesystem::path& path) const;
    static std::optional<CarriedEntry> at(const std::filesystem::path& path);
};

// What a replacement records in its marker just before it swaps the new set in, for whoever
// settles the old set afterwards (the replacement itself, or the next load after a kill): which
// entry the old set is, the look its folder had, the listing (what of the old set has its
// replacement in the new one), and each entry of the user's it linked over and where.
struct SwapRecord {
    EntryIdentity oldSet;
    std::optional<FolderLook> setFolderLook;
    std::vector<ListedFile> listed;
    std::map<std::string, CarriedEntry> carried;  // by its place inside the set folder

    // The marker's whole text: `note`, then one line for each thing recorded, then "end". Names
    // are written with their control bytes, spaces and percent signs as "%HH".
    std::string markerText(std::string_view note) const;
    // The record a marker's text holds; nothing for a marker that records none (made before the
    // swap was prepared), holds anything else, or was cut short.
    static std::optional<SwapRecord> parse(std::string_view text);
};

}  // namespace sonalith
