#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <chrono>
#include <string>

namespace sonalith::PocketTtsSynthesizer {

// The logger of the synthesizer's operations (category "PocketTtsSynthesizer").
const AppLogger& synthesizerLogger();

// A number as "%.2f", and the seconds since `start` so, for the load and synthesis log lines.
std::string twoDecimals(double value);
std::string secondsSince(std::chrono::steady_clock::time_point start);

// `value` (a pointer or an optional taken from the store) when it is there; otherwise
// PocketTTSError::modelNotFound(what).
template <typename T>
const T& required(const T& value, const char* what) {
    if (!value) throw PocketTTSError::modelNotFound(what);
    return value;
}

}  // namespace sonalith::PocketTtsSynthesizer
