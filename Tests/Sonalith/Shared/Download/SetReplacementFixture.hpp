#pragma once

#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/RepairRecord.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/UnprivilegedUser.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sonalith::downloadtest {

namespace fs = std::filesystem;

inline void makeSocket(const fs::path& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << name;
    ::close(descriptor);
}

inline mode_t modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

inline std::string identityOf(const fs::path& path) {
    const auto identity = EntryIdentity::of(path);
    return identity ? identity->text() : "nothing";
}

// What a repair must leave of an entry of the user's exactly as it was: its type, its inode (never
// moved, copied or made anew), its link count (never linked elsewhere), its mode and owner, and a
// file's bytes or a link's target.
struct UserEntry {
    char type = '?';
    ino_t inode = 0;
    nlink_t links = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string content;
    friend bool operator==(const UserEntry&, const UserEntry&) = default;
    friend std::ostream& operator<<(std::ostream& out, const UserEntry& entry) {
        return out << entry.type << " inode " << entry.inode << " links " << entry.links << " mode " << std::oct
                   << entry.mode << std::dec << " owner " << entry.owner << " \"" << entry.content << "\"";
    }
};

inline UserEntry userEntryAt(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};
    UserEntry entry{'f', status.st_ino, status.st_nlink, status.st_mode & 07777, status.st_uid, {}};
    if (S_ISDIR(status.st_mode)) entry.type = 'd';
    if (S_ISLNK(status.st_mode)) entry.type = 'l';
    if (S_ISFIFO(status.st_mode)) entry.type = 'p';
    if (S_ISSOCK(status.st_mode)) entry.type = 's';
    if (entry.type == 'd') entry.links = 0;  // a folder's count moves with what is made in it
    if (entry.type == 'f') entry.content = readFile(path);
    if (entry.type == 'l') entry.content = fs::read_symlink(path).string();
    return entry;
}

// Sets or clears `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of `path` as chattr does; false where the
// file system or the caller cannot.
inline bool changeFileFlag(const fs::path& path, int flag, bool isSet) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    int flags = 0;
    bool isChanged = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (isChanged) {
        flags = isSet ? flags | flag : flags & ~flag;
        isChanged = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(descriptor);
    return isChanged;
}

// Lets everything at and below `folder` go again, whatever a test marked immutable or append-only.
inline void clearFileFlags(const fs::path& folder) {
    if (!fs::is_directory(fs::symlink_status(folder))) return;
    changeFileFlag(folder, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_symlink()) changeFileFlag(it->path(), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    }
}

// What `chmod -R a-w` leaves: every folder 0555, every file 0444.
inline void takeAwayWriting(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_symlink()) fs::permissions(entry.path(), entry.is_directory() ? fs::perms{0555} : fs::perms{0444});
    }
    fs::permissions(folder, fs::perms{0555});
}

// A models folder of its own under /tmp, with the voice-activity set in it and the place of its
// staging folder beside it.
class SetReplacementTest : public VadHubFixture {
protected:
    void SetUp() override {
        VadHubFixture::SetUp();
        serveVad();
        // Short, so that a socket's path fits in its address.
        root = fs::path("/tmp") / ("sr" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        models = root;
        fs::remove_all(models);
        repoFolder = models / Repo(Repo::vad).folderName();
        staging = SetReplacement::replacementFolder(repoFolder);
    }

    void TearDown() override {
        if (testsupport::isRoot()) clearFileFlags(root);
        std::error_code ignored;
        removeTree(root, ignored);
        VadHubFixture::TearDown();
    }

    // A set whose bundle lost its marker file, with the user's own things at every depth: in a
    // folder of their own, inside the bundle and inside a folder of the bundle, of every type.
    void placeDamagedSetWithUserFiles() {
        placeLocally(repoFolder, false);
        for (int i = 0; i < 20; ++i) writeFile(repoFolder / "mine" / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
        writeFile(repoFolder / "notes.txt", "the user's own file");
        writeFile(repoFolder / kVadBundle / "my-notes.txt", "inside the bundle");
        writeFile(repoFolder / kVadBundle / "weights" / "userdir" / "x", "deep inside the bundle");
        testsupport::makeFifo(repoFolder / "mine" / "pipe");
        makeSocket(repoFolder / "mine" / "sock");
        fs::create_symlink("notes.txt", repoFolder / "mine" / "link");
        fs::create_symlink("nowhere", repoFolder / "mine" / "dangling");
        fs::create_directories(repoFolder / "mine" / "empty");
        fs::permissions(repoFolder / "mine" / "empty", fs::perms{0750});
        // A transfer's leftover in the set is nobody's to remove but the download's.
        writeFile(repoFolder / kVadBundle / "model.mil.partial", "half");
        fs::create_hard_link(repoFolder / "notes.txt", repoFolder / "mine" / "hardlink");
        // A name like the one a repair gives its record before its rename is the user's all the same.
        writeFile(repoFolder / (std::string(SetReplacement::markerName) + ".new"), "the user's own, oddly named");
    }

    // The models folder, and the registry's certificate, given to the desktop user.
    void handOverToUser() const {
        testsupport::handToUnprivilegedUser(root);
        testsupport::handToUnprivilegedUser(scratch);
    }

    // The damaged set with the user's files, read-only, the user's.
    void layOutReadOnly() {
        removeTree(models);
        placeDamagedSetWithUserFiles();
        takeAwayWriting(repoFolder);
        handOverToUser();
    }

    // A load as the desktop user, killed at its `killAt`th step (0: never), and what became of it:
    // "returned", testsupport::kKilledOutcome or what it threw. What it logs is added to `userLog()`
    // once the scratch folder is the user's.
    std::string loadAsUser(unsigned killAt = 0) const {
        net::closeIdleConnections();
        const fs::path folder = models;
        return outcomeAsUser([folder, killAt] {
            const auto run = [folder] { ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly); };
            const std::string inner = killAt == 0 ? testsupport::outcomeInChild(run) : testsupport::outcomeKilledAtStep(killAt, run);
            if (inner != "returned") throw std::runtime_error(inner);
        });
    }

    // `call` run as the desktop user, as testsupport::outcomeAsUnprivilegedUser words its
    // outcome, with what it logs added to `userLog()` ("WARN <message>"...).
    std::string outcomeAsUser(const std::function<void()>& call) const {
        const fs::path log = userLog();
        return testsupport::outcomeAsUnprivilegedUser([&call, log] {
            AppLogger::setObserver([log](AppLogger::Level level, std::string_view, std::string_view message) {
                std::ofstream(log, std::ios::app) << AppLogger::consoleWord(level) << " " << message << "\n";
            });
            call();
        });
    }

    fs::path userLog() const { return scratch / "user.log"; }

    // Every entry of the set folder that is not a file of the listing, as it stands.
    std::map<std::string, UserEntry> userEntries() const {
        std::map<std::string, UserEntry> entries;
        std::error_code error;
        for (fs::recursive_directory_iterator it(repoFolder, error), end; !error && it != end; it.increment(error)) {
            // Lexically: fs::relative follows links, and would file a link under its target's name.
            const std::string relative = it->path().lexically_relative(repoFolder).generic_string();
            if (isListed(relative)) continue;
            entries[relative] = userEntryAt(it->path());
        }
        return entries;
    }

    // A listed file, or a folder on the way to one, or the record a repair keeps in the set.
    bool isListed(const std::string& relative) const {
        if (relative == SetReplacement::markerName) return true;
        return std::any_of(bundleFiles.begin(), bundleFiles.end(), [&](const auto& file) {
            const std::string listed = kVadBundle + "/" + file.first;
            return listed == relative || listed.starts_with(relative + "/");
        });
    }

    // The set's files as the registry serves them, and as the damaged copy holds them.
    std::map<std::string, std::string> setFiles(const fs::path& folder) const {
        std::map<std::string, std::string> files;
        for (const auto& [path, content] : bundleFiles) {
            const fs::path local = folder / kVadBundle / path;
            if (fs::exists(local)) files[path] = readFile(local);
        }
        return files;
    }

    std::map<std::string, std::string> damagedSet() const {
        auto files = bundleFiles;
        files.erase("coremldata.bin");
        return files;
    }

    // The set repaired: the registry's files in place, no record in it, nothing of a repair beside.
    void expectRepaired() {
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName)));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        EXPECT_THAT(names, ::testing::ElementsAre(Repo(Repo::vad).folderName()));
    }

    // The listing as a repair of this set records it.
    std::vector<ListedFile> listedFiles() const {
        std::vector<ListedFile> listed;
        for (const auto& [path, content] : bundleFiles) {
            listed.push_back({kVadBundle + "/" + path, static_cast<std::int64_t>(content.size())});
        }
        return listed;
    }

    // A record of ours for the staging folder at `folder` (which must exist), as a repair writes it.
    RepairRecord recordFor(const fs::path& folder, bool isSealed = true) const {
        return RepairRecord{"0123456789abcdef0123456789abcdef", *EntryIdentity::of(folder), isSealed, std::nullopt,
                            listedFiles(), {}};
    }

    static inline int counter = 0;
    fs::path root;
    fs::path staging;
};

}  // namespace sonalith::downloadtest
