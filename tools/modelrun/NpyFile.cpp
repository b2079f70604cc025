/*
 * Reads and writes NumPy .npy files. readNpy opens the file through a size-bounded reader.
 * readHeader checks the magic and version and returns the Python-dict header along with the offset
 * where the data starts. readArray then maps the header's descr, fortran_order and shape to a
 * MultiArray, and copies the raw element bytes in only after checking that the file holds as many
 * bytes as the shape declares. writeNpy does the reverse: it writes a version 1.0 header padded so
 * the data starts on a 64-byte boundary, then replaces the file atomically. Parse failures surface
 * as NpyError, prefixed with the file path.
 */
#include "modelrun/NpyFile.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/FileText.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

namespace sonalith::tools {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;

namespace {

// Only the first six bytes are ever compared or written; the literal's trailing NUL is not part of
// the format.
constexpr char magic[] = "\x93NUMPY";
// The 1 MiB cap is checked before the header string is allocated, since a version 2 or 3 header
// can declare a four-byte length.
constexpr size_t maxHeaderBytes = 1 << 20;

// Being noreturn lets callers such as typeOf and readNpy end on a call to fail without a return
// statement.
[[noreturn]] void fail(const fs::path& path, const std::string& problem) {
    throw NpyError(path.string() + ": " + problem);
}

// The header is a Python dict literal; only the three keys NumPy writes are read.
std::string valueOf(const std::string& header, const std::string& key) {
    // Example: for "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }" the key descr
    // gives "'<f4'" with its quotes, and shape gives "(2, 3)" including both parentheses. A
    // missing key gives an empty string, which typeOf and shapeOf then reject.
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
    // The descr is compared with its quotes kept, as valueOf returns them; only the four
    // little-endian types are accepted.
    if (descr == "'<f4'") return MultiArrayDataType::Float32;
    if (descr == "'<f2'") return MultiArrayDataType::Float16;
    if (descr == "'<f8'") return MultiArrayDataType::Double;
    if (descr == "'<i4'") return MultiArrayDataType::Int32;
    fail(path, "element type " + descr + " is not supported (float32, float16, float64 or int32)");
}

std::vector<int64_t> shapeOf(const std::string& text, const fs::path& path) {
    // "()" passes this check and yields an empty shape; "(5,)" yields {5}, because blank items
    // such as the one after a trailing comma are skipped.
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

// This is the inverse of typeOf without the quotes, which writeNpy adds around it.
const char* descrOf(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16: return "<f2";
    case MultiArrayDataType::Float32: return "<f4";
    case MultiArrayDataType::Double: return "<f8";
    case MultiArrayDataType::Int32: return "<i4";
    }
    return "<f4";
}

// Reads exactly `count` bytes; false when the file ends first.
bool readExactly(BoundedFileReader& file, char* into, size_t count) {
    while (count > 0) {
        // readSome may return fewer bytes than asked, so the loop keeps going until count is met
        // or a zero return signals end of file.
        const size_t got = file.readSome(into, count);
        if (got == 0) return false;
        into += got;
        count -= got;
    }
    return true;
}

struct NpyHeader {
    std::string text;  // the Python dict literal
    std::uintmax_t dataOffset = 0;
};

NpyHeader readHeader(BoundedFileReader& file) {
    char prefix[8];
    // The eight prefix bytes are the six magic bytes, then the major version, then the minor
    // version, which is not checked.
    if (!readExactly(file, prefix, 8) || std::memcmp(prefix, magic, 6) != 0) fail(file.path(), "not a .npy file");
    const int major = static_cast<unsigned char>(prefix[6]);
    if (major < 1 || major > 3) fail(file.path(), "format version " + std::to_string(major) + " is not supported");
    unsigned char length[4] = {};
    const size_t lengthBytes = major == 1 ? 2 : 4;
    if (!readExactly(file, reinterpret_cast<char*>(length), lengthBytes)) fail(file.path(), "malformed header");
    // The length is assembled little-endian; for version 1 only two bytes are read, and length[2]
    // and length[3] keep their zero initial values.
    const size_t headerBytes = length[0] | length[1] << 8 | length[2] << 16 | static_cast<size_t>(length[3]) << 24;
    if (headerBytes > maxHeaderBytes) fail(file.path(), "malformed header");
    std::string header(headerBytes, '\0');
    if (!readExactly(file, header.data(), headerBytes)) fail(file.path(), "truncated header");
    // Example: a version 1 file with a 118-byte header gives a data offset of 8 + 2 + 118 = 128.
    return {std::move(header), 8 + lengthBytes + headerBytes};
}

// The shape's elements are allocated only once the file is known to hold them: a header of a
// few bytes may declare gigabytes.
MultiArray readArray(BoundedFileReader& file) {
    const NpyHeader npy = readHeader(file);
    const std::string& header = npy.text;
    if (valueOf(header, "fortran_order").find("True") != std::string::npos) fail(file.path(), "Fortran order is not supported");
    const MultiArrayDataType type = typeOf(valueOf(header, "descr"), file.path());
    const std::vector<int64_t> shape = shapeOf(valueOf(header, "shape"), file.path());
    const std::optional<int64_t> count = checkedProduct(shape);
    const std::optional<int64_t> bytes =
        count ? checkedProduct({*count, static_cast<int64_t>(ml::elementSize(type))}) : std::nullopt;
    // Taking the min keeps this at zero, rather than wrapping around, when the file is shorter
    // than its own header claims.
    const std::uintmax_t dataBytes = file.sizeBytes() - std::min(file.sizeBytes(), npy.dataOffset);
    // A shape whose byte count overflows int64 is reported the same way, since no file can hold
    // that many bytes.
    if (!bytes) fail(file.path(), "holds fewer elements than its shape");
    if (static_cast<std::uintmax_t>(*bytes) > dataBytes) {
        fail(file.path(), "holds fewer elements than its shape: " + ml::shapeText(shape) + " takes " + std::to_string(*bytes) +
                              " bytes, the file has " + std::to_string(dataBytes) + " after its header");
    }
    MultiArray array(shape, type);
    // The reader is positioned just past the header, because readHeader consumed exactly
    // dataOffset bytes, so the data is read without a seek.
    if (!readExactly(file, static_cast<char*>(array.dataPointer()), static_cast<size_t>(*bytes))) {
        fail(file.path(), "holds fewer elements than its shape");
    }
    return array;
}

}  // namespace

MultiArray readNpy(const fs::path& path) {
    try {
        BoundedFileReader file(path, maxNpyBytes);
        return readArray(file);
    } catch (const FileTextError& error) {
        // Errors from the bounded reader, including exceeding maxNpyBytes, are re-raised as
        // NpyError with the path in front.
        fail(path, error.problem);
    }
}

void writeNpy(const fs::path& path, const MultiArray& array) {
    // A non-dense array is cloned so that dataPointer covers count() contiguous elements, which
    // the final append copies.
    const MultiArray dense = array.isDense() ? array : array.clone();
    std::string shape = "(";
    // Shapes are written as Python tuples: {5} becomes "(5,)", {2, 3} becomes "(2, 3)", and an
    // empty shape becomes "()".
    for (size_t i = 0; i < dense.shape().size(); ++i) shape += std::to_string(dense.shape()[i]) + (dense.shape().size() == 1 ? "," : i + 1 < dense.shape().size() ? ", " : "");
    shape += ")";
    std::string header = std::string("{'descr': '") + descrOf(dense.dataType()) + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // The 10 is the six magic bytes, the two version bytes and the two length bytes; the 1 is the
    // closing newline. Example: a 70-character dict gives 81, so 47 spaces are added and the data
    // starts at byte 128.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string bytes(magic, 6);
    // Brace initialisation makes this the two bytes 1 and 0, which are version 1.0.
    bytes += std::string{1, 0};
    // Version 1.0 stores the header length as two little-endian bytes.
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>(header.size() >> 8);
    bytes += header;
    bytes.append(static_cast<const char*>(dense.dataPointer()), static_cast<size_t>(dense.count()) * ml::elementSize(dense.dataType()));
    // The whole file is built in memory first and then handed to writeAtomically in a single call.
    writeAtomically(path, bytes);
}

}  // namespace sonalith::tools
