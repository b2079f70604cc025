/*
 * Turns a sample vector into a normalised log-mel matrix. The constructor validates the sizes and
 * precomputes a centred Hann window and a flat filterbank, and compute reuses them on every call.
 * compute reflect-pads the audio and windows each hop-spaced frame. It collects the power spectra
 * in a frames × bins buffer, projects them through the filterbank in one product, then applies the
 * log and the mean/std normalisation. Nothing changes after construction.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include "Platform/DSP/Fft.hpp"
#include "Platform/DSP/MatrixMultiply.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonalith {

namespace {

// HTK mel scale: for example, 700 Hz maps to 2595·log10(2) ≈ 781.2 mel, and melToHertz inverts it.
float hertzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHertz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// Rises linearly from 0 at left to 1 at centre, then falls back to 0 at right. A side of zero
// width yields 0 instead of dividing by zero.
float triangleWeight(float f, float left, float centre, float right) {
    if (f < left || f > right) return 0.0f;
    float weight = 0.0f;
    if (f <= centre) {
        weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
    } else {
        weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
    }
    return std::max(weight, 0.0f);
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std),
      logEps_(logEpsilon), nFreqBins_(nFFT / 2 + 1) {
    if (nFFT < 1 || winLength < 1 || hopLength < 1 || nMels < 1 || filterSampleRate < 1 || winLength > nFFT) {
        throw std::invalid_argument("mel extractor: sizes must be at least 1 and the window no longer than the DFT (nFFT " +
                                    std::to_string(nFFT) + ", winLength " + std::to_string(winLength) + ")");
    }
    window_ = hannWindowPadded(winLength, nFFT);
    const auto rate = static_cast<float>(filterSampleRate);
    filterbank_ = htkMelFilterbank(nMels, nFFT, rate, 0.0f, rate * 0.5f);
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<size_t>(nFFT), 0.0f);
    // Centres the window in the DFT frame: with nFFT 2048 and winLength 1200 the offset is 424, so
    // samples 424..1623 carry the curve and the rest stay 0.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        window[static_cast<size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / static_cast<float>(winLength)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
    const int bins = nFFT / 2 + 1;
    const float step = sampleRate / static_cast<float>(nFFT);
    const float melLow = hertzToMel(fMin), melHigh = hertzToMel(fMax);
    std::vector<float> edges;
    // Places nMels + 2 edges equally spaced in mel between fMin and fMax. Filter k spans edges k,
    // k+1 and k+2, so neighbouring triangles overlap.
    for (int i = 0; i < nMels + 2; ++i) {
        const float fraction = static_cast<float>(i) / static_cast<float>(nMels + 1);
        edges.push_back(melToHertz(melLow + (melHigh - melLow) * fraction));
    }
    std::vector<float> weights(static_cast<size_t>(nMels) * static_cast<size_t>(bins), 0.0f);
    for (int k = 0; k < nMels; ++k) {
        const auto at = static_cast<size_t>(k);
        for (int j = 0; j < bins; ++j) {
            // Bin j lies at j·sampleRate/nFFT Hz; for example, 24000 Hz and nFFT 2048 give
            // 11.71875 Hz per bin over 1025 bins.
            weights[at * static_cast<size_t>(bins) + static_cast<size_t>(j)] =
                triangleWeight(step * static_cast<float>(j), edges[at], edges[at + 1], edges[at + 2]);
        }
    }
    return weights;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, int pad) {
    if (pad <= 0) return x;
    const auto p = static_cast<int64_t>(pad), n = static_cast<int64_t>(x.size());
    // Empty input becomes 2·pad zeros instead of being reflected.
    if (n == 0) return std::vector<float>(static_cast<size_t>(2 * p), 0.0f);
    std::vector<float> result;
    result.reserve(static_cast<size_t>(n + 2 * p));
    // Mirrors the signal without repeating its edge: x = [a,b,c,d] with pad 2 gives
    // [c,b,a,b,c,d,c,b]. Indices are clamped into range when pad reaches the size.
    for (int64_t j = 0; j < p; ++j) result.push_back(x[static_cast<size_t>(std::min(n - 1, p - j))]);
    result.insert(result.end(), x.begin(), x.end());
    for (int64_t m = 0; m < p; ++m) result.push_back(x[static_cast<size_t>(std::max<int64_t>(0, n - 2 - m))]);
    return result;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    Mel result;
    // This happens only when padding totals less than nFFT, that is, an odd nFFT with empty audio;
    // the Mel then has zero frames.
    if (padded.size() < static_cast<size_t>(nFFT_)) return result;
    // Counts the frames whose nFFT window fits completely. Example: 24000 samples, nFFT 2048, hop
    // 300 give 26048 padded samples and (26048 − 2048)/300 + 1 = 81 frames.
    result.frames = static_cast<int64_t>((padded.size() - static_cast<size_t>(nFFT_)) / static_cast<size_t>(hopLength_)) + 1;
    const auto bins = static_cast<size_t>(nFreqBins_);
    std::vector<float> powers(static_cast<size_t>(result.frames) * bins);
    std::vector<float> windowed(static_cast<size_t>(nFFT_));
    // The Fft is created locally on each call, so concurrent compute calls share no mutable state.
    dsp::Fft fft(nFFT_);
    for (int64_t f = 0; f < result.frames; ++f) {
        const float* frame = padded.data() + f * hopLength_;
        for (size_t i = 0; i < windowed.size(); ++i) windowed[i] = frame[i] * window_[i];
        fft.powerSpectrum(windowed, std::span<float>(powers.data() + static_cast<size_t>(f) * bins, bins));
    }
    // Every band against every frame in one product: mel (nMels × frames) = filters · powersᵀ.
    result.mel.assign(static_cast<size_t>(nMels_) * static_cast<size_t>(result.frames), 0.0f);
    dsp::multiplyByTransposed(filterbank_, powers, result.mel, nMels_, static_cast<int>(result.frames), nFreqBins_);
    // logEps keeps empty bins finite, because ln(0) would be −∞.
    for (float& value : result.mel) value = (std::log(logEps_ + value) - mean_) / std_;
    return result;
}

}  // namespace sonalith
