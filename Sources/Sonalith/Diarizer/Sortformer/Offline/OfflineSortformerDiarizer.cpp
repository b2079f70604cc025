/*
 * Diarizes a whole recording. The samples are checked to be finite, brought to 16 kHz and turned
 * into centred log-mel features. `stitchWindowsLocked` runs the features through the model window
 * by window, aligns each window's slots to the frames already merged, and averages the frames
 * where windows overlap. The stitched frame-major probabilities are then rebuilt into a new
 * timeline. `lock_` is held for the whole run and while models are installed, so installing waits
 * for any running diarization; loading happens before the lock is taken.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

namespace {

// Window frame i lands on global frame first + i, slot by slot through the mapping; a frame that
// already holds a value takes the mean of it and the window's.
void mergeWindow(const std::vector<float>& window, int first, int validFrames, const std::vector<int>& mapping,
                 std::vector<float>& global, std::vector<bool>& filled) {
    constexpr auto n = static_cast<std::size_t>(OfflineSortformerConfig::numSpeakers);
    const auto totalFrames = static_cast<int>(filled.size());
    // Writing stops at the window's valid frames or at the end of the global array, whichever
    // comes first.
    for (int i = 0; i < validFrames && first + i < totalFrames; ++i) {
        const auto t = static_cast<std::size_t>(first + i);
        for (std::size_t slot = 0; slot < n; ++slot) {
            // `mapping[slot]` is the global slot that this window slot was aligned to.
            float& value = global[t * n + static_cast<std::size_t>(mapping[slot])];
            const float fresh = window[static_cast<std::size_t>(i) * n + slot];
            // This is a pairwise mean, not a mean over all windows, so later windows weigh more.
            // For example, values 0.2, 0.6 and 1.0 arriving in turn give 0.2, then 0.4, then 0.7.
            value = filled[t] ? (value + fresh) * 0.5f : fresh;
        }
        // The frame is marked only after all its slots are written, so every slot of that frame is
        // averaged against the same earlier window.
        filled[t] = true;
    }
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultFor(OfflineSortformerConfig::numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>()) {
    // The timeline configuration, whether passed in or the default for 4 speakers at 80 ms per
    // frame, is validated once here, before any run.
    timelineConfig_.validate();
}

OfflineSortformerDiarizer::~OfflineSortformerDiarizer() = default;

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, ml::ComputeUnits computeUnits) {
    // The model loads without the lock held; only the install step below takes it.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(ml::ComputeUnits computeUnits,
                                                          ProgressHandler progressHandler) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits,
                                                            std::move(progressHandler)));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    // A later call replaces any models installed earlier.
    models_.emplace(std::move(models));
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(OfflineSortformerConfig::sampleRate)).resampleAudioFile(audioFile);
    // The file is already resampled to 16 kHz, so no source rate is passed.
    return processComplete(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    // The finite-sample check runs before the lock is taken, so bad audio fails without waiting on
    // another run.
    requireFiniteSamples(samples, SortformerError::nonFiniteAudio);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> converted;
    // `samples` may afterwards point into `converted`, so `converted` has to stay alive for the
    // rest of the run.
    samples = AudioConverter(static_cast<double>(OfflineSortformerConfig::sampleRate))
                  .atTargetRate(samples, sourceSampleRate, converted);
    // Audio that is empty after conversion, or that yields no mel frames, gives an empty timeline
    // and never calls the model.
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const auto features =
        melSpectrogram_->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    if (features.melLength < 1 || features.numFrames < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const std::vector<float> global = stitchWindowsLocked(features.mel, static_cast<int>(features.numFrames));
    auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig_);
    timeline->rebuild(global, {}, false, true);
    return timeline;
}

std::vector<float> OfflineSortformerDiarizer::stitchWindowsLocked(const std::vector<float>& features, int melFrames) {
    constexpr int w = OfflineSortformerConfig::windowOutputFrames;
    constexpr int s = OfflineSortformerConfig::subsamplingFactor;
    constexpr int n = OfflineSortformerConfig::numSpeakers;
    constexpr int bands = OfflineSortformerConfig::melFeatures;
    // The overlap is capped at w - 1 so that each step advances at least one output frame, and
    // then floored at 0. With the default of 100, the step is 8 × 284 = 2272 mel frames.
    const int clippedOverlap = std::min(w - 1, config_.overlapOutputFrames);
    const int overlap = std::max(0, clippedOverlap);
    const int melStep = s * (w - overlap);
    // Output frames are the mel frames divided by 8, rounded up; for example, 3100 mel frames give
    // 388 output frames.
    const int totalFrames = (melFrames + s - 1) / s;
    std::vector<float> global(static_cast<std::size_t>(totalFrames) * n, 0.0f);
    std::vector<bool> filled(static_cast<std::size_t>(totalFrames), false);

    int windows = 0;
    // For 5000 mel frames, the first window starts at mel frame 0 and uses 3072 frames. The second
    // starts at 2272 with 2728 valid frames, covering output frames 284 to 624 of 625, and then
    // the loop breaks.
    for (int m = 0; m < melFrames;) {
        const int remaining = melFrames - m;
        const int valid = std::min(remaining, OfflineSortformerConfig::windowMelFrames());
        const std::vector<float> p = models_->runOffline(
            std::span<const float>(features).subspan(static_cast<std::size_t>(m) * bands,
                                                     static_cast<std::size_t>(valid) * bands),
            valid);
        // Valid output frames of this window: the valid mel frames divided by 8, rounded up, and
        // never more than 384.
        const int validFrames = std::min((valid + s - 1) / s, w);
        // `m` is always a multiple of 8, so this output frame index is exact.
        const int first = m / s;
        std::vector<int> mapping(n);
        for (int slot = 0; slot < n; ++slot) mapping[static_cast<std::size_t>(slot)] = slot;
        // The first window keeps the identity mapping; each later window is aligned against the
        // frames already merged, unless the configured overlap is below 1.
        if (windows > 0 && clippedOverlap >= 1 && totalFrames - first >= 0) {
            // `k` is the number of frames used for alignment: the smallest of the frames left in
            // the global array, the window's valid frames and the overlap.
            const int k = std::min({totalFrames - first, validFrames, overlap});
            if (k >= 1) {
                mapping = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(global).subspan(static_cast<std::size_t>(first) * n), p, k, n);
            }
        }
        mergeWindow(p, first, validFrames, mapping, global, filled);
        windows += 1;
        // A window that reached the end of the features is the last one. When exactly a full
        // window remains, the loop instead moves on and ends through the loop condition.
        if (remaining < OfflineSortformerConfig::windowMelFrames()) break;
        m += melStep;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(totalFrames) +
                 " frames");
    return global;
}

}  // namespace sonalith
