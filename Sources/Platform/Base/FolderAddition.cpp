#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// The folder `fill` writes, named as the target, inside a new hidden holder. The holder is made
// by mkdtemp (its own mode does not matter: it is removed), the folder by a plain mkdir, so that
// when it becomes the target it has the mode a plain mkdir gives. The holder lies beside a target
// that is not there yet and inside one that is, so that it is on the target's file system even
// when the target is a mount point, and writing needs no more right than adding to the target.
struct Staging {
    fs::path holder;
    fs::path folder;
};

// A name's bytes kept in the holder's name, short of the system's 255-byte limit with the rest.
constexpr size_t kNameBytesKept = 200;

Staging makeStaging(const fs::path& folder, const Target& target) {
    const std::string name = target.path.filename().string();
    const fs::path place = target.exists ? target.path : target.path.has_parent_path() ? target.path.parent_path() : ".";
    std::string pattern = (place / ("." + name.substr(0, kNameBytesKept) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot create a temporary folder", folder, errnoCode(errno));
    }
    const Staging staging{pattern, fs::path(pattern) / name};
    if (mkdir(staging.folder.c_str(), 0777) != 0) {
        const int failure = errno;
        std::error_code ignored;
        fs::remove_all(staging.holder, ignored);
        throw fs::filesystem_error("cannot create a temporary folder", folder, errnoCode(failure));
    }
    return staging;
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
        if (failure == 0) continue;
        for (size_t back = 0; back < moved; ++back) moveWithoutReplacing(target / names[back], finished / names[back]);
        if (failure == EEXIST) throw FolderAdditionError::entriesExist(folder, {names[moved]});
        throw fs::filesystem_error("cannot move the entry into the folder", finished / names[moved],
                                   target / names[moved], errnoCode(failure));
    }
}

// A target that is not there yet is the finished folder renamed, in one step; one that another
// writer made meanwhile is added to as any other.
void putInPlace(const fs::path& folder, const fs::path& finished, const Target& target) {
    if (!target.exists) {
        const int failure = moveWithoutReplacing(finished, target.path);
        if (failure == 0) return;
        if (failure != EEXIST) {
            throw fs::filesystem_error("cannot move the folder into place", finished, target.path, errnoCode(failure));
        }
    }
    moveEntriesIn(folder, finished, target.path);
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

void addEntriesToFolder(const fs::path& folder, const std::vector<std::string>& announcedNames,
                        const std::function<void(const fs::path&)>& fill) {
    const Target target = additionTarget(folder);
    if (target.exists) refuseHeldNames(folder, target.path, announcedNames);
    const Staging staging = makeStaging(folder, target);
    try {
        fill(staging.folder);
        putInPlace(folder, staging.folder, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging.holder, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(staging.holder, ignored);
}

}  // namespace sonalith
