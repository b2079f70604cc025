/*
 * Holds the offline diarizer's settings, grouped into segmentation, embedding, clustering, VBx,
 * post-processing, re-embedding and export. It can be built from the groups or from a flat
 * argument list, and copied with speaker counts replaced. validate() throws the first failing
 * check as an OfflineDiarizationError, mostly of kind invalidConfiguration. samplesPerWindow and
 * samplesPerStep turn the window settings into sample counts without throwing, whether or not
 * validate ran. They fall back to 0 and 1 when the product cannot be represented.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

namespace sonalith {
namespace {

// The upper bound of clustering.threshold.
constexpr double kSquareRootOfTwo = 1.4142135623730951;
// The largest embedding batch size that validate accepts.
constexpr int64_t kPldaBatchLimit = 32;
// 2^63: every double below it converts to a 64-bit integer.
constexpr double kSampleCountLimit = 9223372036854775808.0;

// Every failing check here throws invalidConfiguration, carrying the caller's message as its
// detail.
void require(bool holds, const std::string& message) {
    if (!holds) throw OfflineDiarizationError::invalidConfiguration(message);
}

// Counts that contradict each other would otherwise be settled quietly by clamping, and the
// caller would get a speaker count it did not ask for.
void validateSpeakerCounts(const OfflineDiarizerConfig::Clustering& clustering) {
    const auto& exactly = clustering.numSpeakers;
    const auto& least = clustering.minSpeakers;
    const auto& most = clustering.maxSpeakers;
    using NamedCount = std::pair<const char*, std::optional<int64_t>>;
    // An unset count passes. A set one must be at least 1, so a count of 0 is rejected as "got 0".
    for (const auto& [name, count] : {NamedCount{"numSpeakers", exactly}, {"minSpeakers", least}, {"maxSpeakers", most}}) {
        require(!count || *count >= 1,
                std::string("clustering.") + name + " must be at least 1, got " + std::to_string(count.value_or(0)));
    }
    // value_or(0) is used only to format the message; the check itself passes whenever either
    // count is unset.
    require(!least || !most || *least <= *most, "clustering.minSpeakers must be at most clustering.maxSpeakers, got " +
                                                    std::to_string(least.value_or(0)) + " and " +
                                                    std::to_string(most.value_or(0)));
    require(!exactly || !least || *exactly >= *least,
            "clustering.numSpeakers must be at least clustering.minSpeakers, got " + std::to_string(exactly.value_or(0)) +
                " and " + std::to_string(least.value_or(0)));
    require(!exactly || !most || *exactly <= *most,
            "clustering.numSpeakers must be at most clustering.maxSpeakers, got " + std::to_string(exactly.value_or(0)) +
                " and " + std::to_string(most.value_or(0)));
}

// The window length in samples as a double. It can be fractional, infinite or NaN, so callers
// range-check it before converting.
double windowProduct(const OfflineDiarizerConfig::Segmentation& segmentation) {
    return segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
}

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                                             Export exportSettings, bool exposeChunkEmbeddings)
    : segmentation(segmentation), embedding(embedding), clustering(std::move(clustering)), vbx(vbx),
      postProcessing(postProcessing), zeroVoteReembed(zeroVoteReembed), exportSettings(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// Speaker counts start unset. zeroVoteReembed and exposeChunkEmbeddings are not given, so they
// keep their member defaults.
OfflineDiarizerConfig::OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                             int64_t sampleRate, double segmentationStepRatio,
                                             int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                             EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                             double minGapDuration, bool exclusiveSegments,
                                             float speechOnsetThreshold, float speechOffsetThreshold,
                                             double segmentationMinDurationOn, double segmentationMinDurationOff,
                                             int64_t maxVBxIterations, double convergenceTolerance,
                                             std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration, sampleRate, segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration, exclusiveSegments},
      exportSettings{std::move(embeddingExportPath)} {}

const OfflineDiarizerConfig& OfflineDiarizerConfig::defaultConfig() {
    // The default configuration is built once, on the first call, and shared by reference
    // afterwards.
    static const OfflineDiarizerConfig config;
    return config;
}

// Setting bounds clears numSpeakers, so a copy made here never carries both an exact count and
// bounds.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

// Setting an exact count clears both bounds on the copy.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    return copy;
}

// Comparisons are written so that NaN fails every check.
void OfflineDiarizerConfig::validate() const {
    const double threshold = clustering.threshold;
    // The threshold must be greater than 0 and at most √2. A NaN fails the > 0 test.
    require(threshold > 0 && threshold <= kSquareRootOfTwo,
            "clustering.threshold must be within (0, sqrt(2)], got " + decimalText(threshold));
    require(clustering.warmStartFa > 0 && clustering.warmStartFb > 0,
            "clustering warm-start Fa/Fb must be positive (Fa=" + decimalText(clustering.warmStartFa) +
                ", Fb=" + decimalText(clustering.warmStartFb) + ")");
    require(segmentation.windowDurationSeconds > 0,
            "segmentation.windowDurationSeconds must be positive, got " + decimalText(segmentation.windowDurationSeconds));
    require(segmentation.sampleRate >= 1, "sampleRate must be positive");
    require(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1,
            "segmentation.stepRatio must be within (0, 1], got " + decimalText(segmentation.stepRatio));
    // A window too long to count in samples would leave the window and hop sizes undefined.
    require(windowProduct(segmentation) < kSampleCountLimit,
            "segmentation.windowDurationSeconds * sampleRate must fit a 64-bit sample count, got " +
                decimalText(windowProduct(segmentation)));
    // The sample-count limit is checked first, so this message reports a product known to be below
    // 2^63.
    require(windowProduct(segmentation) <= static_cast<double>(maxWindowSamples),
            "segmentation.windowDurationSeconds * sampleRate must be at most " + std::to_string(maxWindowSamples) +
                " samples, got " + decimalText(windowProduct(segmentation)));
    // The batch checks throw the invalidBatchSize kind instead of invalidConfiguration.
    if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (embedding.batchSize > kPldaBatchLimit) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    require(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    require(vbx.convergenceTolerance > 0, "convergenceTolerance must be positive");
    require(embedding.minSegmentDurationSeconds >= 0, "embedding.minSegmentDuration must be >= 0");
    // minSegmentDuration is the one duration also checked for finiteness; the others need only be
    // >= 0.
    require(std::isfinite(embedding.minSegmentDurationSeconds),
            "embedding.minSegmentDuration must be finite, got " + decimalText(embedding.minSegmentDurationSeconds));
    require(postProcessing.minGapDurationSeconds >= 0, "minGapDuration must be >= 0");
    require(zeroVoteReembed.minDurationSeconds >= 0,
            "zeroVoteReembed.minDurationSeconds must be >= 0, got " + decimalText(zeroVoteReembed.minDurationSeconds));
    require(segmentation.minDurationOn >= 0, "segmentation.minDurationOn must be >= 0");
    require(segmentation.minDurationOff >= 0, "segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    require(onset >= 0 && onset <= 1, "speechOnsetThreshold must be within [0, 1], got " + decimalText(onset));
    // The offset threshold must not exceed the onset threshold.
    require(offset >= 0 && offset <= onset,
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + decimalText(offset));
    // Speaker counts are checked last, so any earlier failure is reported first.
    validateSpeakerCounts(clustering);
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    const double product = windowProduct(segmentation);
    // Products that cannot be converted, such as NaN, infinity or magnitudes of 2^63 or more,
    // yield 0 rather than undefined behaviour.
    if (!(std::isfinite(product) && product < kSampleCountLimit && product > -kSampleCountLimit)) return 0;
    // The cast truncates toward zero: 10.0 s at 16000 Hz gives 160000, and 0.5 s at 11025 Hz gives
    // 5512.
    return static_cast<int64_t>(product);
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const double step = segmentation.stepRatio * static_cast<double>(samplesPerWindow());
    // A step that cannot be represented yields 1.
    if (!(std::isfinite(step) && step < kSampleCountLimit && step > -kSampleCountLimit)) return 1;
    // The step is truncated, then raised to at least 1. Ratio 0.1 of 160000 gives 16000, and a
    // window of 0 samples still gives 1.
    return std::max<int64_t>(1, static_cast<int64_t>(step));
}

}  // namespace sonalith
