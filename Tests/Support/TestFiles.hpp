#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace sonalith::testsupport {

// A fresh, empty folder under the system's temporary folder, removed with everything in it when
// the object goes. Each object has its own folder, also across processes and threads.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `content` as the whole file, making its folder first, through the one file writer
// (`writeAtomically`): a failed write throws and leaves the old file. Throws
// std::filesystem::filesystem_error.
void writeFile(const std::filesystem::path& path, std::string_view content);

// Everything under `folder`, by path relative to it: a file's whole content, "<folder>" for a
// folder, "<link to X>" for a symbolic link (not followed), "<fifo>", "<socket>" or "<device>" for
// the others (never opened). Two equal maps mean the tree was left
// byte for byte.
std::map<std::string, std::string> folderContent(const std::filesystem::path& folder);

// What a path given from outside may name instead of a regular file. Each makes `path` (its
// folder must exist) and throws std::runtime_error when it cannot.
// A file of `bytes` zero bytes that takes no disk space (a hole made with ftruncate).
void writeSparseFile(const std::filesystem::path& path, std::uintmax_t bytes);
// A FIFO with no writer: opening it for reading the usual way waits forever.
void makeFifo(const std::filesystem::path& path);
// A link to itself: following it fails with "Too many levels of symbolic links".
void makeLinkLoop(const std::filesystem::path& path);

}  // namespace sonalith::testsupport
