/*
 * Runs the two stages as a producer jthread and a consumer jthread, joined by a
 * SegmentationChunkStream. Each thread catches its own failure into an exception_ptr. Segmentation
 * results and embeddings go to separate members of one results struct, which is read only after
 * both joins.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineStages.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Diarizer/Offline/Core/SegmentationChunkStream.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <chrono>
#include <exception>
#include <stop_token>
#include <thread>

namespace sonalith {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

OfflineStageResults runOfflineStages(const OfflineDiarizerConfig& config, const OfflineDiarizerModels& models,
                                     const AudioSampleSource& source, int64_t expectedWindows,
                                     const OfflineProgressCallback& progress) {
    OfflineStageResults results;
    SegmentationChunkStream stream;
    std::stop_source stages;
    std::exception_ptr producerError, consumerError;

    // Progress is reported before the send, so windows are still counted after extraction has
    // stopped reading. The handler asks segmentation to stop delivering once a send is refused or
    // the stream is terminated.
    const auto handler = [&](const SegmentationChunk& chunk) {
        if (progress) progress(chunk.chunkIndex + 1, expectedWindows);
        const bool delivered = stream.send(chunk);
        return !delivered || stream.isTerminated() ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    };
    std::jthread producer([&] {
        try {
            const auto started = Clock::now();
            results.segmentation =
                OfflineSegmentationProcessor().process(source, *models.segmentationModel, config, handler, stages.get_token());
            results.segmentationSeconds = secondsSince(started);
            stream.finish();
        } catch (...) {
            producerError = std::current_exception();
            // Finishing with the error wakes the consumer, which takes the queued windows and then
            // gets this error from next.
            stream.finish(producerError);
        }
    });
    std::jthread consumer([&] {
        try {
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
            const auto started = Clock::now();
            results.embeddings = extractor.extractEmbeddings(source, stream, stages.get_token());
            results.embeddingSeconds = secondsSince(started);
        } catch (...) {
            consumerError = std::current_exception();
            stream.terminate();  // also when the extractor was never built: nobody reads any more
        }
    });

    // The producer is joined first so its failure wins. Stop is requested for the extractor, and
    // the consumer is joined before rethrowing so no thread outlives the captured locals. Any
    // consumer error is then dropped.
    producer.join();
    if (producerError) {
        stages.request_stop();
        consumer.join();
        std::rethrow_exception(producerError);
    }
    consumer.join();
    if (consumerError) std::rethrow_exception(consumerError);
    return results;
}

}  // namespace sonalith
