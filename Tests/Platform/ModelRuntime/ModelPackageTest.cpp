#include "Platform/ModelRuntime/Formats/ModelSpecReader.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

using namespace sonalith::ml;
using sonalith::testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

namespace {

// A minimal protobuf writer for building model protobufs by hand.
class Proto {
public:
    Proto& varint(uint32_t field, uint64_t value) {
        key(field, 0);
        raw(value);
        return *this;
    }
    Proto& bytes(uint32_t field, const std::string& value) {
        key(field, 2);
        raw(value.size());
        bytes_ += value;
        return *this;
    }
    Proto& message(uint32_t field, const Proto& value) { return bytes(field, value.bytes_); }
    Proto& packedFloats(uint32_t field, const std::vector<float>& values) {
        std::string run(values.size() * 4, '\0');
        std::memcpy(run.data(), values.data(), run.size());
        return bytes(field, run);
    }
    const std::string& str() const { return bytes_; }

private:
    void key(uint32_t field, int wire) { raw(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
    void raw(uint64_t value) {
        do {
            uint8_t byte = value & 0x7F;
            value >>= 7;
            if (value) byte |= 0x80;
            bytes_ += static_cast<char>(byte);
        } while (value);
    }
    std::string bytes_;
};

Proto tensorType(int dataType, std::vector<uint64_t> dims) {
    Proto tensor;
    tensor.varint(1, static_cast<uint64_t>(dataType)).varint(2, dims.size());
    for (uint64_t d : dims) tensor.message(3, Proto().message(1, Proto().varint(1, d)));
    return Proto().message(1, tensor);
}

Proto namedValue(const std::string& name, const Proto& type) { return Proto().bytes(1, name).message(2, type); }

Proto mapEntry(const std::string& key, const Proto& value) { return Proto().bytes(1, key).message(2, value); }

Proto stringValue(const std::string& text) {
    return Proto().message(2, tensorType(2, {})).message(3, Proto().message(1, Proto().message(4, Proto().bytes(1, text))));
}

Proto arrayFeature(const std::string& name, uint64_t dataType, std::vector<uint64_t> shape) {
    Proto shapeRun;
    std::string packed;
    for (uint64_t d : shape) packed += static_cast<char>(d);  // small dims: one-byte varints
    return Proto().bytes(1, name).message(3, Proto().message(5, Proto().bytes(1, packed).varint(2, dataType)));
}

// y = x * [1.5, -2] as a model protobuf with an ML program (opset CoreML6).
std::string scaleModelSpec() {
    const Proto constOp = Proto()
                              .bytes(1, "const")
                              .message(3, namedValue("c", tensorType(11, {2})))
                              .message(5, mapEntry("name", stringValue("c")))
                              .message(5, mapEntry("val", Proto()
                                                              .message(2, tensorType(11, {2}))
                                                              .message(3, Proto().message(1, Proto().message(1, Proto().packedFloats(1, {1.5f, -2.0f}))))));
    const auto binding = [](const std::string& name) { return Proto().message(1, Proto().bytes(1, name)); };
    const Proto mulOp = Proto()
                            .bytes(1, "mul")
                            .message(2, mapEntry("x", binding("x")))
                            .message(2, mapEntry("y", binding("c")))
                            .message(3, namedValue("y", tensorType(11, {2})))
                            .message(5, mapEntry("name", stringValue("mul_0")));
    const Proto block = Proto().bytes(2, "y").message(3, constOp).message(3, mulOp);
    const Proto function = Proto().message(1, namedValue("x", tensorType(11, {2}))).bytes(2, "CoreML6").message(3, mapEntry("CoreML6", block));
    const Proto program = Proto().varint(1, 1).message(2, mapEntry("main", function));
    const Proto metadata = Proto().bytes(3, "tests").message(100, Proto().bytes(1, "sample_rate").bytes(2, "16000"));
    const Proto description =
        Proto().message(1, arrayFeature("x", 65568, {2})).message(10, arrayFeature("y", 65568, {2})).message(100, metadata);
    return Proto().varint(1, 7).message(2, description).message(502, program).str();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path writePackage(const fs::path& directory, const std::string& spec) {
    const fs::path package = directory / "Scale.mlpackage";
    writeText(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
        "A1": {"author": "com.apple.CoreML", "description": "Model protobuf", "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
        "B2": {"author": "com.apple.CoreML", "description": "CoreML Model Weights", "name": "weights", "path": "com.apple.CoreML/weights"}},
        "rootModelIdentifier": "A1"})");
    writeText(package / "Data" / "com.apple.CoreML" / "model.mlmodel", spec);
    return package;
}

}  // namespace

TEST(ModelSpecReaderTest, readsTheCompiledSampleDescriptionBytes) {
    const std::string descriptionBytes("\x0A\x0F\x0A\x01\x78\x1A\x0A\x2A\x08\x0A\x02\x01\x0A\x10\x90\x80\x04", 17);
    const std::string spec = Proto().varint(1, 7).bytes(2, descriptionBytes).message(502, Proto()).str();
    const ModelSpec read = readModelSpec({reinterpret_cast<const uint8_t*>(spec.data()), spec.size()}, "model.mlmodel");
    const auto metadata = nlohmann::json::parse(read.metadataJson);
    const auto& input = metadata[0]["inputSchema"][0];
    EXPECT_EQ(input["name"], "x");
    EXPECT_EQ(input["dataType"], "Float16");
    EXPECT_EQ(input["shape"], "[1, 10]");
    EXPECT_EQ(input["formattedType"], "MultiArray (Float16 1 \u00d7 10)");
}

TEST(ModelSpecReaderTest, refusesTruncatedAndForeignModels) {
    const std::string spec = scaleModelSpec();
    const std::string truncated = spec.substr(0, spec.size() - 5);
    EXPECT_THAT([&] { readModelSpec({reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size()}, "model.mlmodel"); },
                ThrowsMessage<ModelError>(StrEq("model.mlmodel: field 502 runs past the end of its message")));
    const std::string network = Proto().varint(1, 4).message(500, Proto()).str();
    EXPECT_THAT([&] { readModelSpec({reinterpret_cast<const uint8_t*>(network.data()), network.size()}, "model.mlmodel"); },
                ThrowsMessage<ModelError>(StrEq("model.mlmodel: the model is not an ML program (model type field 500)")));
}

TEST(ModelPackageTest, compiledPackageLoadsAndRuns) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    const fs::path bundle = compileModel(package, directory.path() / "compiled");
    EXPECT_EQ(bundle, directory.path() / "compiled" / "Scale.mlmodelc");
    const auto model = Model::load(bundle);
    EXPECT_EQ(model->modelDescription().userMetadata.at("sample_rate"), "16000");
    MultiArray x({2}, MultiArrayDataType::Float32);
    x.setValue(0, 2.0);
    x.setValue(1, 3.0);
    const auto outputs = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    EXPECT_EQ((*outputs.multiArray("y"))[0], 3.0);
    EXPECT_EQ((*outputs.multiArray("y"))[1], -6.0);
}

TEST(ModelPackageTest, refusesManifestPathsOutsideThePackage) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    writeText(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
        "A1": {"author": "a", "description": "d", "name": "model.mlmodel", "path": "../../model.mlmodel"}}, "rootModelIdentifier": "A1"})");
    EXPECT_THAT([&] { compileModel(package, directory.path() / "compiled"); },
                ThrowsMessage<ModelError>(StrEq("cannot compile model \"" + package.string() +
                                                "\": Manifest.json item path \"../../model.mlmodel\" is outside the package")));
    EXPECT_FALSE(fs::exists(directory.path() / "compiled" / "Scale.mlmodelc"));
}

TEST(ModelPackageTest, loadingAnUncompiledPackageSaysSo) {
    TemporaryDirectory directory;
    const fs::path package = writePackage(directory.path(), scaleModelSpec());
    EXPECT_THAT([&] { Model::load(package); },
                ThrowsMessage<ModelError>(StrEq("cannot load model \"" + package.string() +
                                                "\": a model package must be compiled first (compileModel)")));
}
