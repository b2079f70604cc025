#pragma once

#include <vector>

#include "Platform/AudioIO/PcmBuffer.hpp"

namespace sonalith::audioio {

// Reading a buffer's frames as Float32, whatever its sample type and interleaving. Integer
// samples are scaled to −1 … 1 (full scale of the type maps to 1).

// Appends, for each of the buffer's `frameLength` frames, the mean of its channels.
void appendChannelMean(const PcmBuffer& buffer, std::vector<float>& out);

// Appends one channel's `frameLength` samples. Throws std::out_of_range for a missing channel.
void appendChannel(const PcmBuffer& buffer, int channel, std::vector<float>& out);

}  // namespace sonalith::audioio
