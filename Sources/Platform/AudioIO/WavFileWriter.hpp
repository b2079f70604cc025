#pragma once

#include <filesystem>
#include <span>

namespace sonalith::audioio {

// How samples are stored in a written WAV file.
enum class WavEncoding { pcm16, float32 };

// Writes interleaved Float32 frames (−1 … 1) as a WAV file. The file is written under a
// temporary name in the same folder and renamed into place, so a failed write never leaves a
// partial file at `path`. Throws `AudioIOError::writeFailed`.
void writeWavFile(const std::filesystem::path& path, int sampleRateHz, int channelCount,
                  std::span<const float> interleavedFrames, WavEncoding encoding = WavEncoding::pcm16);

}  // namespace sonalith::audioio
