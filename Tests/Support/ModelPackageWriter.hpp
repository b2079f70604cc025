#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// A minimal protobuf writer for building model protobufs by hand.
class Proto {
public:
    Proto& varint(uint32_t field, uint64_t value);
    Proto& bytes(uint32_t field, const std::string& value);
    Proto& message(uint32_t field, const Proto& value) { return bytes(field, value.bytes_); }
    Proto& packedFloats(uint32_t field, const std::vector<float>& values);
    const std::string& str() const { return bytes_; }

private:
    void key(uint32_t field, int wire);
    void raw(uint64_t value);
    std::string bytes_;
};

// A tensor value type of protobuf data type `dataType` (11 Float32, 35 UInt4 ...) and `dims`.
Proto tensorType(int dataType, std::vector<uint64_t> dims);

// The constant [1.5, -2] (Float32, shape [2]) as a protobuf value.
Proto scaleConstant();

// y = x * c over x of shape [2] (Float32) as a model protobuf with an ML program (opset
// CoreML6), with the user metadata "sample_rate" = "16000"; c is `constant`.
std::string scaleModelSpec(const Proto& constant = scaleConstant());

// A model package (Manifest.json and Data/com.apple.CoreML/model.mlmodel holding `spec`) at
// `directory` / `name`, returned.
std::filesystem::path writePackage(const std::filesystem::path& directory, const std::string& spec,
                                   const std::string& name = "Scale.mlpackage");

}  // namespace sonalith::testsupport
