/*
 * Runs the offline diarization pipeline behind OfflineDiarizerManager. It loads and warms the
 * model set, then turns a sample vector or an audio file into an AudioSampleSource and sends every
 * run through the one source-based process overload. That overload validates the settings and
 * loads models when none are held. It then copies both and passes the stages' segmentation and
 * embeddings on to clustering, reconstruction, optional export and timing. Every assignment to
 * models_ goes through store(), and a run writes it only when no set is held yet.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/EmbeddingExport.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineClusteringStage.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/SpeakerCentroids.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/AudioSourceFactory.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed seconds since `start`, read on the monotonic steady clock so that a change of the system
// clock cannot distort stage timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Removes the diarization repository's folder under `directory`; a missing folder is fine.
void purgeDiarizerRepo(const fs::path& directory) {
    // The folder named by the diarizer repository under the models root; other folders beside it
    // are left untouched.
    const fs::path folder = directory / Repo(Repo::diarizer).folderName();
    if (fs::exists(folder)) fs::remove_all(folder);
}

// A purge failure is logged as a warning, with the exception text appended to `warning`, and the
// caller then loads with whatever files remain on disk.
void purgeLoggingFailure(const fs::path& directory, const AppLogger& logger, const char* warning) {
    try {
        purgeDiarizerRepo(directory);
    } catch (const std::exception& failure) {
        logger.warning(std::string(warning) + failure.what());
    }
}

// The span embedder of zero-vote re-embedding: a span that cannot be embedded yields nothing.
SpanEmbedder spanEmbedderFor(std::shared_ptr<const OfflineEmbeddingExtractor> extractor, const AudioSampleSource& source) {
    // The lambda shares ownership of the extractor but holds `source` by reference, so the
    // embedder must only be called while that source is alive; process() uses it within the same
    // run.
    return [extractor = std::move(extractor), &source](double start, double end) -> std::optional<std::vector<float>> {
        try {
            // Any std::exception from embedSpan becomes nullopt, so one span that fails does not
            // abort segment reconstruction.
            return extractor->embedSpan(source, start, end);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

}  // namespace

// The settings are stored without checking; validate() runs at the start of each process call, so
// a bad configuration surfaces only then.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) { store(std::move(models)); }

// Every assignment of models_ in this file goes through here, so initialize and both load paths
// log the same line.
void OfflineDiarizerManager::store(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stop) {
    // With a set held and no forced reload, nothing is loaded or warmed, and `directory` and
    // `configuration` are ignored even if they differ from the held set's.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // The root is normalised once and then reused by the purge, by both load attempts and by the
    // log lines.
    const fs::path root = directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) purgeLoggingFailure(root, logger_, "Failed to purge diarizer cache during forced reload: ");
    try {
        // An empty progress handler is passed, so callers of prepareModels see no download
        // progress.
        OfflineDiarizerModels loaded = OfflineDiarizerModels::load(root, configuration, {}, stop);
        store(std::move(loaded));
        // Warm-up catches its own failures, so after a successful load this path does not throw
        // from warm-up.
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (const std::exception& failure) {
        // The first failure is logged as an error even when the retry later succeeds.
        logger_.error(std::string("Initial offline diarizer model load failed: ") + failure.what());
        // Offline or cancelled, the files on disk could not be fetched again: keep them.
        if (ModelHub::offlineMode() || RetryPolicy::isCancellation(std::current_exception())) throw;
    }
    // The hub has already replaced what the registry could replace; deleting the set before a
    // second try would lose it, and the user's own files in it, whenever that try fails too.
    logger_.info("Attempting fallback download and compilation");
    try {
        // The retry uses the same root, configuration and stop token and does not purge first; if
        // it throws, models_ keeps whatever it held before.
        OfflineDiarizerModels loaded = OfflineDiarizerModels::load(root, configuration, {}, stop);
        store(std::move(loaded));
    } catch (const std::exception& failure) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + failure.what());
        throw;
    }
    prewarmModelsIfNeeded(*models_);
    // compilationDuration here covers only the successful second load, not the failed first one.
    logger_.info("Fallback download + compile completed in " + fixedDecimalText(models_->compilationDuration, 2) +
                 "s at " + root.string());
}

// Each part is timed and tried on its own. A segmentation warm-up failure still lets the embedding
// stack warm up, and neither failure reaches the caller beyond a debug line.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + fixedDecimalText(secondsSince(started), 3) + "s");
    } catch (const std::exception& failure) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + failure.what());
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + fixedDecimalText(secondsSince(started), 3) + "s");
    } catch (const std::exception& failure) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + failure.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::Model& segmentationModel) const {
    // A single all-zero window shaped 1 x 1 x samplesPerWindow; with the default 10 s at 16000 Hz
    // that is 160000 samples. Settings that validate() would refuse can make the length 0, and any
    // error this causes is caught by the caller.
    ml::MultiArray zeros({1, 1, config_.samplesPerWindow()}, ml::MultiArrayDataType::Float32);
    zeros.fill(0.0);
    (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", zeros}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // A synthetic segmentation of one chunk, one frame and one speaker with full weight. Its
    // log-probability of 0 is probability 1. It drives one extraction with the same fbank,
    // embedding and PLDA objects a run uses.
    SegmentationOutput oneFrame;
    oneFrame.logProbs = {{{0.0F}}};
    oneFrame.speakerWeights = {{{1.0F}}};
    oneFrame.numChunks = 1;
    oneFrame.numFrames = 1;
    oneFrame.numSpeakers = 1;
    oneFrame.chunkOffsets = {0.0};
    // The max keeps the frame duration positive even for a zero or negative window duration, since
    // validate() has not run at load time.
    oneFrame.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(config_.samplesPerWindow()), 0.0F), oneFrame);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const OfflineProgressCallback& progressCallback) {
    // Non-finite samples are refused with invalidAudio before the vector is moved into the
    // in-memory source.
    requireFiniteSamples(audio, OfflineDiarizationError::invalidAudio);
    return process(ArrayAudioSampleSource(std::move(audio)), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile, const OfflineProgressCallback& progressCallback) {
    // loadDuration is the decoding time and is passed on as audioLoadingSeconds; the 64-bit rate
    // is narrowed to int for the factory.
    DiskBackedSourceResult loaded = AudioSourceFactory().makeDiskBackedSource(
        audioFile, static_cast<int>(config_.segmentation.sampleRate));
    // The guard is declared after `loaded`, so it is destroyed first and calls cleanup() while the
    // source still exists, on return and on exception alike.
    struct CleanupOnExit {
        const DiskBackedAudioSampleSource& source;
        ~CleanupOnExit() { source.cleanup(); }
    } cleanupOnExit{loaded.source};
    return process(loaded.source, loaded.loadDuration, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const OfflineProgressCallback& progressCallback) {
    // Validation comes before any model load, so an invalid configuration never starts a download.
    config_.validate();
    // The default set loaded here stays held and is reused by later runs.
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // From here on the run reads only these local copies of the settings and model set, not the
    // members.
    const OfflineDiarizerConfig config = config_;
    const OfflineDiarizerModels models = *models_;

    const auto started = Clock::now();
    const int64_t step = config.samplesPerStep();
    // Expected window count for progress: the sample count divided by the step, rounded up, with a
    // minimum of 1. With 160000 samples and the default step of 32000 (0.2 x 160000) this gives 5;
    // an empty source gives 1.
    const int64_t expected = std::max<int64_t>(1, (audioSource.sampleCount() + step - 1) / step);
    OfflineStageResults stages = runOfflineStages(config, models, audioSource, expected, progressCallback);
    logger_.debug("Segmentation completed in " + decimalText(stages.segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(stages.embeddings.size()) + " vectors in " +
                  decimalText(stages.embeddingSeconds) + "s (async)");
    // An empty embedding list stops the run before clustering, which would have nothing to group.
    if (stages.embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    const OfflineClusteringOutcome clusters =
        clusterEmbeddings(config, models.pldaPsi, stages.segmentation, stages.embeddings, logger_);
    SpanEmbedder spanEmbedder;
    // The span embedder is built only when re-embedding is enabled and clustering produced at
    // least one centroid; otherwise reconstruction receives an empty one.
    if (config.zeroVoteReembed.enabled && !clusters.centroids.empty()) {
        spanEmbedder = spanEmbedderFor(std::make_shared<const OfflineEmbeddingExtractor>(
                                           models.fbankModel, models.embeddingModel,
                                           PLDATransform(models.pldaRhoModel, models.pldaPsi), config),
                                       audioSource);
    }
    const OfflineReconstruction reconstruction(config);
    DiarizationResult result;
    result.segments =
        reconstruction.buildSegments(stages.segmentation, clusters.chunkAssignments, clusters.centroids, spanEmbedder);
    // The speaker database is derived from the finished segments, after any span re-embedding.
    result.speakerDatabase = reconstruction.buildSpeakerDatabase(result.segments);
    // Export uses the per-window assignments, while the segments use chunkAssignments. An export
    // failure propagates, so the run then returns no result.
    if (config.exportSettings.embeddingsPath) {
        exportEmbeddings(stages.embeddings, clusters.assignments, *config.exportSettings.embeddingsPath, logger_);
    }
    if (config.exposeChunkEmbeddings) {
        result.chunkEmbeddings = buildPublicChunkEmbeddings(stages.embeddings, clusters.assignments, logger_);
    }
    const double total = secondsSince(started);
    // Post-processing time is whatever remains after the three measured stages. It is clamped at 0
    // because segmentation and embedding run side by side, so their sum can exceed the total.
    const double postProcessing =
        std::max(0.0, total - stages.segmentationSeconds - stages.embeddingSeconds - clusters.seconds);
    // compilationDuration is the held set's load time, not time spent in this run.
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, stages.segmentationSeconds,
                                     stages.embeddingSeconds, clusters.seconds, postProcessing);
    return result;
}

}  // namespace sonalith
