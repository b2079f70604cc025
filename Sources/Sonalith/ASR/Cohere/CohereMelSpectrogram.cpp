/*
 * Turns audio samples into a band-major log-mel matrix. The constructor validates the Config,
 * sizes the FFT, centres a Hann window in it, builds the area-normalised mel filter bank and
 * records each band's non-zero bin span. compute pre-emphasises the audio and zero-pads it by
 * nFFT/2 on each side. It then lets spectrum fill frame-major mel energies through those spans,
 * takes the guarded log and transposes the result to bands. normalise then standardises each band
 * over the valid frames and zeroes the rest. All members are fixed after construction, and compute
 * only reads them.
 */
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include "Platform/DSP/Fft.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace sonalith {
namespace {

// Largest accepted winLength, so nFFT_ never grows past 65536.
constexpr int kMaxWindowLength = 65536;
// The constants below are the single-precision values the models were trained with, kept as
// written rather than derived from pi or ln(6.4), so the filter bank matches bit for bit.
constexpr float kTwoPi = 6.283185f;
// Below 1 kHz the mel scale is linear: 1000 Hz maps to 1000 / 66.666664 = 15 mel, where hzToMel
// switches to its log branch.
constexpr float kHzPerMelBelow1k = 66.666664f;
// Above 15 mel each mel step multiplies the frequency by exp(kLogStep), so hzToMel and melToHz
// invert each other on both sides of 1 kHz.
constexpr float kLogStep = 0.06875177f;

// Zero and negative values both fail with an invalidInput error that names the field and the value
// received.
void requirePositive(const char* field, int value) {
    if (value <= 0) {
        throw CohereAsrError::invalidInput(std::string(field) + " must be positive (got " + std::to_string(value) + ")");
    }
}

// Example: 500 Hz gives 7.5 mel; 2000 Hz gives 15 + ln 2 / 0.06875177, about 25.08 mel.
float hzToMel(float hz) { return hz < 1000.0f ? hz / kHzPerMelBelow1k : 15.0f + std::log(hz / 1000.0f) / kLogStep; }
// Both branches meet at 15 mel = 1000 Hz, so a round trip through hzToMel returns the input up to
// float rounding.
float melToHz(float mel) { return mel >= 15.0f ? 1000.0f * std::exp((mel - 15.0f) * kLogStep) : mel * kHzPerMelBelow1k; }

// Slaney-style triangles between evenly spaced mel points, each scaled to unit area (2 / width).
std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax) {
    // Real-FFT bins 0 through nFFT/2; with nFFT 512 at 16 kHz that is 257 bins spaced 31.25 Hz
    // apart.
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) binHz[size_t(k)] = float(sampleRate) * float(k) / float(nFFT);
    const float melLow = hzToMel(fMin);
    // nMels + 2 evenly spaced mel points give nMels overlapping triangles, each using three
    // consecutive points as left edge, peak and right edge.
    const float step = (hzToMel(fMax) - melLow) / float(nMels + 1);
    std::vector<float> pointHz(static_cast<size_t>(nMels + 2));
    for (int j = 0; j < nMels + 2; ++j) pointHz[size_t(j)] = melToHz(melLow + float(j) * step);
    // Clamps a zero or tiny triangle side so the slope division never divides by zero when two
    // points coincide.
    auto guarded = [](float d) { return d <= 1e-10f ? 1e-10f : d; };
    std::vector<std::vector<float>> filter(static_cast<size_t>(nMels), std::vector<float>(size_t(bins), 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float left = pointHz[size_t(m)], centre = pointHz[size_t(m) + 1], right = pointHz[size_t(m) + 2];
        const float width = right - left;
        // A triangle of peak height 1 scaled by 2 / width has unit area in Hz. A degenerate width
        // gets a fixed large scale instead of a division by zero.
        const float scale = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[size_t(k)];
            // Bins outside [left, right] keep weight 0, which is what lets the constructor trim
            // each band to its non-zero span.
            if (f < left || f > right) continue;
            // Rising edge up to the peak, falling edge after it. Example: left 0, centre 100,
            // right 200 Hz gives a 50 Hz bin weight 0.5, times 2/200 = 0.005.
            const float weight = f <= centre ? (f - left) / guarded(centre - left) : (right - f) / guarded(right - centre);
            filter[size_t(m)][size_t(k)] = weight * scale;
        }
    }
    return filter;
}

// Power 2 skips the square root and power 1 skips pow; any other exponent goes through std::pow.
float magnitudeToPower(float re, float im, float magPower) {
    if (magPower == 2.0f) return re * re + im * im;
    const float magnitude = std::sqrt(re * re + im * im);
    return magPower == 1.0f ? magnitude : std::pow(magnitude, magPower);
}

}  // namespace

// Positivity is checked before the upper bound, so a negative winLength is reported as not
// positive.
void CohereMelSpectrogram::Config::validate() const {
    requirePositive("sampleRate", sampleRate);
    requirePositive("winLength", winLength);
    requirePositive("hopLength", hopLength);
    requirePositive("nMels", nMels);
    if (winLength > kMaxWindowLength) {
        throw CohereAsrError::invalidInput("winLength must be at most " + std::to_string(kMaxWindowLength) + " (got " +
                                           std::to_string(winLength) + ")");
    }
}

std::string CohereMelSpectrogram::Config::toString() const {
    return "sampleRate=" + std::to_string(sampleRate) + " winLength=" + std::to_string(winLength) +
           " hopLength=" + std::to_string(hopLength) + " nMels=" + std::to_string(nMels) +
           " fMin=" + decimalText(fMin) + " fMax=" + decimalText(fMax) + " preemph=" + decimalText(preemph) +
           " magPower=" + decimalText(magPower) + " logZeroGuard=" + decimalText(logZeroGuard) +
           " cmvnEpsilon=" + decimalText(cmvnEpsilon);
}

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    // Validation comes before the loop below, which doubles nFFT_ from 1 to the smallest power of
    // two at or above winLength (400 gives 512, 512 stays 512). Because of the cap, nFFT_ ends at
    // most at 65536.
    config_.validate();
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
    const int winLength = config_.winLength;
    std::vector<float> window(static_cast<size_t>(winLength), 0.0f);
    // Symmetric Hann window, dividing by winLength - 1. The loop runs only for winLength >= 2, so
    // a one-sample window stays 0.
    for (int k = 0; winLength >= 2 && k < winLength; ++k) {
        window[size_t(k)] = 0.5f * (1.0f - std::cos(float(k) * kTwoPi / float(winLength - 1)));
    }
    paddedWindow_.assign(static_cast<size_t>(nFFT_), 0.0f);
    // Centres the window in the FFT frame: a 400-sample window in 512 starts at offset 56, leaving
    // 56 zeros on each side.
    std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - winLength) / 2);
    melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    // Stores each band's first non-zero bin and one past its last, so spectrum multiplies only
    // inside the triangle; an all-zero band gets an empty span.
    for (const auto& band : melFilter_) {
        auto first = std::find_if(band.begin(), band.end(), [](float w) { return w != 0.0f; });
        // base() of the reverse iterator points one past the last non-zero weight.
        auto last = std::find_if(band.rbegin(), band.rend(), [](float w) { return w != 0.0f; }).base();
        filterSpans_.emplace_back(int(first - band.begin()), first == band.end() ? int(first - band.begin())
                                                                                  : int(last - band.begin()));
    }
    dsp::Fft check(nFFT_);  // throws here, not in the first compute, when the transform cannot exist
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

int CohereMelSpectrogram::validFrameCount(int64_t samples) const {
    // Negative counts clamp to 0. Example: 16000 samples at hop 160 give 100 valid frames, one
    // fewer than the 101 frames compute produces.
    return static_cast<int>(std::max<int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const int half = nFFT_ / 2;
    // nFFT/2 zeros before and after the audio make frame t centred on sample t * hop.
    std::vector<float> padded(audio.size() + size_t(2 * half), 0.0f);
    float* y = padded.data() + half;
    std::copy(audio.begin(), audio.end(), y);
    // Reads the untouched input, so each y[i] uses the original previous sample; y[0] stays the
    // raw first sample.
    if (config_.preemph != 0.0f && audio.size() >= 2) {
        for (size_t i = 1; i < audio.size(); ++i) y[i] = audio[i] - config_.preemph * audio[i - 1];
    }
    const int64_t paddedLength = static_cast<int64_t>(padded.size());
    // The padded length is samples + 2 * (nFFT/2). With an even nFFT this gives samples / hop + 1
    // frames, e.g. 101 for 16000 samples at hop 160.
    const int frames = paddedLength < nFFT_ ? 0 : static_cast<int>((paddedLength - nFFT_) / config_.hopLength + 1);

    std::vector<float> energies;
    spectrum(padded, frames, energies);
    // The guard keeps an all-zero frame finite: ln(2^-24) is about -16.6 instead of -infinity.
    for (float& energy : energies) energy = std::log(config_.logZeroGuard + energy);
    Output output;
    output.mel.assign(static_cast<size_t>(config_.nMels), std::vector<float>(size_t(frames), 0.0f));
    // Frame-major to band-major in blocks of frames, so that both sides stay in cache.
    constexpr int kBlock = 32;
    for (int first = 0; first < frames; first += kBlock) {
        const int last = std::min(frames, first + kBlock);
        for (int m = 0; m < config_.nMels; ++m) {
            float* row = output.mel[size_t(m)].data();
            // Reads frame-major index t * nMels + m and writes it to band m, column t.
            for (int t = first; t < last; ++t) row[t] = energies[size_t(t) * size_t(config_.nMels) + size_t(m)];
        }
    }
    // Valid frames come from the unpadded sample count, so compute's final frame is left out of
    // the statistics and zeroed by normalise.
    output.validFrames = validFrameCount(static_cast<int64_t>(audio.size()));
    normalise(output.mel, output.validFrames);
    return output;
}

// Mel energies of every frame, frame-major (frame t, band m at t * nMels + m). Each band sums
// only its non-zero weights, in bin order.
void CohereMelSpectrogram::spectrum(std::span<const float> padded, int frames, std::vector<float>& mel) const {
    // A fresh Fft and fresh buffers on each call keep compute from writing any shared state.
    dsp::Fft fft(nFFT_);
    const int bins = fft.binCount();
    std::vector<float> frame(static_cast<size_t>(nFFT_));
    std::vector<std::complex<float>> transform(static_cast<size_t>(bins));
    std::vector<float> power(static_cast<size_t>(bins));
    mel.assign(size_t(frames) * size_t(config_.nMels), 0.0f);
    for (int t = 0; t < frames; ++t) {
        // Frame t starts t * hop samples into the padded signal; frames was derived from that
        // length, so the last frame fits.
        const float* source = padded.data() + size_t(t) * size_t(config_.hopLength);
        for (int i = 0; i < nFFT_; ++i) frame[size_t(i)] = source[i] * paddedWindow_[size_t(i)];
        fft.forward(frame, transform);
        for (int k = 0; k < bins; ++k) {
            // DC and Nyquist bins are real for real input, so their imaginary part is forced to 0
            // before the magnitude is taken.
            const bool isEdge = k == 0 || k == bins - 1;
            power[size_t(k)] = magnitudeToPower(transform[size_t(k)].real(), isEdge ? 0.0f : transform[size_t(k)].imag(),
                                                config_.magPower);
        }
        float* out = mel.data() + size_t(t) * size_t(config_.nMels);
        for (int m = 0; m < config_.nMels; ++m) {
            // Only bins inside the band's span are summed; the skipped bins carry weight 0.
            const auto [first, end] = filterSpans_[size_t(m)];
            const float* weights = melFilter_[size_t(m)].data();
            float sum = 0.0f;
            for (int k = first; k < end; ++k) sum += weights[k] * power[size_t(k)];
            out[m] = sum;
        }
    }
}

void CohereMelSpectrogram::normalise(std::vector<std::vector<float>>& mel, int validFrames) const {
    for (auto& band : mel) {
        // validFrames, clamped below at 0 and above at the row length.
        const size_t valid = std::min(band.size(), static_cast<size_t>(std::max(validFrames, 0)));
        // Normalisation needs at least two valid frames, because the deviation divides by valid -
        // 1, and a row that holds all of them. Otherwise the valid values keep their raw log
        // energies.
        if (validFrames > 1 && valid == static_cast<size_t>(validFrames)) {
            // Sums in double: a float sum of thousands of equal values drifts from the value, and
            // that drift, divided by a near-zero deviation, would turn a constant band into noise.
            double sum = 0.0;
            for (size_t t = 0; t < valid; ++t) sum += band[t];
            const float mean = static_cast<float>(sum / double(valid));
            double squares = 0.0;
            for (size_t t = 0; t < valid; ++t) squares += double(band[t] - mean) * double(band[t] - mean);
            // Sample standard deviation with n - 1; a non-finite result is taken as 0, so the
            // epsilon alone forms the divisor.
            float deviation = static_cast<float>(std::sqrt(squares / double(valid - 1)));
            if (!std::isfinite(deviation)) deviation = 0.0f;
            // The epsilon keeps the divisor positive for a constant band; for a deviation of 2 the
            // divisor is 2.00001.
            const float denominator = deviation + config_.cmvnEpsilon;
            for (size_t t = 0; t < valid; ++t) band[t] = (band[t] - mean) / denominator;
        }
        // Frames past the valid count, including compute's one extra frame, become 0 in every
        // band.
        std::fill(band.begin() + static_cast<std::ptrdiff_t>(valid), band.end(), 0.0f);
    }
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    // With no bands there is no row to read a frame count from.
    if (mel.empty()) return {std::move(mel), 0};
    // The reported length never exceeds the fixed width: 4000 valid frames into 3500 report 3500,
    // and 1200 report 1200.
    const int featureLength = std::min(fixedFrames, validFrames);
    const size_t frames = mel.front().size();
    // A negative fixedFrames is treated as 0 columns.
    const size_t target = static_cast<size_t>(std::max(fixedFrames, 0));
    if (frames != target) {
        for (auto& band : mel) {
            // Longer rows are cut to the target. Shorter ones gain zero columns, their number
            // computed from the first band's length and added to every band.
            if (target < frames) {
                band.resize(std::min(band.size(), target));
            } else {
                band.resize(band.size() + (target - frames), 0.0f);
            }
        }
    }
    return {std::move(mel), featureLength};
}

}  // namespace sonalith
