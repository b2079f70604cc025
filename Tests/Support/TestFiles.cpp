/*
 * Helpers for tests that work on the real file system. They provide a scratch folder that removes
 * itself, whole-file reads and writes, and a snapshot of a folder tree that can be compared before
 * and after a call. They also make the awkward entries a path from outside may name: sparse files,
 * FIFOs and link loops.
 */
#include "Support/TestFiles.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
    // Shared by all objects in the process. Together with the process id and a random number, it
    // keeps folder names apart across threads and processes.
    static std::atomic<int> counter{0};
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        path_ = fs::temp_directory_path() / ("sonalith-test-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++) + "-" + std::to_string(random()));
        // create_directories returns false when the name already exists, so a clash just tries a
        // new name; the 101st failed attempt throws.
        if (fs::create_directories(path_)) return;
        if (attempt == 100) throw std::runtime_error("cannot make a temporary folder");
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    // Removal errors go into the error_code, so the destructor never throws.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A file that did not open inserts nothing, so a missing file reads as the empty string, like
    // an empty file.
    content << file.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    writeAtomically(path, content);
}

std::map<std::string, std::string> folderContent(const fs::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string& seen = content[entry.path().lexically_relative(folder).generic_string()];
        // symlink_status is used rather than status, so a link is recorded as a link and its
        // target is never read.
        const fs::file_type type = entry.symlink_status().type();
        if (type == fs::file_type::symlink) {
            seen = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        } else if (type == fs::file_type::directory) {
            seen = "<folder>";
        } else if (type == fs::file_type::regular) {
            seen = readFile(entry.path());
        } else {
            // These entries are only labelled and never opened, so a FIFO without a writer cannot
            // block the snapshot.
            seen = type == fs::file_type::fifo ? "<fifo>" : type == fs::file_type::socket ? "<socket>" : "<device>";
        }
    }
    return content;
}

void writeSparseFile(const fs::path& path, std::uintmax_t bytes) {
    // O_TRUNC empties any old file first, so ftruncate only extends it with a hole. The descriptor
    // is closed before either check throws.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot make " + path.string());
    const bool isSized = ::ftruncate(descriptor, static_cast<off_t>(bytes)) == 0;
    ::close(descriptor);
    if (!isSized) throw std::runtime_error("cannot size " + path.string());
}

void makeFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path.string());
}

// The target is the link's own file name, which resolves relative to the link's folder and so back
// to the link.
void makeLinkLoop(const fs::path& path) { fs::create_symlink(path.filename(), path); }

}  // namespace sonalith::testsupport
