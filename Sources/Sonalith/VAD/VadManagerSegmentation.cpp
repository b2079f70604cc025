// Batch segmentation of the voice activity detector: a hysteresis decider over the per-chunk
// probabilities with minimum speech and silence lengths, a maximum speech length with a choice
// of split point, and padding that neighbouring regions share.
#include "Sonalith/VAD/VadManager.hpp"

#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {
namespace {

struct SpeechRange {
    int64_t start = 0;
    int64_t end = 0;  // exclusive
};

// A silence inside the current region that ended because speech came back: a split point for
// the region should it grow too long.
struct CandidateSilence {
    int64_t start = 0;
    int64_t duration = 0;
    float minProbability = 0.0f;  // the lowest probability below the negative threshold in it
};

struct DeciderRules {
    int64_t audioLength = 0;
    float positive = 0.0f;
    float negative = 0.0f;
    int64_t minSpeech = 0;
    int64_t minSilence = 0;
    int64_t padding = 0;
    int64_t minSilenceAtMax = 0;
    std::optional<int64_t> maxSpeech;
    float silenceThresholdForSplit = 0.0f;
    bool useMaxPossibleSilenceAtMaxSpeech = true;
};

// Positions are sample positions on the chunk grid (chunk i starts at i x 4,096).
class SpeechRangeDecider {
public:
    explicit SpeechRangeDecider(const DeciderRules& rules) : rules_(rules) {}

    void feed(int64_t position, float probability) {
        const bool isSpeech = probability >= rules_.positive;
        if (isSpeech && pendingStart_) recordCandidate(position);
        if (isSpeech && !triggered_) {
            open(position);
            return;
        }
        if (!triggered_) return;
        if (rules_.maxSpeech && position - speechStart_ > *rules_.maxSpeech) {
            split(position, probability);
            return;
        }
        // A probability between the thresholds (or not a number) neither starts nor clears a silence.
        if (!(probability < rules_.negative)) return;
        countSilence(position, probability);
    }

    // The open region runs to the end of the audio; a pending silence does not shorten it.
    std::vector<SpeechRange> finish() {
        if (triggered_) appendRange(speechStart_, rules_.audioLength);
        pad();
        return clamped();
    }

private:
    void open(int64_t position) {
        triggered_ = true;
        speechStart_ = position;
        pendingStart_.reset();
    }

    void close() {
        triggered_ = false;
        pendingStart_.reset();
        candidates_.clear();
    }

    void recordCandidate(int64_t position) {
        const int64_t length = position - *pendingStart_;
        if (length > rules_.minSilenceAtMax) candidates_.push_back({*pendingStart_, length, pendingMin_});
        pendingStart_.reset();
    }

    void appendRange(int64_t start, int64_t end) {
        if (start < end && end - start >= rules_.minSpeech) {
            ranges_.push_back({start, std::min(end, rules_.audioLength)});
        }
    }

    void countSilence(int64_t position, float probability) {
        if (!pendingStart_) {
            pendingStart_ = position;
            pendingMin_ = probability;
        } else {
            pendingMin_ = std::min(pendingMin_, probability);
        }
        if (position - *pendingStart_ >= rules_.minSilence) {
            appendRange(speechStart_, *pendingStart_);
            close();
        }
    }

    std::optional<CandidateSilence> chooseSplitSilence() const {
        if (candidates_.empty()) return std::nullopt;
        const CandidateSilence* longestQuiet = nullptr;
        const CandidateSilence* longest = nullptr;
        for (const CandidateSilence& candidate : candidates_) {
            const bool quiet = candidate.minProbability <= rules_.silenceThresholdForSplit;
            if (quiet && (!longestQuiet || candidate.duration > longestQuiet->duration)) longestQuiet = &candidate;
            if (!longest || candidate.duration > longest->duration) longest = &candidate;
        }
        if (longestQuiet) return *longestQuiet;
        return rules_.useMaxPossibleSilenceAtMaxSpeech ? *longest : candidates_.back();
    }

    void split(int64_t position, float probability) {
        const std::optional<CandidateSilence> chosen = chooseSplitSilence();
        appendRange(speechStart_, chosen ? chosen->start : position);
        candidates_.clear();
        pendingStart_.reset();
        const int64_t silenceEnd = chosen ? chosen->start + chosen->duration : position;
        if (chosen && silenceEnd < position) {
            // Speech resumed after the chosen silence: the region goes on from there.
            triggered_ = true;
            speechStart_ = silenceEnd;
            if (probability < rules_.negative) countSilence(position, probability);
            return;
        }
        triggered_ = false;
        // A split inside continuous speech must not drop the chunk it happens on.
        if (probability >= rules_.positive) open(position);
    }

    // Each region gets the padding on both sides; where the gap between two regions is less than
    // twice the padding, each side takes half of it. Ends saturate: a region near the largest
    // sample position must stay one region, not wrap to a negative end and vanish.
    void pad() {
        if (ranges_.empty()) return;
        const int64_t padding = rules_.padding;
        ranges_.front().start = std::max<int64_t>(0, ranges_.front().start - padding);
        for (size_t i = 0; i + 1 < ranges_.size(); ++i) {
            SpeechRange& current = ranges_[i];
            SpeechRange& next = ranges_[i + 1];
            const int64_t gap = next.start - current.end;
            const int64_t share = gap < 2 * padding ? gap / 2 : padding;
            current.end = std::min(saturatingAdd(current.end, share), rules_.audioLength);
            next.start = std::max<int64_t>(0, next.start - share);
        }
        ranges_.back().end = std::min(saturatingAdd(ranges_.back().end, padding), rules_.audioLength);
    }

    std::vector<SpeechRange> clamped() const {
        std::vector<SpeechRange> result;
        for (const SpeechRange& range : ranges_) {
            const int64_t start = std::clamp<int64_t>(range.start, 0, rules_.audioLength);
            const int64_t end = std::clamp<int64_t>(range.end, start, rules_.audioLength);
            if (end > start) result.push_back({start, end});
        }
        return result;
    }

    DeciderRules rules_;
    bool triggered_ = false;
    int64_t speechStart_ = 0;
    std::optional<int64_t> pendingStart_;
    float pendingMin_ = 0.0f;
    std::vector<CandidateSilence> candidates_;
    std::vector<SpeechRange> ranges_;
};

std::vector<SpeechRange> detectSpeechSampleRanges(const std::vector<float>& probabilities, int64_t audioLengthSamples,
                                                  float threshold, const VadSegmentationConfig& config) {
    if (probabilities.empty()) return {};
    const DeciderRules rules{
        .audioLength = audioLengthSamples,
        .positive = threshold,
        .negative = config.effectiveNegativeThreshold(threshold),
        .minSpeech = config.minSpeechSamples(),
        .minSilence = config.minSilenceSamples(),
        .padding = config.paddingSamples(),
        .minSilenceAtMax = config.minSilenceAtMaxSpeechSamples(),
        .maxSpeech = config.maxSpeechSamples(),
        .silenceThresholdForSplit = config.silenceThresholdForSplit,
        .useMaxPossibleSilenceAtMaxSpeech = config.useMaxPossibleSilenceAtMaxSpeech,
    };
    SpeechRangeDecider decider(rules);
    for (size_t i = 0; i < probabilities.size(); ++i) {
        decider.feed(static_cast<int64_t>(i) * VadManager::chunkSize, probabilities[i]);
    }
    return decider.finish();
}

// The decider's ranges for chunk results; the positive threshold comes from the detector's
// default threshold and the settings.
std::vector<SpeechRange> speechSampleRanges(const std::vector<VadResult>& results, int64_t totalSamples,
                                            float defaultThreshold, const VadSegmentationConfig& config) {
    if (results.empty() || totalSamples < 1) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results) probabilities.push_back(result.probability);
    const float threshold = config.thresholds(defaultThreshold).positive;
    std::vector<SpeechRange> ranges = detectSpeechSampleRanges(probabilities, totalSamples, threshold, config);
    for (SpeechRange& range : ranges) {
        range.start = std::clamp<int64_t>(range.start, 0, totalSamples);
        range.end = std::clamp<int64_t>(range.end, range.start, totalSamples);
    }
    return ranges;
}

}  // namespace

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    config.validate();
    const std::vector<VadResult> results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    config.validate();
    std::vector<VadSegment> segments;
    for (const SpeechRange& range : speechSampleRanges(results, totalSamples, config_.defaultThreshold, config)) {
        segments.push_back({static_cast<double>(range.start) / sampleRate, static_cast<double>(range.end) / sampleRate});
    }
    return segments;
}

// Slices at the decider's sample positions: seconds turned back into samples by truncation
// lose a sample at about half of all boundaries (1001 / 16000 x 16000 is just under 1001).
std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    config.validate();
    const int64_t count = static_cast<int64_t>(samples.size());
    const std::vector<VadResult> results = processAudioSamples(samples);
    std::vector<std::vector<float>> slices;
    for (const SpeechRange& range : speechSampleRanges(results, count, config_.defaultThreshold, config)) {
        slices.emplace_back(samples.begin() + range.start, samples.begin() + range.end);
    }
    return slices;
}

}  // namespace sonalith
