#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The timing record a recognition result may carry.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;    // seconds in the preprocessor model
    double encoderTime = 0;         // seconds in the encoder model
    double decoderTime = 0;         // seconds decoding
    double totalProcessingTime = 0; // seconds for the whole recognition
    float rtfx = 0;                 // audio seconds per processing second
    float peakMemoryMB = 0;         // peak resident memory in megabytes
    std::optional<float> gpuUtilization;  // percent, when known

    // Eight lines without a final line feed, for example
    // "Performance Metrics:\n- Preprocessor: 0.123s\n ... \n- GPU Utilization: N/A".
    std::string summary() const;

    // A JSON object keyed by the field names; "gpuUtilization" is left out when absent.
    std::string toJson() const;

    // Reads `toJson`'s form. The six other keys are required and must hold numbers; "gpuUtilization"
    // may be absent or null. Throws `ASRPerformanceMetricsError` otherwise.
    static ASRPerformanceMetrics fromJson(std::string_view json);

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// Decoding failures of `ASRPerformanceMetrics::fromJson`.
class ASRPerformanceMetricsError : public SonalithError {
public:
    enum class Kind { malformed, missingKey, wrongType };

    // "performance metrics are not valid JSON: " + reason (the parser's text, or "not a JSON object")
    static ASRPerformanceMetricsError malformed(std::string reason);
    // "performance metrics lack the key \"" + key + "\""
    static ASRPerformanceMetricsError missingKey(std::string key);
    // "performance metrics key \"" + key + "\" must be a number that fits its field"
    static ASRPerformanceMetricsError wrongType(std::string key);

    Kind kind;
    std::string detail;  // the reason or the key

private:
    ASRPerformanceMetricsError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
