/*
 * Runs the joint step of TDT decoding and brings decoder outputs into the layout the decoder uses.
 * runJointPrepared copies one encoder frame into the joint input, points the shared prediction
 * options at three caller-owned output arrays, predicts, and reads token, probability and duration
 * back, adding the top-K pair only on request. normalizeDecoderProjection checks a decoder
 * projection and copies its 640 hidden values into a Float32 [1, 640, 1] array. The optional-array
 * readers flatten named outputs, treating an absent output as none and a wrong element type as an
 * error.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <cstdint>
#include <limits>

namespace sonalith {
namespace {

// The size a decoder projection must have on one of its last two axes, and the length of every
// normalized projection.
constexpr int64_t kProjectionSize = 640;

// Both projection strides pass through this before the strided copy, so a stride outside the
// signed 32-bit range fails with its own message.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// The array's elements in row-major order. Model outputs are dense, so this is one pass over
// the data pointer; other layouts are walked through their strides.
template <typename Element, typename Result>
std::vector<Result> readElements(const ml::MultiArray& array) {
    // Sized by the element count, so an empty array yields an empty vector.
    std::vector<Result> values(static_cast<size_t>(array.count()));
    // For dense storage the row-major index is also the storage offset, so the data is read
    // straight through.
    if (array.isDense()) {
        const Element* data = array.data<Element>();
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<Result>(data[i]);
        }
        return values;
    }
    // Otherwise each row-major index is mapped to its storage offset through the array's strides.
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<Result>(array.data<Element>()[array.storageOffset(static_cast<int64_t>(i))]);
    }
    return values;
}

template <typename Element, typename Result>
std::optional<std::vector<Result>> extractArray(const ml::DictionaryFeatureProvider& provider, const std::string& key,
                                                ml::MultiArrayDataType expected, const char* expectedName) {
    // Optional outputs: absent, or not an array, means the model has none.
    if (const auto fault = modelOutputFault(provider, key, {expected}, 0)) {
        // Any fault other than a wrong element type, such as a missing feature, means the model
        // has no such output; a present array of the wrong type is an error.
        if (fault->kind != ModelOutputFault::Kind::wrongType) return std::nullopt;
        throw ASRError::processingFailed(std::string("Expected ") + expectedName + " for " + key + ", got " +
                                         std::to_string(static_cast<int32_t>(provider.multiArray(key)->dataType())));
    }
    return readElements<Element, Result>(*provider.multiArray(key));
}

std::string dimensionsJoinedWithX(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The separator goes before every dimension but the first, so {1, 640, 1} becomes
        // "1x640x1".
        text += (i ? "x" : "") + std::to_string(shape[i]);
    }
    return text;
}

}  // namespace

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, const ml::MultiArray& /*preparedDecoderStep*/,
    const ml::Model& model, const ml::MultiArray& /*encoderStep*/, float* encoderDestination,
    int64_t encoderDestinationStride, const ReusableJointInputProvider& inputProvider,
    const ml::MultiArray& tokenIdBacking, const ml::MultiArray& tokenProbBacking,
    const ml::MultiArray& durationBacking, bool needsTopK) {
    // The frame is written before predicting so that the joint model reads frame timeIndex.
    encoderFrames.copyFrame(timeIndex, encoderDestination, encoderDestinationStride);

    // The options are shared with the call's other model steps, so backings left by an earlier
    // step are cleared before these three are set.
    predictionOptions.outputBackings.clear();
    predictionOptions.outputBackings.emplace("token_id", tokenIdBacking);
    predictionOptions.outputBackings.emplace("token_prob", tokenProbBacking);
    predictionOptions.outputBackings.emplace("duration", durationBacking);
    const ml::DictionaryFeatureProvider output = model.prediction(inputProvider, predictionOptions);

    // A minimum count of 1 makes element 0 readable; the check below then demands exactly one
    // value in each output.
    const ml::MultiArray tokenId = TdtDecoderV3::extractFeatureValue(
        output, "token_id", "Joint decision output missing token_id", outputTypes::int32, 1);
    const ml::MultiArray tokenProb = TdtDecoderV3::extractFeatureValue(
        output, "token_prob", "Joint decision output missing token_prob", outputTypes::floats, 1);
    const ml::MultiArray duration = TdtDecoderV3::extractFeatureValue(
        output, "duration", "Joint decision output missing duration", outputTypes::int32, 1);
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }

    TdtJointDecision decision;
    decision.tokenId = static_cast<int>(tokenId[0]);
    decision.probability = static_cast<float>(tokenProb[0]);
    decision.durationBin = static_cast<int>(duration[0]);
    // Without top-K the optional fields stay empty and those outputs are not read.
    if (!needsTopK) {
        return decision;
    }
    decision.topKIds = extractInt32Array(output, "top_k_ids");
    decision.topKLogits = extractFloat32Array(output, "top_k_logits");
    // A lone top_k_ids or top_k_logits is an error; both absent is allowed and leaves the decision
    // without candidates.
    if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    // Equal lengths let callers pair ids and logits by index.
    if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size()) {
        throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                         std::to_string(decision.topKIds->size()) + " vs " +
                                         std::to_string(decision.topKLogits->size()));
    }
    return decision;
}

ml::MultiArray TdtModelInference::normalizeDecoderProjection(const ml::MultiArray& projection,
                                                             std::optional<ml::MultiArray> destination) {
    const std::vector<int64_t>& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeList(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != ml::MultiArrayDataType::Float32) {
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         ml::toString(projection.dataType()));
    }
    size_t hiddenAxis = 0;
    size_t timeAxis = 0;
    // The hidden axis is whichever of the last two has size 640, axis 2 checked first: [1, 1, 640]
    // gives hidden 2 and time 1, [1, 640, 1] gives hidden 1 and time 2, and [1, 640, 640] picks
    // axis 2, then fails the time check.
    if (shape[2] == kProjectionSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kProjectionSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeList(shape));
    }
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeList(shape));
    }

    ml::MultiArray target;
    // A supplied destination must already be Float32 [1, 640, 1]; it is moved into the result
    // instead of a new array being made.
    if (destination) {
        if (destination->dataType() != ml::MultiArrayDataType::Float32 ||
            destination->shape() != std::vector<int64_t>{1, kProjectionSize, 1}) {
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             dimensionsJoinedWithX(destination->shape()));
        }
        target = std::move(*destination);
    } else {
        target = ANEMemoryUtils::createAlignedArray({1, kProjectionSize, 1}, ml::MultiArrayDataType::Float32, true);
    }

    // Only the stride along the hidden axis matters because the other axes have size 1; for a
    // dense [1, 1, 640] source it is 1.
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    const int64_t destinationStride = target.strides()[1];
    if (!fitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    if (!fitsInt32(sourceStride)) {
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    }
    // The 640 values move from the source's hidden-axis stride to the target's axis-1 stride, so
    // either source layout ends in the same target layout.
    stridedCopy(kProjectionSize, projection.data<float>(), sourceStride, target.data<float>(), destinationStride);
    return target;
}

std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const ml::DictionaryFeatureProvider& provider,
                                                                     const std::string& key) {
    return extractArray<int32_t, int>(provider, key, ml::MultiArrayDataType::Int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const ml::DictionaryFeatureProvider& provider,
                                                                         const std::string& key) {
    return extractArray<float, float>(provider, key, ml::MultiArrayDataType::Float32, "Float32");
}

}  // namespace sonalith
