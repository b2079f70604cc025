#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace sonalith {

// A fresh folder under the system's temporary directory, named `prefix` and a random number,
// removed with its content when the object goes (for example a model compiled only to be loaded).
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
            if (std::filesystem::create_directory(path_) || attempt > 16) break;
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace sonalith
