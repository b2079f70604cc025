/*
 * Runs the segmentation model on one audio window and turns its powerset class scores into
 * per-frame activity of three local speakers. `getSegments` copies the audio into an aligned [1,
 * 1, chunkSize] input, predicts, and checks the "segments" output. `classScores` then reads the
 * frame rows of batch entry 0, and `powersetConversion` maps each frame's top class to its speaker
 * flags through the shared powerset table. No call changes the processor, and each call makes its
 * own input array.
 */
#include "Sonalith/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Diarizer/Segmentation/PowersetClasses.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace sonalith {
namespace {

// The model's classes: the first seven of the powerset table, at most two speakers at once.
constexpr size_t powersetClasses = 7;
constexpr size_t localSpeakers = PowersetClasses::localSpeakers;

// Every shape or type problem with "segments" produces this error, which names the type and the
// shape actually found.
DiarizerError misshapenSegments(const std::string& type, const std::vector<std::int64_t>& shape) {
    return DiarizerError::processingFailed("Segmentation output \"segments\" must be Float32 [1, frames, 7] (got " +
                                           type + " " + ml::shapeText(shape) + ")");
}

// Frame rows of batch entry 0, read through the array's strides.
std::vector<std::vector<float>> classScores(const ml::MultiArray& output) {
    const auto& shape = output.shape();
    // The output needs rank 3, exactly 7 classes, at least one batch entry and at least one frame;
    // any batch entries after the first are never read.
    if (shape.size() != 3 || shape[2] != static_cast<std::int64_t>(powersetClasses) || shape[0] < 1 || shape[1] < 1) {
        throw misshapenSegments(ml::toString(output.dataType()), shape);
    }
    const auto& strides = output.strides();
    const float* data = output.data<float>();
    std::vector<std::vector<float>> rows(static_cast<size_t>(shape[1]), std::vector<float>(powersetClasses));
    for (std::int64_t f = 0; f < shape[1]; ++f) {
        for (std::int64_t c = 0; c < shape[2]; ++c) {
            // Indexing goes through the strides, so a padded or non-contiguous layout still reads
            // correctly; the batch stride is not needed because only entry 0 is read.
            rows[static_cast<size_t>(f)][static_cast<size_t>(c)] = data[f * strides[1] + c * strides[2]];
        }
    }
    return rows;
}

}  // namespace

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const ml::Model& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    ml::MultiArray input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, ml::MultiArrayDataType::Float32);
    // At most `chunkSize` samples are copied, so a longer chunk is cut instead of running past the
    // end of the input array.
    const size_t copied = std::min(audioChunk.size(), static_cast<size_t>(chunkSize));
    ANEMemoryOptimizer::optimizedCopy(audioChunk.first(copied), input, 0, true);
    const ZeroCopyDiarizerFeatureProvider features({{"audio", ml::FeatureValue(input)}});
    ml::DictionaryFeatureProvider output = segmentationModel.prediction(features);
    // The fault handler picks the message: a missing output gets its own text, and every other
    // fault goes through `misshapenSegments`.
    const ml::MultiArray& segments = checkedOutput(
        output, "segments", outputTypes::float32, std::int64_t{powersetClasses}, [](const ModelOutputFault& fault) {
            if (fault.isMissing()) {
                return DiarizerError::processingFailed("Missing segments output from segmentation model");
            }
            return misshapenSegments(fault.foundType, fault.shape);
        });
    // The scores are wrapped as a single batch entry, and the prediction output is returned
    // alongside the segments.
    return Result{powersetConversion({classScores(segments)}), std::move(output)};
}

BinarizedSegments SegmentationProcessor::powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores) {
    BinarizedSegments activities;
    activities.reserve(scores.size());
    for (const auto& frames : scores) {
        std::vector<std::vector<float>> batch(frames.size(), std::vector<float>(localSpeakers, 0.0F));
        for (size_t f = 0; f < frames.size(); ++f) {
            // A frame with no scores stays all zero, meaning no speaker is active.
            if (frames[f].empty()) continue;
            // `max_element` returns the first of equal maxima, so ties go to the lowest class. For
            // example, scores [0.1, 0.4, 0.4, 0, 0, 0, 0] give class 1, which is speaker 0 alone.
            const auto best = static_cast<size_t>(std::max_element(frames[f].begin(), frames[f].end()) - frames[f].begin());
            // A row whose maximum lies past the seventh class leaves that frame silent, so the
            // three-speaker class is never produced here.
            if (best >= powersetClasses) continue;
            for (size_t s = 0; s < localSpeakers; ++s) batch[f][s] = PowersetClasses::activeSpeakers[best][s] ? 1.0F : 0.0F;
        }
        activities.push_back(std::move(batch));
    }
    return activities;
}

}  // namespace sonalith
