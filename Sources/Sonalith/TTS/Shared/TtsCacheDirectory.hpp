#pragma once

#include <filesystem>

namespace sonalith::TtsCacheDirectory {

// The synthesis cache root, "<home>/.cache/sonalith" (home as `homeDirectory()` finds it),
// created with its missing parents when nothing stands at that path. Anything already there, a
// plain file included, is returned without further checks: callers find out when they use it.
//
// Throws std::filesystem::filesystem_error, unwrapped, when the folder cannot be made; folders
// made before the failure stay. Safe from any thread: when two calls race to create the folder,
// both return it.
std::filesystem::path ensure();

// "<root>/Models", where the synthesisers keep their models, created the same way.
std::filesystem::path ensureModels();

// The same two paths as they are found, creating nothing: for callers that only look (a tool
// that says where it looked must not leave an empty cache behind).
std::filesystem::path rootPath();
std::filesystem::path modelsPath();

}  // namespace sonalith::TtsCacheDirectory
