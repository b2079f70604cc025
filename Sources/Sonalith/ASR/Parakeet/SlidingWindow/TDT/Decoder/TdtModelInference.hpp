#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// One joint model decision: a token, its probability, a duration-bin index and, when asked for
// and offered by the model, the top-K candidates (both present or both absent, equal counts).
struct TdtJointDecision {
    int tokenId = 0;
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// The model steps of one decoding call and the prediction options they share. Every step sets
// the options' output backings to its own arrays just before predicting, so one value serves one
// decoding call at a time. Failures are ASRError::processingFailed with the detail texts below;
// a model's own prediction error is passed on unchanged.
struct TdtModelInference {
    ml::PredictionOptions predictionOptions;

    // One joint step at frame `timeIndex`: copies the frame into `encoderStep` (through
    // `encoderDestination` and its stride), runs the joint model with the three outputs written
    // into the backings, and reads the decision. The top-K outputs are read only with `needsTopK`.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                      const ml::MultiArray& preparedDecoderStep, const ml::Model& model,
                                      const ml::MultiArray& encoderStep, float* encoderDestination,
                                      int64_t encoderDestinationStride, const ReusableJointInputProvider& inputProvider,
                                      const ml::MultiArray& tokenIdBacking, const ml::MultiArray& tokenProbBacking,
                                      const ml::MultiArray& durationBacking, bool needsTopK);

    // Copies the 640 values of a decoder projection ([1, 640, 1] or [1, 1, 640], any strides)
    // into `destination` (Float32 [1, 640, 1]) or, without one, into a new zeroed aligned array,
    // and returns that array.
    static ml::MultiArray normalizeDecoderProjection(const ml::MultiArray& projection,
                                                     std::optional<ml::MultiArray> destination = std::nullopt);

    // The named Int32 (or Float32) output's elements in row-major order; nothing when the feature
    // is missing or not a multi-array. Fails with "Expected Int32 for <key>, got <type code>"
    // (or "Expected Float32 ...") for another element type.
    static std::optional<std::vector<int>> extractInt32Array(const ml::DictionaryFeatureProvider& provider,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const ml::DictionaryFeatureProvider& provider,
                                                                 const std::string& key);
};

}  // namespace sonalith
