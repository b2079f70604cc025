/*
 * Holds the tensors one model call reads and writes. loadInputs fills the features and mask, and
 * featureValue serves them and each state tensor to the runtime by name. The output backings point
 * "probs" and each state output at held tensors, so a prediction writes in place. Replacing the
 * state through setState re-points those backings.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDInput.hpp"

#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

namespace {

// Checks the size before copying, so a mismatch leaves the target untouched.
void copyExactly(std::span<const float> source, ml::MultiArray& target) {
    if (static_cast<std::int64_t>(source.size()) != target.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(source.size()) +
                                            " expected=" + std::to_string(target.count()));
    }
    std::copy(source.begin(), source.end(), target.data<float>());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState::make(metadata)),
      melFeatures_({1, metadata.melFrames(), metadata.nMels}, ml::MultiArrayDataType::Float32),
      decoderMask_({metadata.chunkSize}, ml::MultiArrayDataType::Float32),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      ml::MultiArrayDataType::Float32, false)) {
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    refreshOutputBackings();
}

void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::refreshOutputBackings() {
    predictionOptions_.outputBackings.clear();
    predictionOptions_.outputBackings.emplace("probs", outputProbs_);
    for (auto named = LSEENDState::begin(); named != LSEENDState::end(); ++named) {
        predictionOptions_.outputBackings.emplace(named->output, state_.*(named->tensor));
    }
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // The mask goes first, so a wrong mel size throws after the new mask is in place, with the old
    // features and warm-up kept.
    copyExactly(decoderMask, decoderMask_);
    copyExactly(melFeatures, melFeatures_);
    // For example, a mask of [0, 0, 1 × 8] gives warm-up 2.
    warmupFrames_ = warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

// A fixed list, while featureValue finds state names in LSEENDState's table; the two must name the
// same inputs.
std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return ml::FeatureValue(melFeatures_);
    if (name == "valid_mask") return ml::FeatureValue(decoderMask_);
    for (auto named = LSEENDState::begin(); named != LSEENDState::end(); ++named) {
        if (name == named->input) return ml::FeatureValue(state_.*(named->tensor));
    }
    return std::nullopt;
}

}  // namespace sonalith
