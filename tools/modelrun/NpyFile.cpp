#include "modelrun/NpyFile.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

namespace sonalith::tools {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;

namespace {

constexpr char magic[] = "\x93NUMPY";
constexpr size_t maxHeaderBytes = 1 << 20;

[[noreturn]] void fail(const fs::path& path, const std::string& problem) {
    throw NpyError(path.string() + ": " + problem);
}

// The header is a Python dict literal; only the three keys NumPy writes are read.
std::string valueOf(const std::string& header, const std::string& key) {
    const size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) return {};
    size_t start = header.find(':', at);
    if (start == std::string::npos) return {};
    ++start;
    while (start < header.size() && header[start] == ' ') ++start;
    if (start < header.size() && header[start] == '(') {
        const size_t end = header.find(')', start);
        return end == std::string::npos ? std::string() : header.substr(start, end - start + 1);
    }
    const size_t end = header.find_first_of(",}", start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

MultiArrayDataType typeOf(const std::string& descr, const fs::path& path) {
    if (descr == "'<f4'") return MultiArrayDataType::Float32;
    if (descr == "'<f2'") return MultiArrayDataType::Float16;
    if (descr == "'<f8'") return MultiArrayDataType::Double;
    if (descr == "'<i4'") return MultiArrayDataType::Int32;
    fail(path, "element type " + descr + " is not supported (float32, float16, float64 or int32)");
}

std::vector<int64_t> shapeOf(const std::string& text, const fs::path& path) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') fail(path, "header has no shape");
    std::vector<int64_t> shape;
    std::stringstream items(text.substr(1, text.size() - 2));
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.find_first_not_of(' ') == std::string::npos) continue;
        try {
            size_t used = 0;
            const long long value = std::stoll(item, &used);
            if (value < 0) fail(path, "negative dimension");
            shape.push_back(value);
        } catch (const std::logic_error&) {
            fail(path, "malformed shape " + text);
        }
    }
    return shape;
}

const char* descrOf(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16: return "<f2";
    case MultiArrayDataType::Float32: return "<f4";
    case MultiArrayDataType::Double: return "<f8";
    case MultiArrayDataType::Int32: return "<i4";
    }
    return "<f4";
}

}  // namespace

MultiArray readNpy(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) fail(path, "cannot open");
    char prefix[8];
    if (!stream.read(prefix, 8) || std::memcmp(prefix, magic, 6) != 0) fail(path, "not a .npy file");
    const int major = static_cast<unsigned char>(prefix[6]);
    size_t headerBytes = 0;
    unsigned char length[4] = {};
    if (major == 1) {
        stream.read(reinterpret_cast<char*>(length), 2);
        headerBytes = length[0] | length[1] << 8;
    } else if (major == 2 || major == 3) {
        stream.read(reinterpret_cast<char*>(length), 4);
        headerBytes = length[0] | length[1] << 8 | length[2] << 16 | static_cast<size_t>(length[3]) << 24;
    } else {
        fail(path, "format version " + std::to_string(major) + " is not supported");
    }
    if (!stream || headerBytes > maxHeaderBytes) fail(path, "malformed header");
    std::string header(headerBytes, '\0');
    if (!stream.read(header.data(), static_cast<std::streamsize>(headerBytes))) fail(path, "truncated header");
    if (valueOf(header, "fortran_order").find("True") != std::string::npos) fail(path, "Fortran order is not supported");
    const MultiArrayDataType type = typeOf(valueOf(header, "descr"), path);
    MultiArray array(shapeOf(valueOf(header, "shape"), path), type);
    const auto bytes = static_cast<std::streamsize>(static_cast<size_t>(array.count()) * ml::elementSize(type));
    if (!stream.read(static_cast<char*>(array.dataPointer()), bytes)) fail(path, "holds fewer elements than its shape");
    return array;
}

void writeNpy(const fs::path& path, const MultiArray& array) {
    const MultiArray dense = array.isDense() ? array : array.clone();
    std::string shape = "(";
    for (size_t i = 0; i < dense.shape().size(); ++i) shape += std::to_string(dense.shape()[i]) + (dense.shape().size() == 1 ? "," : i + 1 < dense.shape().size() ? ", " : "");
    shape += ")";
    std::string header = std::string("{'descr': '") + descrOf(dense.dataType()) + "', 'fortran_order': False, 'shape': " + shape + ", }";
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string bytes(magic, 6);
    bytes += std::string{1, 0};
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>(header.size() >> 8);
    bytes += header;
    bytes.append(static_cast<const char*>(dense.dataPointer()), static_cast<size_t>(dense.count()) * ml::elementSize(dense.dataType()));
    writeAtomically(path, bytes);
}

}  // namespace sonalith::tools
