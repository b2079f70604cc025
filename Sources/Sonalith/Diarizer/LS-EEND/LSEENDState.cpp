/*
 * Builds, clears and duplicates the six recurrent tensors of one LS-EEND stream. A single table
 * pairs each tensor member with its model input and output names. reset, copy and copyTo all loop
 * over that table, and begin() and end() expose it, so a new tensor needs a table row as well as a
 * field and a constructor argument. make allocates from the metadata's dimensions; reset and
 * copyTo write into the existing tensor objects, while copy allocates new ones.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDState.hpp"

#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <cstring>
#include <utility>

namespace sonalith {

namespace {

// The row order is the order begin() and end() hand out; the member pointers let one loop reach
// each field without code per tensor.
constexpr LSEENDState::Named kNamed[] = {
    {"enc_kv", "enc_kv_new", &LSEENDState::encRetKv},
    {"enc_scale", "enc_scale_new", &LSEENDState::encRetScale},
    {"enc_conv_cache", "enc_conv_cache_new", &LSEENDState::encConvCache},
    {"cnn_window", "cnn_window_new", &LSEENDState::cnnWindow},
    {"dec_kv", "dec_kv_new", &LSEENDState::decRetKv},
    {"dec_scale", "dec_scale_new", &LSEENDState::decRetScale},
};

ml::MultiArray zeroed(const std::vector<int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, ml::MultiArrayDataType::Float32, true);
}

void zeroStorage(ml::MultiArray& array) {
    // An invalid tensor, such as one in a default-constructed state, is skipped rather than
    // written through; byteExtent covers the padded storage, not only the logical elements.
    if (array.isValid()) std::memset(array.dataPointer(), 0, array.byteExtent());
}

}  // namespace

const LSEENDState::Named* LSEENDState::begin() { return std::begin(kNamed); }
const LSEENDState::Named* LSEENDState::end() { return std::end(kNamed); }

LSEENDState::LSEENDState(ml::MultiArray encRetKv, ml::MultiArray encRetScale, ml::MultiArray encConvCache,
                         ml::MultiArray cnnWindow, ml::MultiArray decRetKv, ml::MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

LSEENDState LSEENDState::make(const LSEENDMetadata& m) {
    const std::int64_t head = m.headDim();
    // Example: with encNLayers 2 and headDim 64, enc_kv is [2, 1, nHeads, 64, 64]; cnn_window
    // keeps 2 × convDelay columns, so convDelay 3 gives [1, nUnits, 6].
    return LSEENDState(zeroed({m.encNLayers, 1, m.nHeads, head, head}), zeroed({m.encNLayers, 1}),
                       zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits}), zeroed({1, m.nUnits, 2 * m.convDelay}),
                       zeroed({m.decNLayers, m.maxNspks, m.nHeads, head, head}), zeroed({m.decNLayers, 1}));
}

void LSEENDState::reset() {
    for (const Named& named : kNamed) zeroStorage(this->*named.tensor);
}

LSEENDState LSEENDState::copy() const {
    LSEENDState result;
    for (const Named& named : kNamed) {
        const ml::MultiArray& source = this->*named.tensor;
        // Each target is allocated from the source's shape, so its padding follows the aligned
        // allocator and the stride-aware copy bridges any stride difference.
        ml::MultiArray target = zeroed(source.shape());
        ANEMemoryUtils::strideAwareCopy(source, target);
        result.*named.tensor = std::move(target);
    }
    return result;
}

void LSEENDState::copyTo(LSEENDState& other) const {
    // Nothing is allocated and other's tensors are used as they stand, so other should come from
    // make with the same metadata.
    for (const Named& named : kNamed) ANEMemoryUtils::strideAwareCopy(this->*named.tensor, other.*named.tensor);
}

}  // namespace sonalith
