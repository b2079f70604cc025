/*
 * Builds model protobufs byte by byte for tests. Proto appends tagged fields to a string, and a
 * nested message is the finished bytes of another Proto written as one length-delimited field, so
 * each child must be complete before it is added. The helpers compose a tiny ML program (a const,
 * then a mul) with its description and metadata. writePackage lays the resulting spec into a
 * package folder beside a manifest.
 */
#include "Support/ModelPackageWriter.hpp"

#include "Support/TestFiles.hpp"

#include <cstring>

namespace sonalith::testsupport {

// Field 1 holds the data type, field 2 the rank, and field 3 one nested dimension per entry; for
// dims {2} the rank written is 1.
Proto tensorType(int dataType, std::vector<uint64_t> dims) {
    Proto tensor;
    tensor.varint(1, static_cast<uint64_t>(dataType)).varint(2, dims.size());
    for (uint64_t d : dims) tensor.message(3, Proto().message(1, Proto().varint(1, d)));
    return Proto().message(1, tensor);
}

namespace {

Proto namedValue(const std::string& name, const Proto& type) { return Proto().bytes(1, name).message(2, type); }

Proto mapEntry(const std::string& key, const Proto& value) { return Proto().bytes(1, key).message(2, value); }

Proto stringValue(const std::string& text) {
    return Proto().message(2, tensorType(2, {})).message(3, Proto().message(1, Proto().message(4, Proto().bytes(1, text))));
}

Proto arrayFeature(const std::string& name, uint64_t dataType, std::vector<uint64_t> shape) {
    std::string packed;
    // This holds only for dims below 128, where a varint takes a single byte.
    for (uint64_t d : shape) packed += static_cast<char>(d);  // small dims: one-byte varints
    return Proto().bytes(1, name).message(3, Proto().message(5, Proto().bytes(1, packed).varint(2, dataType)));
}

}  // namespace

Proto& Proto::varint(uint32_t field, uint64_t value) {
    key(field, 0);
    raw(value);
    return *this;
}

Proto& Proto::bytes(uint32_t field, const std::string& value) {
    key(field, 2);
    raw(value.size());
    bytes_ += value;
    return *this;
}

// The floats are copied in host byte order, four bytes each, and written as one length-delimited
// run.
Proto& Proto::packedFloats(uint32_t field, const std::vector<float>& values) {
    std::string run(values.size() * 4, '\0');
    std::memcpy(run.data(), values.data(), run.size());
    return bytes(field, run);
}

// For example, field 502 with wire type 2 gives 502 << 3 | 2 = 4018, which takes two varint bytes.
void Proto::key(uint32_t field, int wire) { raw(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }

// Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. The do-while makes zero write one 0x00 byte.
void Proto::raw(uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        bytes_ += static_cast<char>(byte);
    } while (value);
}

Proto scaleConstant() {
    return Proto().message(2, tensorType(11, {2})).message(3, Proto().message(1, Proto().message(1, Proto().packedFloats(1, {1.5f, -2.0f}))));
}

std::string scaleModelSpec(const Proto& constant) {
    const Proto constOp = Proto()
                              .bytes(1, "const")
                              .message(3, namedValue("c", tensorType(11, {2})))
                              .message(5, mapEntry("name", stringValue("c")))
                              .message(5, mapEntry("val", constant));
    const auto binding = [](const std::string& name) { return Proto().message(1, Proto().bytes(1, name)); };
    const Proto mulOp = Proto()
                            .bytes(1, "mul")
                            .message(2, mapEntry("x", binding("x")))
                            .message(2, mapEntry("y", binding("c")))
                            .message(3, namedValue("y", tensorType(11, {2})))
                            .message(5, mapEntry("name", stringValue("mul_0")));
    // The const statement comes before mul because mul reads "c"; the block's output is "y".
    const Proto block = Proto().bytes(2, "y").message(3, constOp).message(3, mulOp);
    const Proto function = Proto().message(1, namedValue("x", tensorType(11, {2}))).bytes(2, "CoreML6").message(3, mapEntry("CoreML6", block));
    const Proto program = Proto().varint(1, 1).message(2, mapEntry("main", function));
    const Proto metadata = Proto().bytes(3, "tests").message(100, Proto().bytes(1, "sample_rate").bytes(2, "16000"));
    const Proto description =
        Proto().message(1, arrayFeature("x", 65568, {2})).message(10, arrayFeature("y", 65568, {2})).message(100, metadata);
    return Proto().varint(1, 7).message(2, description).message(502, program).str();
}

std::filesystem::path writePackage(const std::filesystem::path& directory, const std::string& spec, const std::string& name) {
    const std::filesystem::path package = directory / name;
    // rootModelIdentifier names entry A1, whose path matches the model.mlmodel file written below
    // under Data.
    writeFile(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
        "A1": {"author": "com.apple.CoreML", "description": "Model protobuf", "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
        "B2": {"author": "com.apple.CoreML", "description": "CoreML Model Weights", "name": "weights", "path": "com.apple.CoreML/weights"}},
        "rootModelIdentifier": "A1"})");
    writeFile(package / "Data" / "com.apple.CoreML" / "model.mlmodel", spec);
    return package;
}

}  // namespace sonalith::testsupport
