#pragma once

#include "Platform/AudioIO/PcmBuffer.hpp"

#include <span>

namespace sonalith::streamingtest {

// A deinterleaved Float32 buffer of the samples at `sampleRate` (16 kHz mono by default).
audioio::PcmBuffer pcmBuffer(std::span<const float> samples, double sampleRate = 16000.0);

}  // namespace sonalith::streamingtest
