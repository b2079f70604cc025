/*
 * Renders the timing record as an eight-line summary or a JSON object, and reads that JSON back
 * with typed errors. fromJson parses through readOrderedJson and turns parser failures into
 * malformed errors. It then pulls each key through readDouble, which separates a missing key from
 * a non-number, and narrowed, which rejects finite values too large for the float fields. toJson
 * writes the keys in insertion order through ordered_json, passing the float fields through
 * shortestWidened.
 */
#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"

#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Any JSON number, integer or floating, is read as a double; a missing key and a present
// non-number give different error kinds.
double readDouble(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw ASRPerformanceMetricsError::missingKey(key);
    if (!found->is_number()) throw ASRPerformanceMetricsError::wrongType(key);
    return found->get<double>();
}

float narrowed(double value, const char* key) {
    // Only finite values beyond the float range are refused: 1e39 throws wrongType, while an
    // infinite or NaN double is cast as it is.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        throw ASRPerformanceMetricsError::wrongType(key);
    }
    return static_cast<float>(value);
}

}  // namespace

ASRPerformanceMetricsError::ASRPerformanceMetricsError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

ASRPerformanceMetricsError ASRPerformanceMetricsError::malformed(std::string reason) {
    const std::string message = "performance metrics are not valid JSON: " + reason;
    return ASRPerformanceMetricsError(Kind::malformed, std::move(reason), message);
}

ASRPerformanceMetricsError ASRPerformanceMetricsError::missingKey(std::string key) {
    const std::string message = "performance metrics lack the key \"" + key + "\"";
    return ASRPerformanceMetricsError(Kind::missingKey, std::move(key), message);
}

ASRPerformanceMetricsError ASRPerformanceMetricsError::wrongType(std::string key) {
    const std::string message = "performance metrics key \"" + key + "\" must be a number that fits its field";
    return ASRPerformanceMetricsError(Kind::wrongType, std::move(key), message);
}

std::string ASRPerformanceMetrics::summary() const {
    // Times are shown with three decimals, RTFx, memory and GPU with one; an absent GPU value
    // prints N/A.
    std::string text = "Performance Metrics:\n- Preprocessor: " + fixedDecimalText(preprocessorTime, 3);
    text += "s\n- Encoder: " + fixedDecimalText(encoderTime, 3);
    text += "s\n- Decoder: " + fixedDecimalText(decoderTime, 3);
    text += "s\n- Total: " + fixedDecimalText(totalProcessingTime, 3);
    text += "s\n- RTFx: " + fixedDecimalText(rtfx, 1);
    text += "x real-time\n- Peak Memory: " + fixedDecimalText(peakMemoryMB, 1);
    text += " MB\n- GPU Utilization: ";
    text += gpuUtilization ? (fixedDecimalText(*gpuUtilization, 1) + "%") : std::string("N/A");
    return text;
}

std::string ASRPerformanceMetrics::toJson() const {
    OrderedJson object = OrderedJson::object();
    object["preprocessorTime"] = preprocessorTime;
    object["encoderTime"] = encoderTime;
    object["decoderTime"] = decoderTime;
    object["totalProcessingTime"] = totalProcessingTime;
    // The double fields are stored as they are; the float fields go through shortestWidened first.
    object["rtfx"] = shortestWidened(rtfx);
    object["peakMemoryMB"] = shortestWidened(peakMemoryMB);
    if (gpuUtilization) object["gpuUtilization"] = shortestWidened(*gpuUtilization);
    return object.dump();
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(std::string_view json) {
    OrderedJson object;
    try {
        // Only parser errors become malformed; any other exception from reading passes through
        // unchanged.
        object = readOrderedJson(json);
    } catch (const OrderedJson::parse_error& error) {
        throw ASRPerformanceMetricsError::malformed(error.what());
    }
    // A valid JSON array or scalar is also rejected as malformed, with the fixed reason "not a
    // JSON object".
    if (!object.is_object()) throw ASRPerformanceMetricsError::malformed("not a JSON object");

    ASRPerformanceMetrics metrics;
    // Keys are read in this order, so when several are wrong the first missing or mistyped one in
    // this list is reported.
    metrics.preprocessorTime = readDouble(object, "preprocessorTime");
    metrics.encoderTime = readDouble(object, "encoderTime");
    metrics.decoderTime = readDouble(object, "decoderTime");
    metrics.totalProcessingTime = readDouble(object, "totalProcessingTime");
    metrics.rtfx = narrowed(readDouble(object, "rtfx"), "rtfx");
    metrics.peakMemoryMB = narrowed(readDouble(object, "peakMemoryMB"), "peakMemoryMB");
    const auto gpu = object.find("gpuUtilization");
    // An explicit null is treated like an absent key and leaves gpuUtilization empty; any other
    // value must be a number that fits a float.
    if (gpu != object.end() && !gpu->is_null()) {
        metrics.gpuUtilization = narrowed(readDouble(object, "gpuUtilization"), "gpuUtilization");
    }
    return metrics;
}

}  // namespace sonalith
