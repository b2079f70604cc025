/*
 * Decodes tensors from a weight blob file, held either as a read-only private mapping of a file or
 * as caller-given bytes. Construction checks the 64-byte little-endian header, which holds the
 * blob count and storage version. record() validates one 64-byte record at a given offset,
 * recordOffsets() chains the records, and readTensor() turns a record's data into a Tensor.
 * Float16 and 8-bit data from a mapping become views that share mapping_, which keeps the mapping
 * alive after the WeightFile is gone. Other types are copied and their file pages dropped, and
 * bytesReadInPlace_ collects the in-place byte views so the destructor can drop their pages too.
 */
#include "Platform/ModelRuntime/Formats/WeightFile.hpp"

#include "Platform/ModelRuntime/Formats/BundleFile.hpp"
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/FreshPages.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonalith::ml {
namespace {

constexpr uint64_t headerSize = 64;
constexpr uint64_t recordSize = 64;

// Reads little-endian whatever the host order: bytes 02 00 00 00 give 2.
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t readU64(const uint8_t* p) { return static_cast<uint64_t>(readU32(p)) | static_cast<uint64_t>(readU32(p + 4)) << 32; }

struct CodeInfo {
    uint32_t code;
    DType type;
    unsigned bits;
};

// Maps each storage code to its element type and bit width; readTensor uses the width to size
// blobs.
constexpr CodeInfo codeTable[] = {
    {1, DType::Float16, 16}, {2, DType::Float32, 32}, {3, DType::UInt8, 8},   {4, DType::Int8, 8},
    {5, DType::BFloat16, 16}, {6, DType::Int16, 16},  {7, DType::UInt16, 16}, {8, DType::Int4, 4},
    {9, DType::UInt1, 1},     {10, DType::UInt2, 2},  {11, DType::UInt4, 4},  {12, DType::UInt3, 3},
    {13, DType::UInt6, 6},    {14, DType::Int32, 32}, {15, DType::UInt32, 32},
};

const CodeInfo* infoForCode(uint32_t code) {
    for (const CodeInfo& info : codeTable) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

// "%08X" always yields ten characters, such as 0x0000BEEF, which fit the 16-byte buffer.
std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// One byte per value: int4 values as int8 bytes (sign-extended), unsigned ones as uint8.
void unpackBits(const uint8_t* data, int64_t count, unsigned bits, bool isSigned, uint8_t* out) {
    // Every caller passes a width of at most 8, so a value spans at most two bytes. With bits 3
    // and i 2: bit 6, byte 0, shift 6, and since 6 + 3 > 8 the next byte supplies the top bit.
    const uint32_t mask = (1u << bits) - 1;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t bit = static_cast<uint64_t>(i) * bits;
        const uint64_t byte = bit / 8;
        const unsigned shift = static_cast<unsigned>(bit % 8);
        uint32_t word = data[byte];
        if (shift + bits > 8) word |= static_cast<uint32_t>(data[byte + 1]) << 8;
        uint32_t value = (word >> shift) & mask;
        // Sign extension: with bits 4, the value 0xB has bit 3 set and becomes 0xFFFFFFFB, stored
        // as byte 0xFB, which is -5 as int8.
        if (isSigned && (value & (1u << (bits - 1)))) value |= ~mask;
        out[i] = static_cast<uint8_t>(value);
    }
}

}  // namespace

WeightFile::WeightFile(const std::filesystem::path& path, std::string errorPrefix) : errorPrefix_(std::move(errorPrefix)) {
    // errno from openRegularFile picks the error: ENOENT means missingFile, EINVAL a path that is
    // not a regular file, and anything else a malformed error.
    const int fd = openRegularFile(path);
    if (fd < 0) {
        if (errno == ENOENT) throw ModelError(ModelError::Kind::missingFile, errorPrefix_ + ": file is missing");
        if (errno == EINVAL) fail("not a regular file");
        fail(std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        fail(std::string("cannot open: ") + std::strerror(errno));
    }
    const auto size = static_cast<size_t>(info.st_size);
    // An empty file is not mapped; bytes_ stays empty and checkHeader reports it as shorter than
    // the header.
    if (size > 0) {
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            ::close(fd);
            fail(std::string("cannot map: ") + std::strerror(errno));
        }
        // The deleter captures size so munmap gets the mapped length; tensors holding a copy of
        // mapping_ keep the pages mapped after this object is destroyed.
        mapping_ = std::shared_ptr<const void>(mapping, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
        bytes_ = {static_cast<const uint8_t*>(mapping), size};
    }
    ::close(fd);
    checkHeader();
}

// Borrowed bytes: with no mapping_, releasePages does nothing and byte tensors are copied.
WeightFile::WeightFile(std::span<const uint8_t> bytes, std::string errorPrefix)
    : errorPrefix_(std::move(errorPrefix)), bytes_(bytes) {
    checkHeader();
}

WeightFile::~WeightFile() {
    // Pages behind in-place byte views are dropped only here, not in byteTensor, because the
    // returned tensors read them directly; any later read faults them back in.
    for (const std::span<const uint8_t> bytes : bytesReadInPlace_) releasePages(bytes.data(), bytes.size());
}

// A copied blob's pages are no longer needed in this process; dropping them from the mapping
// keeps a load's peak memory near the copies alone. Only whole pages inside the blob go, and a
// later read of one faults it back in from the file.
void WeightFile::releasePages(const uint8_t* data, size_t size) const {
    if (mapping_) dropFilePages(data, size);
}

void WeightFile::fail(const std::string& problem, bool unsupported) const {
    throw ModelError(unsupported ? ModelError::Kind::unsupported : ModelError::Kind::malformed, errorPrefix_ + ": " + problem);
}

void WeightFile::checkHeader() {
    if (bytes_.size() < headerSize) {
        fail("file is " + std::to_string(bytes_.size()) + " bytes, shorter than its 64-byte header");
    }
    blobCount_ = readU32(bytes_.data());
    const uint32_t version = readU32(bytes_.data() + 4);
    if (version != supportedVersion) {
        // The true flag gives a wrong version the unsupported kind rather than malformed.
        fail("storage version " + std::to_string(version) + " is not supported (expected 2)", true);
    }
}

WeightFile::Record WeightFile::record(uint64_t recordOffset) const {
    const std::string where = "blob at offset " + std::to_string(recordOffset);
    // recordOffset is compared with the size before the subtraction so that it cannot wrap; a
    // record starting within the last 63 bytes or beyond fails.
    if (recordOffset < headerSize || recordOffset > bytes_.size() || bytes_.size() - recordOffset < recordSize) {
        fail(where + " is past the end of the file (" + std::to_string(bytes_.size()) + " bytes)");
    }
    const uint8_t* p = bytes_.data() + recordOffset;
    const uint32_t mark = readU32(p);
    if (mark != sentinel) fail(where + " has sentinel " + hex32(mark) + ", expected 0xDEADBEEF");
    Record record{readU32(p + 4), readU64(p + 8), readU64(p + 16), readU64(p + 24)};
    if (!infoForCode(record.dataTypeCode)) {
        fail(where + " has unknown data type code " + std::to_string(record.dataTypeCode), true);
    }
    // Same pattern: the offset is checked first, then the size against what remains after it.
    if (record.dataOffset > bytes_.size() || record.sizeInBytes > bytes_.size() - record.dataOffset) {
        fail(where + " has data [" + std::to_string(record.dataOffset) + ", +" + std::to_string(record.sizeInBytes) +
             ") past the end of the file (" + std::to_string(bytes_.size()) + " bytes)");
    }
    // Tests whether the half-open ranges [dataOffset, dataOffset+size) and [recordOffset,
    // recordOffset+64) intersect: a record at 64 with data at 100 fails, while data at 128 passes.
    if (record.dataOffset < recordOffset + recordSize && record.dataOffset + record.sizeInBytes > recordOffset) {
        fail(where + " has data overlapping its own record");
    }
    // Padding bits fill only part of the last byte, so 8 or more is rejected.
    if (record.paddingBits >= 8) fail(where + " has " + std::to_string(record.paddingBits) + " padding bits (at most 7)");
    return record;
}

std::vector<uint64_t> WeightFile::recordOffsets() const {
    std::vector<uint64_t> offsets;
    // Records are found by walking from one to the next, and the first one sits right after the
    // header.
    uint64_t next = headerSize;
    for (uint32_t i = 0; i < blobCount_; ++i) {
        const Record current = record(next);
        offsets.push_back(next);
        const uint64_t end = current.dataOffset + current.sizeInBytes;  // bounded by the file size
        // Rounds up to a 64-byte boundary: data at 128 of size 10 ends at 138, so the next record
        // is expected at 192.
        const uint64_t following = (end + 63) / 64 * 64;
        // Data follows its record; a record pointing backwards would make the walk loop.
        if (following <= next) {
            fail("blob at offset " + std::to_string(next) + " has data before its record");
        }
        next = following;
    }
    return offsets;
}

// The reverse of infoForCode; 0 means no match, since the table uses no code 0.
uint32_t WeightFile::dataTypeCode(DType type) {
    for (const CodeInfo& info : codeTable) {
        if (info.type == type) return info.code;
    }
    return 0;
}

Tensor WeightFile::readTensor(uint64_t recordOffset, DType declared, const Shape& shape) const {
    const Record blob = record(recordOffset);
    // record() has already rejected unknown codes, so this lookup cannot be null.
    const CodeInfo& info = *infoForCode(blob.dataTypeCode);
    const std::string where = "blob at offset " + std::to_string(recordOffset);
    if (info.type != declared) {
        fail(where + " holds " + dtypeName(info.type) + " data, but the program declares " + dtypeName(declared));
    }
    for (int64_t d : shape) {
        if (d < 0) fail(where + " is declared with an unknown dimension");
    }
    const int64_t count = elementCount(shape);
    const uint64_t bits = static_cast<uint64_t>(count) * info.bits;  // count <= 2^33 by the parser's limit
    // Sub-byte types round up: 10 UInt3 values take 30 bits, hence 4 bytes with exactly 2 padding
    // bits. For types of 8 bits or more, the padding is not checked.
    const uint64_t expectedBytes = (bits + 7) / 8;
    if (blob.sizeInBytes != expectedBytes || (info.bits < 8 && blob.paddingBits != expectedBytes * 8 - bits)) {
        fail(where + " holds " + std::to_string(blob.sizeInBytes) + " bytes, but " + std::to_string(count) + " " +
             dtypeName(declared) + " elements need " + std::to_string(expectedBytes));
    }
    const uint8_t* data = bytes_.data() + blob.dataOffset;
    // Zero-copy float16 happens only from a mapping, only on little-endian hosts where stored
    // halves match native uint16_t, and only at 2-byte alignment; otherwise the data goes to
    // copyTensor.
    if (declared == DType::Float16 && mapping_ && std::endian::native == std::endian::little &&
        reinterpret_cast<uintptr_t>(data) % alignof(uint16_t) == 0) {
        return Tensor::halfStoredView(shape, reinterpret_cast<const uint16_t*>(data), static_cast<size_t>(count), mapping_);
    }
    // 8-bit types stay as bytes, viewed or copied by byteTensor, and their pages are not released
    // here.
    if (declared == DType::Int8 || declared == DType::UInt8) return byteTensor(data, blob.sizeInBytes, declared, shape);
    Tensor tensor = copyTensor(data, count, declared, info.bits, shape);
    // The copy now holds the values, so the blob's whole pages can leave memory.
    releasePages(data, blob.sizeInBytes);
    return tensor;
}

// Caller-owned bytes may go away with the WeightFile: they are copied once, as bytes.
Tensor WeightFile::byteTensor(const uint8_t* data, size_t size, DType declared, const Shape& shape) const {
    const bool isSigned = declared == DType::Int8;
    if (mapping_) {
        // Recorded so that the destructor can drop these pages.
        bytesReadInPlace_.emplace_back(data, size);
        return Tensor::byteStoredView(shape, data, isSigned, mapping_);
    }
    auto copy = std::make_shared<std::vector<uint8_t>>(data, data + size);
    const uint8_t* bytes = copy->data();
    return Tensor::byteStoredView(shape, bytes, isSigned, std::move(copy));
}

Tensor WeightFile::copyTensor(const uint8_t* data, int64_t count, DType declared, unsigned bits, const Shape& shape) {
    switch (declared) {
    case DType::Float32: {
        Tensor tensor = Tensor::uninitialized(Storage::Float32, shape);
        std::memcpy(tensor.f32(), data, static_cast<size_t>(count) * 4);
        return tensor;
    }
    case DType::Float16: {
        std::vector<uint16_t> halves(static_cast<size_t>(count));
        // Halves are assembled from little-endian byte pairs, so this path gives the same values
        // on any host.
        for (int64_t i = 0; i < count; ++i) halves[static_cast<size_t>(i)] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
        return Tensor::halfStored(shape, std::move(halves));
    }
    case DType::BFloat16: {
        Tensor tensor = Tensor::uninitialized(Storage::Float32, shape);
        float* out = tensor.f32();
        for (int64_t i = 0; i < count; ++i) {
            // A bfloat16 is the top half of a float32, so shifting its 16 bits up by 16 gives the
            // exact float: 0x3F80 becomes 0x3F800000, which is 1.0.
            const uint32_t wide = static_cast<uint32_t>(data[2 * i] | data[2 * i + 1] << 8) << 16;
            std::memcpy(&out[i], &wide, 4);
        }
        return tensor;
    }
    case DType::Int16:
    case DType::UInt16:
    case DType::Int32:
    case DType::UInt32: break;
    // Reached by the sub-byte unsigned types and Int4; each value is unpacked to one byte and
    // sign-extended only for Int4.
    default: {
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(count));
        unpackBits(data, count, bits, declared == DType::Int4, bytes->data());
        const uint8_t* stored = bytes->data();
        return Tensor::byteStoredView(shape, stored, declared == DType::Int4, std::move(bytes));
    }
    }
    // 16- and 32-bit integers widen into int32 storage: 0xFFFF becomes -1 as Int16 and 65535 as
    // UInt16, and 32-bit values keep their bits unchanged.
    Tensor tensor = Tensor::uninitialized(Storage::Int32, shape);
    int32_t* out = tensor.i32();
    switch (declared) {
    case DType::Int16:
        for (int64_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
        break;
    case DType::UInt16: for (int64_t i = 0; i < count; ++i) out[i] = data[2 * i] | data[2 * i + 1] << 8; break;
    case DType::Int32:
    case DType::UInt32:
        for (int64_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(readU32(data + 4 * i));
        break;
    default: break;
    }
    return tensor;
}

}  // namespace sonalith::ml
