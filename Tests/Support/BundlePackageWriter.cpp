// The model protobuf of a bundle's program: the inverse of the runtime's package reader.
#include "Support/BundlePackageWriter.hpp"

#include "Platform/ModelRuntime/Formats/MilParser.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/TestFiles.hpp"

#include <map>
#include <stdexcept>

namespace sonalith::testsupport {
namespace {

using ml::DType;

Proto entry(const std::string& key, const Proto& value) { return Proto().bytes(1, key).message(2, value); }

int typeCode(DType dtype) {
    switch (dtype) {
    case DType::Bool: return 1;
    case DType::String: return 2;
    case DType::Float16: return 10;
    case DType::Float32: return 11;
    case DType::Int32: return 23;
    default: throw std::runtime_error("no package type for this element type");
    }
}

Proto valueType(const ml::MilType& type) {
    Proto tensor;
    tensor.varint(1, static_cast<uint64_t>(typeCode(type.dtype))).varint(2, type.shape.size());
    for (int64_t d : type.shape) tensor.message(3, Proto().message(1, Proto().varint(1, static_cast<uint64_t>(d))));
    return Proto().message(1, tensor);
}

std::string packedVarints(const std::vector<int64_t>& numbers) {
    std::string bytes;
    for (int64_t d : numbers) {
        uint64_t v = static_cast<uint64_t>(d);
        do {
            uint8_t byte = v & 0x7F;
            v >>= 7;
            if (v) byte |= 0x80;
            bytes += static_cast<char>(byte);
        } while (v);
    }
    return bytes;
}

Proto immediate(const ml::Tensor& tensor) {
    Proto values;
    int member = 0;
    switch (tensor.storage()) {
    case ml::Storage::Float32:
        member = 1;
        values.packedFloats(1, std::vector<float>(tensor.f32(), tensor.f32() + tensor.count()));
        break;
    case ml::Storage::Int32:
    case ml::Storage::Bool: {
        member = tensor.storage() == ml::Storage::Int32 ? 2 : 3;
        std::vector<int64_t> numbers;
        for (int64_t i = 0; i < tensor.count(); ++i) {
            numbers.push_back(tensor.storage() == ml::Storage::Int32 ? tensor.i32()[i] : tensor.b8()[i]);
        }
        values.bytes(1, packedVarints(numbers));
        break;
    }
    case ml::Storage::String:
        member = 4;
        values.bytes(1, tensor.str());
        break;
    }
    return Proto().message(1, Proto().message(static_cast<uint32_t>(member), values));
}

Proto value(const ml::MilValue& v) {
    Proto out;
    out.message(2, valueType(v.type));
    if (v.blob) {
        out.message(5, Proto().bytes(1, v.blob->path).varint(2, v.blob->offset));
    } else {
        out.message(3, immediate(v.immediate));
    }
    return out;
}

Proto operation(const ml::MilOperation& op) {
    Proto out;
    out.bytes(1, op.opType);
    for (const auto& argument : op.arguments) {
        Proto bindings;
        for (const auto& item : argument.items) {
            bindings.message(1, item.name.empty() ? Proto().message(2, value(*item.value)) : Proto().bytes(1, item.name));
        }
        out.message(2, entry(argument.name, bindings));
    }
    for (const auto& output : op.outputs) out.message(3, Proto().bytes(1, output.name).message(2, valueType(output.type)));
    for (const auto& attribute : op.attributes) out.message(5, entry(attribute.name, value(attribute.value)));
    return out;
}

std::string coreMlOpset(const std::string& opset) {
    static const std::map<std::string, std::string> names{
        {"ios15", "CoreML5"}, {"ios16", "CoreML6"}, {"ios17", "CoreML7"}, {"ios18", "CoreML8"}, {"ios26", "CoreML9"}};
    const auto found = names.find(opset);
    return found == names.end() ? opset : found->second;
}

Proto feature(const ml::MilTypedName& named) {
    const uint64_t code = named.type.dtype == DType::Float16 ? 65552 : named.type.dtype == DType::Int32 ? 131104 : 65568;
    const Proto arrayType = Proto().bytes(1, packedVarints(std::vector<int64_t>(named.type.shape.begin(), named.type.shape.end()))).varint(2, code);
    return Proto().bytes(1, named.name).message(3, Proto().message(5, arrayType));
}

const ml::MilTypedName& typedResult(const ml::MilFunction& function, const std::string& name) {
    for (const auto& op : function.operations) {
        for (const auto& output : op.outputs) {
            if (output.name == name) return output;
        }
    }
    for (const auto& parameter : function.parameters) {
        if (parameter.name == name) return parameter;
    }
    throw std::runtime_error("result \"" + name + "\" has no type");
}

std::string modelSpec(const ml::MilProgram& program, const std::map<std::string, std::string>& userMetadata) {
    const ml::MilFunction& main = program.functions.front();
    Proto block;
    for (const auto& result : main.results) block.bytes(2, result);
    for (const auto& op : main.operations) block.message(3, operation(op));
    const std::string opset = coreMlOpset(main.opset);
    Proto function;
    for (const auto& parameter : main.parameters) function.message(1, Proto().bytes(1, parameter.name).message(2, valueType(parameter.type)));
    function.bytes(2, opset).message(3, entry(opset, block));
    const Proto mlProgram = Proto().varint(1, 1).message(2, entry(main.name, function));

    Proto description;
    for (const auto& parameter : main.parameters) description.message(1, feature(parameter));
    for (const auto& result : main.results) description.message(10, feature(typedResult(main, result)));
    Proto metadata;
    for (const auto& [key, text] : userMetadata) metadata.message(100, Proto().bytes(1, key).bytes(2, text));
    description.message(100, metadata);
    return Proto().varint(1, 8).message(2, description).message(502, mlProgram).str();
}

}  // namespace

std::filesystem::path writePackageFromBundle(const std::filesystem::path& bundlePath,
                                             const std::filesystem::path& directory, const std::string& name,
                                             const std::map<std::string, std::string>& userMetadata) {
    const ml::MilProgram program = ml::parseMilProgram(readFile(bundlePath / "model.mil"), "model.mil");
    const auto package = writePackage(directory, modelSpec(program, userMetadata), name + ".mlpackage");
    const auto weights = bundlePath / "weights" / "weight.bin";
    if (std::filesystem::exists(weights)) {
        writeFile(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin", readFile(weights));
    }
    return package;
}

}  // namespace sonalith::testsupport
