#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace sonalith::downloadtest {

// What stands at a path, as far as a replacement must keep it: its type, its inode (a file
// carried over is the very same file) and its mode.
struct Entry {
    char type;
    ino_t inode;
    mode_t mode;
    friend bool operator==(const Entry&, const Entry&) = default;
};

inline std::map<std::string, Entry> entriesBelow(const std::filesystem::path& root,
                                                 const std::vector<std::string>& relativePaths) {
    std::map<std::string, Entry> entries;
    for (const auto& relative : relativePaths) {
        struct stat status {};
        if (::lstat((root / relative).c_str(), &status) != 0) continue;
        char type = 'f';
        if (S_ISDIR(status.st_mode)) type = 'd';
        if (S_ISLNK(status.st_mode)) type = 'l';
        if (S_ISFIFO(status.st_mode)) type = 'p';
        if (S_ISSOCK(status.st_mode)) type = 's';
        entries[relative] = {type, type == 'd' ? 0 : status.st_ino, status.st_mode};
    }
    return entries;
}

// The mode and the modification time of a set's folder: what a replacement gives the new one.
struct FolderLook {
    mode_t mode = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FolderLook&, const FolderLook&) = default;
    friend std::ostream& operator<<(std::ostream& out, const FolderLook& look) {
        return out << "mode " << std::oct << look.mode << std::dec << ", modified at " << look.modifiedNanoseconds << " ns";
    }
};

inline FolderLook folderLook(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return {};
    return {status.st_mode & 07777, std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace sonalith::downloadtest
