#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDState.hpp"

namespace sonalith {

// The LS-EEND model's inputs for one stream: mel features, validity mask and the recurrent state,
// with output backings that make the model write "probs" into `outputProbs` and every new state
// tensor over the very tensor it came from, so a prediction copies only the result rows.
//
// Not thread-safe: one stream's front end fills it and one thread predicts with it.
class LSEENDInput : public ml::FeatureProvider {
public:
    // Takes the state when given, else a zeroed one. Throws what allocation throws.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Installs the given tensors themselves and re-points the output backings at them.
    void setState(LSEENDState state);
    void resetState();

    const ml::MultiArray& melFeatures() const { return melFeatures_; }
    const ml::MultiArray& decoderMask() const { return decoderMask_; }
    const ml::MultiArray& outputProbs() const { return outputProbs_; }
    const ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    // Copies the mask, then the mel frames; a buffer of the wrong size throws
    // `LSEENDError::invalidInputSize` ("Input size mismatch: new=<n> expected=<m>") and is not
    // copied. Warm-up is the given count, else the number of zeros in the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

private:
    void refreshOutputBackings();

    LSEENDState state_;
    ml::MultiArray melFeatures_;
    ml::MultiArray decoderMask_;
    ml::MultiArray outputProbs_;
    ml::PredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

}  // namespace sonalith
