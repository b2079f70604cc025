// libFuzzer target: the weight-file reader must refuse any broken blob storage with a
// ModelError and never read outside the file. The first 8 bytes pick the blob offset the
// program would name and its declared element type; the rest is the file.
#include "Platform/ModelRuntime/Formats/WeightFile.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace sonalith::ml;

namespace {

constexpr DType blobTypes[] = {DType::Float16, DType::Float32, DType::UInt8, DType::Int8,  DType::BFloat16,
                               DType::Int16,   DType::UInt16,  DType::Int4,  DType::UInt1, DType::UInt2,
                               DType::UInt4,   DType::UInt3,   DType::UInt6, DType::Int32, DType::UInt32};

void readAll(const WeightFile& file, uint64_t offset, DType type) {
    const WeightFile::Record record = file.record(offset);
    // Shape from the record itself, so the size check passes and the unpacking runs.
    unsigned bits = 8;
    switch (type) {
    case DType::Float16: case DType::BFloat16: case DType::Int16: case DType::UInt16: bits = 16; break;
    case DType::Float32: case DType::Int32: case DType::UInt32: bits = 32; break;
    case DType::Int4: case DType::UInt4: bits = 4; break;
    case DType::UInt1: bits = 1; break;
    case DType::UInt2: bits = 2; break;
    case DType::UInt3: bits = 3; break;
    case DType::UInt6: bits = 6; break;
    default: break;
    }
    const uint64_t count = (record.sizeInBytes * 8 - record.paddingBits) / bits;
    (void)file.readTensor(offset, type, {static_cast<int64_t>(count)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint32_t offset = 0;
    std::memcpy(&offset, data, 4);
    const DType type = blobTypes[data[4] % std::size(blobTypes)];
    try {
        const WeightFile file({data + 8, size - 8}, "weights/weight.bin");
        try {
            for (uint64_t recordOffset : file.recordOffsets()) readAll(file, recordOffset, type);
        } catch (const ModelError&) {
        }
        readAll(file, offset, type);
    } catch (const ModelError&) {
    }
    return 0;
}
