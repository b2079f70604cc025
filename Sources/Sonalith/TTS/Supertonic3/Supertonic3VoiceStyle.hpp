#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A voice-style file as stored: the objects "style_ttl" and "style_dp", each with "data" (a
// three-level nested array of numbers), "dims" and "type".
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;  // "data"
        std::vector<int64_t> dims;                          // "dims"
        std::string type;                                   // "type", read and not interpreted
    };

    Component styleTtl;  // "style_ttl"
    Component styleDp;   // "style_dp"

    // Throws std::invalid_argument naming what is wrong (not JSON, a key missing, a value of the
    // wrong kind; dims must be integers). Further members are ignored.
    static Supertonic3VoiceStyleData fromJson(std::string_view text);
    // The same layout, keys in field order.
    std::string toJson() const;
};

// A loaded voice style, the "voice" a synthesis call takes: the "style_ttl" values (text
// encoder and vector estimator, [1, 50, 256]) and the "style_dp" values (duration predictor,
// [1, 8, 16]), flattened row-major. A plain value.
struct Supertonic3VoiceStyle {
    std::string name;               // the file name without its extension ("M1")
    std::vector<float> ttlValues;   // 12,800 values for a valid file
    std::vector<int64_t> ttlDims;   // [1, 50, 256] once loaded
    std::vector<float> dpValues;    // 128 values for a valid file
    std::vector<int64_t> dpDims;    // [1, 8, 16] once loaded

    // Reads a style file from disk (never the network). Throws Supertonic3Error:
    // voiceStyleLoadFailed when the file cannot be read or decoded ("decode: ..."),
    // voiceStyleShapeMismatch when "style_ttl" or then "style_dp" has other dims. The value
    // count is not checked against the dims here; the synthesizer refuses a mismatch.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace sonalith
