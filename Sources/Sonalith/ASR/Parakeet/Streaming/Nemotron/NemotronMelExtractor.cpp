/*
 * Turns a span of samples into the encoder's band-major mel input by transposing the frame-major
 * output of the shared spectrogram front end.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

NemotronMelExtractor::NemotronMelExtractor(int64_t nMels, int64_t hopLength)
    : mel_(std::make_shared<AudioMelSpectrogram>(AudioMelSpectrogramConfig{.nMels = static_cast<int>(nMels)})),
      nMels_(nMels),
      hopLength_(hopLength) {}

ml::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    const auto flat = mel_->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const int64_t frames = flat.numFrames;
    ml::MultiArray array({1, nMels_, frames}, ml::MultiArrayDataType::Float32);
    float* out = array.data<float>();
    const float* in = flat.mel.data();
    for (int64_t t = 0; t < frames; ++t) {
        // The front end lays each frame's bands out contiguously, but the encoder wants each
        // band's frames contiguous. With 3 frames and 128 bands, input index t*128+m goes to
        // output index m*3+t.
        for (int64_t m = 0; m < nMels_; ++m) out[m * frames + t] = in[t * nMels_ + m];
    }
    return array;
}

}  // namespace sonalith
