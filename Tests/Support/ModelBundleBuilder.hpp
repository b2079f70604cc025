#pragma once

#include "Support/TestFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

// Writes small compiled model bundles (`X.mlmodelc`) from C++, so a test can run a model
// whose right answer it knows. A bundle holds:
//   model.mil          the program, in either text dialect
//   weights/weight.bin every constant added with `BlobStorage::weightFile` (blob storage v2)
//   metadata.json      input/output/state schemas and user metadata, same keys as real bundles
//   coremldata.bin     a marker file (the runtime does not read it)
//
// Example: y = x * w + b over [1, 4] fp32 inputs, with w stored as fp16 in the weight file.
//
//     ModelBundleBuilder builder;                       // program(1.3), function "main<ios18>"
//     builder.input("x", "fp32", {1, 4})
//            .constFloats("w", "fp16", {1, 4}, {1, 2, 3, 4}, BlobStorage::weightFile)
//            .constFloats("b", "fp32", {1, 4}, {0.5f, 0.5f, 0.5f, 0.5f})
//            .op("mul", {{"x", "x"}, {"y", "w"}}, {{"xw", "fp32", {1, 4}}})
//            .op("add", {{"x", "xw"}, {"y", "b"}}, {{"y", "fp32", {1, 4}}})
//            .output("y");
//     auto path = builder.write(directory / "affine.mlmodelc");
//
// Argument values are program text: a variable name, or a literal made by the literal
// helpers (`ints`, `intScalar`, `floatScalar`, `boolScalar`, `string`), which spell it in the
// builder's dialect. Shapes use -1 for an open (`?`) dimension. Every method returns the
// builder for chaining; statements go into the current function (the first is "main";
// `function()` starts another one).
// A break of one output's contract, for tests of the code that reads a model: while a
// `ScopedOutputAlteration` lives, every bundle written on this thread returns the named output
// altered, whichever tiny set wrote it. The bundle's description shows the altered output, as a
// model file that really was made that way would.
struct OutputAlteration {
    std::string name;     // the output feature to alter
    int64_t length = -1;  // when not negative, one dimension of the output is cut to this length:
    int axis = -1;        // this one, or else the largest (an open one first)
    std::string dtype;    // when not empty, the output is cast to this element type ("fp16", "fp32", "int32")
};

class ScopedOutputAlteration {
public:
    explicit ScopedOutputAlteration(OutputAlteration alteration);
    ~ScopedOutputAlteration();
    ScopedOutputAlteration(const ScopedOutputAlteration&) = delete;
    ScopedOutputAlteration& operator=(const ScopedOutputAlteration&) = delete;

private:
    const OutputAlteration* previous_;
    OutputAlteration alteration_;
};

class ModelBundleBuilder {
public:
    enum class Dialect { v1_0, v1_3 };  // program(1.0) with tensor<T, []> scalars, program(1.3) bare scalars
    enum class BlobStorage { inline_, weightFile };

    struct Var {
        std::string name;
        std::string dtype;  // "fp32", "fp16", "int32", "bool", ...
        std::vector<int64_t> shape;
    };

    explicit ModelBundleBuilder(Dialect dialect = Dialect::v1_3, std::string opset = "");

    // Starts a new function (its inputs, states, statements and outputs follow).
    ModelBundleBuilder& function(std::string name, std::string opset = "");
    // Names the bundle's default function in metadata.json ("defaultFunctionName").
    ModelBundleBuilder& defaultFunction(std::string name);

    ModelBundleBuilder& input(std::string name, std::string dtype, std::vector<int64_t> shape);
    // metadata.json only: the allowed [lower, upper] per dimension (upper -1 = unbounded).
    ModelBundleBuilder& inputRange(const std::string& name, std::vector<std::pair<int64_t, int64_t>> ranges);
    // metadata.json only: the shapes the input accepts, the first being its default.
    ModelBundleBuilder& inputEnumerated(const std::string& name, std::vector<std::vector<int64_t>> shapes);
    ModelBundleBuilder& state(std::string name, std::string dtype, std::vector<int64_t> shape);

    // Constants. Float values are rounded to fp16 when `dtype` is "fp16".
    ModelBundleBuilder& constFloats(std::string name, std::string dtype, std::vector<int64_t> shape,
                                    std::vector<float> values, BlobStorage storage = BlobStorage::inline_);
    ModelBundleBuilder& constInts(std::string name, std::vector<int64_t> shape, std::vector<int32_t> values);
    // Raw blob bytes of any blob type ("int8", "uint4", ...), written into the weight file.
    ModelBundleBuilder& constBlob(std::string name, std::string dtype, std::vector<int64_t> shape,
                                  std::vector<uint8_t> bytes, uint64_t paddingBits = 0);

    // One op statement: `outputs = opType(arguments)[name = ...]`. An op without outputs
    // (write_state) passes an empty output list.
    ModelBundleBuilder& op(std::string opType, std::vector<std::pair<std::string, std::string>> arguments,
                           std::vector<Var> outputs);
    // A statement written by hand, inserted as it stands.
    ModelBundleBuilder& raw(std::string statement);

    // Returns a variable (input or op output) of the current function as an output feature.
    ModelBundleBuilder& output(const std::string& name);

    ModelBundleBuilder& userMetadata(std::string key, std::string value);

    // Literal helpers in this builder's dialect.
    std::string ints(const std::vector<int32_t>& values) const;  // tensor<int32, [n]>([...])
    std::string intScalar(int32_t value) const;
    std::string floatScalar(float value, const std::string& dtype = "fp32") const;
    std::string boolScalar(bool value) const;
    std::string string(const std::string& value) const;
    std::string type(const std::string& dtype, const std::vector<int64_t>& shape) const;
    // Stores raw bytes in the weight file and returns the `TYPE(BLOBFILE(...))` value naming
    // them, for ops that take weights inline (constexpr ops, attribute blocks).
    std::string blobValue(const std::string& dtype, const std::vector<int64_t>& shape, std::vector<uint8_t> bytes,
                          uint64_t paddingBits = 0);

    std::string programText() const;
    std::vector<uint8_t> weightFileBytes() const;
    std::string metadataText() const;

    // Writes the bundle folder and returns its path, making the folders above it. The bundle is
    // written beside an old one and swapped in whole (`replaceFolder`), so a failed write throws
    // and leaves the old bundle as it was.
    std::filesystem::path write(const std::filesystem::path& bundlePath) const;

private:
    struct Function {
        std::string name;
        std::string opset;
        std::vector<Var> inputs;
        std::vector<Var> states;
        std::vector<std::string> statements;
        std::vector<Var> outputs;
        std::map<std::string, Var> variables;
        std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> ranges;
        std::map<std::string, std::vector<std::vector<int64_t>>> enumerated;
    };
    struct Blob {
        std::string dtype;
        std::vector<uint8_t> bytes;
        uint64_t paddingBits = 0;
        uint64_t recordOffset = 0;
    };

    Function& current() { return functions_.back(); }
    Var alteredOutput(const Var& output, const OutputAlteration& alteration);
    void renameVariable(const std::string& from, const std::string& to);
    std::string nameAttribute(const std::string& name) const;
    std::string blobReferenceText(const std::string& dtype, const std::vector<int64_t>& shape, uint64_t recordOffset) const;
    uint64_t addBlob(std::string dtype, std::vector<uint8_t> bytes, uint64_t paddingBits);

    Dialect dialect_;
    std::string defaultOpset_;
    std::string defaultFunction_;
    std::vector<Function> functions_;
    std::vector<Blob> blobs_;
    uint64_t nextRecordOffset_ = 64;
    std::map<std::string, std::string> userMetadata_;
};

// Little-endian blob-storage bytes (v2) for hand-made weight files in format tests.
std::vector<uint8_t> blobFileHeader(uint32_t count, uint32_t version = 2);
std::vector<uint8_t> blobRecord(uint32_t dataTypeCode, uint64_t sizeInBytes, uint64_t dataOffset, uint64_t paddingBits = 0,
                                uint32_t sentinel = 0xDEADBEEF);
// A blob-storage (v2) weight file with every blob's values set to zero bytes and everything else
// (header, records, padding) as it was: it still loads, and every constant it holds is zero.
std::string withZeroedBlobs(std::string weightFile);

}  // namespace sonalith::testsupport
