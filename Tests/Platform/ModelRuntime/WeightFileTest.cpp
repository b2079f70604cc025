/*
 * Builds blob files in memory, or writes them to a temporary folder, and reads them through
 * WeightFile. Each file has a 64-byte header, then records that sit 64 bytes before their data.
 * Each next record starts where the previous data ends, rounded up to a multiple of 64. The tests
 * walk the record offsets and read tensors by record offset with a declared type and shape. They
 * check that fp16, byte and sub-byte blobs widen correctly, and that mapped and copied tensors
 * outlive their source. They also check the exact ModelError text for broken files.
 */
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Formats/WeightFile.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

namespace sonalith::ml {
namespace {

using sonalith::testsupport::blobFileHeader;
using sonalith::testsupport::blobRecord;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Appends in place, so the header, records and data sit end to end as the offsets below assume.
void append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// Two fp32[500] blobs, laid out as the storage writer does: records at 64 and 2176.
std::vector<uint8_t> twoFloatBlobs() {
    // The first record sits right after the 64-byte header, at offset 64, and points at its data
    // starting at 128.
    std::vector<uint8_t> bytes = blobFileHeader(2);
    // Code 2 is read as fp32 below. 2000 bytes hold 500 floats.
    append(bytes, blobRecord(2, 2000, 128));
    std::vector<float> first(500), second(500);
    for (int i = 0; i < 500; ++i) {
        first[i] = static_cast<float>(i);
        second[i] = -static_cast<float>(i);
    }
    // The data runs from 128 to 2128. Zero padding up to 2176, the next multiple of 64, is where
    // the walk expects the second record.
    bytes.resize(128 + 2000);
    std::memcpy(bytes.data() + 128, first.data(), 2000);
    bytes.resize(2176, 0);
    // The second record's data starts 64 bytes after the record, at 2240, and ends the file at
    // 4240.
    append(bytes, blobRecord(2, 2000, 2240));
    bytes.resize(2240 + 2000);
    std::memcpy(bytes.data() + 2240, second.data(), 2000);
    return bytes;
}

// The walk reports record offsets, not data offsets, and readTensor is addressed by record offset.
TEST(WeightFileTest, walksRecordsAtAlignedOffsets) {
    const std::vector<uint8_t> bytes = twoFloatBlobs();
    const WeightFile file(bytes, "weights/weight.bin");
    EXPECT_EQ(file.recordOffsets(), (std::vector<uint64_t>{64, 2176}));
    const Tensor second = file.readTensor(2176, DType::Float32, {500});
    // -499 can only come from the second blob's data at 2240, so this shows the right record was
    // followed.
    EXPECT_EQ(second.f32()[499], -499.0f);
}

TEST(WeightFileTest, widensHalfBlobAndPlacesNextRecordAt576) {
    std::vector<uint8_t> bytes = blobFileHeader(2);
    append(bytes, blobRecord(1, 400, 128));
    // The fp16 blob holds 200 halves in 400 bytes. Its data ends at 528, so the next record rounds
    // up to 576.
    bytes.resize(128 + 400);
    const uint16_t half = floatToFloat16(-1.5f);
    // Only element 199, the last half, is set, so the read can be checked after widening.
    std::memcpy(bytes.data() + 128 + 398, &half, 2);
    bytes.resize(576, 0);
    // Code 14 is read as int32 below. Its 8 bytes at 640 hold two elements.
    append(bytes, blobRecord(14, 8, 640));
    bytes.resize(648);
    // Four 0xFF bytes form -1 in two's complement, the first int32 element.
    bytes[640] = 0xFF;
    bytes[641] = 0xFF;
    bytes[642] = 0xFF;
    bytes[643] = 0xFF;
    const WeightFile file(bytes, "w");
    EXPECT_EQ(file.recordOffsets(), (std::vector<uint64_t>{64, 576}));
    // The shape 8x1x5x5 is 200 elements, which matches the 400-byte fp16 blob.
    const Tensor weights = file.readTensor(64, DType::Float16, {8, 1, 5, 5});
    // The fp16 data comes back with Float32 storage, so f32() gives the widened values.
    EXPECT_EQ(weights.storage(), Storage::Float32);
    EXPECT_EQ(weights.f32()[199], -1.5f);
    EXPECT_EQ(file.readTensor(576, DType::Int32, {2}).i32()[0], -1);
}

// A mapped file's fp16 blob is read in place and its fp32 blob copied with its pages released
// from the mapping: both must read right, a released blob read again must fault back in, and
// the tensors must outlive the WeightFile and the file itself.
TEST(WeightFileTest, mappedBlobsOutliveTheFileAndSurviveReleasedPages) {
    constexpr int64_t halfCount = 6000;   // 12,000 bytes: spans pages
    constexpr int64_t floatCount = 5000;  // 20,000 bytes: whole pages inside it are released
    // Rounds the end of the fp16 data up to a multiple of 64: (128 + 12000 + 63) / 64 * 64 =
    // 12160. The fp32 record goes there.
    const uint64_t floatRecord = (128 + halfCount * 2 + 63) / 64 * 64;
    std::vector<uint8_t> bytes = blobFileHeader(2);
    append(bytes, blobRecord(1, halfCount * 2, 128));
    bytes.resize(128);
    for (int64_t i = 0; i < halfCount; ++i) {
        const uint16_t half = floatToFloat16(static_cast<float>(i % 1000) - 500.0f);
        bytes.push_back(static_cast<uint8_t>(half & 0xFF));
        bytes.push_back(static_cast<uint8_t>(half >> 8));
    }
    bytes.resize(floatRecord, 0);
    // The fp32 data follows its record directly at floatRecord + 64, so no padding is written.
    append(bytes, blobRecord(2, floatCount * 4, floatRecord + 64));
    for (int64_t i = 0; i < floatCount; ++i) {
        const float value = 0.25f * static_cast<float>(i);
        uint8_t raw[4];
        std::memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    sonalith::testsupport::TemporaryDirectory folder;
    const std::filesystem::path path = folder.path() / "weight.bin";
    sonalith::testsupport::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    // Declared outside the block so they stay alive after the WeightFile that produced them is
    // destroyed.
    Tensor halves, floats, floatsAgain;
    {
        const WeightFile file(path, "w");
        halves = file.readTensor(64, DType::Float16, {halfCount});
        floats = file.readTensor(floatRecord, DType::Float32, {floatCount});
        floatsAgain = file.readTensor(floatRecord, DType::Float32, {floatCount});
    }
    std::filesystem::remove(path);
    // The fp16 tensor keeps its half data behind f16() and also offers the widened f32() view.
    // Both are compared below.
    ASSERT_NE(halves.f16(), nullptr);
    for (int64_t i = 0; i < halfCount; ++i) {
        ASSERT_EQ(float16ToFloat(halves.f16()[i]), static_cast<float>(i % 1000) - 500.0f) << i;
        ASSERT_EQ(halves.f32()[i], static_cast<float>(i % 1000) - 500.0f) << i;
    }
    for (int64_t i = 0; i < floatCount; ++i) {
        ASSERT_EQ(floats.f32()[i], 0.25f * static_cast<float>(i)) << i;
        ASSERT_EQ(floatsAgain.f32()[i], 0.25f * static_cast<float>(i)) << i;
    }
}

// int8 and uint8 blobs stay bytes: a mapped file's are read in place and their pages released
// when the WeightFile goes, so they must fault back in from the file (kept open by the mapping
// after it is deleted); caller-owned bytes are copied, so they may go first.
TEST(WeightFileTest, byteBlobsStayBytesAndOutliveTheirSource) {
    constexpr int64_t count = 20000;  // spans whole pages, which are released
    // (128 + 20000 + 63) / 64 * 64 = 20160, the first multiple of 64 at or after the end of the
    // int8 data.
    const uint64_t secondRecord = (128 + count + 63) / 64 * 64;
    std::vector<uint8_t> bytes = blobFileHeader(2);
    // Code 4 is read as int8: one byte per element, holding i * 7 cut to a byte.
    append(bytes, blobRecord(4, count, 128));
    for (int64_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
    bytes.resize(secondRecord, 0);
    // Code 3 is read as uint8: three bytes starting at secondRecord + 64.
    append(bytes, blobRecord(3, 3, secondRecord + 64));
    append(bytes, {0, 128, 255});
    sonalith::testsupport::TemporaryDirectory folder;
    const std::filesystem::path path = folder.path() / "weight.bin";
    sonalith::testsupport::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    Tensor mapped, copied;
    {
        const WeightFile file(path, "w");
        // The shape 5000x4 covers all 20000 bytes of the blob.
        mapped = file.readTensor(64, DType::Int8, {count / 4, 4});
        std::vector<uint8_t> owned = bytes;
        // This WeightFile is a temporary over owned, and owned is then overwritten with ones. The
        // correct values below therefore show that the tensor does not read owned's bytes.
        copied = WeightFile(owned, "w").readTensor(secondRecord, DType::UInt8, {3});
        std::fill(owned.begin(), owned.end(), uint8_t{1});
    }
    std::filesystem::remove(path);
    // Byte blobs report Int32 storage, and i32() gives widened values. Only the byte accessor that
    // matches the signedness is non-null.
    ASSERT_EQ(mapped.storage(), Storage::Int32);
    ASSERT_NE(mapped.i8(), nullptr);
    EXPECT_EQ(mapped.u8(), nullptr);
    for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(mapped.i8()[i], static_cast<int8_t>(i * 7)) << i;
        ASSERT_EQ(mapped.i32()[i], static_cast<int8_t>(i * 7)) << i;
    }
    ASSERT_NE(copied.u8(), nullptr);
    EXPECT_EQ(copied.i8(), nullptr);
    // uint8 values 128 and 255 widen without sign extension.
    EXPECT_EQ(std::vector<int32_t>(copied.i32(), copied.i32() + 3), (std::vector<int32_t>{0, 128, 255}));
}

// One sub-byte blob case. It holds the type code written into the record, the declared type, the
// raw packed bytes, the unused bits left at the end of the data, and the values expected after
// unpacking.
struct SubByteCase {
    const char* name;
    uint32_t code;
    DType type;
    std::vector<uint8_t> data;
    uint64_t paddingBits;
    std::vector<int32_t> values;
};
class WeightFileSubByteTest : public ::testing::TestWithParam<SubByteCase> {};

TEST_P(WeightFileSubByteTest, unpacksLowBitsFirst) {
    const SubByteCase& c = GetParam();
    std::vector<uint8_t> bytes = blobFileHeader(1);
    // paddingBits counts the unused trailing bits. For example, 16 bits of uint3 data minus 7
    // leaves 9 bits, which is three 3-bit values.
    append(bytes, blobRecord(c.code, c.data.size(), 128, c.paddingBits));
    append(bytes, c.data);
    const WeightFile file(bytes, "w");
    const Tensor tensor = file.readTensor(64, c.type, {static_cast<int64_t>(c.values.size())});
    const bool isSigned = c.type == DType::Int4 || c.type == DType::Int8;
    // Signed types keep one byte per value behind i8(), and unsigned types behind u8().
    EXPECT_NE(isSigned ? static_cast<const void*>(tensor.i8()) : tensor.u8(), nullptr) << "kept one byte per value";
    EXPECT_EQ(std::vector<int32_t>(tensor.i32(), tensor.i32() + tensor.count()), c.values);
}

// Values are unpacked from the lowest bits first. As uint4, 0x21 gives 1 then 2. As int4, 0x8F
// gives 0xF = -1, then 0x8 = -8. For uint3, the first byte gives 101 = 5, then 000 = 0; its top
// two bits 11, joined with the second byte's lowest bit 1, give 111 = 7. For uint6, the low six
// bits of 0xFF give 63, and the remaining 11 plus the low four bits of 0x0F give another 63.
INSTANTIATE_TEST_SUITE_P(
    Types, WeightFileSubByteTest,
    ::testing::Values(SubByteCase{"uint4", 11, DType::UInt4, {0x21, 0x0F}, 4, {1, 2, 15}},
                      SubByteCase{"int4", 8, DType::Int4, {0x8F, 0x07}, 0, {-1, -8, 7, 0}},
                      SubByteCase{"uint1", 9, DType::UInt1, {0b00000101}, 5, {1, 0, 1}},
                      SubByteCase{"uint3Straddles", 12, DType::UInt3, {0b11000101, 0b00000001}, 7, {5, 0, 7}},
                      SubByteCase{"uint6", 13, DType::UInt6, {0xFF, 0x0F}, 4, {63, 63}},
                      SubByteCase{"int8", 4, DType::Int8, {0x80, 0x7F}, 0, {-128, 127}},
                      SubByteCase{"uint8", 3, DType::UInt8, {0x80, 0xFF, 0x00}, 0, {128, 255, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// One file that must be refused. It holds the file's bytes, the record offset, type and shape to
// read with, and the full message expected.
struct BrokenCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t offset;
    DType type;
    Shape shape;
    std::string message;
};
class WeightFileBrokenTest : public ::testing::TestWithParam<BrokenCase> {};

// Both the constructor and readTensor run inside the lambda, so a throw from either one counts.
// StrEq requires the whole message to match.
TEST_P(WeightFileBrokenTest, refusesWithWholeMessage) {
    const BrokenCase& c = GetParam();
    EXPECT_THAT(
        [&] {
            const WeightFile file(c.bytes, "weights/weight.bin");
            file.readTensor(c.offset, c.type, c.shape);
        },
        ThrowsMessage<ModelError>(StrEq(c.message)));
}

// Builds a one-blob file: the header, the given record at 64, then dataBytes zero bytes starting
// at 128.
std::vector<uint8_t> withRecord(std::vector<uint8_t> record, size_t dataBytes) {
    std::vector<uint8_t> bytes = blobFileHeader(1);
    append(bytes, record);
    bytes.resize(bytes.size() + dataBytes, 0);
    return bytes;
}

// Sizes in the messages: a 64-byte header, a 64-byte record and 4 data bytes make 132 bytes, and
// with 100 data bytes the file is 228. The huge size would wrap past 2^64 if added to 128, and the
// expected text shows it reported unwrapped. Three fp32 elements need 12 bytes, but the blob holds
// 8.
INSTANTIATE_TEST_SUITE_P(
    Files, WeightFileBrokenTest,
    ::testing::Values(
        BrokenCase{"shortHeader", std::vector<uint8_t>(10, 0), 64, DType::Float32, {1},
                   "weights/weight.bin: file is 10 bytes, shorter than its 64-byte header"},
        BrokenCase{"version1", blobFileHeader(0, 1), 64, DType::Float32, {1},
                   "weights/weight.bin: storage version 1 is not supported (expected 2)"},
        BrokenCase{"offsetPastEnd", withRecord(blobRecord(2, 4, 128), 4), 4096, DType::Float32, {1},
                   "weights/weight.bin: blob at offset 4096 is past the end of the file (132 bytes)"},
        BrokenCase{"wrongSentinel", withRecord(blobRecord(2, 4, 128, 0, 0x12345678), 4), 64, DType::Float32, {1},
                   "weights/weight.bin: blob at offset 64 has sentinel 0x12345678, expected 0xDEADBEEF"},
        BrokenCase{"truncatedData", withRecord(blobRecord(2, 400, 128), 100), 64, DType::Float32, {100},
                   "weights/weight.bin: blob at offset 64 has data [128, +400) past the end of the file (228 bytes)"},
        BrokenCase{"hugeSizeDoesNotWrap", withRecord(blobRecord(2, 0xFFFFFFFFFFFFFFF0ull, 128), 4), 64, DType::Float32, {1},
                   "weights/weight.bin: blob at offset 64 has data [128, +18446744073709551600) past the end of the file (132 bytes)"},
        BrokenCase{"typeDiffers", withRecord(blobRecord(1, 4, 128), 4), 64, DType::Float32, {1},
                   "weights/weight.bin: blob at offset 64 holds fp16 data, but the program declares fp32"},
        BrokenCase{"sizeDiffers", withRecord(blobRecord(2, 8, 128), 8), 64, DType::Float32, {3},
                   "weights/weight.bin: blob at offset 64 holds 8 bytes, but 3 fp32 elements need 12"},
        BrokenCase{"unknownTypeCode", withRecord(blobRecord(99, 4, 128), 4), 64, DType::Float32, {1},
                   "weights/weight.bin: blob at offset 64 has unknown data type code 99"}),
    [](const auto& info) { return std::string(info.param.name); });

// recordOffsets throws by itself here, before any tensor is read. The record at 64 claims its data
// starts at offset 0.
TEST(WeightFileTest, refusesRecordsThatPointBackwards) {
    std::vector<uint8_t> bytes = blobFileHeader(3);
    append(bytes, blobRecord(2, 4, 0));  // data inside the header: the walk would revisit offset 64
    bytes.resize(192, 0);
    const WeightFile file(bytes, "w");
    EXPECT_THAT([&] { file.recordOffsets(); },
                ThrowsMessage<ModelError>(StrEq("w: blob at offset 64 has data before its record")));
}

}  // namespace
}  // namespace sonalith::ml
