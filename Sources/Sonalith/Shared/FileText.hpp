#pragma once

#include <filesystem>
#include <string>

namespace sonalith {

// The whole content of a file. Throws std::filesystem::filesystem_error naming the file and
// the system's reason when it cannot be opened or read.
std::string readFileText(const std::filesystem::path& file);

// The whole content of a file that must be UTF-8 text. Throws like `readFileText`, and
// std::filesystem::filesystem_error (illegal byte sequence) naming the file when it is not UTF-8.
std::string readUtf8FileText(const std::filesystem::path& file);

}  // namespace sonalith
