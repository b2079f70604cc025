/*
 * Writes test model bundles in the Core ML ML Program layout: a model.mil program text, a
 * metadata.json description, a short coremldata.bin and, when any blob was added,
 * weights/weight.bin. The builder keeps a list of functions; input, const, op and output calls act
 * on current(), each adding a declaration or a statement and registering its variables so that
 * later ops and output() can find them. Weight-file data goes through addBlob, which assigns the
 * 64-byte-aligned record offsets that the MIL text references and that streamWeightFile reproduces
 * when the file is written. A thread-local ScopedOutputAlteration makes output() slice or cast one
 * named output, so a bundle can carry a deliberately changed output shape or type.
 */
#include "Support/ModelBundleBuilder.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/ModelRuntime/Float16.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sonalith::testsupport {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Innermost alteration on this thread, set and restored by ScopedOutputAlteration and read only in
// output(); bundles built on other threads are unaffected.
thread_local const OutputAlteration* activeOutputAlteration = nullptr;

const std::map<std::string, std::pair<uint32_t, unsigned>>& blobTypes() {
    // Maps each blob dtype to the code written into a blob record's type field, paired with its
    // element width in bits.
    static const std::map<std::string, std::pair<uint32_t, unsigned>> types{
        {"fp16", {1, 16}},  {"fp32", {2, 32}},  {"uint8", {3, 8}},  {"int8", {4, 8}},   {"bf16", {5, 16}},
        {"int16", {6, 16}}, {"uint16", {7, 16}}, {"int4", {8, 4}},  {"uint1", {9, 1}},  {"uint2", {10, 2}},
        {"uint4", {11, 4}}, {"uint3", {12, 3}}, {"uint6", {13, 6}}, {"int32", {14, 32}}, {"uint32", {15, 32}},
    };
    return types;
}

void putU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    // Little-endian writes into a buffer already sized to hold them; no bounds are checked.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void putU64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string hexFloat(float value) {
    // Infinities and NaN are spelled as words; finite values use %a, the exact hexadecimal form,
    // so 1.0f prints as 0x1p+0 and reads back without rounding.
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
    return text;
}

std::string shapeList(const std::vector<int64_t>& shape) {
    std::string text = "[";
    // Open dims print as "?": {1, -1} becomes "[1, ?]".
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    return text + "]";
}

int64_t countOf(const std::vector<int64_t>& shape) {
    // An empty shape, a scalar, counts one element.
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

std::string dataTypeName(const std::string& dtype) {
    // Every dtype but the three float types, int8 and bool included, is reported as Int32.
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp32") return "Float32";
    if (dtype == "fp64") return "Double";
    return "Int32";
}

// Fixed dims only: {{1, 8}, {1, 16}} becomes "[[1, 8], [1, 16]]".
std::string shapesText(const std::vector<std::vector<int64_t>>& shapes) {
    std::string text = "[";
    for (size_t i = 0; i < shapes.size(); ++i) {
        text += i ? ", [" : "[";
        for (size_t d = 0; d < shapes[i].size(); ++d) text += (d ? ", " : "") + std::to_string(shapes[i][d]);
        text += "]";
    }
    return text + "]";
}

ordered_json featureRecord(const ModelBundleBuilder::Var& var, const char* type,
                           const std::vector<std::pair<int64_t, int64_t>>* ranges,
                           const std::vector<std::vector<int64_t>>* enumerated = nullptr) {
    std::vector<int64_t> shape = var.shape;
    // A program dim left open takes its default from the first listed shape; a fixed one stays.
    const bool isOpen = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
    if (enumerated && !enumerated->empty() && isOpen) shape = enumerated->front();
    // Remaining open dims default to 1: {1, -1} with enumerated {{1, 8}, {1, 16}} becomes {1, 8},
    // and without an enumeration {1, 1}.
    for (int64_t& d : shape) d = d < 0 ? 1 : d;
    std::string dims;
    for (size_t i = 0; i < shape.size(); ++i) dims += (i ? " \u00d7 " : "") + std::to_string(shape[i]);
    ordered_json record;
    // Set whenever ranges or enumerated shapes are given at all, even an empty list.
    record["hasShapeFlexibility"] = ranges || enumerated ? "1" : "0";
    record["isOptional"] = "0";
    record["dataType"] = dataTypeName(var.dtype);
    // For a fp32 input of {1, 512} this reads "MultiArray (Float32 1 × 512)".
    record["formattedType"] = std::string(type) + " (" + dataTypeName(var.dtype) + " " + dims + ")";
    record["shortDescription"] = "";
    record["shape"] = shapeList(shape);
    record["name"] = var.name;
    record["type"] = type;
    if (ranges) {
        std::string text = "[";
        for (size_t i = 0; i < ranges->size(); ++i) {
            // Each range prints as "[low, high]", giving for example "[[1, 1], [1, 512]]".
            text += (i ? ", [" : "[") + std::to_string((*ranges)[i].first) + ", " + std::to_string((*ranges)[i].second) + "]";
        }
        record["shapeRange"] = text + "]";
    }
    if (enumerated) record["enumeratedShapes"] = shapesText(*enumerated);
    return record;
}

}  // namespace

std::vector<uint8_t> blobFileHeader(uint32_t count, uint32_t version) {
    // A 64-byte header: blob count at offset 0, version at offset 4, the rest zero.
    std::vector<uint8_t> bytes(64, 0);
    putU32(bytes, 0, count);
    putU32(bytes, 4, version);
    return bytes;
}

std::string withZeroedBlobs(std::string weightFile) {
    // Reads a little-endian number of `bytes` bytes at `at`, throwing when it would run past the
    // end of the file.
    auto number = [&](uint64_t at, int bytes) {
        if (at + static_cast<uint64_t>(bytes) > weightFile.size()) throw std::invalid_argument("withZeroedBlobs: file cut short");
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(weightFile[at + static_cast<uint64_t>(i)]);
        return value;
    };
    const uint64_t count = number(0, 4);
    // Walks records on the layout streamWeightFile writes: the first record at 64, each blob's
    // data right after its record, and the next record at the data's end rounded up to 64. Data at
    // 128 of 52 bytes ends at 180, so the next record is read at 192. Only data is zeroed; header
    // and records keep their sizes and offsets.
    uint64_t record = 64;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t size = number(record + 8, 8);
        const uint64_t data = number(record + 16, 8);
        if (data + size > weightFile.size()) throw std::invalid_argument("withZeroedBlobs: blob past the file's end");
        std::fill_n(weightFile.begin() + static_cast<std::ptrdiff_t>(data), size, '\0');
        record = (data + size + 63) / 64 * 64;
    }
    return weightFile;
}

std::vector<uint8_t> blobRecord(uint32_t dataTypeCode, uint64_t sizeInBytes, uint64_t dataOffset, uint64_t paddingBits,
                                uint32_t sentinel) {
    // A 64-byte record: sentinel at 0, type code at 4, data size at 8, data offset at 16, padding
    // bits at 24, the rest zero.
    std::vector<uint8_t> bytes(64, 0);
    putU32(bytes, 0, sentinel);
    putU32(bytes, 4, dataTypeCode);
    putU64(bytes, 8, sizeInBytes);
    putU64(bytes, 16, dataOffset);
    putU64(bytes, 24, paddingBits);
    return bytes;
}

// The default opset is "ios18" in the 1.3 dialect and "ios16" otherwise; every builder starts with
// one empty function named "main".
ModelBundleBuilder::ModelBundleBuilder(Dialect dialect, std::string opset)
    : dialect_(dialect), defaultOpset_(opset.empty() ? (dialect == Dialect::v1_3 ? "ios18" : "ios16") : std::move(opset)) {
    functions_.push_back({"main", defaultOpset_, {}, {}, {}, {}, {}, {}});
}

ModelBundleBuilder& ModelBundleBuilder::function(std::string name, std::string opset) {
    // While the only function is still the untouched initial one, the call renames it instead of
    // adding a second, so a single custom-named function stays a one-function bundle with no
    // "functions" list in its metadata.
    if (functions_.size() == 1 && functions_[0].statements.empty() && functions_[0].inputs.empty() && functions_[0].states.empty()) {
        functions_[0].name = std::move(name);
        if (!opset.empty()) functions_[0].opset = std::move(opset);
        return *this;
    }
    // Later input, const and op calls go to this newly appended function.
    functions_.push_back({std::move(name), opset.empty() ? defaultOpset_ : std::move(opset), {}, {}, {}, {}, {}, {}});
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::defaultFunction(std::string name) {
    defaultFunction_ = std::move(name);
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::input(std::string name, std::string dtype, std::vector<int64_t> shape) {
    Var var{std::move(name), std::move(dtype), std::move(shape)};
    // Registered twice: variables lets ops and output() find it, inputs forms the signature and
    // input schema; a repeated name appears twice in inputs.
    current().variables[var.name] = var;
    current().inputs.push_back(std::move(var));
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::inputRange(const std::string& name, std::vector<std::pair<int64_t, int64_t>> ranges) {
    // Keyed by name only; ranges and enumerations reach the metadata only for an input of that
    // name in the same function.
    current().ranges[name] = std::move(ranges);
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::inputEnumerated(const std::string& name, std::vector<std::vector<int64_t>> shapes) {
    current().enumerated[name] = std::move(shapes);
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::state(std::string name, std::string dtype, std::vector<int64_t> shape) {
    // States follow the inputs in the signature and fill the state schema; they are not registered
    // as variables, so output() cannot name one.
    current().states.push_back({std::move(name), std::move(dtype), std::move(shape)});
    return *this;
}

std::string ModelBundleBuilder::type(const std::string& dtype, const std::vector<int64_t>& shape) const {
    // In the 1.3 dialect a scalar is the bare dtype ("int32"); otherwise, and for every tensor, it
    // reads like "tensor<int32, []>" or "tensor<fp32, [1, 4]>".
    if (shape.empty() && dialect_ == Dialect::v1_3) return dtype;
    return "tensor<" + dtype + ", " + shapeList(shape) + ">";
}

// Literal builders: intScalar(1) gives "int32(1)" in the 1.3 dialect and "tensor<int32, []>(1)" in
// the older one.
std::string ModelBundleBuilder::string(const std::string& value) const { return type("string", {}) + "(\"" + value + "\")"; }
std::string ModelBundleBuilder::intScalar(int32_t value) const { return type("int32", {}) + "(" + std::to_string(value) + ")"; }
std::string ModelBundleBuilder::boolScalar(bool value) const { return type("bool", {}) + (value ? "(true)" : "(false)"); }
std::string ModelBundleBuilder::floatScalar(float value, const std::string& dtype) const {
    return type(dtype, {}) + "(" + hexFloat(value) + ")";
}
std::string ModelBundleBuilder::ints(const std::vector<int32_t>& values) const {
    // ints({-1}) gives "tensor<int32, [1]>([-1])".
    std::string text = type("int32", {static_cast<int64_t>(values.size())}) + "([";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

std::string ModelBundleBuilder::nameAttribute(const std::string& name) const { return "[name = " + string(name) + "]"; }

std::string ModelBundleBuilder::blobReferenceText(const std::string& dtype, const std::vector<int64_t>& shape, uint64_t recordOffset) const {
    // The offset points at the blob's record, not its data, which starts 64 bytes later.
    const std::string offsetType = dialect_ == Dialect::v1_3 ? "uint64" : "tensor<uint64, []>";
    return type(dtype, shape) + "(BLOBFILE(path = " + string("@model_path/weights/weight.bin") + ", offset = " + offsetType +
           "(" + std::to_string(recordOffset) + ")))";
}

namespace {

// Hands the weight file to `sink` piece by piece, so that a real-sized set is never held twice.
template <typename Blobs, typename Sink>
void streamWeightFile(const Blobs& blobs, Sink sink) {
    const std::vector<uint8_t> header = blobFileHeader(static_cast<uint32_t>(blobs.size()));
    sink(header.data(), header.size());
    uint64_t written = header.size();
    const std::vector<uint8_t> zeros(64, 0);
    for (const auto& blob : blobs) {
        // Pads up to the record's offset; between blobs the gap is under 64, since addBlob rounds
        // each end up to the next multiple of 64, so the 64 zeros suffice.
        sink(zeros.data(), static_cast<size_t>(blob.recordOffset - written));
        // The data offset written is recordOffset + 64, so each blob's bytes follow its record
        // directly.
        const auto record = blobRecord(blobTypes().at(blob.dtype).first, blob.bytes.size(), blob.recordOffset + 64, blob.paddingBits);
        sink(record.data(), record.size());
        sink(blob.bytes.data(), blob.bytes.size());
        // This is the same end that addBlob rounded up to get the next record's offset.
        written = blob.recordOffset + record.size() + blob.bytes.size();
    }
}

}  // namespace

uint64_t ModelBundleBuilder::addBlob(std::string dtype, std::vector<uint8_t> bytes, uint64_t paddingBits) {
    // Returns this record's offset; a record at 64 with 52 bytes of data ends at 180, so the next
    // record goes at 192.
    const uint64_t offset = nextRecordOffset_;
    const uint64_t end = offset + 64 + bytes.size();
    nextRecordOffset_ = (end + 63) / 64 * 64;
    blobs_.push_back({std::move(dtype), std::move(bytes), paddingBits, offset});
    return offset;
}

ModelBundleBuilder& ModelBundleBuilder::constFloats(std::string name, std::string dtype, std::vector<int64_t> shape,
                                                    std::vector<float> values, BlobStorage storage) {
    // The count must equal the product of the dims: {13, 4} needs 52 values, a scalar shape
    // exactly one.
    if (static_cast<int64_t>(values.size()) != countOf(shape)) throw std::invalid_argument("constFloats: value count does not match shape");
    std::string value;
    if (storage == BlobStorage::weightFile) {
        std::vector<uint8_t> bytes;
        // fp16 values are converted to half precision and stored low byte first; any other dtype
        // is stored as raw 4-byte floats.
        if (dtype == "fp16") {
            bytes.resize(values.size() * 2);
            for (size_t i = 0; i < values.size(); ++i) {
                const uint16_t half = ml::floatToFloat16(values[i]);
                bytes[2 * i] = static_cast<uint8_t>(half);
                bytes[2 * i + 1] = static_cast<uint8_t>(half >> 8);
            }
        } else {
            bytes.resize(values.size() * 4);
            std::memcpy(bytes.data(), values.data(), bytes.size());
        }
        value = blobReferenceText(dtype, shape, addBlob(dtype, std::move(bytes), 0));
    } else {
        // Inline form: a scalar gives "fp32(0x1p+0)", a tensor a bracketed list of hex floats.
        value = type(dtype, shape) + "(";
        if (!shape.empty()) value += "[";
        for (size_t i = 0; i < values.size(); ++i) value += (i ? ", " : "") + hexFloat(values[i]);
        value += shape.empty() ? ")" : "])";
    }
    Var var{std::move(name), std::move(dtype), std::move(shape)};
    // In the 1.3 dialect this reads "tensor<fp32, [13, 4]> label_rows = const()[name =
    // string("label_rows"), val = ...]".
    current().statements.push_back(type(var.dtype, var.shape) + " " + var.name + " = const()[name = " + string(var.name) +
                                   ", val = " + value + "]");
    current().variables[var.name] = var;
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::constInts(std::string name, std::vector<int64_t> shape, std::vector<int32_t> values) {
    if (static_cast<int64_t>(values.size()) != countOf(shape)) throw std::invalid_argument("constInts: value count does not match shape");
    // Integer constants are always inline and never reach the weight file.
    std::string value = type("int32", shape) + "(";
    if (!shape.empty()) value += "[";
    for (size_t i = 0; i < values.size(); ++i) value += (i ? ", " : "") + std::to_string(values[i]);
    value += shape.empty() ? ")" : "])";
    Var var{std::move(name), "int32", std::move(shape)};
    current().statements.push_back(type("int32", var.shape) + " " + var.name + " = const()[name = " + string(var.name) +
                                   ", val = " + value + "]");
    current().variables[var.name] = var;
    return *this;
}

std::string ModelBundleBuilder::blobValue(const std::string& dtype, const std::vector<int64_t>& shape, std::vector<uint8_t> bytes,
                                          uint64_t paddingBits) {
    // Adds no statement: the returned reference text is passed straight as an op argument, while
    // its bytes still go into the weight file.
    if (!blobTypes().contains(dtype)) throw std::invalid_argument("blobValue: no blob type for " + dtype);
    return blobReferenceText(dtype, shape, addBlob(dtype, std::move(bytes), paddingBits));
}

ModelBundleBuilder& ModelBundleBuilder::constBlob(std::string name, std::string dtype, std::vector<int64_t> shape,
                                                  std::vector<uint8_t> bytes, uint64_t paddingBits) {
    // Bytes are stored as given, so the caller packs sub-byte types and states unused trailing
    // bits in paddingBits.
    if (!blobTypes().contains(dtype)) throw std::invalid_argument("constBlob: no blob type for " + dtype);
    const uint64_t offset = addBlob(dtype, std::move(bytes), paddingBits);
    Var var{std::move(name), std::move(dtype), std::move(shape)};
    current().statements.push_back(type(var.dtype, var.shape) + " " + var.name + " = const()[name = " + string(var.name) +
                                   ", val = " + blobReferenceText(var.dtype, var.shape, offset) + "]");
    current().variables[var.name] = var;
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::op(std::string opType, std::vector<std::pair<std::string, std::string>> arguments,
                                           std::vector<Var> outputs) {
    std::string text;
    // Each output is declared with its type and registered, so later ops and output() can refer to
    // it.
    for (size_t i = 0; i < outputs.size(); ++i) {
        text += (i ? ", " : "") + type(outputs[i].dtype, outputs[i].shape) + " " + outputs[i].name;
        current().variables[outputs[i].name] = outputs[i];
    }
    if (!outputs.empty()) text += " = ";
    text += opType + "(";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i ? ", " : "") + arguments[i].first + " = " + arguments[i].second;
    // The name attribute is the first output's name or, for an op without outputs, the op type and
    // the statement's index, such as "sub_3".
    const std::string debugName = outputs.empty() ? opType + "_" + std::to_string(current().statements.size()) : outputs[0].name;
    // In the 1.3 dialect op("sub", {{"x", "target_position"}, {"y", intScalar(1)}}, {{"before",
    // "int32", {1}}}) gives "tensor<int32, [1]> before = sub(x = target_position, y =
    // int32(1))[name = string("before")]".
    current().statements.push_back(text + ")" + nameAttribute(debugName));
    return *this;
}

ModelBundleBuilder& ModelBundleBuilder::raw(std::string statement) {
    // Appended verbatim, with ';' added by programText when missing; names it declares are not
    // registered, so output() cannot name them.
    current().statements.push_back(std::move(statement));
    return *this;
}

ScopedOutputAlteration::ScopedOutputAlteration(OutputAlteration alteration)
    : previous_(activeOutputAlteration), alteration_(std::move(alteration)) {
    // The previous alteration is kept so that nested scopes restore in reverse order.
    activeOutputAlteration = &alteration_;
}

ScopedOutputAlteration::~ScopedOutputAlteration() { activeOutputAlteration = previous_; }

ModelBundleBuilder& ModelBundleBuilder::output(const std::string& name) {
    const auto found = current().variables.find(name);
    if (found == current().variables.end()) throw std::invalid_argument("output: no variable named " + name);
    // An alteration applies only when its name matches the requested output; any other output is
    // listed unchanged.
    const OutputAlteration* alteration = activeOutputAlteration;
    current().outputs.push_back(
        alteration != nullptr && alteration->name == name ? alteredOutput(found->second, *alteration) : found->second);
    return *this;
}

// Every whole-word use of `from` in the current function's statements now names `to`.
void ModelBundleBuilder::renameVariable(const std::string& from, const std::string& to) {
    // Word characters are letters, digits and '_', so renaming "logits" leaves "logits_cut" and
    // "my_logits" untouched.
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (std::string& statement : current().statements) {
        for (size_t at = statement.find(from); at != std::string::npos; at = statement.find(from, at)) {
            const size_t end = at + from.size();
            if ((at > 0 && isWordChar(statement[at - 1])) || (end < statement.size() && isWordChar(statement[end]))) {
                at = end;
                continue;
            }
            statement.replace(at, from.size(), to);
            // Skipping past the replacement is needed because `to` may contain `from`
            // ("logits_unaltered" contains "logits"), which would otherwise be found and replaced
            // again without end.
            at += to.size();
        }
    }
    // The entry under `from` stays in variables; the copy under `to` takes the new name.
    current().variables[to] = current().variables.at(from);
    current().variables[to].name = to;
}

ModelBundleBuilder::Var ModelBundleBuilder::alteredOutput(const Var& output, const OutputAlteration& alteration) {
    // Renaming touches only statements, so an input's uses would be renamed while the signature
    // still declared the old name.
    for (const Var& input : current().inputs) {
        if (input.name == output.name) {
            throw std::invalid_argument("output alteration: " + output.name + " is an input");
        }
    }
    // The producing statement now writes "<name>_unaltered", and the slice or cast below produces
    // the original name, so the function's output list stays as it was.
    std::string source = output.name + "_unaltered";
    renameVariable(output.name, source);
    Var altered = output;
    if (alteration.length >= 0) {
        // The default axis is the largest dim, open dims counting as largest; max_element picks
        // the first of equal maxima.
        const auto largest = std::max_element(altered.shape.begin(), altered.shape.end(), [](int64_t a, int64_t b) {
            return (a < 0 ? INT64_MAX : a) < (b < 0 ? INT64_MAX : b);
        });
        const size_t axis = alteration.axis >= 0 ? static_cast<size_t>(alteration.axis)
                                                 : static_cast<size_t>(largest - altered.shape.begin());
        std::vector<int32_t> ends(altered.shape.size(), 0);
        std::string masks = type("bool", {static_cast<int64_t>(ends.size())}) + "([";
        // Every axis but the cut one is masked, ignoring its end of 0 and keeping its full extent:
        // {1, -1, 80} with length 10 cuts axis 1 with end [0, 10, 0] and mask [true, false, true],
        // giving {1, 10, 80}.
        for (size_t i = 0; i < ends.size(); ++i) masks += std::string(i ? ", " : "") + (i == axis ? "false" : "true");
        ends[axis] = static_cast<int32_t>(alteration.length);
        altered.shape[axis] = alteration.length;
        // When a cast follows, the slice writes "<name>_cut" and the cast takes the original name.
        const std::string target = alteration.dtype.empty() ? output.name : output.name + "_cut";
        op("slice_by_index",
           {{"x", source},
            {"begin", ints(std::vector<int32_t>(ends.size(), 0))},
            {"end", ints(ends)},
            {"end_mask", masks + "])"}},
           {{target, altered.dtype, altered.shape}});
        source = target;
    }
    if (!alteration.dtype.empty()) {
        altered.dtype = alteration.dtype;
        // The cast's output is `altered`: original name, any cut shape and the new dtype.
        op("cast", {{"x", source}, {"dtype", string(alteration.dtype)}}, {altered});
    }
    return altered;
}

ModelBundleBuilder& ModelBundleBuilder::userMetadata(std::string key, std::string value) {
    userMetadata_[std::move(key)] = std::move(value);
    return *this;
}

std::string ModelBundleBuilder::programText() const {
    const bool modern = dialect_ == Dialect::v1_3;
    // The dialect decides the program version and how the buildInfo dictionary's string types are
    // written.
    std::string text = modern ? "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"test\"}})]\n{\n"
                              : "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremltools-version\", \"test\"}})]\n{\n";
    for (const Function& function : functions_) {
        text += "    func " + function.name + "<" + function.opset + ">(";
        bool first = true;
        for (const Var& input : function.inputs) {
            text += (first ? "" : ", ") + type(input.dtype, input.shape) + " " + input.name;
            first = false;
        }
        for (const Var& state : function.states) {
            // States are written as tensor-typed state parameters in both dialects.
            text += (first ? "" : ", ") + std::string("state<") + "tensor<" + state.dtype + ", " + shapeList(state.shape) + ">> " + state.name;
            first = false;
        }
        text += ") {\n";
        for (const std::string& statement : function.statements) {
            // A statement gets a closing ';' unless it already ends in one; an empty statement
            // becomes a bare ';'.
            text += "            " + statement + (statement.empty() || statement.back() != ';' ? ";\n" : "\n");
        }
        text += "        } -> (";
        for (size_t i = 0; i < function.outputs.size(); ++i) text += (i ? ", " : "") + function.outputs[i].name;
        text += ");\n";
    }
    return text + "}\n";
}

std::vector<uint8_t> ModelBundleBuilder::weightFileBytes() const {
    std::vector<uint8_t> bytes;
    // Gathers the whole weight file in memory, unlike write(), which streams it.
    streamWeightFile(blobs_, [&](const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); });
    return bytes;
}

std::string ModelBundleBuilder::metadataText() const {
    auto schemas = [](const Function& function, ordered_json& object) {
        object["inputSchema"] = ordered_json::array();
        for (const Var& input : function.inputs) {
            const auto range = function.ranges.find(input.name);
            const auto enumerated = function.enumerated.find(input.name);
            object["inputSchema"].push_back(featureRecord(input, "MultiArray", range == function.ranges.end() ? nullptr : &range->second,
                                                          enumerated == function.enumerated.end() ? nullptr : &enumerated->second));
        }
        object["outputSchema"] = ordered_json::array();
        for (const Var& output : function.outputs) object["outputSchema"].push_back(featureRecord(output, "MultiArray", nullptr));
        object["stateSchema"] = ordered_json::array();
        for (const Var& state : function.states) object["stateSchema"].push_back(featureRecord(state, "State", nullptr));
    };
    ordered_json object;
    object["metadataOutputVersion"] = "3.0";
    // Specification 9 for the 1.3 dialect, 7 otherwise.
    object["specificationVersion"] = dialect_ == Dialect::v1_3 ? 9 : 7;
    object["modelType"] = {{"name", "MLModelType_mlProgram"}};
    object["computePrecision"] = "Mixed (Float16, Float32, Int32)";
    object["isUpdatable"] = "0";
    object["modelParameters"] = ordered_json::array();
    object["userDefinedMetadata"] = ordered_json::object();
    for (const auto& [key, value] : userMetadata_) object["userDefinedMetadata"][key] = value;
    // Top-level schemas come from defaultFunction_ or, when unset, the first function; if
    // defaultFunction_ names no function, none are written.
    const std::string defaultName = defaultFunction_.empty() ? functions_.front().name : defaultFunction_;
    for (const Function& function : functions_) {
        if (function.name == defaultName) schemas(function, object);
    }
    // The default name and per-function list appear only when there is more than one function.
    if (functions_.size() > 1) {
        object["defaultFunctionName"] = defaultName;
        object["functions"] = ordered_json::array();
        for (const Function& function : functions_) {
            ordered_json entry;
            entry["name"] = function.name;
            schemas(function, entry);
            object["functions"].push_back(entry);
        }
    }
    object["generatedClassName"] = "test_model";
    object["method"] = "predict";
    // The description is a one-element JSON array indented by two spaces.
    return ordered_json::array({object}).dump(2);
}

fs::path ModelBundleBuilder::write(const fs::path& bundlePath) const {
    // Creates missing parent folders so a bundle can go to a path that does not exist yet.
    if (bundlePath.has_parent_path()) fs::create_directories(bundlePath.parent_path());
    // The callback fills the folder that replaceFolder passes to it with the bundle's files.
    replaceFolder(bundlePath, [&](const fs::path& bundle) {
        writeNewFile(bundle / "model.mil", programText());
        writeNewFile(bundle / "metadata.json", metadataText());
        // The ML Program field number, as the real file starts.
        writeNewFile(bundle / "coremldata.bin", std::string_view("\xF6\x01\x00\x00", 4));
        // Without blobs no weights folder is created.
        if (blobs_.empty()) return;
        fs::create_directory(bundle / "weights");
        NewFileWriter weights(bundle / "weights" / "weight.bin");
        // Header, records and data go straight into the file, so the weights are never held in
        // memory a second time.
        streamWeightFile(blobs_, [&](const uint8_t* data, size_t size) {
            weights.append(std::string_view(reinterpret_cast<const char*>(data), size));
        });
        weights.finish();
    });
    return bundlePath;
}

}  // namespace sonalith::testsupport
