/*
 * Turns mono float audio into log-mel features. The constructor validates the settings and builds
 * the Hann window, the Slaney triangle filterbank and its band groups once. It also allocates a
 * shared workspace. Each compute call describes its input as a PreparedSignal, which applies
 * padding and pre-emphasis per sample as it is read. A FrameRunner then works in blocks of 64
 * frames: it windows each frame into the transform buffer, takes power spectra, multiplies them by
 * the filterbank one band group at a time and takes logs in place. A store callback copies each
 * block into the result in the nested, band-major or frame-major layout.
 */
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "Platform/DSP/Fft.hpp"
#include "Platform/DSP/MatrixMultiply.hpp"
#include "Platform/DSP/VectorOps.hpp"

namespace sonalith {

namespace {

// Frames transformed before one filterbank product; the product runs as a matrix-matrix
// multiply over the block rather than one matrix-vector product per frame.
constexpr int framesPerBlock = 64;

// Bands multiplied together. Each triangle covers few bins, so a group's product runs over the
// bins its bands cover, not all of them: far less work than one dense product.
constexpr int bandsPerGroup = 16;

// Slaney's mel scale in single precision: linear below 1 kHz, logarithmic above.
constexpr float hzPerMelBelowBreak = 66.666664F;   // 200 / 3
constexpr float breakMel = 15.000001F;             // 1000 Hz on the mel scale
constexpr float logStepPerMel = 0.068751775F;      // ln(6.4) / 27

// At 1000 Hz both branches meet near 15 mel. For example, 2000 Hz gives 15 + ln 2 / 0.068751775 ≈
// 25.08 mel.
float hzToMel(float hz) {
    return hz < 1000.0F ? hz / hzPerMelBelowBreak : breakMel + std::log(hz / 1000.0F) / logStepPerMel;
}

// Inverse of hzToMel on each side of the break, so 25.08 mel maps back to about 2000 Hz.
float melToHz(float mel) {
    return mel < breakMel ? mel * hzPerMelBelowBreak : 1000.0F * std::exp((mel - breakMel) * logStepPerMel);
}

// Weights are 0.5 (1 − cos(2πn / D)). D = length for a periodic window, whose last point stops
// short of zero. D = length − 1 for a symmetric window, which is zero at both ends. A length of 0
// gives an empty window.
std::vector<float> hannWindow(int length, bool periodic) {
    std::vector<float> window(static_cast<size_t>(length));
    if (length == 1 && !periodic) {
        // A symmetric window of one point would divide by zero; one point is the window's peak.
        window[0] = 1.0F;
        return window;
    }
    const auto denominator = static_cast<float>(periodic ? length : length - 1);
    for (int n = 0; n < length; ++n) {
        window[static_cast<size_t>(n)] = 0.5F * (1.0F - std::cos(6.283185F * static_cast<float>(n) / denominator));
    }
    return window;
}

// The signal as the frames see it: optionally left-padded, optionally pre-emphasised, zero
// outside the samples. Built on the fly per frame, so long audio needs no padded copy.
struct PreparedSignal {
    // Raw audio; a prepared position maps into it only after leftPad is subtracted.
    std::span<const float> x;
    int64_t leftPad = 0;
    int64_t length = 0;  // prepared length, padding included
    // When set, each sample becomes x[j] − preemph · x[j − 1], with lastAudioSample standing in
    // for x[−1] so that a chunk continues the one before it.
    bool hasPreEmphasis = false;
    float preemph = 0.0F;
    float lastAudioSample = 0.0F;

    // Sample at a prepared position, zero in the padding before and after the audio. Pre-emphasis
    // is applied on each read instead of to a copy.
    float at(int64_t position) const {
        const int64_t j = position - leftPad;
        if (j < 0 || j >= static_cast<int64_t>(x.size())) {
            return 0.0F;
        }
        const float sample = x[static_cast<size_t>(j)];
        if (!hasPreEmphasis) {
            return sample;
        }
        const float previous = j == 0 ? lastAudioSample : x[static_cast<size_t>(j - 1)];
        return sample - preemph * previous;
    }
};

// frame[offset + k] = y[start + k] · w[k] for the part of the window inside the prepared signal.
void fillFrame(const PreparedSignal& signal, int64_t start, int offset, std::span<const float> window,
               std::span<float> frame) {
    // Cleared first because the window may be shorter than nFFT or run past the signal's end, and
    // both leave parts of the frame that must be zero.
    std::fill(frame.begin(), frame.end(), 0.0F);
    // Only samples before the prepared length are windowed, so a frame starting at or past it (as
    // with a larger expectedFrameCount) stays all zero.
    const int64_t count = std::min<int64_t>(signal.length - start, static_cast<int64_t>(window.size()));
    if (count <= 0) {
        return;
    }
    float* out = frame.data() + offset;
    const float* w = window.data();
    const int64_t first = start - signal.leftPad;
    // The fast loops read x[k − 1] directly, so the whole run and the sample before it must lie
    // inside the audio. first ≥ 1 keeps x[−1] in range and leaves lastAudioSample to the at()
    // path.
    const bool isInterior = first >= 1 && first + count <= static_cast<int64_t>(signal.x.size());
    if (!isInterior) {
        for (int64_t k = 0; k < count; ++k) {
            out[k] = signal.at(start + k) * w[k];
        }
        return;
    }
    const float* x = signal.x.data() + first;
    if (signal.hasPreEmphasis) {
        const float a = signal.preemph;
        for (int64_t k = 0; k < count; ++k) {
            out[k] = (x[k] - a * x[k - 1]) * w[k];
        }
    } else {
        for (int64_t k = 0; k < count; ++k) {
            out[k] = x[k] * w[k];
        }
    }
}

}  // namespace

namespace detail {
// Consecutive bands and the bins where any of them has a nonzero weight.
struct MelBandGroup {
    int firstBand = 0;
    int bandCount = 0;
    int firstBin = 0;
    int binCount = 0;
};
}  // namespace detail

namespace {

// For each run of up to 16 bands, scans every weight for the lowest and highest bin with a nonzero
// value; with the defaults, 128 bands make 8 groups. A group whose weights are all zero keeps
// firstBin = binCount = 0.
std::vector<detail::MelBandGroup> groupBands(const std::vector<float>& filterbank, int nMels, int bins) {
    std::vector<detail::MelBandGroup> groups;
    for (int firstBand = 0; firstBand < nMels; firstBand += bandsPerGroup) {
        detail::MelBandGroup group{.firstBand = firstBand, .bandCount = std::min(bandsPerGroup, nMels - firstBand)};
        int lowest = bins;
        int highest = -1;
        for (int m = firstBand; m < firstBand + group.bandCount; ++m) {
            for (int k = 0; k < bins; ++k) {
                if (filterbank[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(k)] != 0.0F) {
                    lowest = std::min(lowest, k);
                    highest = std::max(highest, k);
                }
            }
        }
        if (highest >= lowest) {
            group.firstBin = lowest;
            group.binCount = highest - lowest + 1;
        }
        groups.push_back(group);
    }
    return groups;
}

// Log-mel values of frames 0 … frameCount − 1, a block at a time; `store(firstFrame, count,
// values)` receives `count` frames from `firstFrame` on, frame after frame, nMels values each.
struct FrameRunner {
    const PreparedSignal& signal;
    int hopLength;
    int offset;  // where the window starts, both in the transform frame and past t × hop
    std::span<const float> window;
    std::span<const float> filterbank;
    std::span<const detail::MelBandGroup> bandGroups;
    const AudioMelSpectrogramConfig& config;
    dsp::Fft& fft;
    // One nFFT-sized frame, reused for every frame of every block.
    std::span<float> frame;
    // Power spectra of the current block: row i holds frame i's nFFT / 2 + 1 bins.
    std::span<float> powerBlock;
    // Frame-major log-mel values of the current block, passed to store after each block and
    // overwritten by the next one.
    std::span<float> melBlock;

    template <typename Store>
    void run(int64_t frameCount, Store&& store) {
        const auto nMels = static_cast<size_t>(config.nMels);
        // For example, 101 frames run as blocks of 64 and 37, and the last block fills only the
        // first 37 rows of each scratch buffer.
        for (int64_t blockStart = 0; blockStart < frameCount; blockStart += framesPerBlock) {
            const int count = static_cast<int>(std::min<int64_t>(framesPerBlock, frameCount - blockStart));
            transformFrames(blockStart, count);
            applyFilterbank(count);
            takeLogs(melBlock.first(static_cast<size_t>(count) * nMels));
            store(blockStart, count, melBlock.data());
        }
    }

    // Power spectra of `count` frames from `firstFrame` on, one row of powerBlock each.
    void transformFrames(int64_t firstFrame, int count) {
        const auto bins = static_cast<size_t>(config.nFFT / 2 + 1);
        for (int i = 0; i < count; ++i) {
            // Frame t's window starts at t × hop + offset in the prepared signal and at offset
            // within the transform frame. With the defaults and centre padding, offset = (512 −
            // 400) / 2 = 56 and leftPad = 256. The window then covers audio samples t × 160 − 200
            // … t × 160 + 199, centred on sample t × 160.
            fillFrame(signal, (firstFrame + i) * hopLength + offset, offset, window, frame);
            fft.powerSpectrum(frame, powerBlock.subspan(static_cast<size_t>(i) * bins, bins));
        }
    }

    void applyFilterbank(int count) {
        const int bins = config.nFFT / 2 + 1;
        for (const detail::MelBandGroup& group : bandGroups) {
            // Points at the group's first band at its first nonzero bin, with rows still nFFT / 2
            // + 1 apart. Bins outside the group's range hold only zero weights, so leaving them
            // out of the product changes no value.
            const float* weights = filterbank.data() + static_cast<size_t>(group.firstBand) * static_cast<size_t>(bins) +
                                   static_cast<size_t>(group.firstBin);
            // Power rows are read from the group's first bin with a stride of bins. Results land
            // in columns firstBand … firstBand + bandCount − 1 of melBlock rows spaced nMels
            // apart, over count frames and binCount bins.
            dsp::multiplyByTransposed(dsp::MatrixView{powerBlock.data() + group.firstBin, bins},
                                      dsp::MatrixView{weights, bins},
                                      dsp::MutableMatrixView{melBlock.data() + group.firstBand, config.nMels}, count,
                                      group.bandCount, group.binCount);
        }
    }

    // Takes logs in place, over the block's filled values only.
    void takeLogs(std::span<float> energies) const {
        if (config.logFloorMode == AudioMelSpectrogramConfig::LogFloorMode::additive) {
            dsp::logAddingFloor(energies, config.logFloor, energies);
        } else {
            dsp::logClampedToFloor(energies, config.logFloor, energies);
        }
    }
};

}  // namespace

// Checks fields in order and throws at the first failure, so the message names one field. Keeping
// winLength at most nFFT keeps the window inside the transform frame and the centring offset
// non-negative.
void AudioMelSpectrogramConfig::validate() const {
    auto fail = [](const std::string& detail) { throw AudioMelSpectrogramError::invalidConfig(detail); };
    if (sampleRate < 1) {
        fail("sampleRate must be positive (got " + std::to_string(sampleRate) + ")");
    }
    if (nMels < 1) {
        fail("nMels must be positive (got " + std::to_string(nMels) + ")");
    }
    if (nFFT < 1) {
        fail("nFFT must be positive (got " + std::to_string(nFFT) + ")");
    }
    if (hopLength < 1) {
        fail("hopLength must be at least 1 (got " + std::to_string(hopLength) + ")");
    }
    if (winLength < 0 || winLength > nFFT) {
        fail("winLength must be between 0 and nFFT " + std::to_string(nFFT) + " (got " + std::to_string(winLength) +
             ")");
    }
}

// One line listing every field, for logs.
std::string AudioMelSpectrogramConfig::toString() const {
    std::ostringstream text;
    text << "sampleRate=" << sampleRate << " nMels=" << nMels << " nFFT=" << nFFT << " hopLength=" << hopLength
         << " winLength=" << winLength << " preemph=" << preemph << " padTo=" << padTo << " logFloor=" << logFloor
         << " logFloorMode=" << (logFloorMode == LogFloorMode::additive ? "additive" : "clamped")
         << " windowPeriodic=" << (windowPeriodic ? "true" : "false");
    return text.str();
}

// The detail is kept bare in `detail`, and the base error receives it behind the fixed prefix.
AudioMelSpectrogramError::AudioMelSpectrogramError(Kind kind, std::string detail)
    : SonalithError("Invalid mel spectrogram settings: " + detail), kind(kind), detail(std::move(detail)) {}

AudioMelSpectrogramError AudioMelSpectrogramError::invalidConfig(const std::string& detail) {
    return AudioMelSpectrogramError(Kind::invalidConfig, detail);
}

// The transform and the scratch memory of one computation.
struct AudioMelSpectrogram::Workspace {
    dsp::Fft fft;
    std::vector<float> frame;
    std::vector<float> powerBlock;  // framesPerBlock × bins, frame by frame
    std::vector<float> melBlock;    // framesPerBlock × nMels, frame by frame

    // Sized from the config: one frame of nFFT, plus blocks of 64 rows for the bins and for the
    // bands.
    explicit Workspace(const AudioMelSpectrogramConfig& config)
        : fft(config.nFFT),
          frame(static_cast<size_t>(config.nFFT)),
          powerBlock(static_cast<size_t>(framesPerBlock) * static_cast<size_t>(config.nFFT / 2 + 1)),
          melBlock(static_cast<size_t>(framesPerBlock) * static_cast<size_t>(config.nMels)) {}
};

AudioMelSpectrogram::AudioMelSpectrogram(const AudioMelSpectrogramConfig& config) : config_(config) {
    config_.validate();
    // padTo below 1 becomes 1 here, so the rounding in computeFlatLayout never divides by zero.
    config_.padTo = std::max(1, config_.padTo);
    hannWindow_ = hannWindow(config_.winLength, config_.windowPeriodic);

    const int bins = config_.nFFT / 2 + 1;
    const float melMin = hzToMel(fMin());
    const float melMax = hzToMel(fMax());
    bandEdgesHz_.resize(static_cast<size_t>(config_.nMels + 2));
    // Places nMels + 2 edges evenly in mel between fMin and fMax, so neighbouring triangles share
    // edges. With the defaults, 8000 Hz is about 45.25 mel, giving steps of about 0.351 mel and
    // edge 1 near 23.4 Hz.
    for (int i = 0; i < config_.nMels + 2; ++i) {
        bandEdgesHz_[static_cast<size_t>(i)] =
            melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(config_.nMels + 1));
    }
    melFilterbankFlat_.assign(static_cast<size_t>(config_.nMels) * static_cast<size_t>(bins), 0.0F);
    for (int m = 0; m < config_.nMels; ++m) {
        const float lo = bandEdgesHz_[static_cast<size_t>(m)];
        const float ce = bandEdgesHz_[static_cast<size_t>(m + 1)];
        const float hi = bandEdgesHz_[static_cast<size_t>(m + 2)];
        // Slaney area normalisation: a peak of 2 / (hi − lo) gives each triangle an area of 1 in
        // Hz, so wide high bands do not outweigh narrow low ones.
        const float norm = 2.0F / (hi - lo);
        for (int k = 0; k < bins; ++k) {
            // Centre frequency of bin k. With 16000 Hz and nFFT 512, bins are 31.25 Hz apart, 257
            // of them up to 8000 Hz.
            const float f = static_cast<float>(config_.sampleRate) * static_cast<float>(k) / static_cast<float>(config_.nFFT);
            float weight = 0.0F;
            // The rising edge is half-open and the falling edge closed, so a bin exactly at the
            // centre takes the peak from the falling branch.
            if (lo <= f && f < ce) {
                weight = norm * (f - lo) / (ce - lo);
            } else if (ce <= f && f <= hi) {
                weight = norm * (hi - f) / (hi - ce);
            }
            melFilterbankFlat_[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(k)] = weight;
        }
    }
    bandGroups_ = groupBands(melFilterbankFlat_, config_.nMels, bins);
    // Built last, from the clamped config; every flat form uses this one workspace.
    workspace_ = std::make_unique<Workspace>(config_);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// Copies each band's row out of the flat nMels × bins array.
std::vector<std::vector<float>> AudioMelSpectrogram::getFilterbank() const {
    const size_t bins = static_cast<size_t>(config_.nFFT / 2 + 1);
    std::vector<std::vector<float>> rows;
    rows.reserve(static_cast<size_t>(config_.nMels));
    for (int m = 0; m < config_.nMels; ++m) {
        const auto begin = melFilterbankFlat_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(m) * bins);
        rows.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(bins));
    }
    return rows;
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto sampleCount = static_cast<int64_t>(audio.size());
    // Without padding, frames fit whole windows into the audio. With 16000 samples and the
    // defaults, (16000 − 400) / 160 + 1 = 98 frames.
    const int64_t frameCount = (sampleCount - config_.winLength) / config_.hopLength + 1;
    NestedResult result;
    if (frameCount <= 0) {
        return result;
    }
    // Gets a workspace of its own per call, so compute never touches the scratch the flat forms
    // reuse.
    Workspace workspace(config_);
    const PreparedSignal signal{.x = audio, .leftPad = 0, .length = sampleCount};
    // Offset 0 puts each window at the start of its transform frame and at t × hop in the audio;
    // the rest of the frame stays zero.
    FrameRunner runner{signal,      config_.hopLength,  0,
                       hannWindow_, melFilterbankFlat_, bandGroups_, config_,
                       workspace.fft, workspace.frame,  workspace.powerBlock,
                       workspace.melBlock};
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<size_t>(config_.nMels),
                                                         std::vector<float>(static_cast<size_t>(frameCount))));
    auto& bands = result.mel[0];
    // Scatters each frame-major block into the band rows: value i · nMels + m goes to
    // bands[m][firstFrame + i].
    runner.run(frameCount, [&bands](int64_t firstFrame, int count, const float* values) {
        const size_t nMels = bands.size();
        for (size_t m = 0; m < nMels; ++m) {
            float* row = bands[m].data() + firstFrame;
            for (int i = 0; i < count; ++i) {
                row[i] = values[static_cast<size_t>(i) * nMels + m];
            }
        }
    });
    result.melLength = frameCount;
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFlatLayout(audio, lastAudioSample, PaddingMode::center, std::nullopt, Layout::bandMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int64_t> expectedFrameCount) {
    return computeFlatLayout(audio, lastAudioSample, paddingMode, expectedFrameCount, Layout::frameMajor);
}

// One all-zero frame with melLength 0, so callers still receive nMels values; numFrames is 1
// whatever padTo is.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
    return FlatResult{.mel = std::vector<float>(static_cast<size_t>(config_.nMels), 0.0F), .melLength = 0, .numFrames = 1};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatLayout(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int64_t> expectedFrameCount,
                                                                       Layout layout) {
    const auto sampleCount = static_cast<int64_t>(audio.size());
    // Centre padding adds nFFT / 2 virtual zeros before and after the audio.
    const int64_t leftPad = paddingMode == PaddingMode::center ? config_.nFFT / 2 : 0;
    int64_t frameCount = 0;
    if (paddingMode == PaddingMode::center) {
        // With the defaults, 16000 samples give (16000 + 512 − 400) / 160 + 1 = 101 frames, while
        // prePadded gives (16000 − 512) / 160 + 1 = 97.
        frameCount = (sampleCount + 2 * (config_.nFFT / 2) - config_.winLength) / config_.hopLength + 1;
    } else {
        frameCount = std::max<int64_t>(0, (sampleCount - config_.nFFT) / config_.hopLength + 1);
    }
    if (expectedFrameCount) {
        // An expected count replaces the computed one, longer or shorter. Frames beyond the signal
        // are all zero and come out as ln of the floor.
        frameCount = *expectedFrameCount;
    }
    // Empty audio gives the empty result even when an expected count is given.
    if (frameCount <= 0 || sampleCount == 0) {
        return emptyResult();
    }
    // Rounds up to a multiple of padTo: 101 frames with padTo 8 become ((100 / 8) + 1) × 8 = 104.
    const int64_t numFrames = ((frameCount - 1) / config_.padTo + 1) * config_.padTo;
    const auto nMels = static_cast<size_t>(config_.nMels);
    const size_t valueCount = nMels * static_cast<size_t>(numFrames);
    FlatResult result{.mel = {}, .melLength = frameCount, .numFrames = numFrames};

    // Pre-emphasis is on only when preemph is nonzero, so a zero setting takes the plain loop.
    const PreparedSignal signal{.x = audio,
                                .leftPad = leftPad,
                                .length = sampleCount + 2 * leftPad,
                                .hasPreEmphasis = config_.preemph != 0.0F,
                                .preemph = config_.preemph,
                                .lastAudioSample = lastAudioSample};
    Workspace& workspace = *workspace_;
    // The offset centres the window in the transform frame when winLength is below nFFT.
    FrameRunner runner{signal,      config_.hopLength,  (config_.nFFT - config_.winLength) / 2,
                       hannWindow_, melFilterbankFlat_, bandGroups_, config_,
                       workspace.fft, workspace.frame,  workspace.powerBlock,
                       workspace.melBlock};
    if (layout == Layout::frameMajor) {
        // Frames arrive in order, so they are appended: the result's memory is written once.
        std::vector<float>& out = result.mel;
        out.reserve(valueCount);
        runner.run(frameCount, [&out, nMels](int64_t, int count, const float* values) {
            out.insert(out.end(), values, values + static_cast<size_t>(count) * nMels);
        });
        // Frames past melLength up to numFrames are filled with 0, not with ln of the floor.
        out.resize(valueCount, 0.0F);
    } else {
        // Zeroed in full first because frames are scattered band by band; padding columns past
        // melLength stay 0.
        result.mel.assign(valueCount, 0.0F);
        float* out = result.mel.data();
        const auto stride = static_cast<size_t>(numFrames);
        // A block at a time per band, so each band's row is written in runs rather than one value per row.
        runner.run(frameCount, [out, nMels, stride](int64_t firstFrame, int count, const float* values) {
            for (size_t m = 0; m < nMels; ++m) {
                // Band m's row starts at m × numFrames, so each row is numFrames long, padding
                // included.
                float* row = out + m * stride + static_cast<size_t>(firstFrame);
                for (int i = 0; i < count; ++i) {
                    row[i] = values[static_cast<size_t>(i) * nMels + m];
                }
            }
        });
    }
    return result;
}

}  // namespace sonalith
