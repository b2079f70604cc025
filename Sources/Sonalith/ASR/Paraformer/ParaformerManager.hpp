#pragma once

#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/ASR/Shared/OfflineTranscription.hpp"

#include <filesystem>
#include <span>
#include <string>

namespace sonalith {

// The Paraformer recogniser: a clip of Mandarin speech to text in one pass. The preprocessor
// makes feature frames, the encoder one 512-wide vector per frame, the CIF alphas model a
// weight per frame; integrate-and-fire sums them into one embedding per token and the decoder
// scores all tokens at once.
//
// Holds only its models; transcriptions are independent, so one manager may serve several
// threads. At most 512 feature frames (ParaformerConfig::maxAudioSeconds, 30.72 s) are used: more
// are cut with the warning "audio too long (N frames); truncating to 512", category
// "ParaformerManager", and `transcribeDetailed` reports the cut. At most 128 tokens are decoded.
// Errors are ASRError::nonFiniteAudio for a NaN or infinite sample, ASRError::audioTooShort for
// a clip shorter than one feature frame (960 samples, 60 ms), ASRError::processingFailed for a
// missing or misshapen model output; the model runtime's and audio files' errors pass through.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // The set downloaded when missing and loaded.
    static ParaformerManager load(ParaformerPrecision precision, ProgressHandler progressHandler = {});

    // Samples at 16 kHz, mono, in -1 to 1.
    std::string transcribe(std::span<const float> audio) const;
    // The same, with whether the clip was cut to the model's limit.
    OfflineTranscription transcribeDetailed(std::span<const float> audio) const;
    // An audio file, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL) const;

    const ParaformerModels& models() const { return models_; }

private:
    std::vector<std::vector<float>> runEncoderAndCif(const std::vector<float>& features, int64_t frames,
                                                     std::vector<float>& encRows) const;
    std::string runDecoder(const std::vector<float>& encRows, int64_t frames,
                           const std::vector<std::vector<float>>& embeddings) const;

    ParaformerModels models_;
};

}  // namespace sonalith
