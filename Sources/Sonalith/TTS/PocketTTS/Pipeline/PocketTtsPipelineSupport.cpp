/*
 * Small helpers shared by the synthesizer's log lines and the store's getters.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsPipelineSupport.hpp"

#include <cstdio>

namespace sonalith::PocketTtsSynthesizer {

const AppLogger& synthesizerLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

std::string twoDecimals(double value) {
    char text[32];
    // Rounds to two places, e.g. 3.14159 gives 3.14.
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Elapsed time as fractional seconds, e.g. 1500 ms gives 1.50.
std::string secondsSince(std::chrono::steady_clock::time_point start) {
    return twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace sonalith::PocketTtsSynthesizer
