#pragma once

#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonalith/ASR/Shared/OfflineTranscription.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace sonalith {

// The SenseVoice recogniser: 16 kHz mono speech to text with one CTC encoder told a language
// id and a text-normalisation id, greedy decoding, and the model's "<|...|>" tags removed.
//
// Holds only its models and the two ids, fixed at creation; transcriptions are independent,
// so one manager may serve several threads. Errors are ASRError::nonFiniteAudio for a NaN or
// infinite sample, ASRError::audioTooShort for a clip shorter than one feature frame (960
// samples, 60 ms), ASRError::processingFailed for a missing or misshapen model output; the
// model runtime's and audio files' errors pass through.
// Audio past 1800 feature frames (SenseVoiceConfig::maxAudioSeconds, 108 s) is cut with the
// warning "Audio exceeds max length; truncating N → 1800 frames" (category "SenseVoiceManager"),
// and `transcribeDetailed` reports the cut.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm);

    // The precision's set downloaded when missing and loaded, with language 0 and text
    // normalisation 15.
    static SenseVoiceManager load(SenseVoiceEncoderPrecision precision, ProgressHandler progressHandler = {});

    // Samples at 16 kHz, mono, in -1 to 1.
    std::string transcribe(std::span<const float> audio) const;
    // The same, with whether the clip was cut to the model's limit.
    OfflineTranscription transcribeDetailed(std::span<const float> audio) const;
    // An audio file, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL) const;

    const SenseVoiceModels& models() const { return models_; }
    int32_t language() const { return language_; }
    int32_t textNorm() const { return textNorm_; }

    // `text` without every complete tag "<|" + characters other than "|" + "|>", trimmed of
    // spaces and tabs. A lone "<" or "|" stays.
    static std::string removingTags(std::string_view text);

private:
    std::vector<int64_t> runEncoderAndDecode(const std::vector<float>& features, int64_t frames) const;

    SenseVoiceModels models_;
    int32_t language_;
    int32_t textNorm_;
};

}  // namespace sonalith
