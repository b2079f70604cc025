/*
 * Wraps a filter-bank model and an embedding model for offline diarization. The constructor
 * requires both models to carry the named multiarray features. From their descriptions it derives
 * the audio sample count, the weight frame count and the input shapes that every later call uses.
 * extractEmbeddings hands a chunk stream to an EmbeddingExtractionRun built over this extractor;
 * the vector overload first replays a finished segmentation into a stream. embedSpan and
 * performEmbeddingWarmup drive the two models directly: filter-bank features from a zero-padded
 * window, then one embedding weighted by a frame mask.
 */
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/ModelRuntime/BatchPrediction.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/SegmentationChunkStream.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/EmbeddingExtractionRun.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/FeatureShapeResolution.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sonalith {
namespace {

// The filter-bank output and the embedding input share one name, so the features of one model go
// straight into the other. The constructor refuses models that lack any of these names.
constexpr const char* fbankInputName = "audio";
constexpr const char* fbankOutputName = "fbank_features";
constexpr const char* fbankFeatureName = "fbank_features";
constexpr const char* weightInputName = "weights";
constexpr const char* embeddingOutputName = "embedding";
// Used only when the weights input declares no positive last or second-to-last dimension.
constexpr int64_t defaultWeightFrames = 589;

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text;
    // Joins dimensions with a multiplication sign, e.g. {1, 1, 160000} becomes "1×1×160000", for
    // the configuration log only.
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    return text;
}

// Callers raise `rank` to at least 2, so back() always has an entry. Example: rank 3 and last
// 160000 give {1, 1, 160000}.
std::vector<int64_t> fallbackShape(int64_t rank, int64_t last) {
    std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
    shape.back() = last;
    return shape;
}

// The first feature with the name decides. A same-named feature of another type yields null
// instead of continuing the search, and the constructor treats that as missing.
const ml::FeatureDescription* multiArrayFeature(const std::vector<ml::FeatureDescription>& features, const char* name) {
    for (const ml::FeatureDescription& feature : features) {
        if (feature.name == name) return feature.type == ml::FeatureType::multiArray ? &feature : nullptr;
    }
    return nullptr;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const ml::Model> fbankModel,
                                                     std::shared_ptr<const ml::Model> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs the message and returns the error, so each check can throw in a single expression.
    const auto refuse = [&](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::processingFailed(message);
    };
    if (!fbankModel_ || !embeddingModel_) throw refuse("Offline embedding extractor needs both the FBANK and the embedding model");
    const ml::ModelDescription& fbank = fbankModel_->modelDescription();
    const ml::ModelDescription& embedding = embeddingModel_->modelDescription();

    const ml::FeatureDescription* audio = multiArrayFeature(fbank.inputs, fbankInputName);
    if (audio == nullptr) throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const int64_t expected = config_.samplesPerWindow();
    if (expected < 1) throw refuse("Offline embedding window holds no samples");
    // The declared count is capped at the configured window and kept at least 1. Example: with a
    // 160000-sample window, a declared 80000 gives 80000, a declared 240000 gives 160000, and no
    // declaration gives 160000.
    audioSampleCount_ = std::max<int64_t>(1, std::min(featureshapes::resolveElementCount(audio, expected), expected));
    // The fallback rank is at least 3, so a description without any shape information yields {1,
    // 1, audioSampleCount_}. Non-positive declared entries are filled from that same fallback.
    fbankInputShape_ = featureshapes::sanitizedShape(
        audio, fallbackShape(std::max<int64_t>(featureshapes::dimensionHint(audio), 3), audioSampleCount_));

    if (multiArrayFeature(fbank.outputs, fbankOutputName) == nullptr) {
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    }
    if (multiArrayFeature(embedding.inputs, fbankFeatureName) == nullptr) {
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const ml::FeatureDescription* weights = multiArrayFeature(embedding.inputs, weightInputName);
    if (weights == nullptr) throw refuse("Embedding model missing `weights` multiarray input");
    // Unlike the audio count, the frame count is capped by no configured value.
    weightFrameCount_ = std::max<int64_t>(1, featureshapes::resolveElementCount(weights, defaultWeightFrames));
    weightInputShape_ = featureshapes::sanitizedShape(
        weights, fallbackShape(std::max<int64_t>(featureshapes::dimensionHint(weights), 2), weightFrameCount_));
    // The configured batch size is clamped to 1…32, e.g. 0 gives 1 and 64 gives 32.
    modelBatchLimit_ = std::max<int64_t>(1, std::min<int64_t>(config_.embedding.batchSize, 32));
    if (embedding.output(embeddingOutputName) == nullptr) throw refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug(std::string("Offline embedding configured with FBANK input ") + fbankInputName + "[" +
                  shapeText(fbankInputShape_) + "] \u2192 " + fbankOutputName + "; embedding consumes " + fbankFeatureName +
                  " + " + weightInputName + "[" + shapeText(weightInputShape_) + "] (frames=" +
                  std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=" + embeddingOutputName);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         SegmentationChunkStream& stream,
                                                                         std::stop_token stop) const {
    // Whatever ends the run, the producer learns that nobody reads any more.
    struct TerminateOnExit {
        SegmentationChunkStream& stream;
        ~TerminateOnExit() { stream.terminate(); }
    } terminateOnExit{stream};
    // The run lives only for this call. terminateOnExit is destroyed after consume returns or
    // throws, so the stream is terminated after the run in both cases.
    return EmbeddingExtractionRun(*this, audioSource, std::move(stop)).consume(stream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    const ArrayAudioSampleSource source(audio);
    SegmentationChunkStream stream;
    // A negative chunk count is treated as zero.
    const auto windows = static_cast<size_t>(std::max<int64_t>(0, segmentation.numChunks));
    for (size_t i = 0; i < windows; ++i) {
        // Chunks without speaker weights are skipped. They keep their original index, so each sent
        // chunkIndex still names its position in the segmentation.
        if (i >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].empty()) continue;
        // A missing offset falls back to index × window duration. Example: chunk 3 with 10-second
        // windows starts at 30 s.
        const double offset = i < segmentation.chunkOffsets.size()
                                  ? segmentation.chunkOffsets[i]
                                  : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        stream.send(SegmentationChunk{static_cast<int64_t>(i), offset, segmentation.frameDuration,
                                      i < segmentation.logProbs.size() ? segmentation.logProbs[i] : std::vector<std::vector<float>>{},
                                      segmentation.speakerWeights[i]});
    }
    // Every chunk is queued before any is read. The stream is finished here so the run reaches its
    // end after the last queued chunk.
    stream.finish();
    return extractEmbeddings(source, stream, std::move(stop));
}

ml::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
    // The array is zeroed first, so samples past `length` are silence. Example: 40000 samples in a
    // 160000-sample input leave the last 120000 at 0.
    ml::MultiArray input = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::MultiArrayDataType::Float32);
    input.fill(0.0);
    // The copy starts at element 0 and is bounded by the caller's samples, the configured count
    // and the array's own size.
    const int64_t count = std::min({length, audioSampleCount_, input.count()});
    if (count > 0) ANEMemoryOptimizer::optimizedCopy(std::span<const float>(chunk, static_cast<size_t>(count)), input, 0, false);
    return input;
}

ml::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    ml::MultiArray input = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::MultiArrayDataType::Float32);
    input.fill(0.0);
    // Weights shorter than the frame count leave the trailing frames at 0, so those frames carry
    // no weight.
    const auto count = std::min({static_cast<int64_t>(weights.size()), weightFrameCount_, input.count()});
    if (count > 0) ANEMemoryOptimizer::optimizedCopy(weights.first(static_cast<size_t>(count)), input, 0, false);
    return input;
}

std::vector<ml::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<ml::MultiArray>& audioArrays) const {
    if (audioArrays.empty()) return {};
    // The providers must outlive the prediction call, because `batch` holds pointers to them.
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(audioArrays.size());
    for (const ml::MultiArray& array : audioArrays) providers.emplace_back(std::map<std::string, ml::FeatureValue>{{fbankInputName, array}});
    std::vector<const ml::FeatureProvider*> batch;
    for (const auto& provider : providers) batch.push_back(&provider);
    const std::vector<ml::DictionaryFeatureProvider> results = ml::predictions(*fbankModel_, ml::ArrayBatchProvider(batch));
    // A count mismatch fails the whole batch instead of pairing outputs with the wrong windows.
    if (results.size() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) + " inputs");
    }
    std::vector<ml::MultiArray> outputs;
    for (size_t i = 0; i < results.size(); ++i) {
        // A missing output names its batch index; any other fault is reported through its own
        // description.
        outputs.push_back(
            checkedOutput(results[i], fbankOutputName, outputTypes::floats, 1, [&](const ModelOutputFault& fault) {
                if (fault.kind == ModelOutputFault::Kind::missing) {
                    return OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") +
                                                                     fbankOutputName + " output at batch index " +
                                                                     std::to_string(i));
                }
                return OfflineDiarizationError::processingFailed("FBANK " + fault.description());
            }));
    }
    return outputs;
}

ml::MultiArray OfflineEmbeddingExtractor::runFbankModel(const ml::MultiArray& audioArray) const {
    std::vector<ml::MultiArray> outputs = runFbankBatch({audioArray});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const ml::MultiArray& weightsArray) const {
    // Both inputs are passed under the names the constructor checked, and the result is flattened
    // to all of the output's elements.
    const ZeroCopyDiarizerFeatureProvider inputs({{fbankFeatureName, fbankFeatures}, {weightInputName, weightsArray}});
    const ml::DictionaryFeatureProvider output = embeddingModel_->prediction(inputs);
    const ml::MultiArray* embedding =
        &checkedOutput(output, embeddingOutputName, outputTypes::floats, 1, [](const ModelOutputFault& fault) {
            if (fault.kind == ModelOutputFault::Kind::missing) {
                return OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") +
                                                                 embeddingOutputName + " output");
            }
            return OfflineDiarizationError::processingFailed("Embedding " + fault.description());
        });
    // Read through the array's element type and strides: a padded or half-precision output is
    // not a run of floats from the start of its storage.
    std::vector<float> values(static_cast<size_t>(embedding->count()));
    for (int64_t i = 0; i < embedding->count(); ++i) values[static_cast<size_t>(i)] = static_cast<float>((*embedding)[i]);
    return values;
}

// Runs both models once on silence with all-zero weights and discards the embedding. The
// filter-bank output feeds the embedding model, so this also exercises the hand-off between the
// two.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    ml::MultiArray zeros = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::MultiArrayDataType::Float32);
    zeros.fill(0.0);
    const ml::MultiArray features = runFbankModel(zeros);
    const std::vector<float> noWeights(static_cast<size_t>(weightFrameCount_), 0.0F);
    (void)runEmbeddingModel(features, prepareWeightsInput(noWeights));
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const auto sr = static_cast<double>(config_.segmentation.sampleRate);
    // Non-finite or oversized times throw here. Example: at 16000 Hz, a span of 1.5–4.0 s gives
    // start 24000 and end 64000.
    const int64_t start = sampleCountOrFail(sr * startSeconds, "embedSpan start");
    const int64_t end = sampleCountOrFail(sr * endSeconds, "embedSpan end");
    const int64_t windowSamples = config_.samplesPerWindow();
    const int64_t s0 = std::max<int64_t>(0, start);
    const int64_t e = std::min(audioSource.sampleCount(), end);
    // The span is clamped to the audio and cut to one window, so a longer span embeds only its
    // first windowSamples samples.
    const int64_t len = std::min(e - s0, windowSamples);
    // Reversed, zero-length or out-of-range spans all end here.
    if (len < 1) {
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + decimalText(startSeconds) + "s, " +
                                                        decimalText(endSeconds) + "s)");
    }
    // The buffer is window-sized, but only `len` samples are copied and passed on; the rest stays
    // zero.
    std::vector<float> buffer(static_cast<size_t>(windowSamples), 0.0F);
    audioSource.copySamples(buffer.data(), s0, len);
    const ml::MultiArray features = runFbankModel(prepareFbankInput(buffer.data(), len));

    const int64_t frames = weightFrameCount_;
    // Frames are weighted in proportion to the span's share of the window, with at least one.
    // Example: 40000 of 160000 samples with 589 frames gives round(147.25) = 147 leading frames
    // set to 1.
    const auto share = std::round(static_cast<double>(len) / static_cast<double>(windowSamples) * static_cast<double>(frames));
    const int64_t k = std::max<int64_t>(1, std::min(frames, static_cast<int64_t>(share)));
    std::vector<float> weights(static_cast<size_t>(frames), 0.0F);
    std::fill_n(weights.begin(), k, 1.0F);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

}  // namespace sonalith
