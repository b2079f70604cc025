/*
 * Builds, clears and refreshes the prediction network's recurrent state. Both arrays start zeroed
 * from the aligned allocator. update swaps in the decoder model's h_out and c_out outputs when
 * they are present and valid, keeps the old array when one is missing, and throws when one has the
 * wrong type or too few elements.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace sonalith {
namespace {

ml::MultiArray makeZeroedStateArray(int decoderLayers) {
    ml::MultiArray array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::hiddenSize},
                                                              ml::MultiArrayDataType::Float32, true);
    array.fill(0.0);
    return array;
}

void replaceIfPresent(const ml::DictionaryFeatureProvider& provider, const char* name, ml::MultiArray& field) {
    // The replacement must be Float32 and hold at least as many elements as the array it replaces.
    const auto fault = modelOutputFault(provider, name, outputTypes::float32, field.count());
    if (!fault) {
        field = *provider.multiArray(name);
        return;
    }
    if (fault->isMissing()) return;
    throw ASRError::processingFailed("Invalid decoder state: " + fault->description());
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeZeroedStateArray(decoderLayers)), cellState(makeZeroedStateArray(decoderLayers)) {}

// Same as the constructor, except that an allocation failure is printed to stderr and the process
// aborts instead of throwing.
TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to allocate decoder state: %s\n", error.what());
        std::fflush(stderr);
        std::abort();
    }
}

void TdtDecoderState::reset() {
    hiddenState.fill(0.0);
    cellState.fill(0.0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const ml::DictionaryFeatureProvider& decoderOutput) {
    replaceIfPresent(decoderOutput, "h_out", hiddenState);
    replaceIfPresent(decoderOutput, "c_out", cellState);
}

}  // namespace sonalith
