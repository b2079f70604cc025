#include "Sonalith/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/ModelRuntime/BatchPrediction.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Shared/AudioValidation.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

// The segmentation model's window: a longer chunk would be cut and its tail never analysed.
constexpr double segmentationWindowSamples = 160000;
// Sample counts beyond this no longer step exactly in a double; no real setting comes near it.
constexpr double largestSampleCount = 9007199254740992.0;  // 2^53
constexpr float enrolmentActivityThreshold = 10.0F;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds of a setting as whole samples: the seconds taken to the nearest whole number, halves
// away from zero.
double wholeSecondSamples(float seconds, std::int64_t sampleRate, const char* name) {
    const double samples = static_cast<double>(sampleRate) * std::round(static_cast<double>(seconds));
    if (!std::isfinite(seconds) || std::abs(samples) > largestSampleCount) {
        throw DiarizerError::processingFailed(std::string(name) + " must be a finite number of seconds that fits the "
                                              "audio (got " + decimalText(seconds) + ")");
    }
    return samples;
}

// The frame count the segmentation model declares for "segments", which an enrolment mask must
// match before any prediction has run.
std::int64_t declaredSegmentationFrames(const ml::Model& segmentationModel) {
    const ml::FeatureDescription* segments = segmentationModel.modelDescription().output("segments");
    if (segments == nullptr || segments->type != ml::FeatureType::multiArray || segments->shape.size() < 2 ||
        segments->shape[1] <= 0) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    return segments->shape[1];
}

}  // namespace

struct DiarizerManager::ChunkPlan {
    std::int64_t chunkSize = 0;
    std::int64_t step = 0;
};

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(config.clusteringThreshold * 1.2F, config.clusteringThreshold * 0.8F, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

std::shared_ptr<const ml::Model> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
    requireFiniteSamples(audio, DiarizerError::nonFiniteAudio);
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    if (audio.empty()) throw DiarizerError::invalidAudioData();
    const std::int64_t frames = declaredSegmentationFrames(*models_->segmentationModel);
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<size_t>(frames), 1.0F)};
    const auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, enrolmentActivityThreshold);
    // All zeros is what the extractor gives when no embedding came; it is no voice print.
    if (embeddings.empty() || std::all_of(embeddings.front().begin(), embeddings.front().end(),
                                          [](float value) { return value == 0.0F; })) {
        throw DiarizerError::embeddingExtractionFailed();
    }
    return embeddings.front();
}

DiarizerManager::ChunkPlan DiarizerManager::planChunks(std::int64_t sampleRate) const {
    if (sampleRate <= 0) {
        throw DiarizerError::processingFailed("sampleRate must be positive (got " + std::to_string(sampleRate) + ")");
    }
    const double chunkSamples = wholeSecondSamples(config_.chunkDuration, sampleRate, "chunkDuration");
    const double overlapSamples = wholeSecondSamples(config_.chunkOverlap, sampleRate, "chunkOverlap");
    if (chunkSamples <= 0 || chunkSamples > segmentationWindowSamples) {
        throw DiarizerError::processingFailed("chunkDuration must give 1 to 160000 samples, the segmentation window "
                                              "(got " + decimalText(chunkSamples) + " samples for " +
                                              decimalText(config_.chunkDuration) + " s)");
    }
    const double step = chunkSamples - overlapSamples;
    if (step <= 0) {
        throw DiarizerError::processingFailed("chunkDuration minus chunkOverlap must be positive (got " +
                                              decimalText(step) + " samples)");
    }
    return ChunkPlan{static_cast<std::int64_t>(chunkSamples), static_cast<std::int64_t>(step)};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> audio, std::int64_t sampleRate,
                                                              double atTime, const ProgressCallback& progressHandler) {
    requireFiniteSamples(audio, DiarizerError::nonFiniteAudio);
    if (!models_) throw DiarizerError::notInitialized();
    const ChunkPlan plan = planChunks(sampleRate);
    const DiarizerModels models = *models_;
    const auto total = static_cast<std::int64_t>(audio.size());
    std::vector<std::int64_t> starts;
    for (std::int64_t chunkStart = 0; chunkStart < total; chunkStart += std::min(plan.step, total - chunkStart)) {
        starts.push_back(chunkStart);
    }
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings sums;
    const auto done = [&](std::int64_t chunkStart, ChunkResult chunk) {
        std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
        if (progressHandler) {
            progressHandler(static_cast<double>(std::min(chunkStart + plan.step, total)) / static_cast<double>(total));
        }
        sums.segmentationSeconds += chunk.timings.segmentationSeconds;
        sums.embeddingExtractionSeconds += chunk.timings.embeddingExtractionSeconds;
        sums.speakerClusteringSeconds += chunk.timings.speakerClusteringSeconds;
    };
    // As many chunks at a time as the model pool has threads, so each gets a core.
    const auto group = static_cast<size_t>(std::max(1, ml::predictionThreads()));
    for (size_t first = 0; first < starts.size(); first += group) {
        const auto groupStarts = std::span(starts).subspan(first, std::min(group, starts.size() - first));
        const std::vector<ChunkAnalysis> analyses = analyseChunks(audio, groupStarts, plan, models);
        for (size_t i = 0; i < analyses.size(); ++i) {
            const std::int64_t chunkEnd = std::min(groupStarts[i] + plan.chunkSize, total);
            const double chunkOffset = static_cast<double>(groupStarts[i]) / static_cast<double>(sampleRate) + atTime;
            const double chunkEndSeconds = static_cast<double>(chunkEnd) / static_cast<double>(sampleRate) + atTime;
            done(groupStarts[i], trackSpeakers(analyses[i], chunkOffset, chunkEndSeconds));
        }
    }
    if (progressHandler) progressHandler(1.0);
    // Segments of consecutive chunks are deliberately left as they come: neither merged nor
    // de-duplicated, so overlapping chunks can report the same speech twice.
    const auto postProcessingStart = Clock::now();
    const double postProcessingSeconds = secondsSince(postProcessingStart);
    return assembleResult(std::move(segments), sums, postProcessingSeconds);
}

// A chunk's segmentation and embeddings depend on its own audio only, so chunks run them side by
// side, each on a thread of the model pool; the speaker database then takes the chunks in order,
// as if each had been analysed just before. A chunk that failed fails the call there, after the
// chunks before it have been tracked.
std::vector<DiarizerManager::ChunkAnalysis> DiarizerManager::analyseChunks(std::span<const float> audio,
                                                                         std::span<const std::int64_t> starts,
                                                                         const ChunkPlan& plan,
                                                                         const DiarizerModels& models) const {
    const auto total = static_cast<std::int64_t>(audio.size());
    std::vector<ChunkAnalysis> analyses(starts.size());
    ml::forEachConcurrently(static_cast<std::int64_t>(starts.size()), [&](std::int64_t i) {
        const std::int64_t chunkStart = starts[static_cast<size_t>(i)];
        const std::int64_t length = std::min(plan.chunkSize, total - chunkStart);
        analyses[static_cast<size_t>(i)] = analyseChunk(
            audio.subspan(static_cast<size_t>(chunkStart), static_cast<size_t>(length)), models, plan.chunkSize);
    });
    return analyses;
}

DiarizationResult DiarizerManager::assembleResult(std::vector<TimedSpeakerSegment> segments, const ChunkTimings& sums,
                                                  double postProcessingSeconds) const {
    DiarizationResult result;
    result.segments = std::move(segments);
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    for (const Speaker& speaker : speakerManager_.getSpeakerList()) database[speaker.id()] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_ ? models_->compilationDuration : 0.0, 0.0, sums.segmentationSeconds,
                                     sums.embeddingExtractionSeconds, sums.speakerClusteringSeconds,
                                     postProcessingSeconds);
    return result;
}

}  // namespace sonalith
