/*
 * Builds a one-channel float PCM buffer at the given rate for tests, copies the samples into it
 * and sets its frame length to their count.
 */
#include "StreamingTestSupport.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonalith::streamingtest {

audioio::PcmBuffer pcmBuffer(std::span<const float> samples, double sampleRate) {
    // Capacity is at least one frame, so an empty span does not ask for a zero-frame buffer; the
    // frame length is then set to zero.
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(sampleRate, 1),
                                           static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
    if (!buffer) throw std::runtime_error("cannot make a PCM buffer");
    std::copy(samples.begin(), samples.end(), buffer->floatData(0).begin());
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    return *buffer;
}

}  // namespace sonalith::streamingtest
