#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonalith::ml {

// One weight file of a bundle (`weights/weight.bin`): MIL blob storage version 2.
//
// Layout, all little-endian: a 64-byte header (u32 blob count, u32 version = 2, reserved),
// then per blob a 64-byte record (u32 sentinel 0xDEADBEEF, u32 data-type code, u64 size in
// bytes, u64 absolute data offset, u64 unused trailing bits, reserved) followed by its data;
// each record starts 64-byte aligned. A program refers to a blob by its record's offset.
//
// The file is mapped read-only. fp16, int8 and uint8 blobs of a mapped file are read in place:
// their tensors share the mapping and keep it alive, so a model's fp16 weights are resident once
// (as file pages the kernel may drop and read back), not once mapped and once copied. int8 and
// uint8 blobs are mostly decompressed while a model loads and then never read again, so their
// pages are released from the mapping when the WeightFile (which lives as long as one load) is
// destroyed. Every other blob is copied and its pages released from the mapping. Tensors stay
// valid after the WeightFile is gone or the file deleted. Every offset and size
// is checked against the file; errors are ModelError(malformed) or (unsupported, for an
// unknown data-type code) with the text "<errorPrefix>: <problem>". Not thread-safe: reads note
// the blobs they hand out in place, so one thread reads at a time.
class WeightFile {
public:
    struct Record {
        uint32_t dataTypeCode = 0;
        uint64_t sizeInBytes = 0;
        uint64_t dataOffset = 0;
        uint64_t paddingBits = 0;
    };

    static constexpr uint32_t sentinel = 0xDEADBEEF;
    static constexpr uint32_t supportedVersion = 2;

    // Maps the file and checks its header. A missing file is ModelError(missingFile).
    WeightFile(const std::filesystem::path& path, std::string errorPrefix);
    // Reads from bytes the caller keeps alive (tests, fuzzing); checks the header.
    WeightFile(std::span<const uint8_t> bytes, std::string errorPrefix);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    uint32_t blobCount() const { return blobCount_; }
    uint64_t fileSize() const { return bytes_.size(); }

    // The record at `recordOffset`, checked: in bounds, sentinel, known type, data in bounds.
    Record record(uint64_t recordOffset) const;

    // Offsets of every record, walked from the first one at 64 (header count records).
    std::vector<uint64_t> recordOffsets() const;

    // The blob as an executor value of the declared type and shape: its type code must equal
    // the declared element type and its size the shape's. fp16 stays fp16 in a half-stored
    // Float32 tensor (widened when first read as fp32); int8 and uint8 stay bytes in a
    // byte-stored Int32 tensor (widened when first read as int32), and so do sub-byte types,
    // unpacked LSB-first one value per byte (int4 sign-extended); bf16 is widened to fp32; 16-
    // and 32-bit integers become int32.
    Tensor readTensor(uint64_t recordOffset, DType declared, const Shape& shape) const;

    // The data-type code of a declared element type, or 0 when it has none.
    static uint32_t dataTypeCode(DType type);

private:
    void checkHeader();
    void releasePages(const uint8_t* data, size_t size) const;
    Tensor byteTensor(const uint8_t* data, size_t size, DType declared, const Shape& shape) const;
    static Tensor copyTensor(const uint8_t* data, int64_t count, DType declared, unsigned bits, const Shape& shape);
    [[noreturn]] void fail(const std::string& problem, bool unsupported = false) const;

    std::string errorPrefix_;
    std::span<const uint8_t> bytes_;
    std::shared_ptr<const void> mapping_;  // null for caller-owned bytes
    uint32_t blobCount_ = 0;
    mutable std::vector<std::span<const uint8_t>> bytesReadInPlace_;
};

}  // namespace sonalith::ml
