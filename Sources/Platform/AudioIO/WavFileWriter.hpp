#pragma once

#include <filesystem>
#include <span>

namespace sonalith::audioio {

// How samples are stored in a written WAV file.
enum class WavEncoding { pcm16, float32 };

// Writes interleaved Float32 frames (−1 … 1) as a WAV file, through the one file writer
// (`writeAtomically`): a regular file is written under a temporary name beside it and renamed
// into place, so a failed write never leaves a partial file at `path`; a FIFO, a device or
// /dev/stdout is written as a stream. Throws `AudioIOError::writeFailed`.
void writeWavFile(const std::filesystem::path& path, int sampleRateHz, int channelCount,
                  std::span<const float> interleavedFrames, WavEncoding encoding = WavEncoding::pcm16);

}  // namespace sonalith::audioio
