#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PlaceNamedError.hpp"
#include "Platform/Base/StepHook.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

std::error_code errnoCode(int number) { return {number, std::generic_category()}; }

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// `folder` without a trailing separator, so that "m/" names the entry "m" of its parent.
fs::path withoutTrailingSeparator(const fs::path& folder) {
    return !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
}

// The folder the entries go into, and whether it is there yet: `folder` when nothing is there,
// else the folder it is or leads to, by its canonical name.
struct Target {
    fs::path path;
    bool exists;
};

Target additionTarget(const fs::path& folder) {
    const fs::path plain = withoutTrailingSeparator(folder);
    struct stat status {};
    if (lstat(plain.c_str(), &status) != 0) {
        if (errno != ENOENT) throw fs::filesystem_error("cannot add to the folder", folder, errnoCode(errno));
        return {plain, false};
    }
    if (S_ISLNK(status.st_mode) && stat(plain.c_str(), &status) != 0) {
        if (errno == ENOENT) throw FolderAdditionError::danglingLink(folder, fs::read_symlink(plain));
        if (errno == ELOOP) throw FolderAdditionError::linkLoop(folder, fs::read_symlink(plain));
        throw fs::filesystem_error("cannot follow the symbolic link", folder, errnoCode(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw fs::filesystem_error(std::string("cannot add to the folder: it is ") +
                                       (S_ISREG(status.st_mode) ? "a file" : "not a folder"),
                                   folder, std::make_error_code(std::errc::not_a_directory));
    }
    return {fs::canonical(plain), true};
}

bool holds(const fs::path& folder, const std::string& name) {
    struct stat status {};
    return lstat((folder / name).c_str(), &status) == 0;
}

void refuseHeldNames(const fs::path& folder, const fs::path& target, const std::vector<std::string>& names) {
    std::vector<std::string> held;
    for (const std::string& name : names) {
        if (holds(target, name)) held.push_back(name);
    }
    if (!held.empty()) throw FolderAdditionError::entriesExist(folder, std::move(held));
}

std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The shared rename that never replaces, as 0, EEXIST or the errno of another failure, so that a
// failed move can undo those before it.
int moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    try {
        return placeIfAbsent(from, to) ? 0 : EEXIST;
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
}

// Moves each entry of the finished folder into `target`, all or none.
void moveEntriesIn(const fs::path& folder, const fs::path& finished, const fs::path& target) {
    const std::vector<std::string> names = entryNames(finished);
    refuseHeldNames(folder, target, names);
    for (size_t moved = 0; moved < names.size(); ++moved) {
        const int failure = moveWithoutReplacing(finished / names[moved], target / names[moved]);
        if (failure == 0) {
            passStep();
            continue;
        }
        for (size_t back = 0; back < moved; ++back) {
            moveWithoutReplacing(target / names[back], finished / names[back]);
            passStep();
        }
        if (failure == EEXIST) throw FolderAdditionError::entriesExist(folder, {names[moved]});
        throw fs::filesystem_error("cannot move the entry into the folder", folder / names[moved], errnoCode(failure));
    }
}

// A target that is not there yet is the finished folder renamed, in one step; one that another
// writer made meanwhile is added to as any other.
void putInPlace(const fs::path& folder, const fs::path& finished, const Target& target) {
    if (!target.exists) {
        const int failure = moveWithoutReplacing(finished, target.path);
        if (failure == 0) {
            passStep();
            return;
        }
        if (failure != EEXIST) {
            throw fs::filesystem_error("cannot move the folder into place", folder, errnoCode(failure));
        }
    }
    moveEntriesIn(folder, finished, target.path);
}

// The hidden holder an addition works in: ".<name>.<6 letters>", made by mkdtemp inside a target
// that is there and beside one that is not, so that it is on the target's file system even when
// the target is a mount point, and writing needs no more right than adding to the target. It holds
//  - kMarker, made first and removed last, so that a holder is known as an addition's whatever
//    step its process ended at (only an empty one, made but not yet marked, is not); it holds the
//    whole name of the target, which the holder's own name may hold only in part;
//  - kFilling, the folder `fill` writes, made by a plain mkdir so that when it becomes the target
//    it has the mode a plain mkdir gives; renamed to kFinished once written whole, so that only a
//    whole group is ever moved in;
//  - kGroup, the names of the group's entries (each ended by a NUL byte), written before that
//    rename, so that whoever finishes the group knows all of it, the part already moved in too.
constexpr const char* kMarker = "addition-in-progress";
constexpr const char* kFilling = "filling";
constexpr const char* kFinished = "finished";
constexpr const char* kGroup = "group";

// A name's bytes kept in the holder's name, short of the system's 255-byte limit with the rest.
constexpr size_t kNameBytesKept = 200;

std::string holderPrefix(const std::string& targetName) { return "." + targetName.substr(0, kNameBytesKept) + "."; }

bool isHolderName(const std::string& name, const std::string& prefix) {
    static constexpr size_t kLetters = 6;
    return name.size() == prefix.size() + kLetters && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A holder, open and locked for as long as this lives: the sign, to every other addition, that
// its process is still at work. The lock ends with the process, however it ends.
class HolderLock {
public:
    // Locks `holder` when it is still the folder that was looked at (not removed meanwhile, nor
    // put back under the same name): with `wait`, after the addition that holds it lets it go;
    // else only when none does.
    static std::optional<HolderLock> take(const fs::path& holder, bool wait) {
        HolderLock lock(open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock.descriptor_ < 0 || flock(lock.descriptor_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) return std::nullopt;
        struct stat opened {}, named {};
        if (fstat(lock.descriptor_, &opened) != 0 || lstat(holder.c_str(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            return std::nullopt;
        }
        return lock;
    }
    HolderLock(HolderLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    HolderLock& operator=(HolderLock&&) = delete;
    ~HolderLock() {
        if (descriptor_ >= 0) close(descriptor_);
    }

private:
    explicit HolderLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

// Empties and removes a holder in the order that keeps it known as an addition's to the end.
void removeHolder(const fs::path& holder) {
    std::error_code ignored;
    for (const char* part : {kFilling, kFinished, kGroup, kMarker}) {
        if (fs::remove_all(holder / part, ignored) > 0) passStep();
    }
    fs::remove(holder, ignored);
    passStep();
}

struct Holder {
    fs::path path;
    HolderLock lock;
};

Holder makeHolderIn(const fs::path& folder, const fs::path& place, const std::string& targetName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = (place / (holderPrefix(targetName) + "XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw fs::filesystem_error("cannot create a temporary folder", folder, errnoCode(errno));
        }
        passStep();
        // Another addition may take the holder for a dead one's while it is empty and not yet
        // locked, and remove it: then this one makes another.
        std::optional<HolderLock> lock = HolderLock::take(pattern, true);
        if (!lock) {
            std::error_code ignored;
            fs::remove(pattern, ignored);
            continue;
        }
        const fs::path holder = pattern;
        try {
            writeNewFile(holder / kMarker, targetName);
            passStep();
            fs::create_directory(holder / kFilling);
            passStep();
        } catch (const fs::filesystem_error& error) {
            removeHolder(holder);
            throw fs::filesystem_error("cannot create a temporary folder", folder, error.code());
        }
        return {holder, std::move(*lock)};
    }
    throw fs::filesystem_error("cannot create a temporary folder", folder, std::make_error_code(std::errc::file_exists));
}

// A place where holders of additions to `folder` lie, with the prefix of their names and the
// place as the caller would name it: inside the target when it is there, and beside the name
// `folder` gives, where they lie while it is not.
struct HolderPlace {
    fs::path path;
    fs::path shownAs;
    std::string targetName;
};

std::vector<HolderPlace> holderPlaces(const fs::path& folder, const Target& target) {
    const fs::path plain = withoutTrailingSeparator(folder);
    std::vector<HolderPlace> places;
    if (target.exists) places.push_back({target.path, plain, target.path.filename().string()});
    const std::string name = plain.filename().string();
    if (!name.empty() && name != "." && name != "..") {
        places.push_back({plain.has_parent_path() ? plain.parent_path() : ".", plain.parent_path(), name});
    }
    return places;
}

std::vector<std::string> holderNamesIn(const HolderPlace& place) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(place.path, error)) {
        const std::string name = entry.path().filename().string();
        if (isHolderName(name, holderPrefix(place.targetName)) && fs::is_directory(entry.symlink_status(error))) {
            names.push_back(name);
        }
    }
    return names;
}

void recordGroup(const fs::path& holder) {
    std::string names;
    for (const std::string& name : entryNames(holder / kFilling)) names += name + '\0';
    writeNewFile(holder / kGroup, names);
    passStep();
}

std::vector<std::string> recordedGroup(const fs::path& holder) {
    std::ifstream file(holder / kGroup, std::ios::binary);
    std::vector<std::string> names;
    for (std::string name; std::getline(file, name, '\0');) names.push_back(name);
    return names;
}

// Moves in the rest of a group that a cut-short addition wrote whole, and returns the names of
// the whole group.
std::vector<std::string> finishGroup(const fs::path& folder, const fs::path& holder, const fs::path& shownHolder) {
    const fs::path finished = holder / kFinished;
    std::vector<std::string> names = recordedGroup(holder);
    try {
        putInPlace(folder, finished, additionTarget(folder));
    } catch (const FolderAdditionError& error) {
        if (error.kind != FolderAdditionError::Kind::entriesExist) throw;
        throw FolderAdditionError::cutShortLeftover(folder, shownHolder, error.names);
    }
    return names;
}

// Whether `holder` is marked as the holder of an addition to a target of that name, and holds
// nothing but what such a holder holds.
bool isAdditionsHolder(const fs::path& holder, const std::vector<std::string>& held, const std::string& targetName) {
    const auto isPart = [](const std::string& name) {
        return name == kMarker || name == kFilling || name == kFinished || name == kGroup;
    };
    if (!std::all_of(held.begin(), held.end(), isPart) || !fs::is_regular_file(fs::symlink_status(holder / kMarker))) {
        return false;
    }
    // A file of another size cannot name the target, and is never read whole.
    std::error_code sizeError;
    if (fs::file_size(holder / kMarker, sizeError) != targetName.size() || sizeError) return false;
    std::ifstream marker(holder / kMarker, std::ios::binary);
    const std::string named((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    return named == targetName;
}

// Finishes what a holder that no addition works in any more shows, and returns the names of the
// group it finished, if any. An empty one holds nothing to lose; any other hidden folder that is
// not marked as an addition's is left alone.
std::vector<std::string> finishLeftover(const fs::path& folder, const HolderPlace& place, const std::string& name) {
    const fs::path holder = place.path / name;
    const std::optional<HolderLock> lock = HolderLock::take(holder, false);
    if (!lock) return {};
    const std::vector<std::string> held = entryNames(holder);
    if (held.empty()) {
        std::error_code ignored;
        fs::remove(holder, ignored);
        passStep();
        return {};
    }
    if (!isAdditionsHolder(holder, held, place.targetName)) return {};
    std::vector<std::string> names;
    if (fs::is_directory(fs::symlink_status(holder / kFinished))) names = finishGroup(folder, holder, place.shownAs / name);
    removeHolder(holder);
    return names;
}

std::vector<std::string> finishCutShortAdditions(const fs::path& folder) {
    std::vector<std::string> finished;
    for (const HolderPlace& place : holderPlaces(folder, additionTarget(folder))) {
        for (const std::string& name : holderNamesIn(place)) {
            for (std::string& added : finishLeftover(folder, place, name)) {
                finished.push_back(std::move(added));
            }
        }
    }
    return finished;
}

// The holder is gone once the addition fails, so a failure in it is told as one of the folder.
void fillNamingFolder(const fs::path& folder, const fs::path& filling, const std::function<void(const fs::path&)>& fill) {
    try {
        fill(filling);
    } catch (const fs::filesystem_error& error) {
        throw namingPlace(error, filling, folder);
    }
}

// Records the group and marks it whole, so that only a whole group is ever moved in.
void markWhole(const fs::path& folder, const fs::path& holder) {
    try {
        recordGroup(holder);
        fs::rename(holder / kFilling, holder / kFinished);
        passStep();
    } catch (const fs::filesystem_error& error) {
        throw fs::filesystem_error("cannot add to the folder", folder, error.code());
    }
}

void addGroup(const fs::path& folder, const std::vector<std::string>& announcedNames,
              const std::function<void(const fs::path&)>& fill) {
    const Target target = additionTarget(folder);
    if (target.exists) refuseHeldNames(folder, target.path, announcedNames);
    const fs::path place = target.exists ? target.path : target.path.has_parent_path() ? target.path.parent_path() : ".";
    const Holder holder = makeHolderIn(folder, place, target.path.filename().string());
    try {
        fillNamingFolder(folder, holder.path / kFilling, fill);
        markWhole(folder, holder.path);
        putInPlace(folder, holder.path / kFinished, target);
    } catch (...) {
        removeHolder(holder.path);
        throw;
    }
    removeHolder(holder.path);
}

}  // namespace

FolderAdditionError::FolderAdditionError(Kind kind, fs::path folder, std::vector<std::string> names, fs::path target,
                                         const std::string& message)
    : SonalithError(message), kind(kind), folder(std::move(folder)), names(std::move(names)), target(std::move(target)) {}

FolderAdditionError FolderAdditionError::entriesExist(fs::path folder, std::vector<std::string> names) {
    const std::string message = folder.string() + " already holds " + listed(names);
    return {Kind::entriesExist, std::move(folder), std::move(names), {}, message};
}

FolderAdditionError FolderAdditionError::danglingLink(fs::path folder, fs::path target) {
    const std::string message = folder.string() + " is a symbolic link to " + target.string() + ", which does not exist";
    return {Kind::danglingLink, std::move(folder), {}, std::move(target), message};
}

FolderAdditionError FolderAdditionError::linkLoop(fs::path folder, fs::path target) {
    const std::string message =
        folder.string() + " is a symbolic link to " + target.string() + ", in a chain of symbolic links that loops";
    return {Kind::linkLoop, std::move(folder), {}, std::move(target), message};
}

FolderAdditionError FolderAdditionError::cutShortLeftover(fs::path folder, fs::path leftover,
                                                          std::vector<std::string> names) {
    const std::string message = leftover.string() + " holds the rest of an addition to " + folder.string() +
                                " that was cut short, which " + folder.string() + " cannot take: it already holds " +
                                listed(names);
    FolderAdditionError error{Kind::cutShortLeftover, std::move(folder), std::move(names), {}, message};
    error.leftover = std::move(leftover);
    return error;
}

void addEntriesToFolder(const fs::path& folder, const std::vector<std::string>& announcedNames,
                        const std::function<void(const fs::path&)>& fill) {
    const std::vector<std::string> finished = finishCutShortAdditions(folder);
    try {
        addGroup(folder, announcedNames, fill);
    } catch (FolderAdditionError& error) {
        if (error.kind == FolderAdditionError::Kind::entriesExist) error.finishedNames = finished;
        throw;
    }
}

}  // namespace sonalith
