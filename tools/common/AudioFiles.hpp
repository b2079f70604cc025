#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace sonalith::tools {

// The audio files a tool reads and writes.

// The samples of any file the audio layer reads, converted to mono at `sampleRateHz`. Throws
// std::runtime_error("<path> holds no audio") for a file without samples, and the converter's
// errors.
std::vector<float> readAudioFile(const std::filesystem::path& path, double sampleRateHz = 16000.0);

// Writes `samples` as a 16-bit mono WAV file (the library's WAV bytes) through the one file
// writer (`writeAtomically`): a regular file atomically, so a failed write leaves the old file as
// it was and no partial file behind; a FIFO, a device or /dev/stdout as a stream. Throws the
// writer's filesystem_error, or AudioWAVError for a rate or length the header cannot hold.
void writeWavFile(const std::filesystem::path& path, std::span<const float> samples, double sampleRateHz, bool normalize);

// Writes a clip whose samples carry values as exact levels (the tiny sets' codes, level / 16384)
// like `writeWavFile` without normalising, but first moves each sample half a 16-bit step away
// from zero: the WAV's truncation then rounds to the nearest step, and reading the file back
// gives every level within a quarter of a code (truncation alone loses half a code).
void writeLevelClip(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace sonalith::tools
