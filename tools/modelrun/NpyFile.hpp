#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonalith::tools {

// NumPy `.npy` files (format versions 1.0 to 3.0), C order, little-endian float32, float16,
// float64 or int32 elements.
struct NpyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest `.npy` file read: its array is held whole in memory.
inline constexpr std::uintmax_t maxNpyBytes = std::uintmax_t{2} << 30;

// Reads a regular file of at most `maxNpyBytes` through the shared checked reader: a FIFO, a
// device or a folder is refused at the open, and the array is allocated only once the file is
// known to hold what its header declares. Throws NpyError "<path>: <problem>".
ml::MultiArray readNpy(const std::filesystem::path& path);

// Writes the array densely in its own element type, through a temporary file and a rename.
void writeNpy(const std::filesystem::path& path, const ml::MultiArray& array);

}  // namespace sonalith::tools
