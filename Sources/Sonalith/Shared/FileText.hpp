#pragma once

#include <filesystem>
#include <string>

namespace sonalith {

// The whole content of a file. Throws std::filesystem::filesystem_error naming the file and
// the system's reason when it cannot be opened or read.
std::string readFileText(const std::filesystem::path& file);

}  // namespace sonalith
