/*
 * Parses a bundle's metadata JSON into a BundleMetadata: the model type name, the default function
 * name, user-defined strings and schemas per function. The document must be a list holding one
 * object. Its top-level schemas become an unnamed function, followed by each entry of "functions".
 * Every failure throws ModelError(malformed) as "<prefix>: <problem>". Shapes stored as JSON text
 * inside strings are parsed again under the same depth limit.
 */
#include "Platform/ModelRuntime/Formats/BundleMetadata.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <nlohmann/json.hpp>

namespace sonalith::ml {
namespace {

using nlohmann::json;

// Real metadata nests about five levels; the limit keeps a hostile file from costing stack
// depth in the parser's caller (printing a value again recurses into it).
constexpr JsonLimits metadataLimits{.maxDepth = 64};

class MetadataReader {
public:
    explicit MetadataReader(const std::string& errorPrefix) : errorPrefix_(errorPrefix) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw ModelError(ModelError::Kind::malformed, errorPrefix_ + ": " + problem);
    }

    // Missing and null both read as the empty string, which callers treat as absent or as the
    // default. Integers become decimal text, so 1 and "1" both pass the == "1" flag checks.
    std::string stringField(const json& object, const char* key) const {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) return {};
        if (found->is_string()) return found->get<std::string>();
        if (found->is_number_integer()) return std::to_string(found->get<int64_t>());
        fail(std::string("\"") + key + "\" is not a string");
    }

    std::vector<int64_t> shapeList(const json& value, const std::string& what) const {
        if (!value.is_array()) fail(what + " is not a list of dimensions");
        std::vector<int64_t> shape;
        for (const json& dimension : value) {
            // Each dimension must be a JSON integer. For example, [1, 10] gives {1, 10}, while [1,
            // 10.0] fails.
            if (!dimension.is_number_integer()) fail(what + " holds a dimension that is not an integer");
            shape.push_back(dimension.get<int64_t>());
        }
        return shape;
    }

    // Shapes are written as JSON text inside a string: "[1, 10]", "[[1, 1], [1, 512]]".
    json embedded(const std::string& text, const std::string& what) const {
        try {
            return readJson(text, metadataLimits);
        } catch (const json::exception& error) {
            // A depth or size limit broken by the embedded text is reported as such. Any other
            // parse failure quotes the text itself.
            if (const auto problem = jsonLimitProblem(error)) fail(what + " is " + *problem);
            fail(what + " \"" + text + "\" is not a list");
        }
    }

    MultiArrayDataType dataType(const std::string& name, const std::string& feature) const {
        if (name == "Float16") return MultiArrayDataType::Float16;
        // A missing data type counts as Float32, and "Float64" is accepted as another name for
        // Double.
        if (name == "Float32" || name.empty()) return MultiArrayDataType::Float32;
        if (name == "Double" || name == "Float64") return MultiArrayDataType::Double;
        if (name == "Int32") return MultiArrayDataType::Int32;
        fail("feature \"" + feature + "\" has unsupported data type \"" + name + "\"");
    }

    FeatureType featureType(const std::string& name, const std::string& feature) const {
        // A missing type counts as MultiArray.
        if (name == "MultiArray" || name.empty()) return FeatureType::multiArray;
        if (name == "Int64") return FeatureType::int64;
        if (name == "Double") return FeatureType::double_;
        if (name == "String") return FeatureType::string;
        if (name == "State") return FeatureType::state;
        fail("feature \"" + feature + "\" has unsupported type \"" + name + "\"");
    }

    FeatureDescription feature(const json& record) const {
        if (!record.is_object()) fail("a feature record is not an object");
        FeatureDescription description;
        description.name = stringField(record, "name");
        if (description.name.empty()) fail("a feature record has no name");
        const std::string& name = description.name;
        description.type = featureType(stringField(record, "type"), name);
        description.dataType = dataType(stringField(record, "dataType"), name);
        description.shortDescription = stringField(record, "shortDescription");
        description.isOptional = stringField(record, "isOptional") == "1";
        const std::string shape = stringField(record, "shape");
        // The string must itself parse as JSON and hold a flat integer list, e.g. "[1, 10]" gives
        // {1, 10}.
        if (!shape.empty()) description.shape = shapeList(embedded(shape, "shape of \"" + name + "\""), "shape of \"" + name + "\"");
        if (stringField(record, "hasShapeFlexibility") == "1") {
            readFlexibility(record, description);
        }
        return description;
    }

    void readFlexibility(const json& record, FeatureDescription& description) const {
        const std::string& name = description.name;
        const std::string enumerated = stringField(record, "enumeratedShapes");
        const std::string range = stringField(record, "shapeRange");
        // Enumerated shapes take precedence over a range when both are given. With neither, the
        // constraint keeps its default kind even though the flexibility flag was set.
        if (!enumerated.empty()) {
            const json shapes = embedded(enumerated, "enumerated shapes of \"" + name + "\"");
            if (!shapes.is_array()) fail("enumerated shapes of \"" + name + "\" are not a list");
            description.shapeConstraint.kind = ShapeConstraint::Kind::enumerated;
            for (const json& shape : shapes) {
                description.shapeConstraint.enumeratedShapes.push_back(shapeList(shape, "an enumerated shape of \"" + name + "\""));
            }
        } else if (!range.empty()) {
            const json ranges = embedded(range, "shape range of \"" + name + "\"");
            if (!ranges.is_array()) fail("shape range of \"" + name + "\" is not a list");
            description.shapeConstraint.kind = ShapeConstraint::Kind::range;
            for (const json& bounds : ranges) {
                const std::vector<int64_t> pair = shapeList(bounds, "a size range of \"" + name + "\"");
                // Each entry holds one dimension's bounds: "[[1, 1], [1, 512]]" gives (1, 1) and
                // (1, 512). An entry of any other length fails.
                if (pair.size() != 2) fail("a size range of \"" + name + "\" is not a [lower, upper] pair");
                description.shapeConstraint.sizeRanges.emplace_back(pair[0], pair[1]);
            }
        }
    }

    std::vector<FeatureDescription> schema(const json& object, const char* key) const {
        std::vector<FeatureDescription> features;
        const auto found = object.find(key);
        // A missing or null schema is an empty list, not an error.
        if (found == object.end() || found->is_null()) return features;
        if (!found->is_array()) fail(std::string("\"") + key + "\" is not a list");
        for (const json& record : *found) features.push_back(feature(record));
        return features;
    }

    BundleMetadata::Function function(const json& object, std::string name) const {
        // The braced list evaluates left to right, so inputs are checked before outputs, and
        // outputs before states.
        return {std::move(name), schema(object, "inputSchema"), schema(object, "outputSchema"), schema(object, "stateSchema")};
    }

private:
    const std::string& errorPrefix_;
};

}  // namespace

// Returns the first function with exactly this name, or else the last unnamed one. After
// parseBundleMetadata, the unnamed top-level function exists and comes first, so an unknown name
// falls back to it. A default-constructed BundleMetadata gives nullptr.
const BundleMetadata::Function* BundleMetadata::function(const std::string& name) const {
    const Function* topLevel = nullptr;
    for (const Function& candidate : functions) {
        if (candidate.name == name) return &candidate;
        if (candidate.name.empty()) topLevel = &candidate;
    }
    return topLevel;
}

BundleMetadata parseBundleMetadata(const std::string& text, const std::string& errorPrefix) {
    const MetadataReader reader(errorPrefix);
    json document;
    try {
        document = readJson(text, metadataLimits);
    } catch (const json::exception& error) {
        // JSON that breaks a limit is reported by that limit; other parse errors are reported as
        // "not valid JSON".
        reader.fail(jsonLimitProblem(error).value_or("not valid JSON"));
    }
    // The document must be exactly [{...}]; a bare object, an empty list or two objects all fail.
    if (!document.is_array() || document.size() != 1 || !document[0].is_object()) {
        reader.fail("expected a list holding one object");
    }
    const json& object = document[0];
    BundleMetadata metadata;
    // A modelType that is missing or not an object leaves the name empty rather than failing.
    if (const auto type = object.find("modelType"); type != object.end() && type->is_object()) {
        metadata.modelTypeName = reader.stringField(*type, "name");
    }
    metadata.defaultFunctionName = reader.stringField(object, "defaultFunctionName");
    if (const auto user = object.find("userDefinedMetadata"); user != object.end() && !user->is_null()) {
        if (!user->is_object()) reader.fail("\"userDefinedMetadata\" is not an object");
        for (const auto& [key, value] : user->items()) {
            // Other values are kept as their JSON text; the depth limit bounds the printing.
            metadata.userDefined[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    // The top-level schemas always form the first function, with an empty name, even when all
    // three are empty. BundleMetadata::function falls back to it.
    metadata.functions.push_back(reader.function(object, ""));
    if (const auto list = object.find("functions"); list != object.end() && !list->is_null()) {
        if (!list->is_array()) reader.fail("\"functions\" is not a list");
        for (const json& entry : *list) {
            if (!entry.is_object()) reader.fail("a function entry is not an object");
            const std::string name = reader.stringField(entry, "name");
            // A named entry needs a non-empty name, which keeps it apart from the unnamed
            // top-level function. Duplicate names are all kept, and lookup finds the first.
            if (name.empty()) reader.fail("a function entry has no name");
            metadata.functions.push_back(reader.function(entry, name));
        }
    }
    return metadata;
}

}  // namespace sonalith::ml
