#include "Sonalith/Shared/Download/SwappedOutSet.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/OwnerAccess.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// A user saving into the old set through a folder they have open keeps adding to it: the walk
// goes over it again while that changes anything, this many times at most.
constexpr int kPasses = 8;

std::string shown(const fs::path& path) { return printableText(path.string()); }

std::string joined(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

std::optional<struct stat> entryAt(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

bool isFolder(const std::optional<struct stat>& status) { return status && S_ISDIR(status->st_mode); }

bool isSameEntry(const fs::path& first, const fs::path& second) {
    const auto a = EntryIdentity::of(first);
    const auto b = EntryIdentity::of(second);
    return a && b && a->isSameAs(*b);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class Settling {
public:
    explicit Settling(const SwapRecord& record) : record_(record), places_(record.listed) {}

    // Settles what the old folder `from` holds into the new folder `into`; whether it changed anything.
    bool settleFolder(const fs::path& from, const fs::path& into, const std::string& relative) {
        bool isChanged = false;
        for (const std::string& name : namesIn(from)) {
            isChanged = settleEntry(from / name, into / name, joined(relative, name)) || isChanged;
        }
        return isChanged;
    }

    // The first entry that could not be settled, and why.
    std::optional<std::pair<fs::path, std::string>> kept;

private:
    const CarriedEntry* carriedTo(const std::string& relative) const {
        const auto found = record_.carried.find(relative);
        return found == record_.carried.end() ? nullptr : &found->second;
    }

    bool settleEntry(const fs::path& from, const fs::path& into, const std::string& relative) {
        const auto oldStatus = entryAt(from);
        if (!oldStatus) return false;
        if (places_.covers(relative)) return remove(from);
        const auto newStatus = entryAt(into);
        if (S_ISDIR(oldStatus->st_mode)) return settleFolderAt(from, into, relative, newStatus);
        const CarriedEntry* carried = carriedTo(relative);
        if ((carried != nullptr && carried->isAt(from)) || (newStatus && isSameEntry(from, into))) return remove(from);
        // Saved into the old set after its folder was carried over.
        if (!newStatus) return moveIn(from, into, relative);
        if (carried != nullptr && carried->isAt(into)) return replaceIn(from, into, relative);
        // Saved into the new set since the swap, which is later.
        if (!isFolder(newStatus)) return remove(from);
        return keep(from, "it was saved there while the set was replaced, and " + shown(into) + " is a folder now");
    }

    bool settleFolderAt(const fs::path& from, const fs::path& into, const std::string& relative,
                        const std::optional<struct stat>& newStatus) {
        const auto before = openToOwner(from);
        if (isFolder(newStatus)) {
            const bool isChanged = settleFolder(from, into, relative);
            return removeEmptied(from, before) || isChanged;
        }
        if (!newStatus) {
            // Made or renamed in the old set after its carry-over, or removed from the new set
            // since the swap: what of it the new set had goes, and the rest goes into the new set.
            const bool isChanged = prune(from, relative);
            if (removeEmptied(from, before)) return true;
            return moveIn(from, into, relative, before) || isChanged;
        }
        putBackMode(from, before);
        const CarriedEntry* carried = carriedTo(relative);
        if (carried == nullptr || !carried->isAt(into)) {
            return keep(from, "it was saved there while the set was replaced, and " + shown(into) + " is not a folder");
        }
        // The user put this folder in the place of a file of theirs before the swap.
        remove(into);
        moveIn(from, into, relative);
        return true;
    }

    // Removes from the folder `folder`, which the new set lacks, what the new set had of it.
    bool prune(const fs::path& folder, const std::string& relative) {
        bool isChanged = false;
        for (const std::string& name : namesIn(folder)) {
            const fs::path entry = folder / name;
            const std::string inside = joined(relative, name);
            const auto status = entryAt(entry);
            if (!status) continue;
            if (places_.covers(inside)) {
                isChanged = remove(entry) || isChanged;
            } else if (S_ISDIR(status->st_mode)) {
                const auto before = openToOwner(entry);
                isChanged = prune(entry, inside) || isChanged;
                isChanged = removeEmptied(entry, before) || isChanged;
            } else if (const CarriedEntry* carried = carriedTo(inside); carried != nullptr && carried->isAt(entry)) {
                isChanged = remove(entry) || isChanged;
            }
        }
        return isChanged;
    }

    bool remove(const fs::path& path) {
        removeTree(path);
        downloadLogger().debug("Removed " + shown(path));
        passStep();
        return true;
    }

    // Removes the folder `folder` of the old set once it is empty; else puts its mode back.
    bool removeEmptied(const fs::path& folder, const std::optional<struct stat>& before) {
        if (::rmdir(folder.c_str()) == 0) {
            downloadLogger().debug("Removed " + shown(folder));
            passStep();
            return true;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) fail("cannot remove", folder);
        putBackMode(folder, before);
        return false;
    }

    // Moves `from` to `into` where nothing stands yet. The new folder may forbid writing (it has
    // the mode of the user's), and a folder that moves needs its own write permission: both are
    // opened to their owner for the step, and their modes put back.
    bool moveIn(const fs::path& from, const fs::path& into, const std::string& relative,
                std::optional<struct stat> fromBefore = std::nullopt) {
        const auto intoFolder = openToOwner(into.parent_path());
        if (!fromBefore) fromBefore = openToOwner(from);
        const bool isPlaced = placeIfAbsent(from, into);
        putBackMode(isPlaced ? into : from, fromBefore);
        putBackMode(into.parent_path(), intoFolder);
        if (!isPlaced) return false;  // saved meanwhile in the new set: the next pass compares them
        downloadLogger().debug("Carried over " + printableText(relative) + ", saved during the replacement");
        passStep();
        return true;
    }

    // Puts the later save `from` in the place of the copy carried over before.
    bool replaceIn(const fs::path& from, const fs::path& into, const std::string& relative) {
        const auto intoFolder = openToOwner(into.parent_path());
        const int renamed = ::rename(from.c_str(), into.c_str());
        const int error = errno;
        putBackMode(into.parent_path(), intoFolder);
        if (renamed != 0) {
            errno = error;
            fail("cannot carry over", from);
        }
        downloadLogger().debug("Carried over " + printableText(relative) + ", saved during the replacement over the copy before");
        passStep();
        return true;
    }

    bool keep(const fs::path& path, std::string why) {
        if (!kept) kept.emplace(path, std::move(why));
        return false;
    }

    const SwapRecord& record_;
    const ListedPlaces places_;
};

bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_empty(folder, error) && !error;
}

}  // namespace

void settleSwappedOutSet(const fs::path& old, const fs::path& repoFolder, const SwapRecord& record) {
    if (!isFolder(entryAt(old))) return;  // a link swapped out goes as it is; what it leads to stays
    Settling settling(record);
    try {
        openToOwner(old);  // it goes
        for (int pass = 1;; ++pass) {
            settling.kept.reset();
            const bool isChanged = settling.settleFolder(old, repoFolder, "");
            if (isEmptyFolder(old)) return;
            if (!isChanged || pass == kPasses) break;
        }
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::swappedOutStays(old, repoFolder, error.path1().string() + ": " + error.code().message());
    }
    if (settling.kept) {
        throw SetReplacementError::swappedOutStays(old, repoFolder,
                                                   settling.kept->first.string() + ": " + settling.kept->second);
    }
    throw SetReplacementError::swappedOutStays(old, repoFolder, "the user keeps saving into it");
}

}  // namespace sonalith
