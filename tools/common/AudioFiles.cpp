/*
 * Reads audio files as mono samples at a chosen rate through AudioConverter and writes samples as
 * WAV bytes through writeAtomically; writeLevelClip shifts level-coded samples before handing them
 * to writeWavFile.
 */
#include "common/AudioFiles.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"

#include <stdexcept>
#include <string_view>

namespace sonalith::tools {

std::vector<float> readAudioFile(const std::filesystem::path& path, double sampleRateHz) {
    std::vector<float> samples = AudioConverter(sampleRateHz).resampleAudioFile(path);
    // An empty result is an error, so callers never receive an empty sample vector.
    if (samples.empty()) throw std::runtime_error(path.string() + " holds no audio");
    return samples;
}

void writeWavFile(const std::filesystem::path& path, std::span<const float> samples, double sampleRateHz, bool normalize) {
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, sampleRateHz, normalize);
    writeAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeLevelClip(const std::filesystem::path& path, std::span<const float> samples) {
    constexpr float kHalfStep = 0.5f / 32767.0f;
    std::vector<float> rounded(samples.begin(), samples.end());
    // Each nonzero sample moves half a step away from zero: one at 2.9 steps becomes 3.4 and
    // truncates to 3 rather than 2, while zero stays zero.
    for (float& sample : rounded) sample += sample > 0.0f ? kHalfStep : sample < 0.0f ? -kHalfStep : 0.0f;
    // Normalising is off so the coded levels keep their exact scale.
    writeWavFile(path, rounded, 16000.0, false);
}

}  // namespace sonalith::tools
