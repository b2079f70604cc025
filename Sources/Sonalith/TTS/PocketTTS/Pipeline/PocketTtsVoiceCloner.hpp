#pragma once

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

#include <filesystem>
#include <span>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
class MultiArray;
}

// Turns a short recording of a speaker into a Pocket TTS voice with the Mimi encoder, and
// stores such voices in files: headerless little-endian float32, 1024 values per frame, at
// most 125 frames. Stateless; safe on any thread. Failures are PocketTTSError::processingFailed
// unless they come from the audio reader, the encoder or the file system.
namespace PocketTtsVoiceCloner {

inline constexpr int64_t sampleRate = 24000;
inline constexpr int64_t frameSize = 1920;
inline constexpr int64_t encoderInputSamples = 240000;
inline constexpr int64_t maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

// Any audio file as mono float32 at 24 kHz.
std::vector<float> loadAudio(const std::filesystem::path& file);

// At least one second of 24 kHz mono samples; the first 10 s (padded with silence) go through
// the encoder once and the frames covering the samples used are kept.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const ml::Model& encoder);
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const ml::Model& encoder);

// frames × embDim values of a [1, F, D] output, whatever its element type and strides.
std::vector<float> extractConditioning(const ml::MultiArray& conditioning, int64_t frames, int64_t embDim);

// Writes the prompt atomically (the old file stays until the new one is complete). Refuses a
// voice whose prompt would not load again: none, not whole frames, or more than 125 frames.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace PocketTtsVoiceCloner

}  // namespace sonalith
