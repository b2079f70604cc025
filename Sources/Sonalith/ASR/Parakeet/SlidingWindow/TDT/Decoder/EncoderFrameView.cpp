/*
 * Validates one window's encoder output and reads single frames from it, whichever of the last two
 * axes holds the hidden values and whatever the strides are. The constructor works out the axes,
 * strides, usable frame count and base pointer once. copyFrame then finds each frame's start from
 * those values and hands the strided read to stridedCopy. shapeList formats shapes for the error
 * texts.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace sonalith {
namespace {

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::string shapeList(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

EncoderFrameView::EncoderFrameView(const ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
    const std::vector<int64_t>& shape = encoderOutput.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + shapeList(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    }
    // Example: shape [1, 512, 188] with expected size 512 gives hidden axis 1 and time axis 2. If
    // both dimensions equal the expected size, axis 1 is taken as hidden.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeList(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride = encoderOutput.strides()[static_cast<size_t>(timeAxis)];
    hiddenStride = encoderOutput.strides()[static_cast<size_t>(hiddenAxis)];
    const int64_t timeDimension = shape[static_cast<size_t>(timeAxis)];
    // Frames past validLength are ignored. For example, a time dimension of 188 with validLength
    // 150 gives 150 frames; a validLength of 0 or less throws.
    const int64_t usable = std::min<int64_t>(timeDimension, validLength);
    if (usable < 1) {
        throw ASRError::processingFailed("Encoder output has no frames");
    }
    // Cannot exceed int range anyway, since validLength is an int; the clamp only fixes the type.
    count = static_cast<int>(std::min<int64_t>(usable, std::numeric_limits<int>::max()));
    if (encoderOutput.dataType() != ml::MultiArrayDataType::Float32) {
        throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                         ml::toString(encoderOutput.dataType()));
    }
    basePointer = encoderOutput.data<float>();
    timeBaseOffset = timeStride < 0 ? timeStride * (timeDimension - 1) : 0;
}

// All checks run before anything is written, so a thrown error leaves `destination` untouched. The
// index is checked first, then the stride and size limits.
void EncoderFrameView::copyFrame(int index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    const float* source = basePointer + static_cast<int64_t>(index) * timeStride + timeBaseOffset;
    if (hiddenStride == 0) {
        throw ASRError::processingFailed("Invalid hidden stride: 0");
    }
    if (!fitsInt32(hiddenSize)) {
        throw ASRError::processingFailed("Hidden size exceeds supported range");
    }
    if (!fitsInt32(hiddenStride)) {
        throw ASRError::processingFailed("Hidden stride exceeds supported range");
    }
    if (!fitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    }
    // Reads hiddenSize values, one every hiddenStride elements from the frame's start.
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

}  // namespace sonalith
