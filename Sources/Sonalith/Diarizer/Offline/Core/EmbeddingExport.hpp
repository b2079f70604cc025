#pragma once

#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sonalith {

class AppLogger;

// Writes every per-window embedding, with its PLDA projection and assigned speaker, to one
// compact JSON array at `path` (relative to the working directory): objects with "chunkIndex",
// "speakerIndex", "startFrame", "endFrame", "startTime", "endTime", "embedding256", "rho128" and
// "cluster" (-1 where the assignments run out), in embedding order; floats as their shortest
// float text. The file is replaced whole or not at all, and no folder is created.
//
// Throws DiarizationCodingError for a NaN or infinite value (JSON has no number for it) before
// anything is written, and std::filesystem::filesystem_error when the file cannot be written.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace sonalith
