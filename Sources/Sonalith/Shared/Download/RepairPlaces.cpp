#include "Sonalith/Shared/Download/RepairPlaces.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/ScopedDescriptor.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return printableText(path.string()); }

std::string joined(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

std::vector<std::string> partsOf(const std::string& relative) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= relative.size() && !relative.empty();) {
        const std::size_t slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The folder `name` in the folder open as `at` (a path, with AT_FDCWD), as an O_PATH descriptor;
// never a link (ELOOP) or anything but a folder (ENOTDIR).
int openFolderIn(int at, const std::string& name) {
    return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder at `relative` in `setFolder`, reached without following a link; not open when one on
// the way is missing or is not a real folder.
ScopedDescriptor openExistingFolder(const fs::path& setFolder, const std::string& relative) {
    int folder = openFolderIn(AT_FDCWD, setFolder.string());
    for (const std::string& part : partsOf(relative)) {
        if (folder < 0) break;
        const ScopedDescriptor above(folder);
        folder = openFolderIn(above.get(), part);
    }
    return ScopedDescriptor(folder);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a folder on the way cannot be used, from what opening it said.
std::string folderFailure(int error) {
    if (error == ELOOP) return "it is a symbolic link where the set needs a folder, and a repair never writes through a link";
    if (error == ENOTDIR) return "it stands where the set needs a folder";
    return std::strerror(error);
}

mode_t modeOf(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? status.st_mode & 07777 : 0;
}

// Where a rename can take a file: the mount of the folder open as `descriptor`, by its id where
// the system gives one, else by its device (the two are never compared with each other).
std::pair<bool, std::uint64_t> mountOf(int descriptor) {
    struct statx status {};
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return {false, 0};
    if ((status.stx_mask & STATX_MNT_ID) != 0) return {true, status.stx_mnt_id};
    return {false, (std::uint64_t{status.stx_dev_major} << 32) | status.stx_dev_minor};
}

// The flags that make the kernel refuse a rename or removal of an entry, or of any entry in a
// folder, whatever its mode and owner; none where the file system reports no such flags.
std::optional<std::string> lockedByFlags(int folder, const char* name) {
    struct statx status {};
    if (::statx(folder, name, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &status) != 0) return std::nullopt;
    const auto isSet = [&](std::uint64_t flag) { return (status.stx_attributes_mask & flag) && (status.stx_attributes & flag); };
    if (isSet(STATX_ATTR_IMMUTABLE)) return "immutable";
    if (isSet(STATX_ATTR_APPEND)) return "append-only";
    return std::nullopt;
}

// Why the kernel will refuse this user to put a file at `name` in the folder open as `folder`,
// whatever mode the folder is given: nothing when it does not. The folder's own writability is
// for the caller to judge, as a read-only folder of the user's can be opened.
std::optional<std::string> whyNeverReplaceable(int folder, const std::string& name) {
    if (const auto flag = lockedByFlags(folder, "")) {
        return "its folder is marked " + *flag + " (chattr), so nothing in it can be renamed or made";
    }
    struct stat place {};
    if (::fstatat(folder, name.c_str(), &place, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (const auto flag = lockedByFlags(folder, name.c_str())) {
        return "it is marked " + *flag + " (chattr), so it cannot be replaced";
    }
    struct stat above {};
    const uid_t user = ::geteuid();
    // In a folder with the sticky bit, only the entry's owner or the folder's may replace it.
    if (user != 0 && ::fstat(folder, &above) == 0 && (above.st_mode & S_ISVTX) && above.st_uid != user &&
        place.st_uid != user) {
        return "it belongs to another user (uid " + std::to_string(place.st_uid) +
               ") in a folder with the sticky bit of another user (uid " + std::to_string(above.st_uid) +
               "), so only they can replace it";
    }
    return std::nullopt;
}

// The mode a read-only folder of the user's is opened to for a rename: its owner may write and
// search, and the sticky bit marks it as opened by a repair. No `chmod u+w` gives that mode, so a
// recovery after a kill tells the one folder the repair had open from those the user opened since.
// (The sticky bit keeps no owner out of their own folder.)
mode_t openedModeFor(mode_t userMode) { return userMode | S_IWUSR | S_IXUSR | S_ISVTX; }

// The checks of RepairPlaces::check, with what they found so far.
class PlaceCheck {
public:
    PlaceCheck(fs::path repoFolder, const fs::path& staging) : repoFolder_(std::move(repoFolder)), staging_(staging) {
        stagingFolder_.emplace(openFolderIn(AT_FDCWD, staging.string()));
        setFolder_.emplace(openFolderIn(AT_FDCWD, repoFolder_.string()));
        if (!stagingFolder_->isOpen()) refuse(staging, std::strerror(errno));
        if (!setFolder_->isOpen()) refuse(repoFolder_, folderFailure(errno));
        requireWritable(setFolder_->get(), "");  // the record goes there
    }

    void checkFile(const ListedFile& file) {
        const std::vector<std::string> parts = partsOf(file.relative);
        if (parts.size() == 1 && parts.front() == SetReplacement::markerName) {
            refuse(repoFolder_ / parts.front(), "the registry lists a file of the name the repair keeps its record under");
        }
        std::optional<ScopedDescriptor> folder;
        folder.emplace(::openat(setFolder_->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string relative;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const fs::path path = repoFolder_ / joined(relative, parts[i]);
            struct stat status {};
            if (::fstatat(folder->get(), parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) refuse(path, std::strerror(errno));
                requireWritable(folder->get(), relative);  // the missing folders are made there
                return;
            }
            if (S_ISLNK(status.st_mode)) refuse(path, folderFailure(ELOOP) + ": put a folder in its place, or move it away");
            if (!S_ISDIR(status.st_mode)) refuse(path, folderFailure(ENOTDIR) + ": move it away");
            const int next = openFolderIn(folder->get(), parts[i]);
            if (next < 0) refuse(path, folderFailure(errno));
            folder.emplace(next);
            relative = joined(relative, parts[i]);
            if (::faccessat(AT_FDCWD, folder->procName().c_str(), X_OK, AT_EACCESS) != 0) {
                refuse(path, "it cannot be searched (mode " + modeText(status.st_mode) +
                                 "): let its owner search it (chmod u+x)");
            }
        }
        requireWritable(folder->get(), relative);
        checkPlace(folder->get(), relative, parts.back());
    }

    std::vector<OpenedFolder> opened() && { return std::move(opened_); }

private:
    [[noreturn]] static void refuse(const fs::path& path, const std::string& reason) {
        throw SetReplacementError::cannotRepairAt(path, reason);
    }

    void checkPlace(int folder, const std::string& relative, const std::string& name) const {
        const fs::path path = repoFolder_ / joined(relative, name);
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) refuse(path, std::strerror(errno));
            return;
        }
        if (S_ISDIR(status.st_mode)) refuse(path, "a folder stands where the set keeps a file: move it away");
        if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
            refuse(path, "it is neither a file nor a link, and the set keeps a file there: move it away");
        }
        if (const auto why = whyNeverReplaceable(folder, name)) refuse(path, *why);
    }

    // A folder a rename or a new folder goes into: one this user may write in, or a read-only one
    // of the user's own, which the rename opens; on the staging folder's mount, as no rename
    // crosses one.
    void requireWritable(int folder, const std::string& relative) {
        if (!checked_.insert(relative).second) return;
        const fs::path path = relative.empty() ? repoFolder_ : repoFolder_ / relative;
        if (mountOf(folder) != mountOf(stagingFolder_->get())) {
            refuse(path, "it is on another file system than " + shown(staging_) +
                             ", where the registry's files are fetched, so the set cannot be repaired in place: put "
                             "the set on one file system, or move the set folder away so that the next load fetches "
                             "it anew");
        }
        if (const auto flag = lockedByFlags(folder, "")) {
            refuse(path, "it is marked " + *flag + " (chattr), so nothing in it can be renamed or made");
        }
        const std::string procName = procNameOf(folder);
        if (::faccessat(AT_FDCWD, procName.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return;
        if (errno == EROFS) refuse(path, "it is on a read-only file system");
        struct stat status {};
        const auto identity = EntryIdentity::of(folder);
        if (::fstat(folder, &status) != 0 || !identity) refuse(path, std::strerror(errno));
        if (status.st_uid != ::geteuid()) {
            refuse(path, "it belongs to another user (uid " + std::to_string(status.st_uid) +
                             "), who has not let this user write in it");
        }
        const mode_t mode = status.st_mode & 07777;
        opened_.push_back({relative, *identity, mode, openedModeFor(mode)});
    }

    fs::path repoFolder_;
    fs::path staging_;
    std::optional<ScopedDescriptor> stagingFolder_;
    std::optional<ScopedDescriptor> setFolder_;
    std::set<std::string> checked_;
    std::vector<OpenedFolder> opened_;
};

// Why a change at `name` in the folder open as `at` (shown as `path`) failed once the repair had
// begun, and what the user can do about it: only a fix that can help is advised.
[[noreturn]] void failRepairAt(const fs::path& path, int error, int at, const std::string& name) {
    std::string reason = folderFailure(error);
    if (error == EISDIR) reason = "a folder stands there now";
    if (error == EACCES || error == EPERM) {
        const auto why = whyNeverReplaceable(at, name);
        if (why) {
            reason += ": " + *why;
        } else if (::faccessat(AT_FDCWD, procNameOf(at).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            reason += ": let this user write in " + shown(path.parent_path()) + " (chmod u+w)";
        }
    } else if (error == EISDIR || error == ELOOP || error == ENOTDIR) {
        reason += ": move it away";
    }
    throw SetReplacementError::cannotFinish(path, reason);
}

// A folder of the set that could not be opened or given a mode once the repair had begun.
[[noreturn]] void failFolderAt(const fs::path& path, int error) {
    const bool isInTheWay = error == ELOOP || error == ENOTDIR;
    throw SetReplacementError::cannotFinish(path, folderFailure(error) + (isInTheWay ? ": move it away" : ""));
}

}  // namespace

RepairPlaces::RepairPlaces(fs::path repoFolder, std::vector<OpenedFolder> opened)
    : repoFolder_(std::move(repoFolder)), opened_(std::move(opened)) {}

std::vector<OpenedFolder> RepairPlaces::check(const fs::path& repoFolder, const fs::path& staging,
                                              const std::vector<ListedFile>& listed) {
    PlaceCheck check(repoFolder, staging);
    for (const ListedFile& file : listed) check.checkFile(file);
    return std::move(check).opened();
}

const OpenedFolder* RepairPlaces::tableEntryFor(const std::string& relative, int folder) const {
    const auto identity = EntryIdentity::of(folder);
    for (const OpenedFolder& entry : opened_) {
        if (entry.relative == relative && identity && identity->isSameAs(entry.identity)) return &entry;
    }
    return nullptr;
}

void RepairPlaces::changeIn(const std::string& relativeFolder, const std::function<void(int folder)>& change) const {
    std::optional<ScopedDescriptor> folder;
    folder.emplace(openFolderIn(AT_FDCWD, repoFolder_.string()));
    if (!folder->isOpen()) failFolderAt(repoFolder_, errno);
    std::string relative;
    const auto changeInOpen = [&](const std::function<void(int)>& inside) {
        const fs::path path = relative.empty() ? repoFolder_ : repoFolder_ / relative;
        const OpenedFolder* entry = tableEntryFor(relative, folder->get());
        const mode_t mode = modeOf(folder->get());
        const bool isOpened = entry != nullptr && (mode == entry->userMode || mode == entry->openedMode);
        if (isOpened && mode == entry->userMode) {
            if (::chmod(folder->procName().c_str(), entry->openedMode) != 0) failFolderAt(path, errno);
            passStep();
        }
        // A kill may fall anywhere; the mode goes back only while it is still the one set here.
        const auto putBack = [&] {
            if (modeOf(folder->get()) != entry->openedMode) return;
            if (::chmod(folder->procName().c_str(), entry->userMode) != 0) {
                downloadLogger().warning("Cannot give " + shown(path) + " back its mode " + modeText(entry->userMode) +
                                         ": " + std::strerror(errno));
            }
            passStep();
        };
        try {
            inside(folder->get());
        } catch (const fs::filesystem_error& error) {
            if (isOpened) putBack();
            const int code = error.code().value();
            if (code != EACCES && code != EPERM) throw;
            failRepairAt(error.path1(), code, folder->get(), error.path1().filename().string());
        } catch (...) {
            if (isOpened) putBack();
            throw;
        }
        passStep();
        if (isOpened) putBack();
    };
    for (const std::string& part : partsOf(relativeFolder)) {
        int next = openFolderIn(folder->get(), part);
        if (next < 0 && errno == ENOENT) {
            changeInOpen([&](int at) {
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    failRepairAt(repoFolder_ / joined(relative, part), errno, at, part);
                }
            });
            next = openFolderIn(folder->get(), part);
        }
        if (next < 0) failFolderAt(repoFolder_ / joined(relative, part), errno);
        folder.emplace(next);
        relative = joined(relative, part);
    }
    changeInOpen(change);
}

void RepairPlaces::moveStagedFiles(const fs::path& staging, const std::vector<ListedFile>& listed) const {
    for (const ListedFile& file : listed) {
        const fs::path staged = RegistryPath::joinInside(staging, file.relative);
        struct stat status {};
        if (::lstat(staged.c_str(), &status) != 0) {
            if (errno == ENOENT) continue;  // in place already
            throw SetReplacementError::cannotFinish(staged, std::strerror(errno));
        }
        if (!S_ISREG(status.st_mode)) throw SetReplacementError::cannotFinish(staged, "it is not the file the repair fetched");
        const std::size_t slash = file.relative.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : file.relative.substr(0, slash);
        const std::string name = slash == std::string::npos ? file.relative : file.relative.substr(slash + 1);
        changeIn(folder, [&](int at) {
            if (::renameat(AT_FDCWD, staged.c_str(), at, name.c_str()) != 0) {
                failRepairAt(repoFolder_ / file.relative, errno, at, name);
            }
        });
        downloadLogger().debug("Put " + printableText(file.relative) + " in place");
    }
}

void RepairPlaces::putBackModes() const {
    // Folders are opened one at a time, so a kill leaves at most one open.
    for (const OpenedFolder& entry : opened_) {
        const ScopedDescriptor folder = openExistingFolder(repoFolder_, entry.relative);
        if (!folder.isOpen() || tableEntryFor(entry.relative, folder.get()) != &entry ||
            modeOf(folder.get()) != entry.openedMode) {
            continue;
        }
        if (::chmod(folder.procName().c_str(), entry.userMode) != 0) {
            downloadLogger().warning("Cannot give " + shown(repoFolder_ / entry.relative) + " back its mode " +
                                     modeText(entry.userMode) + ": " + std::strerror(errno));
            continue;
        }
        passStep();
        return;
    }
}

}  // namespace sonalith
