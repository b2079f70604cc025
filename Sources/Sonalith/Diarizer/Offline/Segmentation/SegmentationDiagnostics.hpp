#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace sonalith {

class AppLogger;

// What one segmentation run saw: class wins and probabilities, how sure the winning speech
// classes were, how much of the recording the speech mask covers, and where the time went. Logs
// it at the end of the run and writes the timing line to standard error. One per run; not
// thread-safe.
class SegmentationDiagnostics {
public:
    explicit SegmentationDiagnostics(float speechOnsetThreshold) : speechOnsetThreshold_(speechOnsetThreshold) {}

    // One decoded frame: its winning class, the class used for its speakers and the class
    // probabilities.
    void addFrame(int64_t winningClass, int64_t speakerClass, std::span<const float> probabilities);
    void addPreparation(std::chrono::steady_clock::duration duration) { preparation_ += duration; }
    void addPrediction(std::chrono::steady_clock::duration duration) { prediction_ += duration; }
    void addWindowsSent(int64_t count) { windowsSent_ += count; }

    // The debug lines, each only when it has something to count; the timing line also goes to
    // standard error as "[Profiling] " + line.
    void report(const AppLogger& logger, int64_t framesPerWindow, int64_t decodedWindows, double frameDuration) const;

private:
    static constexpr std::array<double, 9> thresholds{0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

    float speechOnsetThreshold_;
    std::array<double, 8> classProbabilitySums_{};
    std::array<int64_t, 8> classWins_{};
    int64_t speechFrames_ = 0;
    double winningSum_ = 0.0;
    double winningMinimum_ = 1.0;
    double winningMaximum_ = 0.0;
    double emptyClassSum_ = 0.0;
    std::array<int64_t, 9> aboveThreshold_{};
    int64_t maskFrames_ = 0;
    std::chrono::steady_clock::duration preparation_{};
    std::chrono::steady_clock::duration prediction_{};
    int64_t windowsSent_ = 0;
};

}  // namespace sonalith
