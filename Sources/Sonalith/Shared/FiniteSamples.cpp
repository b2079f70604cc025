/*
 * Finds NaN and infinite floats by their bits: a value whose exponent bits are all ones is one of
 * them. firstNonFiniteSample runs a branch-free test over each full block of 256 values, and
 * searches for the exact index only in the first block that fails or in the short tail. The buffer
 * and file checks build on it.
 */
#include "Sonalith/Shared/FiniteSamples.hpp"

#include "Platform/AudioIO/AudioFile.hpp"
#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/PcmBuffer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace sonalith {

namespace {

// A fixed trip count lets the block loop vectorise under the compiler's cheapest cost model.
constexpr size_t kBlockSamples = 256;
constexpr uint32_t kExponentBits = 0x7F800000u;  // all ones: infinity or NaN

template <size_t Count>
bool blockHasNonFinite(const float* values) {
    uint32_t found = 0;
    for (size_t i = 0; i < Count; ++i) {
        // The test is ORed over the whole block rather than stopping at the first hit, so the loop
        // has no early exit.
        found |= static_cast<uint32_t>((std::bit_cast<uint32_t>(values[i]) & kExponentBits) == kExponentBits);
    }
    return found != 0;
}

std::optional<size_t> firstInBlock(std::span<const float> block, size_t offset) {
    const auto bad = std::find_if(block.begin(), block.end(), [](float value) {
        return (std::bit_cast<uint32_t>(value) & kExponentBits) == kExponentBits;
    });
    if (bad == block.end()) return std::nullopt;
    return offset + static_cast<size_t>(bad - block.begin());
}

}  // namespace

std::optional<size_t> firstNonFiniteSample(std::span<const float> samples) {
    size_t offset = 0;
    for (; offset + kBlockSamples <= samples.size(); offset += kBlockSamples) {
        if (blockHasNonFinite<kBlockSamples>(samples.data() + offset)) {
            return firstInBlock(samples.subspan(offset, kBlockSamples), offset);
        }
    }
    return firstInBlock(samples.subspan(offset), offset);
}

std::optional<size_t> firstNonFiniteFrame(const audioio::PcmBuffer& buffer) {
    if (!buffer.hasFloatData()) return std::nullopt;
    const auto& format = buffer.format();
    // Interleaved data keeps every channel in one buffer, frame by frame, so a value's index
    // divided by the channel count gives its frame: with 2 channels, value 7 is frame 3. In planar
    // data an index is already a frame.
    const size_t valuesPerFrame = format.isInterleaved ? static_cast<size_t>(format.channelCount) : 1;
    const size_t values = static_cast<size_t>(buffer.frameLength()) * valuesPerFrame;
    std::optional<size_t> first;
    for (int channel = 0; channel < buffer.bufferCount(); ++channel) {
        const std::optional<size_t> bad = firstNonFiniteSample(buffer.floatData(channel).first(values));
        // The smallest frame across all buffers is kept.
        if (bad && (!first || *bad / valuesPerFrame < *first)) first = *bad / valuesPerFrame;
    }
    return first;
}

std::string nonFiniteSampleSentence(size_t index) {
    return "sample " + std::to_string(index) + " is not a finite number";
}

void readFiniteFrames(audioio::AudioFile& file, audioio::PcmBuffer& buffer, uint32_t frameCount) {
    // The position before the read turns the buffer's frame index into one counted from the start
    // of the file.
    const auto firstFrame = static_cast<size_t>(file.framePosition());
    file.read(buffer, frameCount);
    if (const std::optional<size_t> bad = firstNonFiniteFrame(buffer)) {
        throw audioio::AudioIOError::readFailed(file.path().string(), nonFiniteSampleSentence(firstFrame + *bad));
    }
}

}  // namespace sonalith
