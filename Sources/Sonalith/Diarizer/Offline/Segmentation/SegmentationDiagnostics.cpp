/*
 * Accumulates per-frame segmentation statistics and stage timings during a run, and writes them as
 * debug lines once the run ends. The lines cover a class histogram, a speech-mask count against
 * the onset threshold, and winning-probability statistics over speech frames. Preparation and
 * prediction timings follow, and the timing line also goes to the profiling output. addFrame and
 * the timing adders only add to totals, and report only reads them, so frames may arrive in any
 * order.
 */
#include "Sonalith/Diarizer/Offline/Segmentation/SegmentationDiagnostics.hpp"

#include "Sonalith/Diarizer/Offline/Utils/ProfilingLine.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <string>

namespace sonalith {
namespace {

// Converts a clock duration to fractional milliseconds.
double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

void SegmentationDiagnostics::addFrame(int64_t winningClass, int64_t speakerClass,
                                       std::span<const float> probabilities) {
    // Sums only as many classes as the array holds; extra classes are ignored.
    for (size_t k = 0; k < std::min<size_t>(probabilities.size(), classProbabilitySums_.size()); ++k) {
        classProbabilitySums_[k] += probabilities[k];
    }
    // Winners outside the table are not counted in the histogram.
    if (winningClass >= 0 && winningClass < static_cast<int64_t>(classWins_.size())) ++classWins_[static_cast<size_t>(winningClass)];
    // Class 0 is treated here as non-speech, and 1 minus its probability counts toward the mask.
    // For example, 0.3 gives 0.7, which is counted with a threshold of 0.5.
    const double empty = probabilities.empty() ? 0.0 : probabilities[0];
    if (std::clamp(1.0 - empty, 0.0, 1.0) >= speechOnsetThreshold_) ++maskFrames_;
    // Frames whose clamped class is 0 add nothing to the speech statistics.
    if (speakerClass == 0) return;
    // The probability of the clamped winning class, or 0 when the frame has fewer probabilities
    // than that.
    const double winning = static_cast<size_t>(speakerClass) < probabilities.size() ? probabilities[static_cast<size_t>(speakerClass)] : 0.0;
    ++speechFrames_;
    winningSum_ += winning;
    winningMinimum_ = std::min(winningMinimum_, winning);
    winningMaximum_ = std::max(winningMaximum_, winning);
    emptyClassSum_ += empty;
    // Each threshold is tested on its own, so a frame counts toward every threshold it reaches.
    for (size_t t = 0; t < thresholds.size(); ++t) {
        if (winning >= thresholds[t]) ++aboveThreshold_[t];
    }
}

void SegmentationDiagnostics::report(const AppLogger& logger, int64_t framesPerWindow, int64_t decodedWindows,
                                     double frameDuration) const {
    int64_t allWins = 0;
    for (int64_t wins : classWins_) allWins += wins;
    // Each block is written only when it has data, so no average divides by zero.
    if (allWins > 0) {
        const auto total = static_cast<double>(allWins);
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(allWins - classWins_[0]) +
                     " totalFrames=" + std::to_string(allWins) + " speechRatio=" +
                     fixedDecimalText(static_cast<double>(allWins - classWins_[0]) / total, 3) +
                     " avgNonSpeechProb=" + fixedDecimalText(classProbabilitySums_[0] / total, 3));
    }
    // The mask total is frames per window times decoded windows, for example 589 × 10 = 5890.
    const int64_t maskTotal = framesPerWindow * decodedWindows;
    if (maskFrames_ > 0 && maskTotal > 0) {
        logger.debug("Segmentation mask speech frames = " + std::to_string(maskFrames_) + " / " +
                     std::to_string(maskTotal) + " (ratio=" +
                     fixedDecimalText(static_cast<double>(maskFrames_) / static_cast<double>(maskTotal), 3) +
                     ", speechSeconds\u2248" + fixedDecimalText(frameDuration * static_cast<double>(maskFrames_), 1) + "s)");
    }
    if (speechFrames_ > 0) {
        const auto count = static_cast<double>(speechFrames_);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames_) +
                     ", avg=" + fixedDecimalText(winningSum_ / count, 3) + ", min=" + fixedDecimalText(winningMinimum_, 3) +
                     ", max=" + fixedDecimalText(winningMaximum_, 3));
        std::string distribution;
        for (size_t t = 0; t < thresholds.size(); ++t) {
            distribution += (t == 0 ? "" : ", ") + std::string("\u2265") + fixedDecimalText(thresholds[t], 3) + ":" +
                            std::to_string(aboveThreshold_[t]);
        }
        logger.debug("Winning probability distribution " + distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + fixedDecimalText(emptyClassSum_ / count, 3));
    }
    // Per-window times divide the totals by the windows sent. Only this line also goes to the
    // profiling output.
    if (windowsSent_ > 0) {
        const auto windows = static_cast<double>(windowsSent_);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windowsSent_) + " prepareTotal=" +
                                 fixedDecimalText(milliseconds(preparation_), 2) + "ms (perWindow=" +
                                 fixedDecimalText(milliseconds(preparation_) / windows, 4) + "ms) predictionTotal=" +
                                 fixedDecimalText(milliseconds(prediction_), 2) + "ms (perWindow=" +
                                 fixedDecimalText(milliseconds(prediction_) / windows, 4) + "ms)";
        logger.debug(line);
        emitProfileLog(line, logger);
    }
}

}  // namespace sonalith
