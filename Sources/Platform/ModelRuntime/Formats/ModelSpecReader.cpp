// Field numbers follow the Model, FeatureTypes and MIL protobuf schemas of the model format.
#include "Platform/ModelRuntime/Formats/ModelSpecReader.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Formats/ProtoReader.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdio>
#include <cstring>
#include <map>

namespace sonalith::ml {
namespace {

using nlohmann::ordered_json;
// Maximum recursion depth for nested value types and values, checked by checkDepth at each
// recursive entry.
constexpr int maxDepth = 64;

// Throws ModelError(unsupported) prefixed with the reader's source name, for input that is well
// formed but cannot be run here.
[[noreturn]] void unsupported(const ProtoReader& reader, const std::string& problem) {
    throw ModelError(ModelError::Kind::unsupported, std::string(reader.source()) + ": " + problem);
}

void checkDepth(const ProtoReader& reader, int depth) {
    if (depth > maxDepth) reader.fail("messages nested deeper than " + std::to_string(maxDepth) + " levels");
}

// Maps the wire data-type code to a DType; an unknown code is reported as unsupported rather than
// malformed.
DType dtypeOf(uint64_t code, const ProtoReader& reader) {
    static const std::map<uint64_t, DType> codes{
        {1, DType::Bool},    {2, DType::String},  {10, DType::Float16}, {11, DType::Float32}, {12, DType::Float64},
        {13, DType::BFloat16}, {21, DType::Int8}, {22, DType::Int16},   {23, DType::Int32},   {24, DType::Int64},
        {25, DType::Int4},   {31, DType::UInt8},  {32, DType::UInt16},  {33, DType::UInt32},  {34, DType::UInt64},
        {35, DType::UInt4},  {36, DType::UInt2},  {37, DType::UInt1},   {38, DType::UInt6},   {39, DType::UInt3},
    };
    const auto found = codes.find(code);
    if (found == codes.end()) unsupported(reader, "data type " + std::to_string(code) + " is not supported");
    return found->second;
}

// Reads one dimension message: a constant (field 1 holding a size in field 1) gives its size, and
// anything else leaves -1, the `?` marker used in MilType::shape.
int64_t dimension(ProtoReader reader) {
    int64_t size = -1;
    while (reader.next()) {
        if (reader.field() == 1) {
            // A constant with no size field counts as 0, not as unknown.
            size = 0;
            ProtoReader constant = reader.message();
            while (constant.next()) {
                if (constant.field() == 1) size = static_cast<int64_t>(constant.varint());
                else constant.skip();
            }
            // Sizes are kept within INT32_MAX, so later products of dimensions start from bounded
            // factors.
            if (size < 0 || size > INT32_MAX) reader.fail("dimension out of range");
        } else {
            reader.skip();
        }
    }
    return size;
}

// Decodes a value-type message into a MilType; each nested type recurses with depth + 1, so deep
// nesting ends at maxDepth.
MilType valueType(ProtoReader reader, int depth) {
    checkDepth(reader, depth);
    MilType type;
    while (reader.next()) {
        switch (reader.field()) {
        case 1: {  // tensorType
            ProtoReader tensor = reader.message();
            int64_t rank = 0;
            while (tensor.next()) {
                // Fields may arrive in any order; rank and dimensions are compared only after the
                // whole tensor message is read.
                if (tensor.field() == 1) type.dtype = dtypeOf(tensor.varint(), tensor);
                else if (tensor.field() == 2) rank = tensor.signedVarint();
                else if (tensor.field() == 3) type.shape.push_back(dimension(tensor.message()));
                else tensor.skip();
            }
            // A negative declared rank means unknown rank, which MilType cannot represent.
            if (rank < 0) unsupported(reader, "tensors of unknown rank are not supported");
            if (static_cast<size_t>(rank) != type.shape.size()) reader.fail("tensor rank does not match its dimensions");
            if (type.shape.size() > 16) reader.fail("rank above 16");
            break;
        }
        case 2: {  // listType
            type.kind = MilType::Kind::list;
            ProtoReader list = reader.message();
            while (list.next()) {
                if (list.field() == 1) type.elements.push_back(valueType(list.message(), depth + 1));
                else if (list.field() == 2) type.listLength = dimension(list.message());
                else list.skip();
            }
            break;
        }
        case 3: {  // tupleType
            type.kind = MilType::Kind::tuple;
            ProtoReader tuple = reader.message();
            while (tuple.next()) {
                if (tuple.field() == 1) type.elements.push_back(valueType(tuple.message(), depth + 1));
                else tuple.skip();
            }
            break;
        }
        case 4: {  // dictionaryType
            type.kind = MilType::Kind::dict;
            // Dict types always hold exactly two slots, key then value, filled from fields 1 and
            // 2; a missing field leaves that slot as a default tensor type.
            type.elements.resize(2);
            ProtoReader dict = reader.message();
            while (dict.next()) {
                if (dict.field() == 1 || dict.field() == 2) type.elements[dict.field() - 1] = valueType(dict.message(), depth + 1);
                else dict.skip();
            }
            break;
        }
        case 5: {  // stateType
            type.kind = MilType::Kind::state;
            ProtoReader state = reader.message();
            while (state.next()) {
                if (state.field() == 1) type.elements.push_back(valueType(state.message(), depth + 1));
                else state.skip();
            }
            // A state type must wrap exactly one type; zero or several are refused.
            if (type.elements.size() != 1) reader.fail("state type without a wrapped type");
            break;
        }
        default: reader.skip(); break;
        }
    }
    return type;
}

// As many values as the program parser takes inline: a larger immediate would cost its text
// many times over and then be refused by the loader anyway.
constexpr uint64_t maxImmediateElements = uint64_t{1} << 20;

// Checks a running element count against maxImmediateElements; callers pass the count the result
// would reach so the check happens before the values are appended.
void checkImmediateSize(uint64_t count, const ProtoReader& reader) {
    if (count > maxImmediateElements) {
        reader.fail("an immediate value holds more than " + std::to_string(maxImmediateElements) +
                    " elements; larger constants belong in the weight file");
    }
}

// Builds a number literal from its text spelling, the form the printer writes back unchanged.
MilLiteral number(std::string text) { return {MilLiteral::Kind::number, std::move(text), false, {}}; }

// Non-finite values get fixed spellings; finite ones use `%a` hexadecimal notation, which writes
// the double exactly, e.g. 0.5 becomes `0x1p-1`.
std::string floatText(double value) {
    if (value != value) return "nan";
    if (value == __builtin_inf()) return "inf";
    if (value == -__builtin_inf()) return "-inf";
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// Expands a packed byte string into one number literal per element, according to the tensor's
// dtype.
std::vector<MilLiteral> unpackBytes(std::span<const uint8_t> bytes, DType type, const ProtoReader& reader) {
    // The byte count is checked first; it bounds every whole-byte dtype's element count before any
    // vector grows.
    checkImmediateSize(bytes.size(), reader);
    std::vector<MilLiteral> values;
    switch (type) {
    case DType::Float16:
        // Float16 values are little-endian byte pairs widened to float for printing; a trailing
        // odd byte is ignored.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) values.push_back(number(floatText(float16ToFloat(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)))));
        return values;
    case DType::Int8:
        for (uint8_t b : bytes) values.push_back(number(std::to_string(static_cast<int8_t>(b))));
        return values;
    case DType::UInt8:
        for (uint8_t b : bytes) values.push_back(number(std::to_string(b)));
        return values;
    case DType::UInt32:
    case DType::Int32:
        for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
            // Little-endian 32-bit words; the same bits print as signed for Int32 and unsigned for
            // UInt32, and trailing bytes short of a word are ignored.
            const uint32_t v = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
            values.push_back(number(type == DType::Int32 ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v)));
        }
        return values;
    default: break;
    }
    // Sub-byte types are packed least significant bit first; any other dtype has no byte encoding
    // here.
    unsigned bits = 0;
    switch (type) {
    case DType::Int4: case DType::UInt4: bits = 4; break;
    case DType::UInt1: bits = 1; break;
    case DType::UInt2: bits = 2; break;
    case DType::UInt3: bits = 3; break;
    case DType::UInt6: bits = 6; break;
    default: unsupported(reader, std::string("byte-encoded ") + dtypeName(type) + " values are not supported");
    }
    // Leftover bits that do not fill an element are dropped: two bytes of UInt6 give 16 / 6 = 2
    // values.
    const uint64_t count = bytes.size() * 8 / bits;
    // Repeated because sub-byte types yield more elements than bytes, up to eight per byte for
    // UInt1.
    checkImmediateSize(count, reader);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        for (unsigned b = 0; b < bits; ++b) {
            const uint64_t bit = i * bits + b;
            value |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        // Int4 is two's complement: a raw nibble of 15 has bit 8 set and becomes 15 - 16 = -1,
        // while 7 stays 7.
        const int32_t signedValue = type == DType::Int4 && (value & 8u) ? static_cast<int32_t>(value) - 16 : static_cast<int32_t>(value);
        values.push_back(number(std::to_string(signedValue)));
    }
    return values;
}

// Reads a tensor-value message, where members 1 to 7 each wrap a list whose field 1 carries the
// values in one encoding; all lists found are concatenated in wire order.
std::vector<MilLiteral> tensorValues(ProtoReader reader, DType type) {
    std::vector<MilLiteral> values;
    while (reader.next()) {
        const uint32_t member = reader.field();
        if (member < 1 || member > 7) {
            reader.skip();
            continue;
        }
        ProtoReader list = reader.message();
        while (list.next()) {
            if (list.field() != 1) {
                list.skip();
                continue;
            }
            switch (member) {
            case 1: {
                // Member 1 holds 32-bit float bit patterns, reinterpreted and then printed exactly
                // through floatText.
                const auto bitsList = list.fixed32s();
                checkImmediateSize(values.size() + bitsList.size(), list);
                for (uint32_t bits : bitsList) values.push_back(number(floatText(std::bit_cast<float>(bits))));
                break;
            }
            case 2:
            case 3:
            case 5: {
                const auto numbers = list.varints();
                checkImmediateSize(values.size() + numbers.size(), list);
                for (uint64_t v : numbers) {
                    if (member == 2) values.push_back(number(std::to_string(static_cast<int32_t>(v))));
                    // Member 3 values become booleans, true for any non-zero varint.
                    if (member == 3) values.push_back({MilLiteral::Kind::boolean, "", v != 0, {}});
                    if (member == 5) values.push_back(number(std::to_string(static_cast<int64_t>(v))));
                }
                break;
            }
            // Strings arrive one field at a time, so their count is checked by the check after the
            // switch.
            case 4: values.push_back({MilLiteral::Kind::string, list.string(), false, {}}); break;
            case 6: {
                const auto bitsList = list.fixed64s();
                checkImmediateSize(values.size() + bitsList.size(), list);
                for (uint64_t bits : bitsList) values.push_back(number(floatText(std::bit_cast<double>(bits))));
                break;
            }
            case 7: {
                // Member 7 is a packed byte string whose layout depends on the declared dtype;
                // unpackBytes checks its own size before the combined total is checked here.
                auto unpacked = unpackBytes(list.bytes(), type, list);
                checkImmediateSize(values.size() + unpacked.size(), list);
                values.insert(values.end(), unpacked.begin(), unpacked.end());
                break;
            }
            }
            // Checked after every list item, so repeated small fields cannot add up past the
            // limit.
            checkImmediateSize(values.size(), list);
        }
    }
    return values;
}

// Declared ahead so immediate can recurse into tuple, list and dict items.
MilValue value(ProtoReader reader, int depth);

// Turns an immediate-value message into a literal tree shaped by the declared type.
MilLiteral immediate(ProtoReader reader, const MilType& type, int depth) {
    checkDepth(reader, depth);
    MilLiteral literal;
    while (reader.next()) {
        switch (reader.field()) {
        case 1: {
            std::vector<MilLiteral> values = tensorValues(reader.message(), type.dtype);
            // A rank-0 tensor becomes the single scalar literal itself; other tensors become an
            // array of the flat values.
            if (type.isTensor() && type.shape.empty()) {
                // Element counts are not checked against a declared non-scalar shape here, only
                // the scalar case.
                if (values.size() != 1) reader.fail("a scalar holds " + std::to_string(values.size()) + " values");
                literal = values[0];
            } else {
                literal = {MilLiteral::Kind::array, "", false, std::move(values)};
            }
            break;
        }
        case 2:
        case 3: {  // tuple, list: repeated Value
            literal.kind = reader.field() == 2 ? MilLiteral::Kind::tuple : MilLiteral::Kind::array;
            ProtoReader items = reader.message();
            while (items.next()) {
                // Each item is decoded as a full value, but only its literal content is kept; the
                // item types are dropped.
                if (items.field() == 1) literal.items.push_back(value(items.message(), depth + 1).content);
                else items.skip();
            }
            break;
        }
        case 4: {  // dictionary: repeated KeyValuePair
            literal.kind = MilLiteral::Kind::dict;
            ProtoReader pairs = reader.message();
            while (pairs.next()) {
                if (pairs.field() != 1) {
                    pairs.skip();
                    continue;
                }
                // Each key/value pair becomes a two-item dict literal, key first, inside the outer
                // dict literal.
                MilLiteral pair{MilLiteral::Kind::dict, "", false, {}};
                ProtoReader entry = pairs.message();
                while (entry.next()) {
                    if (entry.field() == 1 || entry.field() == 2) pair.items.push_back(value(entry.message(), depth + 1).content);
                    else entry.skip();
                }
                literal.items.push_back(std::move(pair));
            }
            break;
        }
        default: reader.skip(); break;
        }
    }
    return literal;
}

// Reads a value message: its type (field 2), inline immediate bytes (field 3) and weight-file
// reference (field 5).
MilValue value(ProtoReader reader, int depth) {
    checkDepth(reader, depth);
    MilValue result;
    std::span<const uint8_t> immediateBytes;
    bool hasImmediate = false;
    while (reader.next()) {
        if (reader.field() == 2) {
            result.type = valueType(reader.message(), depth + 1);
        } else if (reader.field() == 3) {
            // The immediate is only remembered here, because decoding it needs the type, which may
            // come later in the message.
            immediateBytes = reader.bytes();
            hasImmediate = true;
        } else if (reader.field() == 5) {
            // Missing path or offset fields leave an empty path or offset 0.
            MilBlobReference blob;
            ProtoReader file = reader.message();
            while (file.next()) {
                if (file.field() == 1) blob.path = file.string();
                else if (file.field() == 2) blob.offset = file.varint();
                else file.skip();
            }
            result.blob = blob;
        } else {
            reader.skip();
        }
    }
    // The type may follow the immediate value on the wire; decode once both are known.
    if (hasImmediate && !result.blob) result.content = immediate(ProtoReader(immediateBytes, reader.source()), result.type, depth + 1);
    return result;
}

// Reads a name and its type; types start at depth 1 since they do not sit inside a value.
MilTypedName namedValueType(ProtoReader reader) {
    MilTypedName named;
    while (reader.next()) {
        if (reader.field() == 1) named.name = reader.string();
        else if (reader.field() == 2) named.type = valueType(reader.message(), 1);
        else reader.skip();
    }
    return named;
}

// map<string, X> entries: key = 1, value = 2.
template <typename ReadValue>
void mapEntry(ProtoReader entry, ReadValue readValue) {
    // The value bytes are read after the whole entry is scanned, so key and value may arrive in
    // either order; a missing value gives an empty reader and a missing key an empty name.
    std::string key;
    std::span<const uint8_t> valueBytes;
    while (entry.next()) {
        if (entry.field() == 1) key = entry.string();
        else if (entry.field() == 2) valueBytes = entry.bytes();
        else entry.skip();
    }
    readValue(key, ProtoReader(valueBytes, entry.source()));
}

// Each field 1 is one binding: a variable name, an inline value, or both as written; bindings keep
// their wire order.
MilArgument argument(const std::string& name, ProtoReader reader) {
    MilArgument result{name, {}, false};
    while (reader.next()) {
        if (reader.field() != 1) {
            reader.skip();
            continue;
        }
        ProtoReader binding = reader.message();
        MilArgumentItem item;
        while (binding.next()) {
            if (binding.field() == 1) item.name = binding.string();
            else if (binding.field() == 2) item.value = std::make_shared<const MilValue>(value(binding.message(), 1));
            else binding.skip();
        }
        result.items.push_back(std::move(item));
    }
    // Only exactly one binding makes a plain argument; zero or several are treated as a tuple,
    // which the printer writes in parentheses.
    result.isTuple = result.items.size() != 1;
    return result;
}

MilOperation operation(ProtoReader reader) {
    MilOperation op;
    while (reader.next()) {
        switch (reader.field()) {
        case 1: op.opType = reader.string(); break;
        case 2: mapEntry(reader.message(), [&](const std::string& key, ProtoReader v) { op.arguments.push_back(argument(key, v)); }); break;
        case 3: op.outputs.push_back(namedValueType(reader.message())); break;
        // A nested block is refused outright; unsupported never returns, so this case does not
        // fall into case 5.
        case 4: unsupported(reader, "op \"" + op.opType + "\" has a nested block; control flow is not supported");
        case 5:
            mapEntry(reader.message(), [&](const std::string& key, ProtoReader v) { op.attributes.push_back({key, value(std::move(v), 1)}); });
            break;
        default: reader.skip(); break;
        }
    }
    return op;
}

// Translates the stored opset name into the short tag kept in MilFunction::opset; unknown names
// pass through unchanged.
std::string opsetTag(const std::string& opset) {
    static const std::map<std::string, std::string> tags{
        {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}, {"CoreML9", "ios26"}};
    const auto found = tags.find(opset);
    return found == tags.end() ? opset : found->second;
}

MilFunction function(const std::string& name, ProtoReader reader) {
    MilFunction result;
    result.name = name;
    // Blocks are collected first because the opset field that selects one may come after them; a
    // repeated key keeps the last block.
    std::map<std::string, std::span<const uint8_t>> blocks;
    std::string opset;
    while (reader.next()) {
        if (reader.field() == 1) result.parameters.push_back(namedValueType(reader.message()));
        else if (reader.field() == 2) opset = reader.string();
        else if (reader.field() == 3) {
            ProtoReader entry = reader.message();
            std::string key;
            std::span<const uint8_t> block;
            while (entry.next()) {
                if (entry.field() == 1) key = entry.string();
                else if (entry.field() == 2) block = entry.bytes();
                else entry.skip();
            }
            blocks[key] = block;
        } else reader.skip();
    }
    result.opset = opsetTag(opset);
    // Looks up the block under the opset name as stored, not the translated tag, so only the block
    // for the function's own opset is read.
    const auto block = blocks.find(opset);
    if (block == blocks.end()) reader.fail("function \"" + name + "\" has no block for its opset \"" + opset + "\"");
    ProtoReader body(block->second, reader.source());
    while (body.next()) {
        // Field 2 lists the function's result names and field 3 its operations, each kept in wire
        // order.
        if (body.field() == 2) result.results.push_back(body.string());
        else if (body.field() == 3) result.operations.push_back(operation(body.message()));
        else body.skip();
    }
    return result;
}

MilProgram program(ProtoReader reader) {
    MilProgram result;
    // The version is fixed to the dialect the printer writes, since the binary form has no text
    // header.
    result.version = "1.3";
    while (reader.next()) {
        if (reader.field() == 2) {
            // Each entry of the functions map becomes one MilFunction named by its key, in wire
            // order.
            mapEntry(reader.message(), [&](const std::string& key, ProtoReader v) { result.functions.push_back(function(key, std::move(v))); });
        } else {
            reader.skip();
        }
    }
    return result;
}


// ---- the description, rendered with metadata.json's vocabulary ----

std::string arrayTypeName(uint64_t code) {
    // Unrecognised codes give "Invalid", the same text arrayType uses when no data-type field is
    // present.
    switch (code) {
    case 65552: return "Float16";
    case 65568: return "Float32";
    case 65600: return "Double";
    case 131104: return "Int32";
    case 131080: return "Int8";
    default: return "Invalid";
    }
}

// Formats integers as a bracketed list, e.g. {1, 3} becomes "[1, 3]".
std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Joins dimensions with a multiplication sign, e.g. {1, 3} becomes "1 × 3"; an empty shape gives
// "".
std::string dimensionsText(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? " \u00d7 " : "") + std::to_string(shape[i]);
    return text;
}

// Fills the array-related keys of a feature record: data type, shape, formatted type and any shape
// flexibility.
void arrayType(ProtoReader reader, ordered_json& record, const char* kind) {
    std::vector<int64_t> shape;
    std::string dataType = "Invalid";
    std::vector<std::vector<int64_t>> enumerated;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    while (reader.next()) {
        switch (reader.field()) {
        case 1:
            // Shape dimensions are packed varints; more than one field 1 appends to the same
            // shape.
            for (uint64_t d : reader.varints()) shape.push_back(static_cast<int64_t>(d));
            break;
        case 2: dataType = arrayTypeName(reader.varint()); break;
        case 21: {
            ProtoReader shapes = reader.message();
            while (shapes.next()) {
                if (shapes.field() != 1) {
                    shapes.skip();
                    continue;
                }
                std::vector<int64_t> one;
                ProtoReader dims = shapes.message();
                while (dims.next()) {
                    if (dims.field() == 1) {
                        for (uint64_t d : dims.varints()) one.push_back(static_cast<int64_t>(d));
                    } else {
                        dims.skip();
                    }
                }
                enumerated.push_back(std::move(one));
            }
            break;
        }
        case 31: {
            ProtoReader sizes = reader.message();
            while (sizes.next()) {
                if (sizes.field() != 1) {
                    sizes.skip();
                    continue;
                }
                std::pair<int64_t, int64_t> range{0, 0};
                ProtoReader bounds = sizes.message();
                while (bounds.next()) {
                    if (bounds.field() == 1) range.first = static_cast<int64_t>(bounds.varint());
                    else if (bounds.field() == 2) range.second = bounds.signedVarint();
                    else bounds.skip();
                }
                ranges.push_back(range);
            }
            break;
        }
        default: reader.skip(); break;
        }
    }
    record["dataType"] = dataType;
    record["shape"] = listText(shape);
    // e.g. a Float32 array of shape {1, 3} gives "MultiArray (Float32 1 × 3)".
    record["formattedType"] = std::string(kind) + " (" + dataType + " " + dimensionsText(shape) + ")";
    record["hasShapeFlexibility"] = enumerated.empty() && ranges.empty() ? "0" : "1";
    // When both enumerated shapes and ranges are present, only the enumerated shapes are written.
    if (!enumerated.empty()) {
        std::string text = "[";
        for (size_t i = 0; i < enumerated.size(); ++i) text += (i ? ", " : "") + listText(enumerated[i]);
        record["enumeratedShapes"] = text + "]";
    } else if (!ranges.empty()) {
        std::string text = "[";
        for (size_t i = 0; i < ranges.size(); ++i) text += (i ? ", " : "") + listText({ranges[i].first, ranges[i].second});
        record["shapeRange"] = text + "]";
    }
}

// Builds one JSON record for a feature; with ordered_json the defaults set first keep their places
// ahead of keys added later.
ordered_json featureRecord(ProtoReader reader) {
    ordered_json record;
    record["hasShapeFlexibility"] = "0";
    record["isOptional"] = "0";
    record["shortDescription"] = "";
    while (reader.next()) {
        if (reader.field() == 1) {
            record["name"] = reader.string();
        } else if (reader.field() == 2) {
            record["shortDescription"] = reader.string();
        } else if (reader.field() == 3) {
            ProtoReader type = reader.message();
            while (type.next()) {
                switch (type.field()) {
                // Scalar feature kinds carry no further detail, so their message is skipped after
                // the type name is recorded.
                case 1: record["type"] = "Int64"; type.skip(); break;
                case 2: record["type"] = "Double"; type.skip(); break;
                case 3: record["type"] = "String"; type.skip(); break;
                case 5: record["type"] = "MultiArray"; arrayType(type.message(), record, "MultiArray"); break;
                case 8: {
                    record["type"] = "State";
                    ProtoReader state = type.message();
                    while (state.next()) {
                        if (state.field() == 1) arrayType(state.message(), record, "State");
                        else state.skip();
                    }
                    break;
                }
                // The optional flag sits inside the type message, so it is read alongside the
                // kind.
                case 1000: record["isOptional"] = type.varint() ? "1" : "0"; break;
                case 4: case 6: case 7: unsupported(type, "image, dictionary and sequence features are not supported");
                default: type.skip(); break;
                }
            }
        } else {
            reader.skip();
        }
    }
    return record;
}

// Collects input, output and state features from whichever field numbers the caller passes, since
// top-level and per-function descriptions number them differently.
void schemas(ProtoReader reader, ordered_json& object, uint32_t inputField, uint32_t outputField, uint32_t stateField) {
    // All three arrays are created up front, so a description without features still yields empty
    // lists.
    object["inputSchema"] = ordered_json::array();
    object["outputSchema"] = ordered_json::array();
    object["stateSchema"] = ordered_json::array();
    while (reader.next()) {
        if (reader.field() == inputField) object["inputSchema"].push_back(featureRecord(reader.message()));
        else if (reader.field() == outputField) object["outputSchema"].push_back(featureRecord(reader.message()));
        else if (reader.field() == stateField) object["stateSchema"].push_back(featureRecord(reader.message()));
        else reader.skip();
    }
}

void description(std::span<const uint8_t> bytes, const std::string& source, ordered_json& object) {
    // The description bytes are scanned twice: once for the feature schemas, then for functions,
    // default function name and metadata.
    schemas(ProtoReader(bytes, source), object, 1, 10, 13);
    ProtoReader reader(bytes, source);
    ordered_json functions = ordered_json::array();
    while (reader.next()) {
        if (reader.field() == 20) {
            ordered_json entry;
            const auto functionBytes = reader.bytes();
            ProtoReader named(functionBytes, source);
            while (named.next()) {
                if (named.field() == 1) entry["name"] = named.string();
                else named.skip();
            }
            // Each function entry gets its own schemas from the same bytes, with the per-function
            // field numbers.
            schemas(ProtoReader(functionBytes, source), entry, 2, 3, 6);
            functions.push_back(std::move(entry));
        } else if (reader.field() == 21) {
            object["defaultFunctionName"] = reader.string();
        } else if (reader.field() == 100) {
            ProtoReader metadata = reader.message();
            while (metadata.next()) {
                // Fields 1 to 4 index this table directly; index 0 is never used.
                static const char* keys[] = {"", "shortDescription", "version", "author", "license"};
                if (metadata.field() >= 1 && metadata.field() <= 4) {
                    object[keys[metadata.field()]] = metadata.string();
                } else if (metadata.field() == 100) {
                    mapEntry(metadata.message(), [&](const std::string& key, ProtoReader v) {
                        // A map value's bytes are taken as the string itself, without further
                        // decoding.
                        object["userDefinedMetadata"][key] = std::string(reinterpret_cast<const char*>(v.remaining().data()), v.remaining().size());
                    });
                } else {
                    metadata.skip();
                }
            }
        } else {
            reader.skip();
        }
    }
    // The functions key is added only when at least one function description was found.
    if (!functions.empty()) object["functions"] = std::move(functions);
}

}  // namespace

// Reads the top-level model message, builds the MilProgram from field 502 and renders the
// description as metadata JSON.
ModelSpec readModelSpec(std::span<const uint8_t> bytes, const std::string& source) {
    ModelSpec spec;
    ProtoReader reader(bytes, source);
    std::span<const uint8_t> descriptionBytes;
    bool hasProgram = false;
    while (reader.next()) {
        switch (reader.field()) {
        case 1: spec.specificationVersion = reader.signedVarint(); break;
        // The description is only remembered here and rendered after the model type is known to be
        // supported.
        case 2: descriptionBytes = reader.bytes(); break;
        case 502:
            spec.program = program(reader.message());
            hasProgram = true;
            break;
        case 200: case 201: case 202: case 500: case 555: case 556: case 900: case 3000:
            // These fields hold other model types, which are refused at once; unsupported never
            // returns.
            unsupported(reader, "the model is not an ML program (model type field " + std::to_string(reader.field()) + ")");
        default: reader.skip(); break;
        }
    }
    // A message with no program field is also refused, even if no other model type field appeared.
    if (!hasProgram) unsupported(reader, "the model is not an ML program");
    ordered_json object;
    object["metadataOutputVersion"] = "3.0";
    object["specificationVersion"] = spec.specificationVersion;
    object["modelType"] = {{"name", "MLModelType_mlProgram"}};
    object["isUpdatable"] = "0";
    // Keys are inserted in a fixed order that ordered_json keeps, with the description's keys
    // following and "method" last.
    object["modelParameters"] = ordered_json::array();
    object["userDefinedMetadata"] = ordered_json::object();
    description(descriptionBytes, source, object);
    object["method"] = "predict";
    // Names and descriptions come from the file: replace bytes that are not UTF-8 instead of failing.
    spec.metadataJson = ordered_json::array({object}).dump(2, ' ', false, ordered_json::error_handler_t::replace);
    return spec;
}

}  // namespace sonalith::ml
