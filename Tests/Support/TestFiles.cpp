#include "Support/TestFiles.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
    static std::atomic<int> counter{0};
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        path_ = fs::temp_directory_path() / ("sonalith-test-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++) + "-" + std::to_string(random()));
        if (fs::create_directories(path_)) return;
        if (attempt == 100) throw std::runtime_error("cannot make a temporary folder");
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    writeAtomically(path, content);
}

}  // namespace sonalith::testsupport
