/*
 * Builds Pocket TTS voices from recordings and moves them to and from files. loadAudio resamples
 * any audio file to 24 kHz mono. cloneVoice checks the recording's length and finiteness, sends at
 * most 240000 samples through the encoder once, and keeps only the conditioning frames that cover
 * the samples used. extractConditioning copies those frames into a flat float vector. saveVoice
 * and loadVoice share one raw layout of whole 1024-float frames, up to 125 of them, and
 * checkSavable refuses on save what loadVoice would refuse on read.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sonalith::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

namespace {

// Values per voice frame; the save check and the load check both divide by it.
constexpr int64_t embeddingDim = 1024;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// Formats a duration with one decimal for log and error messages, e.g. 1.5 for 36000 samples.
std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Mirrors loadVoice's checks so that a saved file passes them again: 1000 values fail as not whole
// frames, and 130 × 1024 values fail as 130 frames.
void checkSavable(const PocketTtsVoiceData& voice) {
    const auto values = static_cast<int64_t>(voice.audioPrompt.size());
    if (values == 0) throw PocketTTSError::processingFailed("Voice has no prompt frames to save");
    if (values % embeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice prompt: " + std::to_string(values) +
                                               " values (not divisible by embedding dim 1024)");
    }
    if (values / embeddingDim > maxVoiceFrames) {
        throw PocketTTSError::processingFailed("Voice too large: " + std::to_string(values / embeddingDim) +
                                               " frames (max 125)");
    }
}

}  // namespace

std::vector<float> loadAudio(const fs::path& file) {
    std::vector<float> samples;
    try {
        // Any error from reading or resampling is rethrown as processingFailed carrying the
        // original message.
        samples = AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
    return samples;
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const ml::Model& encoder) {
    // With 23999 samples the duration is 0.99996 s, which is refused even though the message shows
    // 1.0s; 24000 samples pass.
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    }
    requireFiniteSamples(samples, [](const std::string& detail) {
        return PocketTTSError::processingFailed("voice recording: " + detail);
    });
    // Only the first 240000 samples (10 s) are encoded; the encoder input is shaped [1, 1, 240000]
    // whatever the recording's length.
    const auto used = static_cast<int64_t>(std::min<size_t>(samples.size(), encoderInputSamples));
    logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) +
                  "s) padded/truncated to 240000");
    const auto input = PocketTtsArrays::float32Array({1, 1, encoderInputSamples}, samples.first(static_cast<size_t>(used)));
    const auto outputs = encoder.prediction(ml::DictionaryFeatureProvider({{"audio", input}}));
    const std::string failure = "Failed to get conditioning output from encoder";
    const ml::MultiArray* conditioning =
        &checkedOutput(outputs, "conditioning", outputTypes::floats, 1, failure, PocketTTSError::processingFailed);
    // The output must be at least [1, F, D]; F and D come from the encoder and are not assumed.
    if (conditioning->shape().size() < 3) throw PocketTTSError::processingFailed(failure);
    const int64_t encoderFrames = conditioning->shape()[1];
    const int64_t embDim = conditioning->shape()[2];
    // Frames covering the used samples, rounded up and capped by what the encoder produced: 36000
    // samples give (36000 + 1919) / 1920 = 19 frames, and 240000 samples give exactly 125.
    const int64_t frames = std::min((used + frameSize - 1) / frameSize, encoderFrames);
    logger().info("Encoded " + std::to_string(encoderFrames) + " frames, using " + std::to_string(frames));
    return PocketTtsVoiceData(extractConditioning(*conditioning, frames, embDim), frames, std::nullopt);
}

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const ml::Model& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

std::vector<float> extractConditioning(const ml::MultiArray& conditioning, int64_t frames, int64_t embDim) {
    // Only the kept frames are read; element (0, f, d) is found through the array's own
    // strides and element type, so padded or half-precision outputs read the same values.
    std::vector<float> values(static_cast<size_t>(frames * embDim));
    // A dense array is read from its start. Row f begins at f × D, so its first frames × embDim
    // values are frames 0 to frames − 1 of batch 0.
    if (conditioning.isDense()) {
        return PocketTtsArrays::readFloats(conditioning, values.size());
    }
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t d = 0; d < embDim; ++d) {
            const std::vector<int64_t> index{0, f, d};
            values[static_cast<size_t>(f * embDim + d)] = static_cast<float>(conditioning.value(index));
        }
    }
    return values;
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    checkSavable(voice);
    // The prompt floats are written as raw bytes in host order with no header; a 19-frame voice is
    // 19 × 1024 × 4 = 77824 bytes.
    std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    writeAtomically(file, bytes);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    const std::string bytes = readFileText(file);
    const size_t size = bytes.size();
    const size_t values = size / 4;
    // Files under 4 bytes, or not holding whole 1024-float frames, are refused; 77824 bytes give
    // 19456 values, which is 19 frames.
    if (size < 4 || values % embeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim 1024)");
    }
    const size_t frames = values / embeddingDim;
    // More than 125 frames (over 512000 bytes) is refused; the frame count in the message is
    // computed before this check.
    if (values > static_cast<size_t>(maxVoiceFrames * embeddingDim)) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    }
    std::vector<float> prompt(values);
    // Bytes are copied back into floats in host order, matching saveVoice.
    std::memcpy(prompt.data(), bytes.data(), values * sizeof(float));
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(size / 1024) + " KB)");
    return PocketTtsVoiceData(std::move(prompt), static_cast<int64_t>(frames), std::nullopt);
}

}  // namespace sonalith::PocketTtsVoiceCloner
