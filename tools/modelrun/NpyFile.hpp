#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonalith::tools {

// NumPy `.npy` files (format versions 1.0 to 3.0), C order, little-endian float32, float16,
// float64 or int32 elements.
struct NpyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

ml::MultiArray readNpy(const std::filesystem::path& path);

// Writes the array densely in its own element type, through a temporary file and a rename.
void writeNpy(const std::filesystem::path& path, const ml::MultiArray& array);

}  // namespace sonalith::tools
