/*
 * Decodes voice-style JSON into nested components, writes them back, and loads a style file into
 * flat vectors. `fromJson` uses the helpers here, each of which throws std::invalid_argument
 * naming the place that is wrong. `load` wraps read and decode errors as voiceStyleLoadFailed,
 * checks both dims against the constants, and then flattens the data.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace sonalith {

namespace {

using Json = nlohmann::json;

// The object check comes first, so a non-object is reported before any key is looked up.
const Json& member(const Json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("key \"" + std::string(key) + "\" missing in " + where);
    return *found;
}

const Json& arrayMember(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_array()) throw std::invalid_argument(where + "." + key + " is not an array");
    return value;
}

// A style number as the model reads it. A number beyond the single-precision range has no such
// value (narrowing it is undefined), so the file is refused rather than read as infinity.
float styleValue(const Json& value, const std::string& where) {
    if (!value.is_number()) throw std::invalid_argument(where + ".data holds a value that is not a number");
    // Integers are read as double too, so both integer and fractional entries are accepted.
    const double number = value.get<double>();
    // The negated comparison also refuses NaN. A value of 1e39 is refused, while 3.4e38 passes.
    if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        throw std::invalid_argument(where + ".data holds a value beyond the single-precision range");
    }
    return static_cast<float>(number);
}

// Requires arrays nested three deep; inner lengths may differ, and nothing is compared with dims
// here. An empty outer array gives an empty result.
std::vector<std::vector<std::vector<float>>> nestedData(const Json& data, const std::string& where) {
    std::vector<std::vector<std::vector<float>>> result;
    for (const Json& outer : data) {
        if (!outer.is_array()) throw std::invalid_argument(where + ".data is not nested three levels deep");
        auto& rows = result.emplace_back();
        for (const Json& inner : outer) {
            if (!inner.is_array()) throw std::invalid_argument(where + ".data is not nested three levels deep");
            auto& values = rows.emplace_back();
            values.reserve(inner.size());
            for (const Json& value : inner) values.push_back(styleValue(value, where));
        }
    }
    return result;
}

// A missing top-level key is reported against "the style file"; later errors name the key. Data is
// checked before dims and dims before type, so the first fault in that order is the one thrown.
Supertonic3VoiceStyleData::Component component(const Json& root, const char* key) {
    const std::string where = key;
    const Json& object = member(root, key, "the style file");
    Supertonic3VoiceStyleData::Component result;
    result.data = nestedData(arrayMember(object, "data", where), where);
    for (const Json& dim : arrayMember(object, "dims", where)) {
        if (!dim.is_number_integer()) throw std::invalid_argument(where + ".dims holds a value that is not an integer");
        result.dims.push_back(dim.get<int64_t>());
    }
    const Json& type = member(object, "type", where);
    if (!type.is_string()) throw std::invalid_argument(where + ".type is not a string");
    result.type = type.get<std::string>();
    return result;
}

// ordered_json keeps the insertion order data, dims, type. The values written are the floats as
// read, not the original text.
nlohmann::ordered_json componentJson(const Supertonic3VoiceStyleData::Component& component) {
    nlohmann::ordered_json json;
    json["data"] = component.data;
    json["dims"] = component.dims;
    json["type"] = component.type;
    return json;
}

// `reserved` is only a capacity hint. Values are appended outer to inner, which gives row-major
// order.
std::vector<float> flattened(const std::vector<std::vector<std::vector<float>>>& data, size_t reserved) {
    std::vector<float> values;
    values.reserve(reserved);
    for (const auto& rows : data) {
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

// Room for the product of the dims, as far as it is a sane count.
size_t dimsProduct(const std::vector<int64_t>& dims) {
    const std::optional<int64_t> product = checkedProduct(dims);
    // [1, 50, 256] gives 12800. An overflowing product, or one above 2^24 (16,777,216), reserves
    // nothing.
    return product && *product <= (int64_t{1} << 24) ? static_cast<size_t>(*product) : 0;
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJson(std::string_view text) {
    const std::optional<Json> root = tryReadJson(text);
    // An empty optional means the text did not parse.
    if (!root) throw std::invalid_argument("not valid JSON");
    // Braced initialisers run left to right, so a fault in "style_ttl" is reported before any
    // fault in "style_dp".
    return {component(*root, "style_ttl"), component(*root, "style_dp")};
}

std::string Supertonic3VoiceStyleData::toJson() const {
    nlohmann::ordered_json json;
    json["style_ttl"] = componentJson(styleTtl);
    json["style_dp"] = componentJson(styleDp);
    return json.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFileText(file);
    } catch (const std::exception& error) {
        // Read errors carry no prefix, while decode errors below add "decode: ", which lets a
        // caller tell the two apart.
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.what());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::fromJson(text);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
    }
    using namespace Supertonic3Constants;
    const std::vector<int64_t> ttlExpected{1, ttlStyleTokens, ttlStyleDim};
    const std::vector<int64_t> dpExpected{1, dpStyleTokens, dpStyleDim};
    // Dims are checked only after the whole file has decoded.
    if (data.styleTtl.dims != ttlExpected) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlExpected, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpExpected) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpExpected, data.styleDp.dims);
    }
    Supertonic3VoiceStyle style;
    // "/x/M1.json" gives "M1".
    style.name = file.stem().string();
    style.ttlValues = flattened(data.styleTtl.data, dimsProduct(data.styleTtl.dims));
    style.ttlDims = data.styleTtl.dims;
    style.dpValues = flattened(data.styleDp.data, dimsProduct(data.styleDp.dims));
    style.dpDims = data.styleDp.dims;
    return style;
}

}  // namespace sonalith
