/*
 * Builds the cache paths under the home directory. The ensure functions create a folder only when
 * exists finds nothing there, and ensureModels goes through ensure so the root is made first.
 */
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

#include "Sonalith/Shared/HomeDirectory.hpp"

namespace sonalith {

std::filesystem::path TtsCacheDirectory::rootPath() { return homeDirectory() / ".cache" / "sonalith"; }

std::filesystem::path TtsCacheDirectory::modelsPath() { return rootPath() / "Models"; }

std::filesystem::path TtsCacheDirectory::ensure() {
    const std::filesystem::path root = rootPath();
    // exists without an error_code throws filesystem_error when the status cannot be read.
    if (std::filesystem::exists(root)) return root;
    // A folder another caller made in the meantime is no error for create_directories.
    std::filesystem::create_directories(root);
    return root;
}

std::filesystem::path TtsCacheDirectory::ensureModels() {
    // Built on ensure()'s result rather than modelsPath(), so the root exists before Models is
    // checked.
    const std::filesystem::path models = ensure() / "Models";
    if (std::filesystem::exists(models)) return models;
    std::filesystem::create_directories(models);
    return models;
}

}  // namespace sonalith
