#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sonalith {

// A validated, strided read view over one window's encoder output, laid out [1, hidden, time]
// or [1, time, hidden] with any strides. The view keeps the array alive. Failures are
// ASRError::processingFailed with the detail texts below.
struct EncoderFrameView {
    int hiddenSize = 0;        // elements per frame
    int count = 0;             // usable frames: min(time dimension, valid length)
    ml::MultiArray array;
    int timeAxis = 0;          // 1 or 2
    int hiddenAxis = 0;        // 2 or 1
    int64_t timeStride = 0;    // elements between frames
    int64_t hiddenStride = 0;  // elements between values of one frame
    int64_t timeBaseOffset = 0;  // offset of frame 0 from `basePointer` (non-zero for a negative time stride)
    const float* basePointer = nullptr;

    // Checks, in order: rank 3 ("Invalid encoder output shape: [..]"), batch 1 ("Unsupported
    // batch dimension: <n>"), a dimension equal to `expectedHiddenSize` (dimension 1 wins a tie;
    // "Encoder hidden size mismatch: [..], expected <n>"), at least one usable frame ("Encoder
    // output has no frames"), Float32 ("Unsupported encoder output type: <type>").
    EncoderFrameView(const ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize);

    // Copies frame `index` into `destination`, one value every `destinationStride` elements.
    // Fails with "Encoder frame index out of range: <index>", "Invalid hidden stride: 0", or a
    // stride or size that does not fit 32 bits.
    void copyFrame(int index, float* destination, int64_t destinationStride) const;
};

// "[1, 512, 188]"
std::string shapeList(const std::vector<int64_t>& shape);

}  // namespace sonalith
